// sigfilter: up to 100 filtered channels derived block by block from the data server's channels
// and published back to it. With a display it shows its table window; with --headless (or
// without a display) it runs the same core until SIGTERM or SIGINT, which close it as the
// window's close does (configuration saved).

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "platform/cli/Cli.h"
#include "platform/text/TextUtf.h"
#include "sigfilter/app/core/FilterCore.h"
#include "suite/Lyrpathctrl1.h"
#include "suite/appcore/AppCore.h"
#include "suite/appcore/MainQueue.h"

#if LYR_HOST_LINK
#include "platform/instance/Instance.h"
#include "sigfilter/app/FilterHostLink.h"
#endif

#if LYR_SIGFILTER_WINDOW
#include "sigfilter/app/window/QuillonDlg.h"
#include "suite/widgets/GuiApplication.h"
#endif

namespace {

using namespace lyr::sigfilter::app;

constexpr const char* kProgram = "sigfilter";

const char kUsage[] =
    "usage: sigfilter [--headless] [--server CHOICE] [-z]\n"
    "  Publishes up to 100 filtered channels, each computed from one server channel by the\n"
    "  filter chain (DC blockers, difference or integration with unit conversion, Butterworth\n"
    "  low-pass and high-pass, RMS envelope) in blocks of 0.1 s. The filters are kept in\n"
    "  filtrNN.cfg in the configuration folder (DirConfig: $LYR_DIR_CONFIG, else\n"
    "  $XDG_CONFIG_HOME/lyr/ or ~/.config/lyr/), NN being the instance number (01 for the\n"
    "  first running program, 02 for a second one), read at start and written at the end.\n"
    "  --headless       run without a window (also when there is no display); SIGTERM or\n"
    "                   SIGINT end the program, saving its configuration\n"
    "  --server CHOICE  the data server: sim (the built-in channels), sim:CONFIGFILE, or\n"
    "                   lyrserver[:SOCKET] (the shared server of this machine);\n"
    "                   default $LYR_SERVER, else sim\n"
    "  -z               neither read nor write the configuration file\n"
    "  --help, --version\n"
    "exit status: 0 after a normal end, 1 when the server cannot be opened, 2 for a bad\n"
    "command line.\n";

using Options = lyr::suite::appcore::ProgramOptions;

}  // namespace

// Locals are destroyed in reverse order and the code relies on it: the window goes before the core
// it draws, and the core before the host link, the queue and the connection it was given. Keep
// this order when adding objects.
int main(int argc, char** argv) {
    const auto parsed = lyr::suite::appcore::ParseProgramCommandLine(argc, argv, kProgram, kUsage);
    // A help, version or malformed command line ends here, before a server is opened or an
    // instance slot is taken. program_test expects status 0 for the first two and 2 for an unknown
    // option such as --colour.
    if (parsed.exitNow) return *parsed.exitNow;
    const Options& options = parsed.options;
#if LYR_SIGFILTER_WINDOW
    const lyr::suite::appcore::GuiApplicationFactory gui = &lyr::suite::widgets::MakeGuiApplication;
#else
    const lyr::suite::appcore::GuiApplicationFactory gui = nullptr;
#endif
    const auto application = lyr::suite::appcore::MakeApplication(argv[0], options, gui);
    const bool withWindow = application.withWindow;

    std::string error;
    auto connection = lyr::suite::appcore::OpenProgramServer(options.server, &error);
    if (!connection) {
        std::fprintf(stderr, "%s: %s\n", kProgram, lyr::cli::Escape(error).c_str());
        return lyr::cli::kExitFailure;
    }

    CoreOptions coreOptions;
    coreOptions.noFile = options.noConfig;
    coreOptions.configDir = lyr::Utf16ToUtf8(lyr::suite::CLyrpathctrl1().GetPath(u"DirConfig"));
    lyr::suite::appcore::MainQueue queue;
    NoHostPort noHost;
    // The core takes its port by reference, so it needs one in every build: noHost stands in
    // unless a link opens and replaces it.
    FilterHostPort* hostPort = &noHost;
#if LYR_HOST_LINK
    // The lowest free instance slot: two running programs never share one "filtr%02d.cfg".
    auto instance = lyr::instance::InstanceNumber::Acquire("filtr");
    // Having no slot ends the program, since the number selects the configuration file: number 2
    // gives filtr02.cfg. A missing host link further down is merely reported.
    if (!instance) {
        std::fprintf(stderr, "%s: %s\n", kProgram, instance.error().reason.c_str());
        return lyr::cli::kExitFailure;
    }
    coreOptions.instance = instance->Number();
    auto hostLink = FilterHostLink::Open(queue);
    if (hostLink)
        hostPort = hostLink->get();
    else
        std::fprintf(stderr, "%s: no host link: %s\n", kProgram, hostLink.error().reason.c_str());
#endif
    FilterCore core(connection->control, *hostPort,
                    [&queue](std::function<void()> task) { queue.Post(std::move(task)); });

    bool closing = false;
    // The window, a signal, the core and the host link can ask for the end, and main asks once
    // more after the event loop. The flag is set first, so a repeated or nested call returns
    // before core.Close() could run twice.
    const auto close = [&] {
        if (closing) return;
        closing = true;
        const lyr::Status saved = core.Close();
        if (!saved) std::fprintf(stderr, "%s: %s\n", kProgram, saved.error().reason.c_str());
        QCoreApplication::quit();
    };
    core.closeRequested = close;
    lyr::suite::appcore::TerminationSignals terminate([&](int) { close(); });
    if (!terminate.ok()) std::fprintf(stderr, "%s: SIGTERM and SIGINT cannot be caught\n", kProgram);

#if LYR_SIGFILTER_WINDOW
    lyr::suite::CLyrpathctrl1 paths;
    std::unique_ptr<lyr::sigfilter::CQuillonDlg> window;
    // Closing the window takes the same path as SIGTERM. When withWindow is false the pointer
    // stays null, and the tests on window below choose the headless branch.
    if (withWindow) window = std::make_unique<lyr::sigfilter::CQuillonDlg>(core, paths, close);
#endif
#if LYR_HOST_LINK
    if (hostLink) {
        std::function<void()> activate;
#if LYR_SIGFILTER_WINDOW
        if (window)
            activate = [&window] {
                window->showNormal();
                window->raise();
                window->activateWindow();
            };
#endif
        (*hostLink)->Bind(&core, close, activate);
    }
#endif
    // These two are started in the headless branch; the window has timers of its own with the same
    // periods, 100 ms and 1 s. They are declared out here because they must live through exec().
    QTimer timers;
    QTimer levels;
#if LYR_SIGFILTER_WINDOW
    if (window) {
        window->Start(coreOptions);
    } else
#endif
    {
        core.Start(coreOptions);
        QObject::connect(&timers, &QTimer::timeout, [&core] { core.PollTimers(); });
        timers.start(100);
        // The level refresh carries the keep-alive of hosted mode.
        QObject::connect(&levels, &QTimer::timeout, [&core] { (void)core.RefreshLevels(); });
        levels.start(1000);
    }
    const int status = QCoreApplication::exec();
    // The loop can end by another way than close(), and the configuration has to be saved then
    // too. After an ordinary close this does nothing.
    close();
#if LYR_HOST_LINK
    // The link was opened before the core and so outlives it; its pointer to the core is taken
    // back while the core still exists.
    if (hostLink) (*hostLink)->Bind(nullptr, {});
#endif
    return status == 0 ? lyr::cli::kExitOk : lyr::cli::kExitFailure;
}

// LYRFormula: up to 50 formula channels computed block by block from the data server's
// channels and published back to it. With a display it shows its window; with --headless (or
// without a display) it runs the same core and reports each slot's formula on standard output.

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formula/app/core/FormulaCore.h"
#include "platform/cli/Cli.h"
#include "platform/text/TextUtf.h"
#include "suite/Lyrpathctrl1.h"
#include "suite/appcore/AppCore.h"

#if LYR_HOST_LINK
#include "formula/app/FormulaHostLink.h"
#include "formula/app/core/Strings.h"
#include "platform/host/Endpoint.h"
#include "platform/instance/Instance.h"
#include "suite/appcore/MainQueue.h"
#endif

#if LYR_FORMULA_WINDOW
#include "formula/app/window/FormulaDlg.h"
#include "suite/widgets/GuiApplication.h"
#endif

namespace {

using lyr::formula::app::FormulaCore;

constexpr const char* kProgram = "LYRFormula";

const char kUsage[] =
    "usage: LYRFormula [--headless] [--server CHOICE] [-z]\n"
    "  Computes up to 50 formula channels from the data server's channels in blocks of 0.1 s\n"
    "  and publishes them as the program's output channels. The slots are kept in\n"
    "  LYRFormula.cfg in the configuration folder (DirConfig: $LYR_DIR_CONFIG, else\n"
    "  $XDG_CONFIG_HOME/lyr/ or ~/.config/lyr/), read at start and written at the end.\n"
    "  --headless       run without a window (also when there is no display); one line per\n"
    "                   slot when its formula is accepted or rejected; SIGTERM or SIGINT end\n"
    "                   the program, saving its configuration\n"
    "  --server CHOICE  the data server: sim (the built-in channels), sim:CONFIGFILE, or\n"
    "                   lyrserver[:SOCKET] (the shared server of this machine);\n"
    "                   default $LYR_SERVER, else sim\n"
    "  -z               neither read nor write the configuration file\n"
    "  --help, --version\n"
    "exit status: 0 after a normal end, 1 when the server cannot be opened or delivers no\n"
    "data, 2 for a bad command line.\n";

using Options = lyr::suite::appcore::ProgramOptions;

// Prints a slot's check when its outcome or its text differs from the one printed last.
class SlotReporter {
public:
    explicit SlotReporter(FormulaCore& core) : m_core(core) {}
    // The core can emit the same outcome twice for one change, first from a check on a copy while
    // the worker runs and again once the worker is parked. Comparing the finished line with the
    // slot's last one drops the repeat.
    void OnChecked(int slot, bool accepted) {
        const auto& ch = m_core.Channel(slot);
        const std::string formula = lyr::cli::Escape(lyr::Utf16ToUtf8(ch.formula));
        std::string line = "slot " + std::to_string(slot + 1) + " (" + lyr::cli::Escape(lyr::Utf16ToUtf8(ch.name)) +
                           "): " + (accepted ? "accepted: " : "rejected: ") + formula;
        if (!accepted) {
            // The position counts from 0 and is printed from 1, so position 4 reads "at character
            // 5". With an empty reason the position is left out too.
            const auto& e = m_core.LastConversionError(slot);
            if (!e.reason.empty())
                line += " (at character " + std::to_string(e.position + 1) + ": " + lyr::cli::Escape(e.reason) + ")";
        }
        // A slot seen for the first time gets an empty string here, which no finished line equals,
        // so its first check is printed.
        auto& last = m_last[slot];
        if (last == line) return;
        last = line;
        std::printf("%s\n", line.c_str());
        // Standard output is block-buffered when it goes to a pipe or file; without the flush a
        // reader would see the lines late.
        std::fflush(stdout);
    }

private:
    // Held by reference, so the core must outlive the reporter; main declares the core first for
    // this.
    FormulaCore& m_core;
    std::map<int, std::string> m_last;
};

}  // namespace

// The order of the locals matters: the core uses the server connection and the host port, which
// are declared before it and therefore destroyed after it.
int main(int argc, char** argv) {
    const auto parsed = lyr::suite::appcore::ParseProgramCommandLine(argc, argv, kProgram, kUsage);
    if (parsed.exitNow) return *parsed.exitNow;
    const Options& options = parsed.options;
#if LYR_FORMULA_WINDOW
    const lyr::suite::appcore::GuiApplicationFactory gui = &lyr::suite::widgets::MakeGuiApplication;
#else
    // A build without the window code passes no factory to MakeApplication.
    const lyr::suite::appcore::GuiApplicationFactory gui = nullptr;
#endif
    const auto application = lyr::suite::appcore::MakeApplication(argv[0], options, gui);
    const bool withWindow = application.withWindow;

#if LYR_HOST_LINK
    // One instance per user: a second start raises the first one's window and ends.
    auto running = lyr::instance::NamedMutex::TryAcquire("LyrFormulaRunning");
    if (!running) {
        // Busy alone means that another instance holds the name. Any other error is a real failure
        // and ends with status 1, while a second start ends with 0 even if the first window could
        // not be raised.
        if (running.error().code != lyr::ErrorCode::Busy) {
            std::fprintf(stderr, "%s: %s\n", kProgram, lyr::cli::Escape(running.error().reason).c_str());
            return lyr::cli::kExitFailure;
        }
        // This is the caption under which FormulaHostLink::Open registers its endpoint, so the two
        // must stay the same.
        auto raised = lyr::host::ActivateByCaption(lyr::formula::app::kStrCaption);
        if (!raised) std::fprintf(stderr, "%s: already running; %s\n", kProgram, raised.error().reason.c_str());
        return lyr::cli::kExitOk;
    }
#endif

    std::string error;
    auto connection = lyr::suite::appcore::OpenProgramServer(options.server, &error);
    if (!connection) {
        std::fprintf(stderr, "%s: %s\n", kProgram, lyr::cli::Escape(error).c_str());
        return lyr::cli::kExitFailure;
    }

    lyr::formula::app::FormulaCoreOptions coreOptions;
    coreOptions.noConfigFile = options.noConfig;
    // The core appends the file name to this folder without adding a separator, so the path has to
    // end with one.
    coreOptions.configFolder = lyr::Utf16ToUtf8(lyr::suite::CLyrpathctrl1().GetPath(u"DirConfig"));
    // Null is a valid value: the core tests the port before each use and then runs without a host,
    // using its configuration file.
    lyr::formula::app::FormulaHostPort* hostPort = nullptr;
#if LYR_HOST_LINK
    // The programs' count of running instances, held until the process ends.
    auto programs = lyr::instance::NamedSemaphore::Open("LYRFormula_progs", 0, 100);
    if (programs) (void)programs->Release();
    // Declared before the link that is opened on it, so the queue is still there when the link is
    // destroyed.
    lyr::suite::appcore::MainQueue hostQueue;
    auto hostLink = lyr::formula::app::FormulaHostLink::Open(hostQueue);
    if (hostLink)
        hostPort = hostLink->get();
    else
        std::fprintf(stderr, "%s: no host link: %s\n", kProgram, hostLink.error().reason.c_str());
#endif
    FormulaCore core(connection->control, hostPort, coreOptions);

    SlotReporter reporter(core);
    // Connected before processing starts, because StartProcessing already emits the first check of
    // each slot in use.
    if (!withWindow)
        QObject::connect(&core, &FormulaCore::formulaChecked,
                         [&reporter](int slot, bool accepted) { reporter.OnChecked(slot, accepted); });
    QObject::connect(&core, &FormulaCore::message, [](const QString& text) {
        std::fprintf(stderr, "%s: %s\n", kProgram, text.toUtf8().constData());
    });
    // Every way of ending goes through FormulaCore::Close, whose last act is this signal; it makes
    // exec return below.
    QObject::connect(&core, &FormulaCore::closed, [] { QCoreApplication::quit(); });

    // Close can be called from here at any turn of the event loop: if a worker's synchronous call
    // is in progress, the core postpones the closing by itself.
    lyr::suite::appcore::TerminationSignals terminate([&core](int) { core.Close(); });
    if (!terminate.ok()) std::fprintf(stderr, "%s: SIGTERM and SIGINT cannot be caught\n", kProgram);

#if LYR_FORMULA_WINDOW
    // The window starts the processing itself, 100 ms after it is made.
    lyr::suite::CLyrpathctrl1 paths;
    // Declared after the core and the paths it is given, so it is destroyed before them.
    std::unique_ptr<lyr::formula::CLFormulaDlg> window;
    if (withWindow) {
        window = std::make_unique<lyr::formula::CLFormulaDlg>(core, &paths);
        window->show();
    }
#endif
#if LYR_HOST_LINK
    if (hostLink) {
        // Stays empty without a window; the link checks for that before it calls.
        std::function<void()> activate;
#if LYR_FORMULA_WINDOW
        if (window)
            activate = [&window] {
                window->showNormal();
                window->raise();
                window->activateWindow();
            };
#endif
        (*hostLink)->Bind(&core, activate);
    }
#endif
    // Without a window the start of processing comes 100 ms after the start, as the dialog's
    // timer 1 would have it.
    bool noData = false;
    if (!withWindow)
        QTimer::singleShot(100, [&core, &noData] {
            // On a slow clock StartProcessing has already queued a close, so the event loop will
            // end normally with status 0. The flag is what turns that into exit status 1.
            if (core.StartProcessing()) return;
            noData = true;
            std::fprintf(stderr, "%s: the data server delivers no data (its clock runs below 100 Hz)\n", kProgram);
        });
    const int status = QCoreApplication::exec();
    // Does nothing if the core has closed already. Otherwise it saves the configuration and joins
    // the workers while the server connection and host link still exist.
    core.Close();
#if LYR_HOST_LINK
    // Clears the activate callback as well, so the link keeps no pointer to the core or the window
    // when they are destroyed at the end of main.
    if (hostLink) (*hostLink)->Bind(nullptr);
#endif
    return status == 0 && !noData ? lyr::cli::kExitOk : lyr::cli::kExitFailure;
}

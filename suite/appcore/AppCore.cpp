/*
 * Covers a program's start and stop around its Qt event loop. The command line is parsed first,
 * into options or an exit status; the options then decide the kind of application object and the
 * data server to open. Termination signals travel from the signal handler through a pipe to a
 * socket notifier, with one process-wide atomic holding the pipe's write end. The notifier needs
 * an application object, so MakeApplication comes before TerminationSignals.
 */
#include "suite/appcore/AppCore.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/cli/Cli.h"

namespace lyr::suite::appcore {

// Help and version are looked for in a pass of their own, so they win over errors elsewhere on the
// line: with --bogus --help the usage is printed and the status is kExitOk, because --bogus has
// not been examined yet.
ParsedCommandLine ParseProgramCommandLine(int argc, char** argv, const char* program, const char* usage) {
    ParsedCommandLine parsed;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (cli::IsHelp(a)) {
            std::fputs(usage, stdout);
            parsed.exitNow = cli::kExitOk;
            return parsed;
        }
        if (cli::IsVersion(a)) {
            cli::PrintVersion(program);
            parsed.exitNow = cli::kExitOk;
            return parsed;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "-z") {
            parsed.options.noConfig = true;
        } else if (a == "--headless") {
            parsed.options.headless = true;
        } else if (a == "--server") {
            if (i + 1 >= argc) {
                parsed.exitNow = cli::UsageError(program, "--server needs a value");
                return parsed;
            }
            // Takes the next argument as it is, even one that starts with a dash, and skips it in
            // the loop; a repeated --server replaces the earlier value.
            parsed.options.server = argv[++i];
        } else {
            parsed.exitNow = cli::UsageError(program, "unknown argument '" + std::string(a) + "'");
            return parsed;
        }
    }
    return parsed;
}

ProgramApplication MakeApplication(const char* argv0, const ProgramOptions& options, GuiApplicationFactory makeGui) {
    // Qt keeps references to these for the application's life.
    static int argc = 1;
    static std::string name;
    static char* argv[] = {nullptr, nullptr};
    name = argv0;
    // Taken after the assignment, which may move the string's buffer.
    argv[0] = name.data();
    ProgramApplication made;
    made.withWindow = makeGui != nullptr && !options.headless && HasDisplay();
    made.app = made.withWindow ? makeGui(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);
    return made;
}

std::string ServerChoice(const std::optional<std::string>& option) {
    if (option) return *option;
    const char* env = std::getenv(kServerEnv);
    return env && *env ? std::string(env) : std::string("sim");
}

std::unique_ptr<ServerConnection> OpenProgramServer(const std::optional<std::string>& option, std::string* error) {
    return OpenServer(ServerChoice(option), error, server::SimServer::ClockMode::RealTime);
}

bool HasDisplay() {
    for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v && *v) return true;
    }
    return false;
}

namespace {
// The write end of the pipe, read by the signal handler (async-signal-safe: one write).
std::atomic<int> g_signalPipe{-1};

void OnSignal(int signal) {
    const int fd = g_signalPipe.load();
    if (fd < 0) return;
    const unsigned char byte = static_cast<unsigned char>(signal);
    // write may change errno, and the interrupted code may be about to read it.
    const int saved = errno;
    (void)!::write(fd, &byte, 1);
    errno = saved;
}
}  // namespace

struct TerminationSignals::Impl {
    int fds[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier;
    struct sigaction oldTerm {
    }, oldInt{};
    bool installed = false;
};

TerminationSignals::TerminationSignals(std::function<void(int signal)> handler) : m_impl(std::make_unique<Impl>()) {
    if (::pipe2(m_impl->fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Published before the handlers are installed, so the first signal already finds the pipe.
    // Both ends are non-blocking: a full pipe cannot stall the signal handler, and the read loop
    // below ends once the pipe is empty.
    g_signalPipe.store(m_impl->fds[1]);
    m_impl->notifier = std::make_unique<QSocketNotifier>(m_impl->fds[0], QSocketNotifier::Read);
    const int readFd = m_impl->fds[0];
    QObject::connect(m_impl->notifier.get(), &QSocketNotifier::activated, [readFd, handler = std::move(handler)] {
        unsigned char byte = 0;
        while (::read(readFd, &byte, 1) == 1) handler(byte);
    });
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &sa, &m_impl->oldTerm) != 0 || ::sigaction(SIGINT, &sa, &m_impl->oldInt) != 0) return;
    m_impl->installed = true;
    m_ok = true;
}

TerminationSignals::~TerminationSignals() {
    if (m_impl->installed) {
        ::sigaction(SIGTERM, &m_impl->oldTerm, nullptr);
        ::sigaction(SIGINT, &m_impl->oldInt, nullptr);
    }
    // Withdrawn before the pipe is closed, so a later OnSignal returns at its descriptor check.
    // The notifier goes next, before the descriptor it watches.
    g_signalPipe.store(-1);
    m_impl->notifier.reset();
    for (int fd : m_impl->fds)
        if (fd >= 0) ::close(fd);
}

}  // namespace lyr::suite::appcore

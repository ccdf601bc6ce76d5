#pragma once
// What the two dialog programs share outside their windows: the choice of data server, whether
// there is a display to show a window on, and the termination signals turned into a call on
// the thread of the program's event loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "suite/OpenServer.h"

class QCoreApplication;

namespace lyr::suite::appcore {

// The environment variable that chooses the data server when no option does.
inline constexpr const char* kServerEnv = "LYR_SERVER";

// The dialog programs' command line: --headless, --server CHOICE, -z, --help, --version.
struct ProgramOptions {
    bool headless = false;
    bool noConfig = false;  // -z: neither read nor write the configuration file
    std::optional<std::string> server;
};
// The options, or the exit status when the program ends at once: 0 after --help (`usage`
// printed) or --version, 2 for a bad command line (named on standard error).
struct ParsedCommandLine {
    ProgramOptions options;
    std::optional<int> exitNow;
};
ParsedCommandLine ParseProgramCommandLine(int argc, char** argv, const char* program, const char* usage);

// The program's application object, made once per process, and whether it shows its window:
// it does when the program has one (`makeGui` not null), was not asked for --headless and a
// display is there; the application is then `makeGui`'s (a QApplication), else a
// QCoreApplication. Qt sees the program name only: every option is the program's own.
using GuiApplicationFactory = std::unique_ptr<QCoreApplication> (*)(int& argc, char** argv);
struct ProgramApplication {
    std::unique_ptr<QCoreApplication> app;
    bool withWindow = false;
};
ProgramApplication MakeApplication(const char* argv0, const ProgramOptions& options, GuiApplicationFactory makeGui);

// The option's choice, else $LYR_SERVER when set and not empty, else "sim".
std::string ServerChoice(const std::optional<std::string>& option);
// Opens the chosen server with a real-time clock, as a live server delivers its data.
std::unique_ptr<ServerConnection> OpenProgramServer(const std::optional<std::string>& option, std::string* error);

// A window can be shown: $QT_QPA_PLATFORM names a platform (offscreen included), or
// $WAYLAND_DISPLAY or $DISPLAY is set and not empty.
bool HasDisplay();

// SIGTERM and SIGINT call `handler` on the thread that created this object, from its Qt event
// loop (a QCoreApplication must exist). The signal handler itself only writes one byte to a
// pipe. One instance per process; the previous dispositions come back when it is destroyed.
class TerminationSignals {
public:
    explicit TerminationSignals(std::function<void(int signal)> handler);
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // False when the pipe or the handlers could not be set up.
    bool ok() const { return m_ok; }

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    bool m_ok = false;
};

}  // namespace lyr::suite::appcore

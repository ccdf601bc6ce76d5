// lyrhost: the host program for people and scripts. It lists the running dialog programs, starts
// one as its host and drives it with commands read line by line, or sends single messages to a
// program that is already running.
//
// Output on standard output, one event a line, in the order they happen:
//   attached NAME | detached NAME | closing NAME | reply A B C | keepalive | exited STATUS
//   get-config BYTES FILE | put-config RESULT | activate RESULT
// Errors go to standard error as "lyrhost: ..." naming the bad input (and the script line).

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cli/Cli.h"
#include "platform/host/Endpoint.h"
#include "platform/host/SysError.h"
#include "platform/host/UnitHost.h"
#include "platform/host/UnitMessages.h"
#include "platform/text/TextUtf.h"

// POSIX leaves the declaration of this variable to the program. CmdRun copies the environment from
// it for the program it starts.
extern char** environ;

namespace {

using namespace lyr;
using namespace lyr::host;
using Clock = std::chrono::steady_clock;

// Stands in front of error messages and usage errors, and is the name printed with the version.
constexpr const char* kProgram = "lyrhost";

constexpr const char* kUsage =
    "usage: lyrhost list\n"
    "       lyrhost run [--script FILE] [--timeout MS] PROGRAM [ARGS]...\n"
    "       lyrhost send [--timeout MS] ENDPOINT|CAPTION VERB [FILE]\n"
    "\n"
    "list     the running dialog programs: caption, program, pid, endpoint, hosted or not\n"
    "run      starts PROGRAM as its host (LYR_UNIT_HOST in its environment) and reads\n"
    "         commands from standard input or FILE, one a line:\n"
    "           cmd CODE VALUE      a unit command with a number\n"
    "           text CODE TEXT      a unit command with a text (the rest of the line)\n"
    "           get-config FILE     ask for the configuration image and write it to FILE\n"
    "           put-config FILE     send FILE's bytes as the configuration image\n"
    "           wait-reply [MS]     wait for the next reply of the program\n"
    "           quit                close the program and end (also at the end of input)\n"
    "         blank lines and lines starting with # are skipped\n"
    "send     one message to a running program: get-config FILE, put-config FILE, activate\n"
    "\n"
    "--timeout MS  how long to wait for a program's answer (default 5000)\n"
    "Exit status: 0 success, 1 a failed command or program, 2 a bad command line.\n";

// Standard output is shared by the main thread and the handlers: one line at a time.
std::mutex g_outMutex;
// Writes the text and its newline under one lock so that lines from two threads can't mix. The
// flush after each line lets a script reading through a pipe see the event at once, when standard
// output would otherwise be held in a buffer.
void Line(const std::string& text) {
    std::lock_guard lock(g_outMutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Takes the same lock as Line, so errors and events don't cut into each other on a terminal. The
// mutex is not recursive: neither function may be called while it is held.
void Fail(const std::string& text) {
    std::lock_guard lock(g_outMutex);
    std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
}

// Nine significant digits are enough to get the same float back from the text; 0.1f, for example,
// prints as 0.100000001.
std::string FormatFloat(float v) {
    char b[48];
    std::snprintf(b, sizeof b, "%.9g", static_cast<double>(v));
    return b;
}

// Reads a configuration image for put-config, in both run and send. The size is checked here so
// that an oversized file is reported by its name before anything is sent; exactly kMaxPayload
// bytes still pass, and an empty file gives an empty image.
Result<std::vector<uint8_t>> ReadImage(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error(ErrorCode::NotFound, "cannot open '" + cli::Escape(path) + "'");
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Error(ErrorCode::Io, "cannot read '" + cli::Escape(path) + "'");
    if (bytes.size() > kMaxPayload)
        return Error(ErrorCode::InvalidArgument,
                     "'" + cli::Escape(path) + "' is larger than " + std::to_string(kMaxPayload) + " bytes");
    return bytes;
}

Status WriteImage(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return Error(ErrorCode::Io, "cannot create '" + cli::Escape(path) + "'");
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so a full disk may show up only now. The check has
    // to come after it.
    out.close();
    if (!out) return Error(ErrorCode::Io, "cannot write '" + cli::Escape(path) + "'");
    return {};
}

// The handler CmdRun gives to UnitHost::Open. It prints through Line because events may arrive on
// another thread than the one running the script.
void PrintEvent(const HostEvent& e) {
    switch (e.kind) {
        case HostEvent::Kind::Attached: Line("attached " + e.name); break;
        case HostEvent::Kind::Detached: Line("detached " + e.name); break;
        case HostEvent::Kind::Closing: Line("closing " + e.name); break;
        case HostEvent::Kind::KeepAlive: Line("keepalive"); break;
        case HostEvent::Kind::Reply:
            // A reply without a value prints "-" in its place, so the line keeps three fields for
            // a script to split, as in "reply 3 - 7".
            Line("reply " + std::to_string(e.reply.first) + " " + (e.reply.value ? FormatFloat(*e.reply.value) : "-") +
                 " " + std::to_string(e.reply.last));
            break;
    }
}

// The hosted program's process: reaped once, its status printed then.
class Child {
public:
    // Takes over an already started child process; from here on Poll is the one place that waits
    // for it.
    explicit Child(pid_t pid) : m_pid(pid) {}
    // True once the program has ended.
    bool Poll() {
        // Once waitpid has reaped the process, its pid may be given to another one, so it must not
        // be asked about again. This also keeps the exit line from being printed twice.
        if (m_exited) return true;
        int status = 0;
        // With WNOHANG waitpid returns 0 while the program still runs and the pid once it has
        // ended, so Poll doesn't block.
        if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
        m_exited = true;
        // Follows the shell's convention for a program ended by a signal: SIGTERM, signal 15,
        // prints as "exited 143", and SIGKILL, signal 9, as "exited 137".
        Line("exited " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
        return true;
    }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid;
    bool m_exited = false;
};

// Shared by run and send, which differ in where the host and the target name come from. The event
// line is printed only after the file has been written and closed, so a script that sees it can
// open the file.
Status GetConfigTo(UnitHost& host, const std::string& target, const std::string& file,
                   std::chrono::milliseconds timeout) {
    Result<std::vector<uint8_t>> image = host.GetConfig(target, 0, timeout);
    if (!image) return image.error();
    if (Status s = WriteImage(file, *image); !s) return s;
    Line("get-config " + std::to_string(image->size()) + " " + file);
    return {};
}

// Splits at blanks and tabs into at most maxWords words. With 3, "text 5 hello  big world" gives
// "text", "5" and "hello  big world": inner blanks of the last word are kept, while blanks and a
// carriage return at its end are cut. Fewer words come back when the line runs out, so callers
// check the size.
std::vector<std::string> SplitWords(const std::string& line, std::size_t maxWords) {
    // The last word takes the rest of the line (a text may hold blanks).
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size() && words.size() < maxWords) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        if (words.size() + 1 == maxWords) {
            std::string rest = line.substr(i);
            while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) rest.pop_back();
            words.push_back(rest);
            break;
        }
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
        words.push_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

// One script line; the error names what was wrong with it.
Status RunVerb(UnitHost& host, Child& child, const std::string& line, std::chrono::milliseconds timeout, bool* quit) {
    const std::vector<std::string> words = SplitWords(line, 2);
    const std::string verb = words.empty() ? "" : words[0];
    if (verb == "quit") {
        *quit = true;
        return {};
    }
    // A copy of the attached program's name. It is empty when no program is attached, which the
    // configuration verbs check before using it as their target.
    const std::string program = host.Program();
    if (verb == "cmd" || verb == "text") {
        // Three words at most, so the third holds the whole text or value with its blanks.
        const std::vector<std::string> w = SplitWords(line, 3);
        if (w.size() < 3 && verb == "cmd") return Error(ErrorCode::InvalidArgument, "cmd needs CODE VALUE");
        if (w.size() < 2) return Error(ErrorCode::InvalidArgument, "text needs CODE TEXT");
        // Bounded to 32 bits here, so the cast to int32_t below can't change the number.
        Result<int64_t> code = cli::ParseInteger(w[1], INT32_MIN, INT32_MAX);
        if (!code) return Error(ErrorCode::InvalidArgument, "code '" + cli::Escape(w[1]) + "': " + code.error().reason);
        UnitCommand c;
        c.code = static_cast<int32_t>(*code);
        if (verb == "cmd") {
            // The third word is the rest of the line, so "cmd 5 1 2" arrives as "1 2". Splitting
            // it again finds two words and gives a clearer error than the number parser would.
            if (SplitWords(w[2], 2).size() != 1)
                return Error(ErrorCode::InvalidArgument, "cmd takes one VALUE, not '" + cli::Escape(w[2]) + "'");
            Result<double> value = cli::ParseReal(w[2], -1e308, 1e308);
            if (!value)
                return Error(ErrorCode::InvalidArgument, "value '" + cli::Escape(w[2]) + "': " + value.error().reason);
            c.value = *value;
        } else {
            // "text 5" with nothing after it is allowed and sends an empty text.
            std::optional<std::u16string> text = Utf8ToUtf16(w.size() > 2 ? w[2] : "");
            if (!text) return Error(ErrorCode::InvalidArgument, "the text is not valid UTF-8");
            // The limit is counted after conversion, in UTF-16 units: a character outside the
            // basic plane, such as an emoji, is four bytes in UTF-8 and counts as two here.
            if (text->size() > kMaxCommandText)
                return Error(ErrorCode::InvalidArgument,
                             "the text is longer than " + std::to_string(kMaxCommandText) + " UTF-16 units");
            c.text = std::move(*text);
        }
        return host.Command(c, timeout);
    }
    if (verb == "get-config" || verb == "put-config") {
        // FILE is the rest of the line, so a file name may hold blanks without quoting; quotes
        // would become part of the name.
        const std::vector<std::string> w = SplitWords(line, 2);
        if (w.size() < 2) return Error(ErrorCode::InvalidArgument, verb + " needs FILE");
        if (program.empty()) return Error(ErrorCode::Closed, "the program is not attached");
        if (verb == "get-config") return GetConfigTo(host, program, w[1], timeout);
        Result<std::vector<uint8_t>> bytes = ReadImage(w[1]);
        if (!bytes) return bytes.error();
        Result<int64_t> r = host.PutConfig(program, std::move(*bytes), timeout);
        if (!r) return r.error();
        Line("put-config " + std::to_string(*r));
        return {};
    }
    if (verb == "wait-reply") {
        const std::vector<std::string> w = SplitWords(line, 2);
        // Without MS the general --timeout applies. A given MS may be 0, which --timeout itself
        // doesn't allow, and goes up to 3600000, one hour.
        std::chrono::milliseconds wait = timeout;
        if (w.size() == 2) {
            Result<int64_t> ms = cli::ParseInteger(w[1], 0, 3600000);
            if (!ms) return Error(ErrorCode::InvalidArgument, "wait '" + cli::Escape(w[1]) + "': " + ms.error().reason);
            wait = std::chrono::milliseconds(*ms);
        }
        // The callback tells the host whether the program is still running, and through Poll it
        // also reaps the program and prints its exit line. The reply's contents aren't printed
        // here, since Reply events have their line in PrintEvent.
        Result<UnitReply> reply = host.WaitReply(wait, [&] { return !child.Poll(); });
        if (!reply) return reply.error();
        return {};
    }
    return Error(ErrorCode::InvalidArgument, "unknown verb '" + cli::Escape(verb) + "'");
}

// Ends the program in steps: a close request, then SIGTERM, then SIGKILL, each followed by a wait
// that stops as soon as the program has gone. With the default timeout the waits add up to at most
// about 5 + 1 + 1 seconds, besides the time RequestClose takes.
void EndChild(UnitHost& host, Child& child, std::chrono::milliseconds timeout) {
    if (!host.Program().empty()) (void)host.RequestClose(timeout);  // a program that has gone is seen below
    auto waitFor = [&](std::chrono::milliseconds t) {
        const auto deadline = Clock::now() + t;
        // Polls before looking at the clock, so a program that has already ended counts as closed
        // even when no time is left. The steady clock keeps the wait right when the system time is
        // changed.
        while (!child.Poll()) {
            if (Clock::now() >= deadline) return false;
            ::usleep(10000);
        }
        return true;
    };
    if (waitFor(timeout)) return;
    // Signals are sent only after a wait has failed, when Poll has not yet reaped the process, so
    // the pid still belongs to this child.
    Fail("the program did not close within " + std::to_string(timeout.count()) + " ms; terminating it");
    ::kill(child.Pid(), SIGTERM);
    if (waitFor(std::chrono::milliseconds(1000))) return;
    ::kill(child.Pid(), SIGKILL);
    // SIGKILL can't be caught; this last wait is there to reap the process and print its exit
    // line.
    waitFor(std::chrono::milliseconds(1000));
}

// Prints one line for each endpoint with five fields separated by tabs, so captions with blanks
// stay one field. With no program running it prints nothing and still succeeds.
int CmdList() {
    Result<std::vector<EndpointInfo>> all = ListEndpoints();
    if (!all) {
        Fail(all.error().reason);
        return cli::kExitFailure;
    }
    for (const EndpointInfo& e : *all)
        Line(cli::Escape(Utf16ToUtf8(e.caption)) + "\t" + e.program + "\t" + std::to_string(e.pid) + "\t" + e.name +
             "\t" + (e.hosted ? "hosted" : "not-hosted"));
    return cli::kExitOk;
}

// Accepts 1 ms to one hour. The error doesn't name the option; both callers put "--timeout" and
// the value in front of it.
Result<std::chrono::milliseconds> ParseTimeout(const char* text) {
    Result<int64_t> ms = cli::ParseInteger(text, 1, 3600000);
    if (!ms) return ms.error();
    return std::chrono::milliseconds(*ms);
}

// Works in a fixed order: options, script file, host, program, commands, end. What can fail
// without a running program is checked before one is started, and each return after the start goes
// through EndChild.
int CmdRun(int argc, char** argv) {
    std::string script;
    std::chrono::milliseconds timeout(5000);
    int i = 0;
    // Options are read only up to the program's name; what follows belongs to the program. In "run
    // --timeout 100 prog --timeout 5" the second --timeout is passed on to prog.
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (cli::IsHelp(a)) {
            std::fputs(kUsage, stdout);
            return cli::kExitOk;
        }
        if (a == "--script" || a == "--timeout") {
            if (i + 1 >= argc) return cli::UsageError(kProgram, a, Error(ErrorCode::InvalidArgument, "needs a value"));
            const char* v = argv[++i];
            if (a == "--script") {
                script = v;
            } else {
                Result<std::chrono::milliseconds> t = ParseTimeout(v);
                if (!t) return cli::UsageError(kProgram, std::string(a) + " " + v, t.error());
                timeout = *t;
            }
            continue;
        }
        // Ends the options, so that a program whose name starts with "-" can be given.
        if (a == "--") {
            ++i;
            break;
        }
        if (a.size() > 1 && a[0] == '-') return cli::UsageError(kProgram, "unknown option '" + a + "' of run");
        break;
    }
    if (i >= argc) return cli::UsageError(kProgram, "run needs a PROGRAM");

    std::ifstream scriptFile;
    if (!script.empty()) {
        // Opened before the program is started, so a mistyped script name doesn't leave a program
        // to be closed again.
        scriptFile.open(script);
        if (!scriptFile) {
            Fail("cannot open script '" + cli::Escape(script) + "'");
            return cli::kExitFailure;
        }
    }
    std::istream& commands = script.empty() ? std::cin : scriptFile;

    // The host must exist before the program does, because its name goes into the program's
    // environment.
    Result<std::unique_ptr<UnitHost>> opened = UnitHost::Open(PrintEvent);
    if (!opened) {
        Fail(opened.error().reason);
        return cli::kExitFailure;
    }
    UnitHost& host = **opened;
    std::vector<std::string> env;
    const std::string hostVar = "LYR_UNIT_HOST=";
    // Drops a value inherited from the caller, as when lyrhost itself runs under a host. With two
    // entries of one name it would be up to the program which one it finds.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, hostVar.c_str(), hostVar.size()) != 0) env.emplace_back(*e);
    env.push_back(hostVar + host.Name());
    // The pointers lead into the strings of env, so env must be complete by now: another push_back
    // could move the strings and leave the pointers dangling. The list ends with a null pointer,
    // as the exec family requires, and so does args below.
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args(argv + i, argv + argc);
    args.push_back(nullptr);
    pid_t child = -1;
    // Looks the program up in PATH when its name has no slash. It returns the error number itself,
    // so the message uses e and not errno.
    if (const int e = ::posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), envp.data()); e != 0) {
        Fail("cannot start '" + cli::Escape(args[0]) + "': " + ErrnoText(e));
        return cli::kExitFailure;
    }
    Child program(child);
    // Waits until the program has attached to this host. The callback reports a program that ended
    // early, so that the wait need not last for the full timeout.
    if (Status st = host.WaitAttached(timeout, [&] { return !program.Poll(); }); !st) {
        Fail(st.error().reason);
        EndChild(host, program, timeout);
        return cli::kExitFailure;
    }

    // A failed command doesn't stop the script: later lines still run, and the failure shows in
    // the exit status at the end.
    bool failed = false;
    bool quit = false;
    std::string line;
    long number = 0;
    while (!quit && std::getline(commands, line)) {
        // Counts before blank lines and comments are skipped, so the number in an error is the
        // line's number in the script file.
        ++number;
        // The carriage return counts as blank, so empty lines of a script with Windows line ends
        // are skipped too.
        std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        // Called for its effect: if the program ended since the last command, it is reaped and its
        // exit line is printed before this command's output.
        program.Poll();
        if (Status st = RunVerb(host, program, line.substr(first), timeout, &quit); !st) {
            Fail("line " + std::to_string(number) + ": " + st.error().reason);
            failed = true;
        }
    }
    // Reached by quit and by the end of input alike, so both close the program in the same way.
    EndChild(host, program, timeout);
    return failed ? cli::kExitFailure : cli::kExitOk;
}

// Sends one message to a program that lyrhost did not start. Unlike in run, --timeout may stand
// anywhere, because no argument is passed on to another program; the remaining words are the
// target, the verb and perhaps a file.
int CmdSend(int argc, char** argv) {
    std::chrono::milliseconds timeout(5000);
    std::vector<std::string> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (cli::IsHelp(a)) {
            std::fputs(kUsage, stdout);
            return cli::kExitOk;
        }
        if (a == "--timeout") {
            if (i + 1 >= argc) return cli::UsageError(kProgram, a, Error(ErrorCode::InvalidArgument, "needs a value"));
            Result<std::chrono::milliseconds> t = ParseTimeout(argv[++i]);
            // The index already stands on the value here, so the message shows the option and the
            // value together, as in "--timeout abc".
            if (!t) return cli::UsageError(kProgram, a + " " + argv[i], t.error());
            timeout = *t;
            continue;
        }
        rest.push_back(a);
    }
    if (rest.size() < 2) return cli::UsageError(kProgram, "send needs ENDPOINT|CAPTION and a VERB");
    const std::string& verb = rest[1];
    // All the checks on verb and word count come before the target is looked up, so a bad command
    // line gives a usage error whether or not the program is running.
    const bool needsFile = verb == "get-config" || verb == "put-config";
    if (!needsFile && verb != "activate") return cli::UsageError(kProgram, "unknown verb '" + verb + "' of send");
    if (needsFile && rest.size() != 3) return cli::UsageError(kProgram, verb + " needs FILE");
    if (!needsFile && rest.size() != 2) return cli::UsageError(kProgram, "activate takes no more arguments");

    Result<EndpointInfo> target = FindEndpoint(rest[0]);
    if (!target) {
        Fail(target.error().reason);
        return cli::kExitFailure;
    }
    // Starts out as success; the branches below change it only when something fails.
    Status done;
    if (verb == "activate" || verb == "put-config") {
        Message m;
        m.type = verb == "activate" ? MessageType::Activate : MessageType::CopyData;
        if (verb == "put-config") {
            Result<std::vector<uint8_t>> bytes = ReadImage(rest[2]);
            if (!bytes) {
                Fail(bytes.error().reason);
                return cli::kExitFailure;
            }
            m.lParam = 1;
            m.payload = std::move(*bytes);
        }
        // activate and put-config need just the number that comes back, so one message is enough
        // and no host is opened.
        Result<int64_t> r = SendOnce(*target, m, timeout);
        if (r) Line(verb + " " + std::to_string(*r));
        if (!r) done = r.error();
    } else {
        // get-config has an image to receive, so it opens a host for the duration of the request.
        // No handler is given, so of the events only the get-config line is printed.
        Result<std::unique_ptr<UnitHost>> host = UnitHost::Open();
        done = host ? GetConfigTo(**host, target->name, rest[2], timeout) : Status(host.error());
    }
    if (!done) {
        // Names the endpoint that was found, which tells the user which program was meant when a
        // caption was given.
        Fail(target->name + ": " + done.error().reason);
        return cli::kExitFailure;
    }
    return cli::kExitOk;
}

}  // namespace

// Chooses the command and passes on the arguments after its name. SIGPIPE is ignored first:
// writing to a pipe or socket whose other end has closed then fails with an error, where the
// default would end lyrhost before it could close its program.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) return cli::UsageError(kProgram, "a command is needed: list, run or send");
    const std::string cmd = argv[1];
    if (cli::IsHelp(cmd)) {
        std::fputs(kUsage, stdout);
        return cli::kExitOk;
    }
    if (cli::IsVersion(cmd)) {
        cli::PrintVersion(kProgram);
        return cli::kExitOk;
    }
    if (cmd == "list") {
        // list has no argument parser of its own, so its help is handled here; run and send look
        // for it themselves.
        if (argc > 2 && cli::IsHelp(argv[2])) {
            std::fputs(kUsage, stdout);
            return cli::kExitOk;
        }
        if (argc > 2) return cli::UsageError(kProgram, "list takes no arguments, not '" + std::string(argv[2]) + "'");
        return CmdList();
    }
    if (cmd == "run") return CmdRun(argc - 2, argv + 2);
    if (cmd == "send") return CmdSend(argc - 2, argv + 2);
    return cli::UsageError(kProgram, "unknown command '" + cmd + "'");
}

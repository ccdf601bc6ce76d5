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
#include <condition_variable>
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

#include "platform/host/Endpoint.h"
#include "platform/host/SysError.h"
#include "platform/host/UnitMessages.h"
#include "platform/text/TextUtf.h"
#include "tools/common/Cli.h"

extern char** environ;

namespace {

using namespace lyr;
using namespace lyr::host;
using Clock = std::chrono::steady_clock;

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
void Line(const std::string& text) {
    std::lock_guard lock(g_outMutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void Fail(const std::string& text) {
    std::lock_guard lock(g_outMutex);
    std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
}

std::string FormatFloat(float v) {
    char b[48];
    std::snprintf(b, sizeof b, "%.9g", static_cast<double>(v));
    return b;
}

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
    out.close();
    if (!out) return Error(ErrorCode::Io, "cannot write '" + cli::Escape(path) + "'");
    return {};
}

// The host side of one program: our endpoint, what the program sent us, and its process.
class Session {
public:
    explicit Session(std::chrono::milliseconds timeout) : m_timeout(timeout) {}

    Status Open() {
        EndpointOptions o;
        o.program = "lyrhost";
        o.caption = u"lyrhost";
        o.handler = [this](const Incoming& in) { return OnMessage(in); };
        Result<std::unique_ptr<Endpoint>> ep = Endpoint::Open(std::move(o));
        if (!ep) return ep.error();
        m_endpoint = std::move(*ep);
        return {};
    }
    Endpoint& Own() { return *m_endpoint; }

    // get-config: name ourselves as the partner, ask for the image, wait for the copy.
    Status GetConfig(const std::string& target, const std::string& file, int64_t tag) {
        {
            std::lock_guard lock(m_mutex);
            m_image.reset();
        }
        Result<int64_t> set =
            m_endpoint->Send(target, EncodeNamed(MessageType::SetHost, m_endpoint->Name()), m_timeout);
        if (!set) return Error(set.error().code, "set-host: " + set.error().reason);
        Message ask;
        ask.type = MessageType::SendConfig;
        ask.wParam = tag;
        Result<int64_t> sent = m_endpoint->Send(target, ask, m_timeout);
        if (!sent) return Error(sent.error().code, "send-config: " + sent.error().reason);
        std::vector<uint8_t> image;
        {
            std::unique_lock lock(m_mutex);
            if (!m_changed.wait_for(lock, m_timeout, [&] { return m_image.has_value(); }))
                return Error(ErrorCode::Timeout,
                             "the program sent no configuration (its answer was " + std::to_string(*sent) + ")");
            image = std::move(*m_image);
            m_image.reset();
        }
        if (Status s = WriteImage(file, image); !s) return s;
        Line("get-config " + std::to_string(image.size()) + " " + file);
        return {};
    }

    // Replies consumed by wait-reply so far; a reply is waited for only once.
    Status WaitReply(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        std::unique_lock lock(m_mutex);
        while (m_replies == m_repliesTaken) {
            if (ProgramGoneLocked()) return Error(ErrorCode::Closed, "the program has gone");
            if (Clock::now() >= deadline)
                return Error(ErrorCode::Timeout, "no reply within " + std::to_string(timeout.count()) + " ms");
            lock.unlock();
            if (m_child > 0) PollChild(m_child);  // a program that dies ends the wait at once
            lock.lock();
            m_changed.wait_for(lock, std::chrono::milliseconds(20));
        }
        ++m_repliesTaken;
        return {};
    }

    void SetChild(pid_t child) { m_child = child; }

    Status WaitAttached(pid_t child) {
        const auto deadline = Clock::now() + m_timeout;
        std::unique_lock lock(m_mutex);
        while (m_attached.empty()) {
            lock.unlock();
            PollChild(child);
            lock.lock();
            if (m_exited) return Error(ErrorCode::Closed, "the program ended before it attached");
            if (Clock::now() >= deadline)
                return Error(ErrorCode::Timeout,
                             "the program did not attach within " + std::to_string(m_timeout.count()) + " ms");
            m_changed.wait_for(lock, std::chrono::milliseconds(20));
        }
        return {};
    }

    std::shared_ptr<Link> ProgramLink() {
        std::lock_guard lock(m_mutex);
        return m_unitLink.lock();
    }
    std::string ProgramName() {
        std::lock_guard lock(m_mutex);
        return m_attached;
    }

    // Reaps the child once it has ended; prints its status.
    bool PollChild(pid_t child) {
        {
            std::lock_guard lock(m_mutex);
            if (m_exited) return true;
        }
        int status = 0;
        const pid_t r = ::waitpid(child, &status, WNOHANG);
        if (r != child) return false;
        {
            std::lock_guard lock(m_mutex);
            m_exited = true;
            m_exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        m_changed.notify_all();
        Line("exited " + std::to_string(ExitStatus()));
        return true;
    }
    int ExitStatus() {
        std::lock_guard lock(m_mutex);
        return m_exitStatus;
    }

private:
    bool ProgramGoneLocked() const {
        if (m_exited) return true;
        const std::shared_ptr<Link> link = m_unitLink.lock();
        return !m_attached.empty() && (!link || !link->IsOpen());
    }

    int64_t OnMessage(const Incoming& in) {
        const Message& m = in.message;
        switch (m.type) {
            case MessageType::UnitAttach: {
                std::lock_guard lock(m_mutex);
                if (!m_attached.empty()) return 1;  // one program per host
                m_attached = NameOf(m);
                m_unitLink = in.link;
                Line("attached " + m_attached);
                m_changed.notify_all();
                return 0;
            }
            case MessageType::UnitDetach: Line("detached " + NameOf(m)); return 0;
            case MessageType::ClosingNotice: Line("closing " + NameOf(m)); return 0;
            case MessageType::UnitReply: {
                Result<UnitReply> r = DecodeUnitReply(m);
                if (!r) return 1;
                if (r->IsKeepAlive()) {
                    Line("keepalive");
                    return 0;
                }
                Line("reply " + std::to_string(r->first) + " " + (r->value ? FormatFloat(*r->value) : "-") + " " +
                     std::to_string(r->last));
                {
                    std::lock_guard lock(m_mutex);
                    ++m_replies;
                }
                m_changed.notify_all();
                return 0;
            }
            case MessageType::CopyData: {
                {
                    std::lock_guard lock(m_mutex);
                    m_image = m.payload;
                }
                m_changed.notify_all();
                return 1;
            }
            default: return 0;
        }
    }

    std::chrono::milliseconds m_timeout;
    std::unique_ptr<Endpoint> m_endpoint;
    pid_t m_child = -1;  // set once before the commands are read

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_attached;                       // guarded by m_mutex
    std::weak_ptr<Link> m_unitLink;               // guarded by m_mutex
    std::optional<std::vector<uint8_t>> m_image;  // guarded by m_mutex
    long m_replies = 0;                           // guarded by m_mutex
    long m_repliesTaken = 0;                      // guarded by m_mutex
    bool m_exited = false;                        // guarded by m_mutex
    int m_exitStatus = -1;                        // guarded by m_mutex
};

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
Status RunVerb(Session& s, const std::string& line, std::chrono::milliseconds timeout, bool* quit) {
    const std::vector<std::string> words = SplitWords(line, 2);
    const std::string verb = words.empty() ? "" : words[0];
    if (verb == "quit") {
        *quit = true;
        return {};
    }
    const std::string program = s.ProgramName();
    if (verb == "cmd" || verb == "text") {
        const std::vector<std::string> w = SplitWords(line, 3);
        if (w.size() < 3 && verb == "cmd") return Error(ErrorCode::InvalidArgument, "cmd needs CODE VALUE");
        if (w.size() < 2) return Error(ErrorCode::InvalidArgument, "text needs CODE TEXT");
        Result<int64_t> code = cli::ParseInteger(w[1], INT32_MIN, INT32_MAX);
        if (!code) return Error(ErrorCode::InvalidArgument, "code '" + cli::Escape(w[1]) + "': " + code.error().reason);
        UnitCommand c;
        c.code = static_cast<int32_t>(*code);
        if (verb == "cmd") {
            if (SplitWords(w[2], 2).size() != 1)
                return Error(ErrorCode::InvalidArgument, "cmd takes one VALUE, not '" + cli::Escape(w[2]) + "'");
            Result<double> value = cli::ParseReal(w[2], -1e308, 1e308);
            if (!value)
                return Error(ErrorCode::InvalidArgument, "value '" + cli::Escape(w[2]) + "': " + value.error().reason);
            c.value = *value;
        } else {
            std::optional<std::u16string> text = Utf8ToUtf16(w.size() > 2 ? w[2] : "");
            if (!text) return Error(ErrorCode::InvalidArgument, "the text is not valid UTF-8");
            if (text->size() > kMaxCommandText)
                return Error(ErrorCode::InvalidArgument,
                             "the text is longer than " + std::to_string(kMaxCommandText) + " UTF-16 units");
            c.text = std::move(*text);
        }
        std::shared_ptr<Link> link = s.ProgramLink();
        if (!link) return Error(ErrorCode::Closed, "the program is not attached");
        return link->Post(EncodeUnitCommand(c), timeout);
    }
    if (verb == "get-config" || verb == "put-config") {
        const std::vector<std::string> w = SplitWords(line, 2);
        if (w.size() < 2) return Error(ErrorCode::InvalidArgument, verb + " needs FILE");
        if (program.empty()) return Error(ErrorCode::Closed, "the program is not attached");
        if (verb == "get-config") return s.GetConfig(program, w[1], 0);
        Result<std::vector<uint8_t>> bytes = ReadImage(w[1]);
        if (!bytes) return bytes.error();
        Message m;
        m.type = MessageType::CopyData;
        m.lParam = 1;
        m.payload = std::move(*bytes);
        Result<int64_t> r = s.Own().Send(program, m, timeout);
        if (!r) return r.error();
        Line("put-config " + std::to_string(*r));
        return {};
    }
    if (verb == "wait-reply") {
        const std::vector<std::string> w = SplitWords(line, 2);
        std::chrono::milliseconds wait = timeout;
        if (w.size() == 2) {
            Result<int64_t> ms = cli::ParseInteger(w[1], 0, 3600000);
            if (!ms) return Error(ErrorCode::InvalidArgument, "wait '" + cli::Escape(w[1]) + "': " + ms.error().reason);
            wait = std::chrono::milliseconds(*ms);
        }
        return s.WaitReply(wait);
    }
    return Error(ErrorCode::InvalidArgument, "unknown verb '" + cli::Escape(verb) + "'");
}

void EndChild(Session& s, pid_t child, std::chrono::milliseconds timeout) {
    const std::string program = s.ProgramName();
    if (!program.empty()) {
        Message close;
        close.type = MessageType::Close;
        (void)s.Own().Post(program, close, timeout);  // a program that has gone is handled below
    }
    auto waitFor = [&](std::chrono::milliseconds t) {
        const auto deadline = Clock::now() + t;
        while (!s.PollChild(child)) {
            if (Clock::now() >= deadline) return false;
            ::usleep(10000);
        }
        return true;
    };
    if (waitFor(timeout)) return;
    Fail("the program did not close within " + std::to_string(timeout.count()) + " ms; terminating it");
    ::kill(child, SIGTERM);
    if (waitFor(std::chrono::milliseconds(1000))) return;
    ::kill(child, SIGKILL);
    waitFor(std::chrono::milliseconds(1000));
}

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

Result<std::chrono::milliseconds> ParseTimeout(const char* text) {
    Result<int64_t> ms = cli::ParseInteger(text, 1, 3600000);
    if (!ms) return ms.error();
    return std::chrono::milliseconds(*ms);
}

int CmdRun(int argc, char** argv) {
    std::string script;
    std::chrono::milliseconds timeout(5000);
    int i = 0;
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
        scriptFile.open(script);
        if (!scriptFile) {
            Fail("cannot open script '" + cli::Escape(script) + "'");
            return cli::kExitFailure;
        }
    }
    std::istream& commands = script.empty() ? std::cin : scriptFile;

    Session s(timeout);
    if (Status st = s.Open(); !st) {
        Fail(st.error().reason);
        return cli::kExitFailure;
    }
    std::vector<std::string> env;
    const std::string hostVar = "LYR_UNIT_HOST=";
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, hostVar.c_str(), hostVar.size()) != 0) env.emplace_back(*e);
    env.push_back(hostVar + s.Own().Name());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args(argv + i, argv + argc);
    args.push_back(nullptr);
    pid_t child = -1;
    if (const int e = ::posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), envp.data()); e != 0) {
        Fail("cannot start '" + cli::Escape(args[0]) + "': " + ErrnoText(e));
        return cli::kExitFailure;
    }
    s.SetChild(child);
    if (Status st = s.WaitAttached(child); !st) {
        Fail(st.error().reason);
        EndChild(s, child, timeout);
        return cli::kExitFailure;
    }

    bool failed = false;
    bool quit = false;
    std::string line;
    long number = 0;
    while (!quit && std::getline(commands, line)) {
        ++number;
        std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        s.PollChild(child);
        if (Status st = RunVerb(s, line.substr(first), timeout, &quit); !st) {
            Fail("line " + std::to_string(number) + ": " + st.error().reason);
            failed = true;
        }
    }
    EndChild(s, child, timeout);
    return failed ? cli::kExitFailure : cli::kExitOk;
}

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
            if (!t) return cli::UsageError(kProgram, a + " " + argv[i], t.error());
            timeout = *t;
            continue;
        }
        rest.push_back(a);
    }
    if (rest.size() < 2) return cli::UsageError(kProgram, "send needs ENDPOINT|CAPTION and a VERB");
    const std::string& verb = rest[1];
    const bool needsFile = verb == "get-config" || verb == "put-config";
    if (!needsFile && verb != "activate") return cli::UsageError(kProgram, "unknown verb '" + verb + "' of send");
    if (needsFile && rest.size() != 3) return cli::UsageError(kProgram, verb + " needs FILE");
    if (!needsFile && rest.size() != 2) return cli::UsageError(kProgram, "activate takes no more arguments");

    Result<EndpointInfo> target = FindEndpoint(rest[0]);
    if (!target) {
        Fail(target.error().reason);
        return cli::kExitFailure;
    }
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
        Result<int64_t> r = SendOnce(*target, m, timeout);
        if (r) Line(verb + " " + std::to_string(*r));
        if (!r) done = r.error();
    } else {
        Session s(timeout);
        done = s.Open();
        if (done) done = s.GetConfig(target->name, rest[2], 0);
    }
    if (!done) {
        Fail(target->name + ": " + done.error().reason);
        return cli::kExitFailure;
    }
    return cli::kExitOk;
}

}  // namespace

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

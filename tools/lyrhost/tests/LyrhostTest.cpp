#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/Endpoint.h"
#include "platform/host/HostProtocol.h"
#include "platform/host/ImageText.h"
#include "platform/host/tests/TempRunDir.h"

using namespace lyr;
using namespace lyr::host;
using namespace std::chrono_literals;

namespace {

// The stand-in's image layout (tests/StandIn.cpp).
constexpr std::size_t kImageSize = 808;
// The program name takes bytes 0 to 599 (300 two-byte units), then come two 4-byte integers, and
// the 100 units from 608 end at 608 + 200 = 808, the size of the whole image.
constexpr std::size_t kTagOffset = 600, kCountOffset = 604, kFieldOffset = 608, kFieldUnits = 100;

struct Outcome {
    int status = -1;
    std::string out, err;
};

// A file that cannot be opened gives an empty string, not an error, so a missing output shows up
// as a failed size or text check in the test.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> SlurpBytes(const std::string& path) {
    const std::string s = Slurp(path);
    return {s.begin(), s.end()};
}

// Truncating matters when a name is used again: a shorter script leaves no tail of the longer one
// before it. The stream closes on return, so the bytes are written out before a child opens the
// file.
void Spit(const std::string& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

class LyrhostTest : public ::testing::Test {
protected:
    std::string File(const std::string& name) const { return m_dir.Path() + "/" + name; }

    // Runs a program with `input` on standard input; killed after 20 s.
    Outcome Run(std::vector<std::string> args, const std::string& input = "") {
        // The three names are the same for each call, so a second Run in one test overwrites the
        // first one's files; the earlier text lives on only in its Outcome.
        const std::string in = File("stdin.txt"), out = File("stdout.txt"), err = File("stderr.txt");
        Spit(in, input.data(), input.size());
        const pid_t pid = ::fork();
        if (pid == 0) {
            // With files in place of pipes the child cannot block on a full pipe while the parent
            // does nothing but wait, and reading past the script gives it a plain end of input.
            const int i = ::open(in.c_str(), O_RDONLY), o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                      e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(i, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            // execv wants writable strings and a closing null pointer. The pointers refer into
            // args, which stays alive until the new program replaces this process; 127 is reached
            // only when that fails.
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int status = 0;
        // waitpid with WNOHANG returns 0 while the child still runs. After 2000 rounds of 10 ms
        // SIGKILL is sent once, and the loop goes on until the child has been reaped, so no zombie
        // is left.
        for (int waited = 0; ::waitpid(pid, &status, WNOHANG) == 0; ++waited) {
            if (waited == 2000) ::kill(pid, SIGKILL);
            std::this_thread::sleep_for(10ms);
        }
        Outcome r;
        // An ordinary exit keeps its code; death by a signal becomes 128 plus the signal number,
        // so a child killed at the time limit shows 128 + 9 = 137.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = Slurp(out);
        r.err = Slurp(err);
        return r;
    }

    test_support::TempRunDir m_dir;
};

// Compares complete lines: "exited 0" does not match a line that merely begins with it. For parts
// of a line the tests use find instead.
bool Has(const std::string& text, const std::string& line) {
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l == line) return true;
    return false;
}

// Index of the first line equal to `line`, or -1.
int LineIndex(const std::string& text, const std::string& line) {
    // A missing line gives -1, which is less than any index found, so an order check on two
    // indexes proves something only together with a Has check on the earlier line.
    std::istringstream in(text);
    int i = 0;
    for (std::string l; std::getline(in, l); ++i)
        if (l == line) return i;
    return -1;
}

}  // namespace

TEST_F(LyrhostTest, RunDrivesAProgramWithCommandsRepliesAndBothImageDirections) {
    // An image to put: the stand-in's own layout with a new count and name.
    std::vector<uint8_t> put(kImageSize, 0);
    // Only the name, the count and the text field are filled in; the tag stays 0 from the vector's
    // zero fill.
    WriteFieldText(put, 0, 300, u"standin");
    StoreLe<int32_t>(put.data() + kCountOffset, 9);
    WriteFieldText(put, kFieldOffset, kFieldUnits, u"Из файла");
    Spit(File("put.img"), put.data(), put.size());
    // One that another program would send: refused by the stand-in, so nothing changes.
    std::vector<uint8_t> foreign = put;
    WriteFieldText(foreign, 0, 300, u"LYRFormula.exe");
    Spit(File("foreign.img"), foreign.data(), foreign.size());
    Spit(File("short.img"), put.data(), put.size() - 1);

    const std::string script =
        "# counts and names\n"
        "cmd 0 7.9\n"
        "wait-reply\n"
        "text 10 Новое имя канала\n"
        "wait-reply\n"
        "get-config " +
        File("got1.img") + "\n" + "put-config " + File("put.img") + "\n" + "get-config " + File("got2.img") + "\n" +
        "put-config " + File("foreign.img") + "\n" + "put-config " + File("short.img") + "\n" + "get-config " +
        File("got3.img") + "\n" +
        "\n"
        "quit\n";
    Outcome r = Run({LYRHOST_BIN, "run", STANDIN_BIN, "--caption", "Стенд"}, script);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    EXPECT_EQ(r.out.rfind("attached standin.", 0), 0u) << "the first line is the attachment: " << r.out;
    EXPECT_TRUE(Has(r.out, "reply 0 7.9000001 1")) << r.out;
    EXPECT_TRUE(Has(r.out, "reply 10 0 1")) << r.out;
    EXPECT_TRUE(Has(r.out, "get-config 808 " + File("got1.img")));
    EXPECT_TRUE(Has(r.out, "put-config 1"));
    EXPECT_TRUE(Has(r.out, "exited 0")) << r.out;
    EXPECT_LT(LineIndex(r.out, "reply 0 7.9000001 1"), LineIndex(r.out, "reply 10 0 1"));

    // Program -> host: the commands changed the image the host then read.
    const std::vector<uint8_t> got1 = SlurpBytes(File("got1.img"));
    ASSERT_EQ(got1.size(), kImageSize);
    EXPECT_EQ(LoadLe<int32_t>(got1.data() + kCountOffset), 7);
    EXPECT_EQ(ReadFieldText(got1, kFieldOffset, kFieldUnits), u"Новое имя канала");
    EXPECT_EQ(LoadLe<int32_t>(got1.data() + kTagOffset), 0);
    // Host -> program: the file's image is what the program then sends back.
    const std::vector<uint8_t> got2 = SlurpBytes(File("got2.img"));
    ASSERT_EQ(got2.size(), kImageSize);
    EXPECT_EQ(LoadLe<int32_t>(got2.data() + kCountOffset), 9);
    EXPECT_EQ(ReadFieldText(got2, kFieldOffset, kFieldUnits), u"Из файла");
    // Images of another program or size were ignored.
    EXPECT_EQ(SlurpBytes(File("got3.img")), got2);
}

TEST_F(LyrhostTest, KeepAlivesAndDetachAreReported) {
    // At 50 ms apart, about six keep-alives fall into the 300 ms wait. The failed line makes the
    // status 1, yet quit still runs, so the detach and the program's own exit 0 are reported too.
    Outcome r = Run({LYRHOST_BIN, "run", STANDIN_BIN, "--keepalive", "50"}, "wait-reply 300\nquit\n");
    // wait-reply waits for a reply, not for a keep-alive: the stand-in only sends those here.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("line 1: no reply within 300 ms"), std::string::npos) << r.err;
    EXPECT_TRUE(Has(r.out, "keepalive")) << r.out;
    EXPECT_NE(r.out.find("detached standin."), std::string::npos) << r.out;
    EXPECT_TRUE(Has(r.out, "exited 0"));
}

TEST_F(LyrhostTest, AProgramThatDiesEndsTheWaitAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    Outcome r = Run({LYRHOST_BIN, "run", STANDIN_BIN}, "cmd 99 0\nwait-reply 10000\ncmd 0 1\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("line 2: the program has gone"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("line 3: "), std::string::npos) << r.err;
    EXPECT_TRUE(Has(r.out, "exited 3")) << r.out;
}

TEST_F(LyrhostTest, ScriptErrorsNameTheLineAndTheInput) {
    Outcome r = Run({LYRHOST_BIN, "run", STANDIN_BIN},
                    "cmd 0\ncmd x 1\ncmd 1 abc\nfrobnicate\nput-config /nonexistent/file\ncmd 0 3\nwait-reply\n");
    // Errors in the script give status 1 even though the program itself ends with 0.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("line 1: cmd needs CODE VALUE"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("line 2: code 'x'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("line 3: value 'abc'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("line 4: unknown verb 'frobnicate'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("line 5: cannot open '/nonexistent/file'"), std::string::npos) << r.err;
    // The good lines after the bad ones still ran; the end of input closed the program.
    EXPECT_TRUE(Has(r.out, "reply 0 3 1")) << r.out;
    EXPECT_TRUE(Has(r.out, "exited 0"));
}

TEST_F(LyrhostTest, SendReachesARunningProgramByCaptionOrName) {
    // The stand-in started by itself: not hosted.
    const pid_t standin = ::fork();
    if (standin == 0) {
        ::unsetenv("LYR_UNIT_HOST");
        ::execl(STANDIN_BIN, STANDIN_BIN, "--caption", "Фильтрация сигналов", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string name;
    // The child needs time to open its endpoint, so the caption is looked up as many as 300 times,
    // 10 ms apart, or about 3 s.
    for (int i = 0; i < 300 && name.empty(); ++i) {
        Result<EndpointInfo> e = FindByCaption(u"Фильтрация сигналов");
        if (e)
            name = e->name;
        else
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(name.empty());

    Outcome list = Run({LYRHOST_BIN, "list"});
    EXPECT_EQ(list.status, 0);
    // The fields are separated by tabs. The process id is the one fork returned, since execl
    // replaces the program but keeps the id.
    EXPECT_TRUE(
        Has(list.out, "Фильтрация сигналов\tstandin\t" + std::to_string(standin) + "\t" + name + "\tnot-hosted"))
        << list.out;

    Outcome act = Run({LYRHOST_BIN, "send", "Фильтрация сигналов", "activate"});
    EXPECT_EQ(act.status, 0) << act.err;
    EXPECT_EQ(act.out, "activate 1\n");

    // From here on the endpoint's name stands in for the caption. The image is fetched, changed in
    // one field, put back and fetched again.
    Outcome get = Run({LYRHOST_BIN, "send", name, "get-config", File("a.img")});
    ASSERT_EQ(get.status, 0) << get.err;
    std::vector<uint8_t> image = SlurpBytes(File("a.img"));
    ASSERT_EQ(image.size(), kImageSize);
    WriteFieldText(image, kFieldOffset, kFieldUnits, u"Снаружи");
    Spit(File("b.img"), image.data(), image.size());
    Outcome put = Run({LYRHOST_BIN, "send", "--timeout", "2000", name, "put-config", File("b.img")});
    EXPECT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(put.out, "put-config 1\n");
    ASSERT_EQ(Run({LYRHOST_BIN, "send", name, "get-config", File("c.img")}).status, 0);
    EXPECT_EQ(ReadFieldText(SlurpBytes(File("c.img")), kFieldOffset, kFieldUnits), u"Снаружи");

    Outcome missing = Run({LYRHOST_BIN, "send", "Нет такого окна", "activate"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("Нет такого окна"), std::string::npos);

    ::kill(standin, SIGTERM);
    ::waitpid(standin, nullptr, 0);
}

TEST_F(LyrhostTest, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* inErr;  // must appear on standard error (or, for status 0, standard output)
    };
    // Status 2 stands for a command line that cannot be understood, 1 for a well-formed one that
    // fails when carried out, as with the program that cannot be started.
    const std::vector<Case> cases = {
        {{"--help"}, 0, "usage: lyrhost list"},
        {{"run", "--help"}, 0, "usage: lyrhost list"},
        {{"--version"}, 0, "lyrhost "},
        {{}, 2, "a command is needed"},
        {{"frob"}, 2, "unknown command 'frob'"},
        {{"list", "x"}, 2, "'x'"},
        {{"run"}, 2, "run needs a PROGRAM"},
        {{"run", "--timeout", "0", "x"}, 2, "--timeout 0"},
        {{"run", "--timeout", "abc", "x"}, 2, "--timeout abc"},
        {{"run", "--bogus", "x"}, 2, "'--bogus'"},
        {{"send", "x"}, 2, "send needs"},
        {{"send", "x", "poke"}, 2, "unknown verb 'poke'"},
        {{"send", "x", "get-config"}, 2, "get-config needs FILE"},
        {{"send", "x", "activate", "y"}, 2, "activate takes no more"},
        {{"run", "/nonexistent/program"}, 1, "cannot start '/nonexistent/program'"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {LYRHOST_BIN};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome r = Run(args);
        // The arguments are joined only for the failure message, to tell which case of the table
        // went wrong.
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(r.status, c.status) << joined << r.err;
        const std::string& where = c.status == 0 ? r.out : r.err;
        EXPECT_NE(where.find(c.inErr), std::string::npos) << joined << ": " << where;
    }
}

// LYRFormula as a process: headless run over the simulated server, termination by signal with
// the configuration saved, "-z", and the command-line conventions.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/profile/Profile.h"

namespace {

namespace fs = std::filesystem;

// A started program with the read end of its output pipe. Wait reaps the process and closes the
// pipe, so it is called once, after the last WaitFor.
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string output;

    // Reads standard output until `text` appears or the time is up.
    bool WaitFor(const std::string& text, int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // The search runs over all output gathered so far, so a text split between two reads is
        // found ("slo" then "t 2 "), as is one that came during an earlier call.
        while (output.find(text) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{out, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the deadline check, which decides
            // whether to go on.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(out, buf, sizeof buf);
            // At the end of the output nothing more can come, so the wait ends early instead of
            // using up its time.
            if (n <= 0) return output.find(text) != std::string::npos;
            output.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    int Wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(out);
        // Death by a signal is reported as 128 plus its number: an unhandled SIGTERM (15) gives
        // 143, which cannot pass for the 0 of an orderly end.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// configDir has to end with a slash, since "run" is appended to it directly; Dir() provides it
// that way.
Child Start(const std::vector<std::string>& args, const std::string& configDir) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        ::setenv("LYR_DIR_CONFIG", configDir.c_str(), 1);
        // Named objects and endpoints of this test only, so that tests run side by side.
        ::setenv("LYR_RUN_DIR", (configDir + "run").c_str(), 1);
        ::unsetenv("LYR_SERVER");
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("QT_QPA_PLATFORM");
        std::vector<char*> argv{const_cast<char*>(LYR_FORMULA_BIN)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(LYR_FORMULA_BIN, argv.data());
        // 127 marks a program that could not be executed; it differs from the statuses 0, 1 and 2
        // that the tests expect.
        _exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its own copy of the write end by now; with it open, read would never
    // report the end of the child's output.
    c.out = fds[0];
    return c;
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together give each test its own directory, even when several
        // run at once.
        m_dir = fs::temp_directory_path() / ("lyr_fprog_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "run");
        fs::permissions(m_dir / "run", fs::perms::owner_all, fs::perm_options::replace);
        m_cfg = (m_dir / "LYRFormula.cfg").string();
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string Dir() const { return m_dir.string() + "/"; }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path m_dir;
    std::string m_cfg;
};

TEST_F(ProgramTest, HeadlessRunReportsSlotsAndSavesOnSigterm) {
    // The file's keys count slots from 0 and the report counts from 1, so "0_Formula_line" is
    // "slot 1". The unclosed "sin(" is there to be rejected.
    std::ofstream(m_cfg) << "[LYRFormula.exe]\nChannel_qualtity=2\n0_Formula_line=<U1>*2\n1_Formula_line=sin(\n"
                            "0_ChanName_line=Double\n";
    // The second round starts from the file the first one saved, so it also checks that a saved
    // file loads again with the same slots.
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        Child c = Start({"--headless"}, Dir());
        ASSERT_TRUE(c.WaitFor("slot 2 ", 5000)) << c.output;
        EXPECT_NE(c.output.find("slot 1 (Double): accepted: <U1>*2\n"), std::string::npos) << c.output;
        EXPECT_NE(c.output.find("slot 2 (): rejected: sin( (at character"), std::string::npos) << c.output;
        ::kill(c.pid, signal);
        EXPECT_EQ(c.Wait(), 0);
        auto saved = lyr::profile::ProfileFile::Open(m_cfg);
        ASSERT_TRUE(saved.ok());
        EXPECT_EQ(saved->GetString(u"LYRFormula.exe", u"Channel_qualtity", u"", 100), u"2");
        EXPECT_EQ(saved->GetString(u"LYRFormula.exe", u"0_Formula_line", u"", 1000), u"<U1>*2");
        // Only two slots are in use, yet the key of slot index 49 is expected: saving also writes
        // slots beyond the count.
        EXPECT_TRUE(saved->HasKey(u"LYRFormula.exe", u"49_Thresh_line"));
    }
}

TEST_F(ProgramTest, MinusZLeavesTheFileAsItIs) {
    // The file asks for four slots and the formula <U1>. The run must report one slot with the
    // formula 0 instead, which shows that "-z" did not load it.
    const std::string text = "[LYRFormula.exe]\nChannel_qualtity=4\n0_Formula_line=<U1>\n";
    std::ofstream(m_cfg) << text;
    // "-z" alone and beside the program's own options.
    for (const auto& args : {std::vector<std::string>{"-z"}, std::vector<std::string>{"--headless", "-z"}}) {
        Child c = Start(args, Dir());
        ASSERT_TRUE(c.WaitFor("slot 1 ", 5000)) << c.output;
        EXPECT_NE(c.output.find("slot 1 (Канал1): accepted: 0\n"), std::string::npos) << c.output;
        EXPECT_EQ(c.output.find("slot 2 "), std::string::npos);
        ::kill(c.pid, SIGTERM);
        EXPECT_EQ(c.Wait(), 0);
        EXPECT_EQ(Read(m_cfg), text);
    }
}

TEST_F(ProgramTest, ASecondInstanceRaisesTheFirstAndEnds) {
    Child first = Start({"--headless", "-z"}, Dir());
    ASSERT_TRUE(first.WaitFor("slot 1 ", 5000)) << first.output;
    Child second = Start({"--headless", "-z"}, Dir());
    // The program does not print this character, so the wait lasts until the output ends.
    second.WaitFor("\x01", 5000);  // to its end
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_EQ(second.output, "");                          // it ran no slots of its own
    // With WNOHANG, 0 means the child exists and has not ended; nothing is reaped, so the later
    // Wait still gets its status.
    EXPECT_EQ(::waitpid(first.pid, nullptr, WNOHANG), 0);  // the first one still runs
    ::kill(first.pid, SIGTERM);
    EXPECT_EQ(first.Wait(), 0);
}

TEST_F(ProgramTest, CommandLineConventions) {
    // Status 2 goes with a command line that cannot be read, such as an unknown option or
    // "--server" without its value; status 1 goes with a readable one whose server cannot be used.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output;
    } cases[] = {
        {{"--help"}, 0, "usage: LYRFormula"},
        {{"--version"}, 0, "LYRFormula 0.1"},
        {{"--bogus"}, 2, ""},
        {{"--server"}, 2, ""},
        {{"--headless", "--server", "nowhere"}, 1, ""},
        {{"--headless", "--server", "sim:" + Dir() + "slow.cfg"}, 1, ""},  // a clock below 100 Hz
    };
    // The table above holds only the path, so it is enough that the file exists before the first
    // child starts.
    std::ofstream(Dir() + "slow.cfg") << "slow rate=50 source=const(1)\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Child child = Start(c.args, Dir());
        child.WaitFor("\x01", 5000);  // read to the end
        EXPECT_EQ(child.Wait(), c.status);
        if (!c.output.empty()) {
            EXPECT_NE(child.output.find(c.output), std::string::npos) << child.output;
        }
    }
    // None of these runs, failed or not, may leave a configuration file behind.
    EXPECT_FALSE(fs::exists(m_cfg));
}

}  // namespace

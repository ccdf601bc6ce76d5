// The program sigfilter from outside: headless with SIGTERM, and hosted through lyrhost.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sigfilter/app/FilterHostLink.h"
#include "sigfilter/app/core/FilterImage.h"

namespace lyr::sigfilter::app {
namespace {

// A child process with its standard input and output on pipes.
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string output;

    void Write(const std::string& line) {
        const std::string l = line + "\n";
        ASSERT_EQ(::write(in, l.data(), l.size()), ssize_t(l.size()));
    }
    // Reads standard output until `text` appears after `from`, or the time is up.
    bool WaitFor(const std::string& text, int ms, std::size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (output.find(text, from) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(out, buf, sizeof buf);
            if (n <= 0) return output.find(text, from) != std::string::npos;
            output.append(buf, std::size_t(n));
        }
        return true;
    }
    int Wait() {
        if (in >= 0) ::close(in);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(out);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

class ProgramTest : public testing::Test {
protected:
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() / ("sigfilter_program_" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir / "run");
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    Child Start(const std::vector<std::string>& args) {
        int toChild[2], fromChild[2];
        EXPECT_EQ(::pipe(toChild), 0);
        EXPECT_EQ(::pipe(fromChild), 0);
        Child c;
        c.pid = ::fork();
        if (c.pid == 0) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            ::close(toChild[1]);
            ::close(fromChild[0]);
            ::setenv("LYR_DIR_CONFIG", (m_dir.string() + "/").c_str(), 1);
            ::setenv("LYR_RUN_DIR", (m_dir / "run").c_str(), 1);
            ::unsetenv("LYR_SERVER");
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            ::unsetenv("QT_QPA_PLATFORM");
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        c.in = toChild[1];
        c.out = fromChild[0];
        return c;
    }
    std::string Path(const char* name) const { return (m_dir / name).string(); }
    static FilterImage ReadImage(const std::string& path) {
        FilterImage im{};
        std::ifstream f(path, std::ios::binary);
        f.read(reinterpret_cast<char*>(&im), sizeof im);
        EXPECT_EQ(f.gcount(), std::streamsize(sizeof im)) << path;
        return im;
    }
    std::filesystem::path m_dir;
};

// Without a display the core runs alone; SIGTERM closes it as the window's close does: the
// configuration is saved as "filtr01.cfg".
TEST_F(ProgramTest, HeadlessStopsOnSigtermAndSaves) {
    Child c = Start({LYR_SIGFILTER_BIN});
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_EQ(::kill(c.pid, SIGTERM), 0);
    EXPECT_EQ(c.Wait(), 0);
    const FilterImage im = ReadImage(Path("filtr01.cfg"));
    EXPECT_EQ(ReadText(im.programName), u"sigfilter");
    EXPECT_EQ(im.count.get(), 1);
}

// A host starts sigfilter, sets three filters by commands, fetches the image, changes it, puts
// it back and finds the change in the image it fetches next; the outputs exist (their ids).
TEST_F(ProgramTest, HostedThroughLyrhost) {
    Child host = Start({LYR_LYRHOST_BIN, "run", "--timeout", "8000", LYR_SIGFILTER_BIN, "--headless"});
    ASSERT_TRUE(host.WaitFor("attached", 8000)) << host.output;
    for (const char* line : {"cmd 0 3", "cmd 10 1", "cmd 11 3", "cmd 14 1", "cmd 15 500", "cmd 36 1", "cmd 37 50",
                             "text 29 второй фильтр"})
        host.Write(line);
    // Commands travel on the program's connection to the host, the image messages on the host's
    // connection to the program: nothing orders the two. Digit 8's reply comes after every
    // earlier command has been applied, so the image fetched after it holds them.
    {
        const std::size_t replies = host.output.size();
        host.Write("cmd 18 0");
        host.Write("wait-reply 5000");
        ASSERT_TRUE(host.WaitFor("reply 0 ", 8000, replies)) << host.output;
    }
    host.Write("get-config " + Path("a.bin"));
    ASSERT_TRUE(host.WaitFor("get-config 24208", 8000)) << host.output;
    FilterImage im = ReadImage(Path("a.bin"));
    EXPECT_EQ(im.count.get(), 3);
    EXPECT_EQ(im.input[0].get(), 1);
    EXPECT_EQ(im.mode[0].get(), 3);
    EXPECT_NE(im.lowPassState[0].get(), 0);
    EXPECT_FLOAT_EQ(im.lowPassCutoff[0].get(), 500.0f);
    EXPECT_NE(im.envelopeState[2].get(), 0);
    EXPECT_EQ(Name(im, 1), u"второй фильтр");

    im.mode[1] = 2;
    im.count = 5;
    SetName(im, 4, u"пятый");
    {
        std::ofstream f(Path("b.bin"), std::ios::binary);
        f.write(reinterpret_cast<const char*>(&im), sizeof im);
    }
    const std::size_t mark = host.output.size();
    host.Write("put-config " + Path("b.bin"));
    ASSERT_TRUE(host.WaitFor("put-config 1", 8000, mark)) << host.output;
    host.Write("get-config " + Path("c.bin"));
    ASSERT_TRUE(host.WaitFor("get-config 24208", 8000, mark)) << host.output;
    const FilterImage back = ReadImage(Path("c.bin"));
    EXPECT_EQ(back.count.get(), 5);
    EXPECT_EQ(back.mode[1].get(), 2);
    EXPECT_EQ(Name(back, 4), u"пятый");
    EXPECT_FLOAT_EQ(back.lowPassCutoff[0].get(), 500.0f);

    // Filter 5's output exists: digit 8 answers with its id.
    {
        const std::size_t replies = host.output.size();
        host.Write("cmd 58 0");
        host.Write("wait-reply 5000");
        ASSERT_TRUE(host.WaitFor("reply 0 ", 8000, replies)) << host.output;
        const std::string reply = host.output.substr(host.output.find("reply 0 ", replies));
        EXPECT_EQ(reply.find("reply 0 0 0\n"), std::string::npos) << reply;
    }
    host.Write("quit");
    EXPECT_TRUE(host.WaitFor("exited 0", 8000)) << host.output;
    EXPECT_EQ(host.Wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(Path("filtr01.cfg"))) << "hosted: no configuration file";
}

TEST_F(ProgramTest, CommandLineConventions) {
    for (const char* arg : {"--help", "--version"}) {
        Child c = Start({LYR_SIGFILTER_BIN, arg});
        EXPECT_EQ(c.Wait(), 0) << arg;
    }
    Child bad = Start({LYR_SIGFILTER_BIN, "--colour"});
    EXPECT_EQ(bad.Wait(), 2);
}

}  // namespace
}  // namespace lyr::sigfilter::app

// LYRFormula's host exchange through lyrhost: an image taken, changed and given back changes
// what a slot computes; a host that starts the program drives it with unit commands.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if LYR_HOST_LINK

#include "formula/app/FormulaHostLink.h"
#include "formula/app/core/FormulaConfig.h"
#include "formula/app/core/tests/core_rig.h"
#include "suite/appcore/MainQueue.h"

namespace lyr::formula::app::test {
namespace {

namespace fs = std::filesystem;

const char* const kLyrhost = LYR_LYRHOST_BIN;

// Runs a program to its end, with the event loop running meanwhile (it may be talking to this
// process); returns its exit status and standard output.
int RunProgram(const std::vector<std::string>& args, std::string* output, const std::vector<std::string>& env = {}) {
    int fds[2];
    // A pipe that cannot be made returns -1 before anything is forked, so a caller comparing with
    // 0 sees a failure.
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        // putenv keeps the pointer it is given instead of a copy, which works here because env
        // stays alive until execv builds the new program's environment.
        for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stream buffers that
        // fork copied from the test process, and the caller gets 127.
        _exit(127);
    }
    ::close(fds[1]);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    int status = -1;
    // Each pass empties the pipe before asking whether the child has ended. A child with a full
    // pipe would block in its write and never exit, so waiting first could hang.
    RunUntil(
        [&] {
            char buf[4096];
            // The descriptor does not block: read gives -1 when the pipe is empty for now and 0 at
            // its end, and either one ends the loop so that the event loop gets its turn.
            for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
                output->append(buf, static_cast<std::size_t>(n));
            return ::waitpid(pid, &status, WNOHANG) == pid;
        },
        20000);
    ::close(fds[0]);
    // A child ended by a signal gives -1. So does a timeout, because the initial status of -1 does
    // not decode as a normal exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives an empty vector, which the callers notice by the image size
// or by FromBytes failing.
std::vector<std::byte> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> c((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> out(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) out[i] = std::byte(static_cast<unsigned char>(c[i]));
    return out;
}

// The stream closes on return, so the file is fully written before a program is started to read
// it.
void WriteBytes(const std::string& path, const std::vector<std::byte>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class HostLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel test processes apart. Tests of one process share the path,
        // hence the removal before and after each of them.
        m_dir = fs::temp_directory_path() / ("lyr_fhost_" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "run");
        // create_directories leaves the mode to the umask, so the owner-only mode is set
        // explicitly.
        fs::permissions(m_dir / "run", fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("LYR_RUN_DIR", (m_dir / "run").c_str(), 1);
        ::unsetenv("LYR_UNIT_HOST");
    }
    void TearDown() override {
        ::unsetenv("LYR_RUN_DIR");
        fs::remove_all(m_dir);
    }
    std::string File(const std::string& name) const { return (m_dir / name).string(); }
    fs::path m_dir;
};

TEST_F(HostLinkTest, ImageTakenChangedAndGivenBackChangesTheOutput) {
    Rig rig;
    rig.options.noConfigFile = true;
    suite::appcore::MainQueue queue;
    auto link = FormulaHostLink::Open(queue);
    ASSERT_TRUE(link.ok()) << link.error().reason;
    // The link comes first because the core takes its pointer when it is built; only then can the
    // link be bound back to the core.
    rig.core = std::make_unique<FormulaCore>(*rig.control, link->get(), rig.options);
    FormulaCore& core = *rig.core;
    (*link)->Bind(&core);
    ASSERT_TRUE(core.StartProcessing());
    EXPECT_FALSE(core.IsHosted());
    ASSERT_TRUE(rig.WaitOutput(0, 0.0f, 100));

    std::string out;
    ASSERT_EQ(RunProgram({kLyrhost, "send", (*link)->Name(), "get-config", File("a.img")}, &out), 0) << out;
    std::vector<std::byte> bytes = ReadBytes(File("a.img"));
    // The size is checked before decoding, so a short or missing file stops the test here.
    ASSERT_EQ(bytes.size(), kConfigImageSize);
    auto image = FromBytes(bytes);
    ASSERT_TRUE(image.ok());
    EXPECT_EQ((*image)->channelCount, 1);
    EXPECT_EQ(TextsOf(**image, 0).formula, u"0");

    SlotTexts t = TextsOf(**image, 0);
    // With this formula the output expected below is 20, which takes a <U1> of 2; the initial
    // formula "0" gave 0.
    t.formula = u"<U1> * 10";
    SetTexts(**image, 0, t);
    (*image)->channelCount = 2;
    WriteBytes(File("b.img"), ToBytes(**image));
    out.clear();
    ASSERT_EQ(RunProgram({kLyrhost, "send", (*link)->Name(), "put-config", File("b.img")}, &out), 0) << out;
    EXPECT_NE(out.find("put-config 1"), std::string::npos) << out;
    EXPECT_EQ(core.SlotsInUse(), 2);
    ASSERT_TRUE(rig.WaitOutput(0, 20.0f, 100));

    // An image from another program is refused; the message's answer is TRUE all the same.
    SetFieldText((*image)->program, kProgramNameUnits, u"LYRFormula.EXE");
    // The refused image carries a different formula, so taking it by mistake would show in the
    // slot's text.
    t.formula = u"1";
    SetTexts(**image, 0, t);
    WriteBytes(File("c.img"), ToBytes(**image));
    out.clear();
    ASSERT_EQ(RunProgram({kLyrhost, "send", (*link)->Name(), "put-config", File("c.img")}, &out), 0) << out;
    EXPECT_EQ(core.Channel(0).formula, u"<U1> * 10");
    core.Close();
    (*link)->Bind(nullptr);
}

TEST_F(HostLinkTest, AHostStartsTheProgramAndDrivesItWithCommands) {
    fs::create_directories(m_dir / "config");
    const std::string script = File("script.txt");
    // The stream is a temporary and closes at the end of this statement, so the script is complete
    // on disk before lyrhost opens it.
    std::ofstream(script) << "cmd 0 2\n"
                             "text 14 <U1>*3\n"
                             "text 20 Тройной\n"
                             "cmd 23 5.5\n"
                             "get-config "
                          << File("hosted.img") << "\nquit\n";
    std::string out;
    const int status = RunProgram({kLyrhost, "run", "--script", script, LYR_FORMULA_BIN, "--headless"}, &out,
                                  {"LYR_DIR_CONFIG=" + (m_dir / "config").string() + "/", "LYR_SERVER=sim"});
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("accepted: <U1>*3"), std::string::npos) << out;
    auto image = FromBytes(ReadBytes(File("hosted.img")));
    ASSERT_TRUE(image.ok()) << out;
    EXPECT_EQ((*image)->channelCount, 2);
    EXPECT_EQ(TextsOf(**image, 0).formula, u"<U1>*3");
    EXPECT_EQ(TextsOf(**image, 1).name, u"Тройной");
    // "cmd 23 5.5" sends a number, and the slot holds it as text with six decimals: 5.5 becomes
    // "5.500000".
    EXPECT_EQ(TextsOf(**image, 1).reference, u"5.500000");
    // Hosted: the configuration file is neither read nor written.
    EXPECT_FALSE(fs::exists(m_dir / "config" / "LYRFormula.cfg"));
}

}  // namespace
}  // namespace lyr::formula::app::test

#endif

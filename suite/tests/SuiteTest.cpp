/*
 * Tests the path control, the opening of help files, the choice of data server and the server
 * control without a server. The file-based tests share one fixture under several alias names,
 * which gives each group its own suite name; it supplies an empty folder and puts the environment
 * back afterwards. Most checks compare an answer with files, variables or configurations the test
 * has just made, and failures are expected as return values or error texts.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/text/TextUtf.h"
#include "suite/Lyrpathctrl1.h"
#include "suite/OpenServer.h"
#include "suite/ShellOpen.h"

namespace lyr::suite {
namespace {

namespace fs = std::filesystem;

// The folder's name joins the process id and the test's name, so test processes running side by
// side do not share one. SetUp removes leftovers before creating it, and TearDown removes it
// again.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("suite-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        // These variables are changed by the path tests. An unset one is saved as nullopt, so
        // TearDown can unset it again instead of leaving it empty.
        for (const char* v : {"LYR_DIR_CONFIG", "LYR_DIR_HELP", "XDG_CONFIG_HOME", "HOME"}) {
            const char* old = std::getenv(v);
            saved.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        fs::remove_all(dir);
    }
    void Touch(const fs::path& p) { std::ofstream(p) << "x"; }

    fs::path dir;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

using PathControl = TempDir;

// The configuration folder comes from LYR_DIR_CONFIG, else from XDG_CONFIG_HOME with lyr/ added,
// else from HOME with .config/lyr/ added. The answer ends in a slash, and is empty when none of
// the three helps.
TEST_F(PathControl, FoldersFromTheEnvironment) {
    struct Case {
        const char* lyrConfig;
        const char* xdg;
        const char* home;
        std::string expected;  // relative to dir, "" for an empty answer
    };
    // In the third row the empty LYR_DIR_CONFIG counts as unset, and the slash already ending xdg/
    // must not be doubled: the answer is xdg/lyr/.
    const Case cases[] = {
        {"own/cfg", "xdg", "home", "own/cfg/"},
        {nullptr, "xdg", "home", "xdg/lyr/"},
        {"", "xdg/", "home", "xdg/lyr/"},
        {nullptr, nullptr, "home", "home/.config/lyr/"},
        {nullptr, "relative-xdg", "home", "home/.config/lyr/"},  // a relative XDG_CONFIG_HOME is ignored
        {nullptr, nullptr, nullptr, ""},
    };
    CLyrpathctrl1 paths;
    for (const auto& c : cases) {
        // Values are placed under the test's folder to make them absolute, except relative-xdg,
        // which must reach the control as a relative path, and the empty string, which must stay
        // empty.
        auto set = [&](const char* name, const char* v) {
            if (!v)
                ::unsetenv(name);
            else if (*v == '\0')
                ::setenv(name, "", 1);
            else if (std::string(name) == "XDG_CONFIG_HOME" && std::string(v) == "relative-xdg")
                ::setenv(name, v, 1);
            else
                ::setenv(name, (dir / v).string().c_str(), 1);
        };
        set("LYR_DIR_CONFIG", c.lyrConfig);
        set("XDG_CONFIG_HOME", c.xdg);
        set("HOME", c.home);
        const std::string got = Utf16ToUtf8(paths.GetPath(u"DirConfig"));
        if (c.expected.empty()) {
            EXPECT_EQ(got, "");
            continue;
        }
        EXPECT_EQ(got, (dir / c.expected).string());
        EXPECT_TRUE(fs::is_directory(got)) << got;  // created on first use
    }

    // A regular file stands where a parent folder is needed, so creating sub below it fails.
    Touch(dir / "file");
    ::setenv("LYR_DIR_CONFIG", (dir / "file" / "sub").string().c_str(), 1);
    EXPECT_EQ(paths.GetPath(u"DirConfig"), u"");  // cannot be created

    ::setenv("LYR_DIR_HELP", (dir / "help").string().c_str(), 1);
    EXPECT_EQ(Utf16ToUtf8(paths.GetPath(u"DirHelp")), (dir / "help").string() + "/");
    ::unsetenv("LYR_DIR_HELP");
    EXPECT_EQ(Utf16ToUtf8(paths.GetPath(u"DirHelp")), std::string(LYR_INSTALL_DOCDIR) + "/");

    // Keys must match exactly: other case, a trailing space or an unknown name gives an empty
    // path.
    for (const char16_t* key : {u"", u"dirconfig", u"DirTemp", u"DirConfig "}) EXPECT_EQ(paths.GetPath(key), u"");
}

// The plain name is used while it is free; after that a number counted from 1 goes between name
// and extension until a free one is found.
TEST_F(PathControl, NewFileNames) {
    CLyrpathctrl1 paths;
    const std::u16string folder = Utf8ToUtf16Lossy(dir.string() + "/");
    EXPECT_EQ(paths.GetNewFileName(folder, u"formula", u".lfa"), u"formula.lfa");
    Touch(dir / "formula.lfa");
    EXPECT_EQ(paths.GetNewFileName(folder, u"formula", u".lfa"), u"formula1.lfa");
    Touch(dir / "formula1.lfa");
    // Names 1 to 3 are now held by a file, a folder and a link, so the next free name is
    // formula4.lfa.
    fs::create_directory(dir / "formula2.lfa");
    fs::create_symlink(dir / "nowhere", dir / "formula3.lfa");  // a dangling link still takes the name
    EXPECT_EQ(paths.GetNewFileName(folder, u"formula", u".lfa"), u"formula4.lfa");
    // A folder given without its final slash must give the same answer.
    EXPECT_EQ(paths.GetNewFileName(Utf8ToUtf16Lossy(dir.string()), u"formula", u".lfa"), u"formula4.lfa");
    EXPECT_EQ(paths.GetNewFileName(folder, u"\u00C9t\u00E9", u".lfa"), u"\u00C9t\u00E9.lfa");
    // A name or extension containing a slash could lead out of the folder, so it is refused with
    // an empty answer, as is a wholly empty name.
    EXPECT_EQ(paths.GetNewFileName(folder, u"../formula", u".lfa"), u"");
    EXPECT_EQ(paths.GetNewFileName(folder, u"formula", u"/x"), u"");
    EXPECT_EQ(paths.GetNewFileName(folder, u"", u""), u"");
}

using HelpOpener = TempDir;

// A small script plays the opener and reports its working folder, its argument count and its first
// argument. The space in the folder's name would split the path in two if it passed unquoted
// through a shell.
TEST_F(HelpOpener, StartsTheOpenerWithoutAShellInTheHelpFolder) {
    const fs::path help = dir / "help dir";
    fs::create_directories(help);
    Touch(help / "LYRFormula.chm");
    const fs::path opener = dir / "fake-open";
    const fs::path out = dir / "opened.txt";
    {
        std::ofstream s(opener);
        // The report is written under a temporary name and then renamed, so the wait below, which
        // looks only for the final name, cannot read a half-written file.
        s << "#!/bin/sh\n{ pwd; printf '%s\\n' \"$#\" \"$1\"; } > '" << out.string() << ".tmp'\nmv '" << out.string()
          << ".tmp' '" << out.string() << "'\n";
    }
    fs::permissions(opener, fs::perms::owner_all);

    ASSERT_EQ(OpenWithDefaultApplication(help.string(), "LYRFormula.chm", opener.string()), OpenResult::Opened);
    // The opener runs detached; wait for its report.
    for (int i = 0; i < 1000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    // The three lines are the help folder, 1 for a single argument, and the full path with its
    // space intact.
    EXPECT_EQ(text.str(), help.string() + "\n1\n" + (help / "LYRFormula.chm").string() + "\n");

    // Each failure has its own result: no folder, a missing or empty file name, and an opener that
    // cannot be started, whether given by path or by bare name.
    EXPECT_EQ(OpenWithDefaultApplication("", "LYRFormula.chm", opener.string()), OpenResult::NoFolder);
    EXPECT_EQ(OpenWithDefaultApplication(help.string(), "sigfilter.chm", opener.string()), OpenResult::FileNotFound);
    EXPECT_EQ(OpenWithDefaultApplication(help.string(), "", opener.string()), OpenResult::FileNotFound);
    EXPECT_EQ(OpenWithDefaultApplication(help.string(), "LYRFormula.chm", (dir / "no-such-opener").string()),
              OpenResult::CannotStart);
    EXPECT_EQ(OpenWithDefaultApplication(help.string(), "LYRFormula.chm", "no-such-opener-in-path"),
              OpenResult::CannotStart);
}

using ServerChoice = TempDir;

// The virtual clock lets the test set the time with AdvanceTo instead of waiting for it.
TEST_F(ServerChoice, SimulatedServerChoices) {
    std::string error;
    auto def = OpenServer("sim", &error, server::SimServer::ClockMode::Virtual);
    ASSERT_TRUE(def) << error;
    ASSERT_TRUE(def->sim);
    EXPECT_EQ(def->control.Connect(), 0);
    EXPECT_EQ(def->control.GetChannelCount(), 4);
    EXPECT_EQ(def->control.GetChannelName(1), u"U1");
    ASSERT_EQ(def->control.CreateOutputChannels(1), 0);
    def->sim->AdvanceTo(0.2);
    std::vector<float> v(1000, 7.0f);
    // The simulator starts with 4 channels, indexes 0 to 3, so the one output channel created
    // above is also channel 4. Both lookups must give the same id, and the level read from channel
    // 4 must be the 7.0 written here.
    ASSERT_EQ(def->control.WriteOutputBlock(0, 0.1, 1000, v.data()), 0);
    int32_t outId = 0, chId = 0;
    ASSERT_EQ(def->control.GetOutputChannelId(0, &outId), 0);
    ASSERT_EQ(def->control.GetChannelId(4, &chId), 0);
    EXPECT_EQ(outId, chId);
    EXPECT_NEAR(def->control.GetChannelLevel(4), 7.0f, 1e-6);

    // An empty choice also opens a server, and leaving out the clock mode gives real time.
    EXPECT_TRUE(OpenServer("", &error));
    auto realTime = OpenServer("sim", &error);
    ASSERT_TRUE(realTime);
    EXPECT_EQ(realTime->sim->Mode(), server::SimServer::ClockMode::RealTime);

    const fs::path cfg = dir / "server.cfg";
    std::ofstream(cfg) << "A rate=200 source=const(2)\nB rate=400 group=3 source=sine(5)\n";
    auto custom = OpenServer("sim:" + cfg.string(), &error);
    ASSERT_TRUE(custom) << error;
    EXPECT_EQ(custom->control.GetChannelCount(), 3);
    // The first channel has the 400 of the second line, not the 200 of the first, so channel
    // indexes do not follow the order of lines here.
    EXPECT_EQ(custom->control.GetChannelRate(0), 400.0f);
    EXPECT_EQ(custom->control.GetChannelDeviceNumber(2), 3);

    std::ofstream(dir / "bad.cfg") << "A rate=0\n";
    // Each pair is a choice that must fail and a fragment its error must contain; the last one
    // names the line and field at fault in the file.
    const std::pair<std::string, std::string> bad[] = {
        {"tcp:host", "unknown server 'tcp:host'"},
        {"lyrserver:", "names no socket"},
        {"sim:", "names no configuration"},
        {"sim:" + (dir / "missing.cfg").string(), "missing.cfg"},
        {"sim:" + (dir / "bad.cfg").string(), "line 1: field 'rate'"},
    };
    for (const auto& [choice, mention] : bad) {
        error.clear();
        EXPECT_FALSE(OpenServer(choice, &error)) << choice;
        EXPECT_NE(error.find(mention), std::string::npos) << choice << " -> " << error;
    }
}

// Opening succeeds although nothing listens on the socket; the absence shows only in Connect and
// in a channel count of 0. The bare word lyrserver opens too, while lyrserver: with nothing after
// the colon is refused.
TEST_F(ServerChoice, SharedServerWithoutADaemonAnswersAsNoServer) {
    std::string error;
    auto shared = OpenServer("lyrserver:" + (dir / "none.sock").string(), &error);
    ASSERT_TRUE(shared) << error;
    EXPECT_FALSE(shared->sim);
    EXPECT_LT(shared->control.Connect(), 0);
    EXPECT_EQ(shared->control.GetChannelCount(), 0);
    EXPECT_TRUE(OpenServer("lyrserver", &error)) << error;
}

// A control with no server behind it must answer each call tried here with a failure value or an
// empty result.
TEST(Srvctrl1, WithoutAServerEveryCallAnswersAsNoServer) {
    CSrvctrl1 none;
    EXPECT_FALSE(none.HasServer());
    EXPECT_LT(none.Connect(), 0);
    EXPECT_EQ(none.GetChannelCount(), 0);
    EXPECT_EQ(none.GetChannelState(0), -1);
    EXPECT_EQ(none.GetChannelName(0), u"");
    float f = 0;
    EXPECT_EQ(none.ReadChannelBlock(0, 0, 0.0, 1, &f), -1);
    // Both start at 5 and must differ after the failed calls, so that comparing the two ids cannot
    // mistake an absent channel for an output channel.
    int32_t a = 5, b = 5;
    EXPECT_EQ(none.GetChannelId(0, &a), -1);
    EXPECT_EQ(none.GetOutputChannelId(0, &b), -1);
    EXPECT_NE(a, b);
    EXPECT_EQ(none.Subscribe([](server::ServerEvent, double) {}), -1);
}

}  // namespace
}  // namespace lyr::suite

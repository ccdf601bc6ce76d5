/*
 * These tests check profile files at the level of bytes on disk. Tables of cases cover reading and
 * writing, and separate tests cover round trips, failed writes and permissions. Each test works in
 * its own folder, where Write and Read move raw bytes, so line endings and byte-order marks are
 * compared exactly. Most checks go through the one-shot functions as well as ProfileFile, since
 * both must give the same answers.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/profile/Profile.h"

namespace lyr::profile {
namespace {

namespace fs = std::filesystem;

class ProfileTest : public ::testing::Test {
protected:
    // The process id and test name keep parallel runs apart. The folder is removed first in case
    // an earlier process with the same id left one behind.
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("lyr_profile_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override {
        // A failed assertion can end a test while its folder is still read-only, and then
        // remove_all could not empty it.
        fs::permissions(m_dir, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(m_dir);
    }
    std::string PathOf(const std::string& name) const { return (m_dir / name).string(); }
    std::string Write(const std::string& name, const std::string& text) const {
        // Binary mode keeps "\r\n" as written. The unnamed stream closes with this statement, so
        // the file is complete when the path is returned.
        std::ofstream(PathOf(name), std::ios::binary) << text;
        return PathOf(name);
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path m_dir;
};

TEST_F(ProfileTest, ReadsValuesAsTheProfileFunctionsDo) {
    // The first line holds an "=" inside a comment and must not turn into a key. The escaped bytes
    // are Cyrillic in UTF-8; the second group is a key in capitals that is looked up in small
    // letters. The last section repeats an earlier name in other case, so its key must stay out of
    // reach.
    const std::string text =
        "; comment=not a key\n"
        "[Other]\n"
        "Key=other section\n"
        "[LYRFormula.exe]\n"
        "  Channel_qualtity  =  3  \n"
        "0_Formula_line=\"quoted text\"\n"
        "1_Formula_line='single'\n"
        "2_Formula_line=\"unbalanced\n"
        "3_Formula_line=a=b\n"
        "4_Formula_line=\n"
        "5_Formula_line=\"\"  \n"
        "Long=abcdefghij\n"
        "Kanal=\xD0\x9A\xD0\xB0\xD0\xBD\xD0\xB0\xD0\xBB\n"
        "\xD0\x9A\xD0\x9B\xD0\xAE\xD0\xA7=cyrillic key\n"
        "Dup=first\n"
        "Dup=second\n"
        "[lyrformula.EXE]\n"
        "Late=second section of the same name\n";
    const std::string path = Write("a.cfg", text);
    auto file = ProfileFile::Open(path);
    ASSERT_TRUE(file.ok()) << file.error().reason;
    struct Case {
        std::u16string section, key, def;
        std::size_t size;
        std::u16string expected;
    } cases[] = {
        {u"LYRFormula.exe", u"Channel_qualtity", u"", 100, u"3"},
        {u"lyrformula.exe", u"CHANNEL_QUALTITY", u"", 100, u"3"},  // case-insensitive names
        {u"LYRFormula.exe", u"0_Formula_line", u"", 100, u"quoted text"},
        {u"LYRFormula.exe", u"1_Formula_line", u"", 100, u"single"},
        {u"LYRFormula.exe", u"2_Formula_line", u"", 100, u"\"unbalanced"},
        {u"LYRFormula.exe", u"3_Formula_line", u"", 100, u"a=b"},
        {u"LYRFormula.exe", u"4_Formula_line", u"dflt", 100, u""},  // present but empty: not the default
        {u"LYRFormula.exe", u"5_Formula_line", u"dflt", 100, u""},
        {u"LYRFormula.exe", u"Missing", u"dflt", 100, u"dflt"},
        {u"LYRFormula.exe", u"Missing", u"  dflt  ", 3, u"df"},  // default trimmed and cut too
        {u"Nowhere", u"Key", u"dflt", 100, u"dflt"},
        {u"LYRFormula.exe", u"Long", u"", 5, u"abcd"},  // size - 1 code units
        {u"LYRFormula.exe", u"Long", u"", 1, u""},
        {u"LYRFormula.exe", u"Long", u"", 0, u""},
        {u"LYRFormula.exe", u"Kanal", u"", 100, u"Канал"},
        {u"LYRFormula.exe", u"ключ", u"", 100, u"cyrillic key"},
        {u"LYRFormula.exe", u"Dup", u"", 100, u"first"},
        {u"LYRFormula.exe", u"Late", u"dflt", 100, u"dflt"},  // only the first section of a name counts
        {u"Other", u"key", u"", 100, u"other section"},
        {u"LYRFormula.exe", u"; comment", u"dflt", 100, u"dflt"},
    };
    for (const Case& c : cases) {
        // The label is narrowed unit by unit, so Cyrillic keys look garbled in a failure message.
        // The comparison does not use it.
        SCOPED_TRACE(std::string(c.key.begin(), c.key.end()));
        EXPECT_EQ(file->GetString(c.section, c.key, c.def, c.size), c.expected);
        EXPECT_EQ(GetPrivateProfileString(c.section, c.key, c.def, c.size, path), c.expected);
    }
    // A key with an empty value still counts as present.
    EXPECT_TRUE(file->HasKey(u"LYRFORMULA.exe", u"4_formula_line"));
    EXPECT_FALSE(file->HasKey(u"LYRFormula.exe", u"Missing"));
}

// Each case gives the file before, one write, and the exact bytes expected after. In the line
// break case "\n" turns into one space and "\r\n" into two, so the "[B]" inside the value cannot
// start a section.
TEST_F(ProfileTest, WritesReplaceInPlaceAppendToTheSectionOrAppendTheSection) {
    struct Case {
        const char* name;
        std::string before;
        std::u16string section, key, value;
        std::string after;
    } cases[] = {
        {"replace in place", "[A]\nx=1\n; note\ny=2\n[B]\nx=3\n", u"a", u"X", u"new",
         "[A]\nX=new\n; note\ny=2\n[B]\nx=3\n"},
        {"append to the section before blank lines", "[A]\nx=1\n\n[B]\nz=3\n", u"A", u"y", u"2",
         "[A]\nx=1\ny=2\n\n[B]\nz=3\n"},
        {"append to the last section", "[A]\nx=1", u"A", u"y", u"2", "[A]\nx=1\ny=2\n"},
        {"append a missing section", "[A]\nx=1\n", u"B", u"y", u"2", "[A]\nx=1\n\n[B]\ny=2\n"},
        {"new file", "", u"S", u"k", u"v", "[S]\nk=v\n"},
        {"line endings kept", "[A]\r\nx=1\r\n", u"A", u"y", u"2", "[A]\r\nx=1\r\ny=2\r\n"},
        {"byte-order mark kept", "\xEF\xBB\xBF[A]\nx=1\n", u"A", u"x", u"2", "\xEF\xBB\xBF[A]\nx=2\n"},
        {"line breaks of a value", "[A]\n", u"A", u"f", u"1\n[B]\r\nk=2", "[A]\nf=1 [B]  k=2\n"},
        {"UTF-8 on disk", "", u"LYRFormula.exe", u"0_Conv_line", u"мВ",
         "[LYRFormula.exe]\n0_Conv_line=\xD0\xBC\xD0\x92\n"},
        {"other lines untouched", "junk line\n[A]\n  x = 1 ;x\nodd\n", u"A", u"y", u"2",
         "junk line\n[A]\n  x = 1 ;x\nodd\ny=2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = PathOf("w.cfg");
        // The cases share one file name, so the last result is removed first. A case with an empty
        // "before" then starts without a file.
        fs::remove(path);
        if (!c.before.empty()) Write("w.cfg", c.before);
        ASSERT_TRUE(WritePrivateProfileString(c.section, c.key, c.value, path).ok());
        EXPECT_EQ(Read(path), c.after);
        EXPECT_EQ(GetPrivateProfileString(c.section, c.key, u"", 1000, path).find(u'\n'), std::u16string::npos);
    }
}

TEST_F(ProfileTest, DeleteKeyAndRoundTripOfLongValues) {
    auto file = ProfileFile::Open(PathOf("r.cfg"));
    ASSERT_TRUE(file.ok());
    // Each of these letters is one UTF-16 unit but two bytes in UTF-8, so the cut below at 999
    // shows that size counts units and not bytes.
    const std::u16string longValue(1200, u'ф');
    file->SetString(u"S", u"long", longValue);
    // Quotes are stored as given and removed on reading, so this value comes back without them.
    file->SetString(u"S", u"quoted", u"\"kept quotes\"");
    file->SetString(u"S", u"gone", u"1");
    // Both names differ in case from those written, so deletion must fold them too.
    file->DeleteKey(u"s", u"GONE");
    ASSERT_TRUE(file->Save().ok());
    auto back = ProfileFile::Open(PathOf("r.cfg"));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->GetString(u"S", u"long", u"", 1000), longValue.substr(0, 999));
    EXPECT_EQ(back->GetString(u"S", u"long", u"", 2000), longValue);
    EXPECT_EQ(back->GetString(u"S", u"quoted", u"", 100), u"kept quotes");
    EXPECT_EQ(back->GetString(u"S", u"gone", u"missing", 100), u"missing");
}

TEST_F(ProfileTest, FailedWritesLeaveTheFileAsItWas) {
    // A folder that does not exist.
    const std::string nowhere = (m_dir / "no" / "such" / "x.cfg").string();
    // The missing file opens as an empty profile, so the error arises in Save, when the temporary
    // file cannot be created.
    Status s = WritePrivateProfileString(u"S", u"k", u"v", nowhere);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code, ErrorCode::Io);
    EXPECT_NE(s.error().reason.find(nowhere), std::string::npos);

    // A folder without write permission. Root may write anywhere, so as root the write is tried
    // by a child that has dropped to another user.
    const std::string path = Write("ro.cfg", "[S]\nk=old\n");
    // Without write permission on the folder no temporary file can be created. Read and execute
    // stay, for others too, so that the child below can still reach and read the file and fails
    // only on saving.
    fs::permissions(m_dir,
                    fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    fs::permissions(path, fs::perms::owner_read | fs::perms::others_read, fs::perm_options::replace);
    auto tryWrite = [&] {
        const Status w = WritePrivateProfileString(u"S", u"k", u"new", path);
        return !w.ok() && w.error().code == ErrorCode::Io;
    };
    if (::geteuid() != 0) {
        EXPECT_TRUE(tryWrite());
    } else {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The group is dropped first, because after setuid the process may no longer change it.
        // _exit ends the child without running the test program's exit handlers, and status 0
        // means that the write was refused as expected.
        if (child == 0) _exit(::setgid(65534) == 0 && ::setuid(65534) == 0 && tryWrite() ? 0 : 1);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The first check rules out a child ended by a signal, whose exit status would mean
        // nothing.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(Read(path), "[S]\nk=old\n");
    EXPECT_EQ(GetPrivateProfileString(u"S", u"k", u"", 100, path), u"old");
    // The folder must be writable again for the directory created next.
    fs::permissions(m_dir, fs::perms::owner_all, fs::perm_options::replace);

    // A folder in place of the file: reading fails with an error, not as a missing file.
    fs::create_directories(m_dir / "dir.cfg");
    // A folder can be opened for reading, so it is the read that fails here.
    auto opened = ProfileFile::Open(PathOf("dir.cfg"));
    EXPECT_FALSE(opened.ok());
    // Save names its temporary file after the target plus a dot and six characters, so a leftover
    // would contain ".cfg.".
    for (const auto& entry : fs::directory_iterator(m_dir))
        EXPECT_EQ(entry.path().filename().string().find(".cfg."), std::string::npos) << "temporary file left behind";
}

TEST_F(ProfileTest, SaveKeepsThePermissionsOfTheFile) {
    const std::string path = Write("p.cfg", "[S]\nk=1\n");
    ::chmod(path.c_str(), 0600);
    // The mode 0600 differs from the 0644 that a new file gets under a mask of 022, so a mode
    // taken from the mask would show here.
    ASSERT_TRUE(WritePrivateProfileString(u"S", u"k", u"2", path).ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace lyr::profile

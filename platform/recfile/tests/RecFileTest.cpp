/*
 * Exercises the table lookups against real files: each test writes its tables into a fresh
 * temporary directory, opens them and compares result codes and returned text. The open table is
 * process-wide state, so the fixture closes it after a test before the directory is deleted, and
 * no test starts with a table left by another.
 */
#include "platform/recfile/RecFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace lyr::recfile {
namespace {

namespace fs = std::filesystem;

class RecFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable string and
        // m_dir is taken from it only after the call.
        std::string pattern = (fs::temp_directory_path() / "recfile_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        CloseTable();
        fs::remove_all(m_dir);
    }
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = (m_dir / name).string();
        // The temporary stream is flushed and closed at the end of this statement, before a caller
        // opens the path. Binary mode keeps "\r\n" and high bytes as given.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    fs::path m_dir;
};

TEST_F(RecFileTest, LookupReturnsTheRestOfTheKeyedLine) {
    const std::string table =
        ";num   sense   convert\n"
        "1\t0.5\tmV\t1\n"
        "2 \t7\r\n"
        "3   spaced out\n"
        "12\ttwelve\n"
        "4\n"
        "1\tsecond one\n"
        "5\tlast without line end";
    ASSERT_EQ(OpenTable(Write("t.cfg", table)), 0);
    struct Case {
        const char* key;
        int result;
        const char* rest;
    };
    const Case cases[] = {
        {"1", 0, "\t0.5\tmV\t1"},  // the first line with the key wins
        {"2", 0, "\t7"},           // spaces before the tab dropped, "\r\n" is a line end
        {"3", 0, "spaced out"},    // space-separated: no leading tab
        {"12", 0, "\ttwelve"},     // keys compare whole, "1" is not a prefix match
        {"4", 0, ""},              // the key alone
        {"5", 0, "\tlast without line end"},
        {"6", 1, ""},
        {";num", 1, ""},  // the header line is never a row
        {"", 1, ""},
    };
    for (const auto& c : cases) {
        // A non-empty start value shows that a failed lookup clears the text rather than leaving
        // it alone.
        std::string rest = "stale";
        EXPECT_EQ(LookupRow(c.key, rest), c.result) << c.key;
        EXPECT_EQ(rest, c.rest) << c.key;
    }
}

TEST_F(RecFileTest, MissingFileAndClosedTableFindNothing) {
    EXPECT_NE(OpenTable((m_dir / "absent.cfg").string()), 0);
    // This path exists but is not a readable file, which covers a failure other than absence.
    fs::create_directory(m_dir / "folder.cfg");
    EXPECT_NE(OpenTable((m_dir / "folder.cfg").string()), 0);
    std::string rest = "stale";
    EXPECT_EQ(LookupRow("1", rest), 1);
    EXPECT_TRUE(rest.empty());

    ASSERT_EQ(OpenTable(Write("t.cfg", "h\n1\tx\n")), 0);
    EXPECT_EQ(LookupRow("1", rest), 0);
    CloseTable();
    EXPECT_EQ(LookupRow("1", rest), 1);
}

TEST_F(RecFileTest, OpeningAnotherTableReplacesTheFirst) {
    ASSERT_EQ(OpenTable(Write("a.cfg", "h\n1\tfrom a\n")), 0);
    ASSERT_EQ(OpenTable(Write("b.cfg", "h\n2\tfrom b\n")), 0);
    std::string rest;
    // Key 1 stands only in the first table, so finding it would mean old rows survived.
    EXPECT_EQ(LookupRow("1", rest), 1);
    EXPECT_EQ(LookupRow("2", rest), 0);
    EXPECT_EQ(rest, "\tfrom b");
}

TEST_F(RecFileTest, BytesAreCarriedUnchanged) {
    // Windows-1251 "мВ" and a byte that code page leaves undefined.
    const std::string row = std::string("\t0.001\t\xEC\xC2\t\x98\xFF");
    ASSERT_EQ(OpenTable(Write("t.cfg", "h\n7" + row + "\n")), 0);
    std::string rest;
    EXPECT_EQ(LookupRow("7", rest), 0);
    EXPECT_EQ(rest, row);
}

}  // namespace
}  // namespace lyr::recfile

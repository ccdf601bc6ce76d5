/*
 * Checks the configuration image in memory, as profile text on disk and as raw bytes, along with
 * two small number parsers. DefaultConfig makes an image, and TextsOf and SetTexts read and
 * replace one slot's texts in it. SaveConfigFile and LoadConfigFile take it through a file,
 * ToBytes and FromBytes through a byte vector. The file tests share a fixture that starts each of
 * them without a file; the others need no disk.
 */
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "formula/app/core/FormulaConfig.h"
#include "formula/app/core/FormulaCore.h"
#include "platform/profile/Profile.h"

namespace lyr::formula::app {
namespace {

namespace fs = std::filesystem;

// The directory carries the process id, so test processes running side by side do not overwrite
// each other. Tests within one process reuse the same path, which is why SetUp also removes a
// leftover file.
class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("lyr_fcfg_" + std::to_string(::getpid()));
        fs::create_directories(m_dir);
        m_path = (m_dir / "LYRFormula.cfg").string();
        fs::remove(m_path);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    fs::path m_dir;
    std::string m_path;
};

TEST_F(ConfigFileTest, SavesEverySlotInKeyOrderAndLoadsItBackWithTheFieldWidths) {
    auto image = DefaultConfig();
    image->channelCount = 3;
    SlotTexts t = TextsOf(*image, 7);
    t.formula = std::u16string(500, u'a');
    SetTexts(*image, 7, t);
    // The image itself cuts at the field width; the file must carry what it holds.
    const std::u16string name150(150, u'Я');
    // t still holds slot 7's texts, so slot 8 gets the formula of 500 letters as well and differs
    // only in its name.
    t.name = name150;
    SetTexts(*image, 8, t);
    ASSERT_TRUE(SaveConfigFile(m_path, *image).ok());

    std::ifstream in(m_path);
    std::string line;
    std::vector<std::string> keys;
    while (std::getline(in, line))
        if (auto eq = line.find('='); eq != std::string::npos) keys.push_back(line.substr(0, eq));
    // One count key plus five text keys for each of the 50 slots gives 251, although channelCount
    // is only 3: slots beyond the count are saved too.
    ASSERT_EQ(keys.size(), 1u + 5u * kSlotCount);
    EXPECT_EQ(keys[0], "Channel_qualtity");
    EXPECT_EQ(keys[1], "0_Conv_line");
    EXPECT_EQ(keys[2], "0_Base_line");
    EXPECT_EQ(keys[3], "0_ChanName_line");
    EXPECT_EQ(keys[4], "0_Formula_line");
    EXPECT_EQ(keys[5], "0_Thresh_line");
    EXPECT_EQ(keys.back(), "49_Thresh_line");

    auto back = std::make_unique<CFormulaConfig>();
    auto count = LoadConfigFile(m_path, *back);
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(*count, 3);
    EXPECT_EQ(TextsOf(*back, 7).formula, std::u16string(500, u'a'));
    EXPECT_EQ(TextsOf(*back, 8).name, name150.substr(0, 99));
    // Compares against the image rather than the original strings, because the image has already
    // cut slot 8's name to 99 characters.
    for (int i = 0; i < kSlotCount; ++i) {
        SCOPED_TRACE(i);
        const SlotTexts a = TextsOf(*image, i), b = TextsOf(*back, i);
        EXPECT_EQ(a.units, b.units);
        EXPECT_EQ(a.reference, b.reference);
        EXPECT_EQ(a.maxLevel, b.maxLevel);
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.formula, b.formula);
    }
    EXPECT_EQ(TextsOf(*back, 49).name, u"Канал50");
    EXPECT_EQ(TextsOf(*back, 0).units, u"мВ");
}

// The count key decides how a file is read. Without a usable count the whole image falls back to
// defaults, even if a formula key is present; with one, a missing text key reads as empty.
TEST_F(ConfigFileTest, LoadingEdgeCases) {
    struct Case {
        const char* name;
        std::string file;  // empty: no file
        int count;
        std::u16string formula3;
        std::u16string name3;
    } cases[] = {
        {"no file: defaults", "", 1, u"0", u"Канал4"},
        {"no count key: defaults", "[LYRFormula.exe]\n3_Formula_line=sin(1)\n", 1, u"0", u"Канал4"},
        {"empty count: defaults", "[LYRFormula.exe]\nChannel_qualtity=\n3_Formula_line=x\n", 1, u"0", u"Канал4"},
        {"2.9 gives 2; a missing formula key gives empty, not 0",
         "[LYRFormula.exe]\nChannel_qualtity=2.9\n3_ChanName_line=N\n", 2, u"", u"N"},
        {"count out of range is kept for the apply to clamp", "[lyrformula.exe]\nchannel_qualtity=75\n", 75, u"", u""},
        {"a formula of 1200 characters is read as its first 999",
         "[LYRFormula.exe]\nChannel_qualtity=1\n3_Formula_line=" + std::string(1200, 'x') + "\n", 1,
         std::u16string(999, u'x'), u""},
        {"a name of 150 characters is read as its first 99",
         "[LYRFormula.exe]\nChannel_qualtity=1\n3_ChanName_line=" + std::string(150, 'n') + "\n", 1, u"",
         std::u16string(99, u'n')},
        {"not a number", "[LYRFormula.exe]\nChannel_qualtity=abc\n", 0, u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(m_path);
        if (!c.file.empty()) std::ofstream(m_path) << c.file;
        auto image = std::make_unique<CFormulaConfig>();
        // Fills the image with a non-zero pattern first, so a field that the load leaves untouched
        // shows up as junk instead of passing as empty.
        std::memset(image.get(), 0x55, sizeof *image);
        auto count = LoadConfigFile(m_path, *image);
        ASSERT_TRUE(count.ok());
        EXPECT_EQ(*count, c.count);
        EXPECT_EQ(image->channelCount, c.count);
        EXPECT_EQ(TextsOf(*image, 3).formula, c.formula3);
        EXPECT_EQ(TextsOf(*image, 3).name, c.name3);
        EXPECT_EQ(FieldText(image->program, kProgramNameUnits), u"LYRFormula.exe");
    }
}

TEST(ConfigImageTest, BytesAreLittleEndianAtTheirOffsetsAndTextsStayInTheirFields) {
    auto image = DefaultConfig();
    // The four bytes all differ, so their order is visible: 04 comes first at offset 600 and 01
    // last at 603. The count of -2 is FFFFFFFE, hence FE at 604 and FF at 607.
    image->hostValue = 0x01020304;
    image->channelCount = -2;
    SlotTexts t = TextsOf(*image, 49);
    t.formula = std::u16string(1200, u'ф');  // cut to 999 by the field
    t.reference.assign(1, u'Ω');
    SetTexts(*image, 49, t);
    const std::vector<std::byte> bytes = ToBytes(*image);
    ASSERT_EQ(bytes.size(), kConfigImageSize);
    auto at = [&](std::size_t off) { return std::to_integer<int>(bytes[off]); };
    EXPECT_EQ(at(0), 'L');
    EXPECT_EQ(at(1), 0);
    EXPECT_EQ(at(600), 0x04);
    EXPECT_EQ(at(603), 0x01);
    EXPECT_EQ(at(604), 0xFE);
    EXPECT_EQ(at(607), 0xFF);
    EXPECT_EQ(at(608), 0x3C);  // "м" U+043C
    EXPECT_EQ(at(609), 0x04);
    // The four short texts lie in separate arrays of fifty 200-byte fields, so slot 49's reference
    // starts at 10608 + 9800 = 20408. Formulas take 2000 bytes each.
    EXPECT_EQ(at(10608 + 49 * 200), 0xA9);  // "Ω" U+03A9
    EXPECT_EQ(at(10608 + 49 * 200 + 1), 0x03);
    EXPECT_EQ(at(20608), '1');
    EXPECT_EQ(at(30608), 0x1A);  // "К" U+041A
    EXPECT_EQ(at(40608), '0');
    const std::size_t formula49 = 40608 + 49 * 2000;
    EXPECT_EQ(at(formula49 + 998 * 2), 0x44);  // the 999th unit
    EXPECT_EQ(at(formula49 + 999 * 2), 0);     // the terminator
    EXPECT_EQ(at(kConfigImageSize - 1), 0);

    auto back = FromBytes(bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ((*back)->hostValue, 0x01020304);
    EXPECT_EQ((*back)->channelCount, -2);
    EXPECT_EQ(TextsOf(**back, 49).formula, std::u16string(999, u'ф'));

    // Fields without a terminator are read within their width.
    std::vector<std::byte> full(kConfigImageSize, std::byte{0x41});
    auto filled = FromBytes(full);
    ASSERT_TRUE(filled.ok());
    // Each unit reads as 0x4141 and no terminator exists, so reading stops one unit short of the
    // field: 99 of 100 for a name, 999 of 1000 for a formula.
    EXPECT_EQ(TextsOf(**filled, 0).name, std::u16string(99, u'\x4141'));
    EXPECT_EQ(TextsOf(**filled, 0).formula.size(), 999u);
    EXPECT_FALSE(FromBytes(std::span(full).first(kConfigImageSize - 1)).ok());
}

// The size must match exactly and the program name must match in full, including case; a longer
// name with the right beginning is refused.
TEST(ConfigImageTest, OnlyAnImageOfTheRightSizeAndProgramIsAccepted) {
    auto image = DefaultConfig();
    std::vector<std::byte> bytes = ToBytes(*image);
    EXPECT_TRUE(IsAcceptedImage(bytes));
    EXPECT_FALSE(IsAcceptedImage(std::span(bytes).first(kConfigImageSize - 2)));
    std::vector<std::byte> longer = bytes;
    longer.push_back(std::byte{0});
    EXPECT_FALSE(IsAcceptedImage(longer));
    SetFieldText(image->program, kProgramNameUnits, u"LYRFormula.EXE");
    EXPECT_FALSE(IsAcceptedImage(ToBytes(*image)));
    SetFieldText(image->program, kProgramNameUnits, u"LYRFormula.exe2");
    EXPECT_FALSE(IsAcceptedImage(ToBytes(*image)));
}

// Characters after the first separator count as digits by their distance from '0'. In "12.3.4" the
// second point is 46 - 48 = -2 in the hundredths place, which gives 12.3 - 0.02 + 0.004.
TEST(DecimalTextTest, TheProgramsOwnRule) {
    struct Case {
        std::u16string text;
        double value;
    } cases[] = {
        {u"1000", 1000.0},
        {u"0.001", 0.001},
        {u"0,5", 0.5},
        {u"-2.25", -2.25},
        {u"", 0.0},
        {u"5.500000", 5.5},
        {u"12.3.4", 12.3 - 0.02 + 0.004},
        {u"-", 0.0},
        {u".5", 0.5},
        {u"1a", 10.0 + ('a' - '0')},  // no character is refused
    };
    for (const Case& c : cases)
        EXPECT_NEAR(DecimalTextValue(c.text), c.value, 1e-12) << std::string(c.text.begin(), c.text.end());
}

// Text that is not a whole integer gives 1, so "2.5" is not truncated as the file's 2.9 is. A
// number too large for an int ends at 50 instead of wrapping.
TEST(CountFieldTest, DecimalIntegerClampedElseOne) {
    struct Case {
        std::u16string text;
        int n;
    } cases[] = {{u"3", 3}, {u"75", 50}, {u"50", 50},
                 {u"0", 1}, {u"-4", 1},  {u"abc", 1},
                 {u"", 1},  {u"2.5", 1}, {u"99999999999999999999", 50},
                 {u"+7", 7}};
    for (const Case& c : cases)
        EXPECT_EQ(FormulaCore::ParseCountField(c.text), c.n) << std::string(c.text.begin(), c.text.end());
}

}  // namespace
}  // namespace lyr::formula::app

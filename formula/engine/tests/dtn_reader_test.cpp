/*
 * Turns the text of a response file into values on an even frequency grid and checks each stage by
 * itself. The number reader is tried first, then the parser, which takes the upper frequency and
 * step from the header and one value per line until half the sample rate is covered. Refused
 * headers come back with valid unset, while a short or empty value column is filled up and stays
 * valid. Refitting the values to another length works on plain vectors, and only the last test
 * goes to the file system.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "formula/engine/DtnFile.h"

namespace lyr::formula {
namespace {

// The span does not own the bytes. A temporary string passed in lives to the end of the full
// expression, long enough for a parse call but not for a stored span.
std::span<const std::uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// "АЧХ 0 до <max> Гц, шаг - <step> Гц)" in Windows-1251.
std::string Header(const std::string& maxF, const std::string& step) {
    // A hex escape takes in every hex digit after it, so each run of escapes here ends at a blank,
    // comma or bracket.
    return "\xc0\xd7\xd5 0 \xe4\xee " + maxF + " \xc3\xf6, \xf8\xe0\xe3 - " + step + " \xc3\xf6)\r\n";
}

TEST(DtnNumber, SimpleReader) {
    const struct {
        const char* text;
        float value;
    } cases[] = {
        {"12", 12.0f},     {"-3.25", -3.25f}, {"0,5", 0.5f},
        {" 7.5 Hz", 7.5f}, {"-", 0.0f},       {"", 0.0f},
        {"abc", 0.0f},     {"1.2.3", 1.2f},   {"99999999999999999999999999999999999999999999999", 3.4028235e38f}};
    for (const auto& c : cases) EXPECT_FLOAT_EQ(ParseDtnNumber(Bytes(c.text)), c.value) << '"' << c.text << '"';
}

TEST(DtnParse, ReadsTheHeaderAndTheValueColumn) {
    // fs = 100: P = ceil(50 / 10) = 5 points wanted, the file has K = 3 lines.
    const std::string file = Header("30", "10") + "0\t-1.5\r\n10\t-2\r\n20\t-3,25\textra\r\n";
    // The comma in "-3,25" reads as a decimal point and the third column is ignored. That last
    // value then fills points 4 and 5.
    DtnResponse r = ParseDtn(Bytes(file), 100.0);
    ASSERT_TRUE(r.valid);
    EXPECT_FLOAT_EQ(r.maxFrequency, 30.0f);
    EXPECT_FLOAT_EQ(r.step, 10.0f);
    const std::vector<float> expect = {-1.5f, -2.0f, -3.25f, -3.25f, -3.25f};
    EXPECT_EQ(r.points, expect);
}

TEST(DtnParse, ReadsNoMoreLinesThanThePointsWanted) {
    const std::string file = Header("100", "10") + "0\t1\n10\t2\n20\t3\n30\t4\n";
    DtnResponse r = ParseDtn(Bytes(file), 40.0);  // P = 2
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(r.points, (std::vector<float>{1.0f, 2.0f}));
}

TEST(DtnParse, UnusableFilesGiveAFlatResponse) {
    // Each header lacks or spoils one element the parser needs. In the last case, half of 10000 Hz
    // over a step of 0.00001 asks for 500 million points.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"no header markers", "0\t1\n10\t2\n"},
        {"no unit after the upper frequency", "\xe4\xee 100 Hz - 10 Hz)\n0\t1\n"},
        {"no step marker", "\xe4\xee 100 \xc3\xf6 step 10 \xc3\xf6)\n0\t1\n"},
        {"no closing bracket", "\xe4\xee 100 \xc3\xf6 - 10 \xc3\xf6\n0\t1\n"},
        {"step 0", Header("100", "0") + "0\t1\n"},
        {"negative step", Header("100", "-10") + "0\t1\n"},
        {"step so small the points exceed the cap", Header("100", "0.00001") + "0\t1\n"},
    };
    for (const auto& c : cases) {
        DtnResponse r = ParseDtn(Bytes(c.bytes), 10000.0);
        EXPECT_FALSE(r.valid) << c.name;
    }
}

TEST(DtnParse, MissingLinesRepeatTheLastValueAndNoLinesGiveZeros) {
    // The last line has no line end and its 5 still counts.
    DtnResponse cut = ParseDtn(Bytes(Header("100", "10") + "0\t4\n10\t5"), 200.0);  // P = 10, file ends early
    ASSERT_TRUE(cut.valid);
    EXPECT_EQ(cut.points, std::vector<float>({4, 5, 5, 5, 5, 5, 5, 5, 5, 5}));
    // P = ceil(30 / 10) = 3, so a header alone gives three zeros.
    DtnResponse none = ParseDtn(Bytes(Header("100", "10")), 60.0);
    ASSERT_TRUE(none.valid);
    EXPECT_EQ(none.points, std::vector<float>(3, 0.0f));
}

TEST(DtnParse, AnyBytesGiveADefinedResult) {
    // The fixed seed makes a failing trial repeatable.
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> byte(0, 255);
    // Header and number fragments, mixed in at every fifth step, help random input get past the
    // first marker search.
    const std::string markers[] = {"\xe4\xee ", " - ", "\xc3", ")", "\t", "\n", "9", "-", "."};
    for (int trial = 0; trial < 300; ++trial) {
        std::string s;
        const int len = trial * 7 % 400;
        for (int i = 0; i < len; ++i)
            s += (i % 5 == 0) ? markers[static_cast<std::size_t>(byte(gen)) % 9]
                              : std::string(1, static_cast<char>(byte(gen)));
        DtnResponse r = ParseDtn(Bytes(s), 1000.0 * (1 + trial % 10));
        if (r.valid) {
            EXPECT_GE(r.points.size(), 1u);
            EXPECT_LE(r.points.size(), kMaxDtnPoints);
        }
    }
}

TEST(DtnResample, ToTheBlockSize) {
    // For n = 3 the result is 0, (2 + 4) / 2 = 3 and (4 + 6) / 2 = 5. For n = 8 the read position
    // moves by 4 / 8 = 0.5 point per value.
    const std::vector<float> v = {0, 2, 4, 6};
    EXPECT_EQ(ResampleResponse(v, 4), v);
    // n < P: neighbouring pairs averaged, the first point kept.
    EXPECT_EQ(ResampleResponse(v, 3), (std::vector<float>{0, 3, 5}));
    // n > P: linear interpolation, then the last value to the end.
    EXPECT_EQ(ResampleResponse(v, 8), (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 6}));
    EXPECT_EQ(ResampleResponse({}, 3), (std::vector<float>{0, 0, 0}));
}

TEST(DtnFile, UnreadableFileIsAnErrorNamingThePath) {
    const std::string missing = ::testing::TempDir() + "does-not-exist.dtn";
    auto r = ReadDtnResponse(missing, 5);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().reason.find(missing), std::string::npos);
}

}  // namespace
}  // namespace lyr::formula

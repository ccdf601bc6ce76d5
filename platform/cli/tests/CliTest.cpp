/*
 * Checks the number parsers, the escaping and the help and version words by direct calls, with no
 * files or program output involved. The two table tests run each row through one parser and print
 * the row's text on a mismatch, so a new case needs only a new row. Parsed values are compared
 * only after a parse that was meant to succeed did so.
 */
#include "platform/cli/Cli.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace lyr::cli {
namespace {

// value counts only when ok is true; the rows that must fail carry 0 there as filler.
struct IntCase {
    const char* text;
    std::int64_t min, max;
    bool ok;
    std::int64_t value;
};

TEST(Cli, IntegersAreWholeTextsWithinTheirRange) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const IntCase cases[] = {
        {"524288", 0, 1 << 20, true, 524288},
        {"4295491584", 0, 0xFFFFFFFF, false, 0},  // would wrap to 524288 in 32 bits
        {"524288x", 0, 1 << 20, false, 0},
        {"", 0, 10, false, 0},
        {"-5", 1, 100, false, 0},
        {"-5", -10, 10, true, -5},
        {"+7", 0, 10, true, 7},
        {"--7", -10, 10, false, 0},
        {"0x10", 0, 100, true, 16},
        {"0x", 0, 100, false, 0},
        {" 5", 0, 10, false, 0},
        {"9223372036854775807", 0, kMax, true, kMax},
        {"-9223372036854775808", kMin, 0, true, kMin},
        {"9223372036854775808", 0, kMax, false, 0},
        {"99999999999999999999", 0, kMax, false, 0},
    };
    for (const auto& c : cases) {
        auto r = ParseInteger(c.text, c.min, c.max);
        EXPECT_EQ(r.ok(), c.ok) << c.text;
        if (r.ok() && c.ok) {
            EXPECT_EQ(*r, c.value) << c.text;
        }
        // A refusal must quote the input, so its reason has to contain a double quote.
        if (!r.ok()) {
            EXPECT_NE(r.error().reason.find('"'), std::string::npos) << "names the value: " << c.text;
        }
    }
}

TEST(Cli, UnsignedRefusesSigns) {
    EXPECT_FALSE(ParseUnsigned("-1", 0, 10).ok());
    EXPECT_FALSE(ParseUnsigned("+1", 0, 10).ok());
    EXPECT_EQ(*ParseUnsigned("18446744073709551615", 0, std::numeric_limits<std::uint64_t>::max()),
              std::numeric_limits<std::uint64_t>::max());
    // One above the largest 64-bit value: it must be refused, not wrapped to 0.
    EXPECT_FALSE(ParseUnsigned("18446744073709551616", 0, std::numeric_limits<std::uint64_t>::max()).ok());
}

TEST(Cli, RealsAreFiniteWholeTextsWithinTheirRange) {
    struct Case {
        const char* text;
        bool ok;
        double value;
    } cases[] = {
        {"1.5", true, 1.5}, {"-1", false, 0},   {"1e3", true, 1000}, {"1e400", false, 0},   {"nan", false, 0},
        {"inf", false, 0},  {"2.5s", false, 0}, {"", false, 0},      {"+0.25", true, 0.25}, {".5", true, 0.5},
    };
    for (const auto& c : cases) {
        // The range 0..1e6 is what refuses "-1"; "1e400" fails by overflow, "nan" and "inf" by the
        // finite test.
        auto r = ParseReal(c.text, 0.0, 1e6);
        EXPECT_EQ(r.ok(), c.ok) << c.text;
        if (r.ok() && c.ok) {
            EXPECT_DOUBLE_EQ(*r, c.value) << c.text;
        }
    }
}

TEST(Cli, EscapeKeepsTextAndHidesBinaryBytes) {
    EXPECT_EQ(Escape("plain text"), "plain text");
    EXPECT_EQ(Escape("Сигнал 1"), "Сигнал 1");
    // The length 6 is given because the zero byte would otherwise end the text after "a".
    EXPECT_EQ(Escape(std::string_view("a\0b\x01\xff\n", 6)), "a\\x00b\\x01\\xFF\\x0A");
    EXPECT_EQ(Escape("\xC3"), "\\xC3");                    // truncated sequence
    EXPECT_EQ(Escape("\xED\xA0\x80"), "\\xED\\xA0\\x80");  // encoded surrogate
}

TEST(Cli, HelpAndVersionWords) {
    EXPECT_TRUE(IsHelp("--help"));
    EXPECT_TRUE(IsHelp("-h"));
    EXPECT_FALSE(IsHelp("help"));
    EXPECT_TRUE(IsVersion("--version"));
}

}  // namespace
}  // namespace lyr::cli

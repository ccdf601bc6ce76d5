/*
 * Checks how a filter mode changes a channel's unit, level range and reference, and which constant
 * tap rows it picks. Cases() pairs inputs with expected outcomes, and the first test feeds them
 * through ConvertForMode and compares field by field. Modes 1 and 2 are first and second
 * differences, 3 and 4 single and double integration, and 0 passes the signal on. The remaining
 * tests pin mode clamping, the taps themselves and the unit rules for Latin spellings.
 */
#include "sigfilter/UnitConversion.h"

#include <vector>

#include <gtest/gtest.h>

#include "sigfilter/FixedRows.h"

namespace lyr::sigfilter {
namespace {

// w = 2*pi * Fs * 0.5 with the single-precision 2*pi, at Fs = 50 kHz.
constexpr double kW = 6.283185482025146484375 * 25000.0;

// Mode, rate and input range go in, and the remaining fields are expected back. The label is
// printed with a failed check, since the loop runs on after a mismatch.
struct Case {
    const char* what;
    int mode;
    float fs;
    ChannelRange in;
    ChannelRange out;
    // Factor relative to 50 kHz, where it is 1, raised to the order of the mode. Differences use
    // rate / 50 kHz, so 100 kHz gives 2 for one and 4 for two; integrators use the inverse, so 10
    // kHz gives 5 * 5 = 25 for two.
    float scale;
    int modeRow;
    // -1 means no second integrator. The mode 4 cases expect the plain integrator row here even
    // when the first row carries a unit factor, so that the factor is applied once.
    int secondRow;
};

// A difference multiplies the upper level by w per order and leaves the lower one; an integrator
// divides the lower level by w per order and leaves the upper one, unless a unit factor applies.
// For м/с^2 that factor is 1000 on both levels in mode 3 but absent in mode 4, while g gets 10000
// in both modes.
std::vector<Case> Cases() {
    const float mx = 10.0f, mn = -10.0f;
    // Divided in double and rounded to float once, giving about -6.37e-5 and -4.05e-10. Cases at
    // other rates rescale kW instead, for example kW / 5 at 10 kHz.
    const float mnW = float(mn / kW), mnWW = float(mn / kW / kW);
    return {
        {"pass", 0, 50000, {u"В", mx, mn, 0.3f}, {u"В", mx, mn, 0.3f}, 1.0f, kRowPass, -1},
        {"diff1 appends /с",
         1,
         50000,
         {u"м", mx, mn, 1.0f},
         {u"м/с", float(mx * kW), mn, 1.0f},
         1.0f,
         kRowFirstDifference,
         -1},
        {"diff1 keeps *с of *с^2",
         1,
         100000,
         {u"В*с^2", mx, mn, 1.0f},
         {u"В*с", float(mx * 2 * kW), mn, 1.0f},
         2.0f,
         kRowFirstDifference,
         -1},
        {"diff1 removes *с",
         1,
         50000,
         {u"В*с", mx, mn, 1.0f},
         {u"В", float(mx * kW), mn, 1.0f},
         1.0f,
         kRowFirstDifference,
         -1},
        {"diff2 removes *с^2",
         2,
         50000,
         {u"В*с^2", mx, mn, 1.0f},
         {u"В", float(mx * kW * kW), mn, 1.0f},
         1.0f,
         kRowSecondDifference,
         -1},
        {"diff2 *с becomes /с",
         2,
         50000,
         {u"В*с", mx, mn, 1.0f},
         {u"В/с", float(mx * kW * kW), mn, 1.0f},
         1.0f,
         kRowSecondDifference,
         -1},
        {"diff2 appends /с^2",
         2,
         100000,
         {u"м", mx, mn, 1.0f},
         {u"м/с^2", float(mx * 4 * kW * kW), mn, 1.0f},
         4.0f,
         kRowSecondDifference,
         -1},
        {"int1 m/s^2 to mm/s, ref 0.0003",
         3,
         50000,
         {u"м/с^2", mx, mn, 0.0003f},
         {u"мм/с", mx * 1000, mnW * 1000, 0.00005f},
         1.0f,
         kRowIntegratorThousand,
         -1},
        {"int1 m/s^2 ref 1e-6",
         3,
         50000,
         {u"м/с^2", mx, mn, 0.000001f},
         {u"мм/с", mx * 1000, mnW * 1000, 0.00005f},
         1.0f,
         kRowIntegratorThousand,
         -1},
        {"int1 m/s^2 other ref kept",
         3,
         50000,
         {u"м/с^2", mx, mn, 0.5f},
         {u"мм/с", mx * 1000, mnW * 1000, 0.5f},
         1.0f,
         kRowIntegratorThousand,
         -1},
        {"int1 m/s to mm",
         3,
         50000,
         {u"м/с", mx, mn, 5e-8f},
         {u"мм", mx * 1000, mnW * 1000, 0.001f},
         1.0f,
         kRowIntegratorThousand,
         -1},
        {"int1 other /с^2", 3, 50000, {u"Н/с^2", mx, mn, 0.3f}, {u"Н/с", mx, mnW, 0.00005f}, 1.0f, kRowIntegrator, -1},
        {"int1 other /с ref 5e-8",
         3,
         50000,
         {u"км/с", mx, mn, 5e-8f},
         {u"км", mx, mnW, 0.000001f},
         1.0f,
         kRowIntegrator,
         -1},
        {"int1 other /с ref 5e-5",
         3,
         50000,
         {u"Н/с", mx, mn, 0.00005f},
         {u"Н", mx, mnW, 0.001f},
         1.0f,
         kRowIntegrator,
         -1},
        {"int1 g ref 3e-5",
         3,
         50000,
         {u"g", mx, mn, 0.00003f},
         {u"мм/с", mx * 10000, mnW * 10000, 0.00005f},
         1.0f,
         kRowIntegratorG,
         -1},
        {"int1 g ref 1e-7",
         3,
         50000,
         {u"g", mx, mn, 1e-7f},
         {u"мм/с", mx * 10000, mnW * 10000, 0.00005f},
         1.0f,
         kRowIntegratorG,
         -1},
        {"int1 appends *с",
         3,
         25000,
         {u"В", mx, mn, 1.0f},
         {u"В*с", mx, float(mn / (kW / 2)), 1.0f},
         2.0f,
         kRowIntegrator,
         -1},
        {"int1 unit only starting like g",
         3,
         50000,
         {u"gn", mx, mn, 1.0f},
         {u"gn*s", mx, mnW, 1.0f},
         1.0f,
         kRowIntegrator,
         -1},
        {"int2 m/s^2 to mm, range not multiplied",
         4,
         50000,
         {u"м/с^2", mx, mn, 0.0003f},
         {u"мм", mx, mnWW, 0.001f},
         1.0f,
         kRowIntegratorThousand,
         kRowIntegrator},
        {"int2 m/s^2 ref 1e-6",
         4,
         50000,
         {u"м/с^2", mx, mn, 0.000001f},
         {u"мм", mx, mnWW, 0.001f},
         1.0f,
         kRowIntegratorThousand,
         kRowIntegrator},
        {"int2 removes /с^2",
         4,
         50000,
         {u"Н/с^2", mx, mn, 0.3f},
         {u"Н", mx, mnWW, 0.3f},
         1.0f,
         kRowIntegrator,
         kRowIntegrator},
        {"int2 /с becomes *с",
         4,
         50000,
         {u"м/с", mx, mn, 5e-8f},
         {u"м*с", mx, mnWW, 5e-8f},
         1.0f,
         kRowIntegrator,
         kRowIntegrator},
        {"int2 g",
         4,
         50000,
         {u"g", mx, mn, 1e-7f},
         {u"мм", mx * 10000, mnWW * 10000, 0.001f},
         1.0f,
         kRowIntegratorG,
         kRowIntegrator},
        {"int2 g ref 3e-5",
         4,
         10000,
         {u"g", mx, mn, 0.00003f},
         {u"мм", mx * 10000, float(mn / (kW / 5) / (kW / 5)) * 10000, 0.001f},
         25.0f,
         kRowIntegratorG,
         kRowIntegrator},
        {"int2 appends *с^2",
         4,
         50000,
         {u"В", mx, mn, 1.0f},
         {u"В*с^2", mx, mnWW, 1.0f},
         1.0f,
         kRowIntegrator,
         kRowIntegrator},
    };
}

TEST(ConvertForMode, UnitRangeAndReference) {
    for (const auto& c : Cases()) {
        const ModeConversion got = ConvertForMode(c.mode, c.fs, c.in);
        EXPECT_EQ(got.output.unit, c.out.unit) << c.what;
        // Levels and scale are computed, so a few units in the last place are tolerated. The
        // reference is compared exactly because the table expects either a replacement constant or
        // the input value unchanged: for м/с^2 in mode 3, 0.0003 becomes 0.00005 but 0.5 stays.
        EXPECT_FLOAT_EQ(got.output.maxLevel, c.out.maxLevel) << c.what;
        EXPECT_FLOAT_EQ(got.output.minLevel, c.out.minLevel) << c.what;
        EXPECT_EQ(got.output.reference, c.out.reference) << c.what;
        EXPECT_FLOAT_EQ(got.scale, c.scale) << c.what;
        EXPECT_EQ(got.modeRow, c.modeRow) << c.what;
        EXPECT_EQ(got.secondIntegratorRow, c.secondRow) << c.what;
    }
}

// Modes outside 0 to 4 go to the nearer end, which is why 9 has the name of 4.
TEST(ConvertForMode, ModeNames) {
    EXPECT_EQ(ModeName(0), u"линейный");
    EXPECT_EQ(ModeName(2), u"дифф. 2");
    EXPECT_EQ(ModeName(4), u"интегр. 2");
    EXPECT_EQ(ModeName(9), u"интегр. 2");
    EXPECT_EQ(ClampMode(-3), 0);
    EXPECT_EQ(ClampMode(7), 4);
}

// The gains are tied together: the second-difference gain is the first one squared, with a middle
// tap of minus twice that. The integrator rows differ only in gain, 1000 times the plain row for
// the thousand row and about 9807 times for g, although the range for g is widened by 10000.
TEST(FixedRows, ValuesFromTheSinglePrecisionConstants) {
    const auto& r = FixedRows();
    struct Case {
        int row;
        TapRow taps;
    };
    const Case cases[] = {
        {kRowPass, {1, 0, 0, 1, 0, 0}},
        {kRowFirstDifference, {50265.484f, -50265.484f, 0, 1, 0, 0}},
        {kRowSecondDifference, {2526618880.0f, -5053237760.0f, 2526618880.0f, 1, 0, 0}},
        {kRowIntegrator, {9.9466861e-06f, 9.9466861e-06f, 0, 1, -0.99989998f, 0}},
        {kRowIntegratorG, {0.097547151f, 0.097547151f, 0, 1, -0.99989998f, 0}},
        {kRowIntegratorThousand, {0.0099466862f, 0.0099466862f, 0, 1, -0.99989998f, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(IsFixedRow(c.row));
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(r[std::size_t(c.row)][std::size_t(i)], c.taps[std::size_t(i)]) << "row " << c.row << " tap " << i;
    }
    EXPECT_FALSE(IsFixedRow(4));
    EXPECT_FALSE(IsFixedRow(6));
}

}  // namespace
}  // namespace lyr::sigfilter

namespace lyr::sigfilter {
namespace {

// Units written in Latin letters follow the same rules with Latin results; Cyrillic units and
// "g" keep the suite's texts.
TEST(ConvertForMode, LatinUnitsInTheirOwnScript) {
    // Rate and levels are the same for the whole list, so only the unit and the reference are
    // compared.
    struct Case {
        int mode;
        std::u16string in, out;
        float reference, outReference;
    };
    // An empty unit has no script to follow and gets the Cyrillic suffix.
    const Case cases[] = {
        {3, u"m/s^2", u"mm/s", 0.0003f, 0.00005f},
        {3, u"m/s", u"mm", 5e-8f, 0.001f},
        {4, u"m/s^2", u"mm", 0.000001f, 0.001f},
        {3, u"Pa/s^2", u"Pa/s", 0.3f, 0.00005f},
        {3, u"V/s", u"V", 0.00005f, 0.001f},
        {3, u"V", u"V*s", 1.0f, 1.0f},
        {1, u"V*s^2", u"V*s", 1.0f, 1.0f},
        {2, u"V", u"V/s^2", 1.0f, 1.0f},
        {4, u"V/s", u"V*s", 1.0f, 1.0f},
        {3, u"g", u"мм/с", 0.00003f, 0.00005f},
        {1, u"В", u"В/с", 1.0f, 1.0f},
        {1, u"", u"/с", 1.0f, 1.0f},
    };
    for (const Case& c : cases) {
        const auto r = ConvertForMode(c.mode, 50000.0f, {c.in, 1.0f, -1.0f, c.reference});
        EXPECT_EQ(r.output.unit, c.out) << "mode " << c.mode;
        EXPECT_EQ(r.output.reference, c.outReference) << "mode " << c.mode;
    }
}

}  // namespace
}  // namespace lyr::sigfilter

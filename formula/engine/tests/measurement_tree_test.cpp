// The measurement, generator and radio functions through the compiler and the tree builder.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "formula/engine/NodeRegistry.h"
#include "formula/engine/tests/tree_test_slot.h"

namespace lyr::formula {
namespace {
using testing::TestSlot;

// Widens byte by byte, one char to one UTF-16 unit, which is correct for the ASCII names and
// formulas used here; a multi-byte UTF-8 character would come out as several wrong units.
std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

TEST(MeasureTree, EveryFunctionOfTheFamiliesHasItsNode) {
    // EXPECT rather than ASSERT lets the loop go on, so one run lists every name that has no node.
    for (const char* name :
         {"max",          "min",     "mean",       "stddev",     "crestfactor", "timeshift",  "threshd",
          "threshu",      "incrise", "incfall",    "maxfreq",    "impwidth",    "singen",     "trigen",
          "<whitenoise>", "noiseb",  "noised",     "noisep",     "pulsegen",    "stepgen",    "pwlgen",
          "amgen",        "fmgen",   "radiotoner", "radiotoneg", "radiolfm",    "radiologfm", "radiophm"})
        EXPECT_NE(Nodes().Find(U(name)), nullptr) << name;
}

TEST(MeasureTree, FormulasBuildAndRun) {
    // Channel A at 10 kHz is the sample index k; block sample j of the block at t is
    // sample 10000 t + j.
    struct Case {
        const char* formula;
        double t;
        int sample;
        float expect;
    };
    const Case cases[] = {
        {"max(<A>, 0.05)", 1.0, 10, 10010.0f},
        {"min(<A>, 0.05)", 1.0, 10, 10000.0f},  // the ring starts as copies of the first sample
        {"mean(<A>, 0.2)", 0.0, 999, 0.0f},     // the first block is its first sample
        {"threshu(<A>, 5)", 0.0, 7, 5.0f},
        {"incrise(<A>)", 0.0, 999, 999.0f},
        {"timeshift(<A>, 0.1)", 0.5, 0, 4000.0f},
        {"stepgen(1, 0, 1, 5)", 1.0, 0, 5.0f},
        {"stepgen(1, 0, 1, 5)", 2.0, 999, 0.0f},
        {"pwlgen(1, 1)", 0.5, 0, 0.5f},
        {"radiotoner(0.01, 0.1, 1000)", 7.3, 100, 0.0f},
        {"radiophm(1000, 0.1, 2, 13)", 7.3, 5, -std::sin(2 * 3.14159265f * 0.5f)},
        {"pulsegen(0, 5, 0.1, 0.01, 0.01, 0.05, 0.2)", 0.0, 500, 0.0f},
    };
    // A new slot per case keeps ring contents and generator positions of one formula out of the
    // next. A is also channel 0, so formulas without a reference get the same block of 1000
    // samples and index 999 is the last valid one throughout.
    for (const Case& c : cases) {
        TestSlot slot({{u"A", 10000.0f, 0, [](int64_t k) { return static_cast<float>(k); }}});
        ConversionError error;
        const std::u16string postfix = ConvertToPostfix(RemoveBlanks(U(c.formula)), slot.dictionary, &error);
        // The converter signals failure with the text "error" in place of a postfix string; the
        // cause is in the separate error object.
        ASSERT_NE(postfix, u"error") << c.formula << ": " << error.reason;
        std::vector<std::u16string> used;
        // Build clears the used flags before it sets those named here, so a formula that reads A
        // has to name it again.
        if (std::string(c.formula).find("<A>") != std::string::npos) used.push_back(u"A");
        const BuildStatus status = slot.Build(postfix, used);
        ASSERT_TRUE(status.ok) << c.formula << ": " << status.reason;
        const float* y = slot.worker.root->Calculate(c.t);
        // The tolerance grows with the expected value: 0.001 around 0, 0.006 around 5.
        EXPECT_NEAR(y[c.sample], c.expect, 1e-3f * (1 + std::fabs(c.expect))) << c.formula;
    }
}

TEST(MeasureTree, MoreThanTwentyPairsAreRefused) {
    TestSlot slot({{u"A", 10000.0f, 0}});
    std::string formula = "stepgen(";
    // 42 ones make 21 pairs, one above the limit; the first gets no comma in front.
    for (int k = 0; k < 42; ++k) formula += (k ? ",1" : "1");
    formula += ")";
    const std::u16string postfix = ConvertToPostfix(RemoveBlanks(U(formula)), slot.dictionary);
    // Either stage may refuse. The short circuit keeps the text "error" from being built as if it
    // were a formula.
    const bool refused = postfix == u"error" || !slot.Build(postfix).ok;
    EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace lyr::formula

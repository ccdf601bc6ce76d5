// Operators, element-wise functions and constants, evaluated through built trees.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "formula/engine/Arithmetic.h"
#include "formula/engine/tests/tree_test_slot.h"
#include "platform/dsp/MathError.h"

namespace lyr::formula {
namespace {

using testing::FakeChannel;
using testing::TestSlot;

// Narrows each UTF-16 unit to one char, enough for the ASCII formulas used here, and serves only
// the failure messages.
std::string Text(const std::u16string& s) { return std::string(s.begin(), s.end()); }

TEST(ArithmeticNodes, EdgeCasesOfOperatorsAndFunctions) {
    const float kPi = 3.14159265358979f;
    // Formulas are postfix, operands first. The cases pin down the unusual results: a divisor near
    // 0 is replaced by 0.11627197265625 with its sign kept, so 1 / -0.05 gives about -8.6; % takes
    // the dividend's sign, so -7 % 3 is -1; and a negative base with a fractional exponent gives
    // 0. equal3 compares the difference of its first two operands with the third: 5 - 1 exceeds 2
    // and gives 1, 1 - 5 gives -1, and 1 - 2 lies within and gives 0.
    struct Case {
        std::u16string postfix;
        float expected;
        float tolerance;
    } cases[] = {
        {u"1 0 / ", 1.0f / 0.11627197265625f, 0.0f},  // 8.6004...
        {u"1 0 0.05 - / ", -1.0f / 0.11627197265625f, 0.0f},
        {u"1 4 / ", 0.25f, 0.0f},
        {u"8 4 / 2 / ", 1.0f, 0.0f},
        {u"7 3 % ", 1.0f, 0.0f},
        {u"0 7 - 3 % ", -1.0f, 0.0f},
        {u"7.5 2 % ", 1.5f, 0.0f},
        {u"0 8 - 1 3 / ^ ", 0.0f, 0.0f},
        {u"2 0 1 - ^ ", 0.5f, 0.0f},
        {u"0 0 ^ ", 1.0f, 0.0f},
        {u"2 3 ^ 2 ^ ", 64.0f, 0.0f},
        {u"1 1 greater ", 0.0f, 0.0f},
        {u"2 1 greater ", 1.0f, 0.0f},
        {u"0 1 - sqrt 1 greater ", 0.0f, 0.0f},  // NaN is not greater
        {u"1 1.05 0.1 equal ", 1.0f, 0.0f},
        {u"1 1.1 0.1 equal ", 0.0f, 0.0f},
        {u"5 1 2 equal3 ", 1.0f, 0.0f},
        {u"1 5 2 equal3 ", -1.0f, 0.0f},
        {u"1 2 2 equal3 ", 0.0f, 0.0f},
        {u"0 3 - ! ", 3.0f, 0.0f},
        {u"0 2.5 - | ", 2.5f, 0.0f},
        {u"3 sqr ", 9.0f, 0.0f},
        {u"16 sqrt ", 4.0f, 0.0f},
        {u"2.718281828 ln ", 1.0f, 1e-6f},
        {u"100 lg ", 2.0f, 1e-6f},
        {u"1 exp ", 2.7182817f, 1e-6f},
        {u"1 atan ", kPi / 4, 1e-6f},
        {u"0 sin ", 0.0f, 0.0f},
        {u"0 cos ", 1.0f, 0.0f},
        {u".5 ", 0.5f, 0.0f},
        {u"12.25 ", 12.25f, 0.0f},
        {u"<time> ", 0.0f, 0.0f},
        {u"<g> ", 6.6725984f, 0.0f},
        {u"<e> ", 1.6021774f, 0.0f},
        {u"<k> ", 1.380625f, 0.0f},
        {u"<pi> ", 3.1415927f, 0.0f},
        {u"<exp> ", 2.7182817f, 0.0f},
        {u"<me> ", 9.109389f, 0.0f},
        {u"<mp> ", 1.672623f, 0.0f},
        {u"<c> ", 2.9979246f, 0.0f},
        {u"<r> ", 8.31451f, 0.0f},
    };
    // A 1000 Hz clock makes blocks of 100 samples, so out[99] below is the last one.
    TestSlot slot({{u"clock", 1000.0f, 0}});
    for (const Case& c : cases) {
        const BuildStatus status = slot.Build(c.postfix);
        ASSERT_TRUE(status.ok) << Text(c.postfix) << ": " << status.reason;
        const float* out = slot.worker.root->Calculate(0.0);
        // A tolerance of 0 asks for the exact float, not merely a close one.
        if (c.tolerance == 0.0f) {
            EXPECT_EQ(out[0], c.expected) << Text(c.postfix);
        } else {
            EXPECT_NEAR(out[0], c.expected, c.tolerance) << Text(c.postfix);
        }
        // The time node is the one case whose value changes within the block.
        if (c.postfix != u"<time> ") {
            EXPECT_EQ(out[99], out[0]) << Text(c.postfix);  // the whole block, not just its start
        }
    }
}

TEST(ArithmeticNodes, ChannelsAreCombinedSampleBySample) {
    // Both signals depend only on the absolute sample number, so the expected value of any output
    // sample can be recomputed from its index.
    auto a = [](int64_t k) { return 0.5f * static_cast<float>(k) - 20.0f; };
    auto b = [](int64_t k) { return std::cos(0.01f * static_cast<float>(k)); };
    // A sum with a product on either side is computed in one pass; the result is the same.
    struct Case {
        std::u16string postfix;
        float (*expected)(float x, float y, float t);
    } cases[] = {
        {u"<U1> <U2> * <U1> + <U2> / <time> - ",
         [](float x, float y, float t) {
             // Repeats the engine's floor for small divisors, sign included.
             const float divisor = std::fabs(y) < 0.11627197265625f ? std::copysign(0.11627197265625f, y) : y;
             const float p = x * y;
             // Multiplying by the reciprocal can round differently from dividing, and the
             // comparison below is exact, so the order of operations here matters.
             return (p + x) * (1.0f / divisor) - t;
         }},
        {u"<U2> <U1> <U1> * + ",
         [](float x, float y, float) {
             const float p = x * x;
             return y + p;
         }},
        {u"<U1> <U2> + <U1> * ", [](float x, float y, float) { return (x + y) * x; }},
    };
    TestSlot slot({{u"clock", 1000.0f, 0}, {u"U1", 1000.0f, 0, a}, {u"U2", 1000.0f, 0, b}});
    for (const Case& c : cases) {
        ASSERT_TRUE(slot.Build(c.postfix, {u"U1", u"U2"}));
        // Two successive blocks run on the same tree, which also checks that the second reads its
        // own samples and not those of the first.
        for (double t : {0.2, 0.3}) {
            const float* out = slot.worker.root->Calculate(t);
            // Rounding rather than truncating protects the index should t * 1000 fall just below a
            // whole number.
            const int first = static_cast<int>(std::lround(t * 1000));
            for (int i = 0; i < 100; ++i)
                ASSERT_EQ(out[i], c.expected(a(first + i), b(first + i), static_cast<float>(t + i * 0.001)))
                    << Text(c.postfix) << " " << i;
        }
    }
}

TEST(ArithmeticNodes, TimeCountsSamplesInDoublePrecision) {
    TestSlot slot({{u"clock", 10000.0f, 0}});
    ASSERT_TRUE(slot.Build(u"<time> "));
    // One day in seconds. Floats near 86400 are 1/128 s apart, so adding the 0.0001 s sample step
    // in single precision would leave the time unchanged; the sum must be made in double and
    // narrowed last.
    const double t = 86400.3;
    const float* out = slot.worker.root->Calculate(t);
    // Steps of 111 reach both ends of the block, samples 0 and 999.
    for (int k = 0; k < 1000; k += 111) EXPECT_EQ(out[k], static_cast<float>(t + k * (0.1 / 1000))) << k;
}

// The hook is a plain function pointer and cannot capture, so it reports through these globals.
int g_domainErrors = 0;
std::string g_routine;
int CountingHook(int, const char* routine, const char*, const char*, int, void*) {
    ++g_domainErrors;
    g_routine = routine;
    return 0;
}

TEST(ArithmeticNodes, DomainErrorsReachTheHookAndEvaluationGoesOn) {
    TestSlot slot({{u"clock", 1000.0f, 0}});
    for (const auto& [postfix, routine] :
         {std::pair{u"0 ln ", "Ln"}, std::pair{u"0 lg ", "Lg"}, std::pair{u"0 2 - sqrt ", "Sqrt"}}) {
        ASSERT_TRUE(slot.Build(postfix));
        // Installed after Build, since building would replace it. The ASSERT comes earlier still,
        // so a failed build cannot leave this hook in place.
        auto previous = lyr::dsp::SetMathErrorHook(&CountingHook);  // nodes install the engine's hook
        g_domainErrors = 0;
        const float value = slot.First();
        // Put back before the checks, so the next case starts from the hook that was there before.
        lyr::dsp::SetMathErrorHook(previous);
        EXPECT_EQ(g_domainErrors, 1) << routine;
        EXPECT_EQ(g_routine, routine);
        EXPECT_TRUE(std::isnan(value) || std::isinf(value)) << routine;
    }
}

// The reduction loop as written, in single precision (only for means where it ends soon).
double LoopPeriods(float m) {
    double k = 0;
    // The comparison is strict, so a mean equal to kTwoPi counts 0 periods. 16 goes to about 9.72
    // and then 3.43, giving 2; negative means count downwards in the second loop.
    while (m > kTwoPi) {
        m = m - kTwoPi;
        k += 1;
    }
    while (m < -kTwoPi) {
        m = m + kTwoPi;
        k -= 1;
    }
    return k;
}

TEST(ArithmeticNodes, SineReductionCountsPeriodsLikeTheLoop) {
    // The list holds neighbouring floats around one and two periods, where one rounding decides
    // the count, and larger values where the loop drifts: near 3.0e6 floats are 0.25 apart, so
    // each step removes 6.25 instead of 6.283 and the count departs from m / kTwoPi.
    std::vector<float> means = {0.0f,     6.2831855f, 6.2831860f, -6.2831860f, 6.3f,    12.566371f, 12.566372f,
                                15.99f,   16.0f,      16.01f,     100.0f,      -100.0f, 1000.5f,    12345.678f,
                                65536.0f, 65536.5f,   131071.99f, -262144.5f,  3.0e6f};
    // The fixed seed gives the same means on each run with a given library.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> wide(-2.0e5f, 2.0e5f);
    for (int i = 0; i < 200; ++i) means.push_back(wide(rng));
    // Values just below whole multiples of the period test whether accumulated rounding tips the
    // count.
    for (int i = 1; i < 40; ++i) means.push_back(std::nextafter(static_cast<float>(i) * kTwoPi, 0.0f));
    for (float m : means) EXPECT_EQ(COSin::ReductionPeriods(m), LoopPeriods(m)) << m;
}

TEST(ArithmeticNodes, SineReductionEndsWhereTheLoopWouldNot) {
    // At 1.0e9 floats are 64 apart, so subtracting one period changes nothing and LoopPeriods
    // would never end. The remainder is therefore checked directly.
    for (float m : {1.0e9f, -4.0e12f, 3.0e38f}) {
        const double k = COSin::ReductionPeriods(m);
        const double rest = static_cast<double>(m) - k * 6.283185306;
        EXPECT_GE(rest, -1e-3 * std::fabs(m) * 1e-6) << m;
        // The allowance grows with m because double is coarse there too: near 3.0e38 its values
        // are about 3.8e22 apart.
        EXPECT_LT(rest, 6.3 + std::fabs(m) * 1e-15) << m;
    }
    // Non-finite means must return 0 periods.
    EXPECT_EQ(COSin::ReductionPeriods(INFINITY), 0.0);
    EXPECT_EQ(COSin::ReductionPeriods(NAN), 0.0);
}

TEST(ArithmeticNodes, SineAndCosineMatchDoublePrecision) {
    // Ramps across several periods around 0, and a block whose mean is far from 0.
    struct Case {
        const char16_t* postfix;
        float offset, slope;
        double tolerance;
    } cases[] = {{u"<U1> sin ", -6.0f, 0.012f, 1e-6},
                 {u"<U1> cos ", -6.0f, 0.012f, 1e-6},
                 {u"<U1> sin ", 500.0f, 0.003f, 1e-4},
                 {u"<U1> cos ", 500.0f, 0.003f, 1e-4},
                 {u"<U1> cos ", -40.0f, 0.08f, 1e-5}};
    for (const Case& c : cases) {
        auto wave = [c](int64_t k) { return c.offset + c.slope * static_cast<float>(k); };
        TestSlot slot({{u"clock", 10000.0f, 0}, {u"U1", 10000.0f, 0, wave}});
        ASSERT_TRUE(slot.Build(c.postfix, {u"U1"}));
        const bool sine = std::u16string_view(c.postfix).find(u"sin") != std::u16string_view::npos;
        const float* out = slot.worker.root->Calculate(0.0);
        double worst = 0;
        for (int i = 0; i < 1000; ++i) {
            // The reference takes the already rounded float sample, so input rounding does not
            // count as an error of the node.
            const double x = wave(i);
            worst = std::max(worst, std::fabs(out[i] - (sine ? std::sin(x) : std::cos(x))));
        }
        EXPECT_LT(worst, c.tolerance) << Text(c.postfix) << " from " << c.offset;
    }
}

TEST(ArithmeticNodes, HugeSamplesGiveFiniteResults) {
    // The samples cycle through 1, 2 and 3 times 1.0e30, where neighbouring floats are vastly more
    // than a period apart, so no particular phase can be expected.
    TestSlot slot({{u"clock", 1000.0f, 0}, {u"U1", 1000.0f, 0, [](int64_t k) { return 1.0e30f * (1 + k % 3); }}});
    for (const char16_t* postfix : {u"<U1> sin ", u"<U1> cos "}) {
        ASSERT_TRUE(slot.Build(postfix, {u"U1"}));
        const float* out = slot.worker.root->Calculate(0.0);
        // Only the range is checked. A NaN fails as well, because its comparison is false.
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(std::fabs(out[i]) <= 1.0f) << Text(postfix) << " " << out[i];
    }
}

}  // namespace
}  // namespace lyr::formula

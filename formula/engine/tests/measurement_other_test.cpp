#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>
#include <vector>

#include "formula/engine/Measurement.h"
#include "formula/engine/tests/measurement_leaves.h"

namespace lyr::formula {
namespace {
using namespace lyr::formula::nodetest;

// Square wave of the given high and low levels and times, starting high at t = 0.
std::function<double(double)> Square(double high, double low, double tHigh, double tLow) {
    return [=](double t) {
        const std::int64_t s = std::llround(t * 10000);  // sample number at 10 kHz
        const std::int64_t p = std::llround((tHigh + tLow) * 10000);
        return s % p < std::llround(tHigh * 10000) ? high : low;
    };
}

TEST(Thresholds, LimitFromBelowAndAbove) {
    auto ctx = Ctx(100);
    auto sine = [](double t) { return 2 * std::sin(2 * std::numbers::pi * 10 * t); };
    auto d = Build<COThreshD>(ctx, Fn(ctx, sine), Const(ctx, 0));
    auto u = Build<COThreshU>(ctx, Fn(ctx, sine), Const(ctx, 1));
    auto yd = RunBlocks(*d, 0, 2), yu = RunBlocks(*u, 0, 2);
    for (std::size_t j = 0; j < yd.size(); ++j) {
        const float x = float(sine(0.1 * (j / 100) + 0.001 * (j % 100)));
        ASSERT_EQ(yd[j], std::max(x, 0.0f));
        ASSERT_EQ(yu[j], std::min(x, 1.0f));
    }
}

TEST(TimeShift, ReadsTheOperandEarlier) {
    auto ctx = Ctx(100);
    auto leaf = std::make_unique<FnLeaf>(ctx, [](double t) { return t; });
    FnLeaf* raw = leaf.get();
    auto node = Build<COTimeShift>(ctx, std::move(leaf), Const(ctx, 0.5));
    const float* y = node->Calculate(10.0);
    ASSERT_EQ(raw->requested.back(), 9.5);
    EXPECT_NEAR(y[0], 9.5f, 1e-5);
    EXPECT_NEAR(y[50], 9.55f, 1e-5);
}

TEST(EdgeCounters, CountWholeStepsOfASquareWave) {
    // 0/1 square wave of 20 ms period at 10 kHz: one rise and one fall per period; a wave of
    // 0.5 steps is never counted.
    struct Case {
        double high;
        int rises;
    };
    for (const Case& c : {Case{1.0, 50}, Case{0.5, 0}}) {
        auto ctx = Ctx(1000);
        auto rise = Build<COIncRise>(ctx, Fn(ctx, Square(c.high, 0, 0.01, 0.01)));
        auto fall = Build<COIncFall>(ctx, Fn(ctx, Square(c.high, 0, 0.01, 0.01)));
        auto yr = RunBlocks(*rise, 0, 10), yf = RunBlocks(*fall, 0, 10);
        EXPECT_EQ(yr.back(), float(c.rises - (c.rises > 0)));  // the first high sample is no step
        EXPECT_EQ(yf.back(), float(c.rises));
        for (std::size_t j = 1; j < yr.size(); ++j) ASSERT_GE(yr[j], yr[j - 1]);
    }
}

TEST(ImpWidth, ReportsRunsBetweenTheBounds) {
    // 0/1 square waves at 10 kHz. The block shows the width of the last run that ended inside
    // the bounds: with 20/30 ms runs and bounds (0.01, 0.1) that is 0.02 or 0.03, depending on
    // which ended last; a 30/40 ms wave, whose period does not divide 0.1 s, shows both in turn.
    struct Case {
        double high, low, a, b;
        std::vector<float> widths;  // every value shown once the first run ended
    };
    const Case cases[] = {
        {0.02, 0.03, 0.01, 0.1, {0.02f}},  // every block ends 30 ms after a high run ended
        {0.03, 0.04, 0.01, 0.1, {0.03f, 0.04f}},
        {0.03, 0.04, 0.1, 0.035, {0.04f}},  // bounds in either order
        {0.03, 0.04, 0.0001, 0.025, {}},
    };
    for (const Case& c : cases) {
        auto ctx = Ctx(1000);
        auto node = Build<COImpWidth>(ctx, Fn(ctx, Square(1, 0, c.high, c.low)), Const(ctx, c.a), Const(ctx, c.b));
        std::set<float> seen;
        for (int b = 0; b < 50; ++b) {
            const float v = node->Calculate(0.1 * b)[0];
            if (b > 0) seen.insert(std::round(v * 1e4f) / 1e4f);
        }
        if (c.widths.empty()) seen.erase(0.0f);
        EXPECT_EQ(seen, std::set<float>(c.widths.begin(), c.widths.end())) << c.high << " " << c.a;
    }
}

TEST(ImpWidth, BoundsAreClampedToAMillisecondAndTenSeconds) {
    // Runs of 0.5 ms never count even with a lower bound of 0; runs of 12 s never count
    // even with an upper bound of 100.
    auto ctx = Ctx(1000);
    auto shortRuns = Build<COImpWidth>(ctx, Fn(ctx, Square(1, 0, 0.0005, 0.0005)), Const(ctx, 0), Const(ctx, 100));
    for (float v : RunBlocks(*shortRuns, 0, 5)) ASSERT_EQ(v, 0.0f);
    auto ctxSlow = Ctx(10);
    auto longRuns = Build<COImpWidth>(ctxSlow, Fn(ctxSlow, [](double t) { return std::floor(t / 12); }),
                                      Const(ctxSlow, 0), Const(ctxSlow, 100));
    for (float v : RunBlocks(*longRuns, 0, 400)) ASSERT_EQ(v, 0.0f);
}

TEST(MaxFreq, BinStepsGrowWithTheHistory) {
    // 10 kHz: N = 512 on the first block (steps of 19.53 Hz), 16384 once 2 s are held
    // (steps of 0.61 Hz). A cosine on bin 2000 of the full transform is found exactly.
    auto ctx = Ctx(1000);
    const double f = 2000 * 10000.0 / 16384;
    auto node =
        Build<COMaxFreq>(ctx, Fn(ctx, [f](double t) { return std::cos(2 * std::numbers::pi * f * (t - 0.3616)); }));
    auto& mf = static_cast<COMaxFreq&>(*node);
    const float first = node->Calculate(0.0)[0];
    EXPECT_EQ(mf.TransformSize(), 512);
    const double step = 10000.0 / 512;
    EXPECT_NEAR(first / step, std::round(first / step), 1e-4);
    EXPECT_NEAR(first, f, 2 * step);
    // After 20 blocks the frame is samples 3616 .. 19999, where the cosine starts at phase 0.
    float last = 0;
    for (int b = 1; b < 20; ++b) last = node->Calculate(0.1 * b)[0];
    EXPECT_EQ(mf.TransformSize(), 16384);
    EXPECT_NEAR(last, f, 1e-3);
}

TEST(MaxFreq, TakesTheLargestRealPartNotTheLargestMagnitude) {
    // After 20 blocks at 10 kHz the frame is samples 3616 .. 19999. A strong line whose real
    // part is negative there loses to a weaker one whose real part is positive.
    auto ctx = Ctx(1000);
    const double step = 10000.0 / 16384;
    const double strong = 3000 * step, weak = 1000 * step;
    auto x = [=](double t) {
        const double s = t - 0.3616;
        return -1.5 * std::cos(2 * std::numbers::pi * strong * s) + std::cos(2 * std::numbers::pi * weak * s);
    };
    auto node = Build<COMaxFreq>(ctx, Fn(ctx, x));
    float y = 0;
    for (int b = 0; b < 20; ++b) y = node->Calculate(0.1 * b)[0];
    EXPECT_EQ(static_cast<COMaxFreq&>(*node).TransformSize(), 16384);
    EXPECT_NEAR(y, weak, 1e-3);
}

TEST(MaxFreq, TinyBlocksGiveZero) {
    for (int n : {1, 2}) {
        auto ctx = Ctx(n);
        auto node = Build<COMaxFreq>(ctx, Fn(ctx, [](double t) { return std::sin(t * 3); }));
        const float y = node->Calculate(0.0)[0];
        EXPECT_EQ(y, 0.0f) << n;
        for (float v : RunBlocks(*node, 0.1, 30)) ASSERT_TRUE(std::isfinite(v)) << n;
    }
}

}  // namespace
}  // namespace lyr::formula

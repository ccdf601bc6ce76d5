#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "formula/engine/Generators.h"
#include "formula/engine/tests/measurement_leaves.h"

namespace lyr::formula {
namespace {
using namespace lyr::formula::nodetest;

TEST(SinGen, StartsInStepWithServerTimeAndRunsOnWithoutJump) {
    // singen(50) at 10 kHz started at 10.0 s: phase 2 pi * 500, so the first sample is 0;
    // every sample then matches sin(2 pi 50 t) across block boundaries.
    auto ctx = Ctx(1000);
    auto node = Build<COSinGen>(ctx, Const(ctx, 50));
    auto y = RunBlocks(*node, 10.0, 5);
    EXPECT_NEAR(y[0], 0.0f, 1e-6);
    for (std::size_t k = 0; k < y.size(); ++k)
        ASSERT_NEAR(y[k], std::sin(2 * std::numbers::pi * 50 * (k / 10000.0)), 2e-4) << k;
}

TEST(SinGen, LargeStartTimeKeepsExactPhase) {
    // After a day of server time at 333.3 Hz the start phase still comes from the exact
    // fractional cycle count, not from a float that lost the fraction.
    auto ctx = Ctx(1000);
    const double t0 = 86400.0 + 0.0123;
    auto node = Build<COSinGen>(ctx, Const(ctx, 333.25));
    auto y = RunBlocks(*node, t0, 1);
    for (int k = 0; k < 1000; k += 97)
        EXPECT_NEAR(y[k], std::sin(2 * std::numbers::pi * 333.25 * (t0 + k / 10000.0)), 2e-3) << k;
}

TEST(SinGen, FrequencyChangeKeepsPhaseContinuous) {
    auto ctx = Ctx(100);
    double f = 10;
    auto node = Build<COSinGen>(ctx, Fn(ctx, [&f](double) { return f; }));
    auto a = RunBlocks(*node, 0.0, 1);
    f = 20;
    auto b = RunBlocks(*node, 0.1, 1);
    // Phase after 100 samples of 10 Hz at 1 kHz is exactly one cycle; 20 Hz then starts at 0.
    EXPECT_NEAR(b[0], 0.0f, 1e-4);
    EXPECT_NEAR(b[5], std::sin(2 * std::numbers::pi * 20 * 0.005), 1e-4);
}

}  // namespace
}  // namespace lyr::formula

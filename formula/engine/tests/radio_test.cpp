#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

#include "formula/engine/Radio.h"
#include "formula/engine/tests/measurement_leaves.h"

namespace lyr::formula {
namespace {
using namespace lyr::formula::nodetest;

// Runs a node from each start time and compares every sample with expect(samples since 0).
void ExpectTrain(const std::function<std::unique_ptr<COperation>()>& make, std::initializer_list<double> starts,
                 int blocks, const std::function<double(std::int64_t)>& expect, double tol) {
    for (double t0 : starts) {
        auto node = make();
        auto y = RunBlocks(*node, t0, blocks);
        const std::int64_t first = std::llround(t0 * 10 * node->BlockSize());
        for (std::size_t j = 0; j < y.size(); ++j)
            ASSERT_NEAR(y[j], expect(first + std::int64_t(j)), tol) << "start " << t0 << " sample " << j;
    }
}

TEST(RadioPulse, ToneBurstSitsAtTheSamePlaceOfEveryServerTenth) {
    // radiotoner(0.01, 0.1, 1000) at 10 kHz: 100 samples of 1 kHz, then 900 zeros, per 0.1 s,
    // from start times on the 0.1 s grid, a day in and a year in.
    auto ctx = Ctx(1000);
    auto expect = [](std::int64_t s) {
        const std::int64_t c = s % 1000;
        return c < 100 ? std::sin(2 * std::numbers::pi * 0.1 * c) : 0.0;
    };
    std::vector<double> starts;
    ExpectTrain(
        [&] {
            return BuildOverConstants<CORadioToneR>(ctx, {0.01, 0.1, 1000});
        },
        {0.0, 0.1, 0.3, 0.7, 2.9, 86400.3, 3.15e7 + 0.1}, 3, expect, 1e-4);
}

TEST(RadioPulse, PeriodShorterThanBurstIsContinuousAndRestartsAtPhaseZero) {
    auto ctx = Ctx(1000);
    auto expect = [](std::int64_t s) { return std::sin(2 * std::numbers::pi * 50 * double(s % 2000) / 10000); };
    ExpectTrain(
        [&] {
            return BuildOverConstants<CORadioToneR>(ctx, {0.2, 0.1, 50});
        },
        {0.0, 0.1, 1.5}, 6, expect, 1e-4);
}

TEST(RadioPulse, ShapesInsideTheBurst) {
    // 100-sample bursts every 400 samples at 10 kHz.
    const double fn = 0.1, fd = 0.05, D = 100;
    struct Case {
        const char* name;
        std::function<std::unique_ptr<COperation>(const NodeContext&)> make;
        std::function<double(double)> burst;  // by position c inside the burst
    };
    const Case cases[] = {
        {"toneg",
         [](const NodeContext& c) {
             return BuildOverConstants<CORadioToneG>(c, {0.01, 0.04, 1000});
         },
         [&](double c) {
             return std::sin(2 * std::numbers::pi * fn * c) * std::exp(-(c - 50) * (c - 50) / std::pow(D, 1.75));
         }},
        {"lfm",
         [](const NodeContext& c) {
             return BuildOverConstants<CORadioLFM>(c, {0.01, 0.04, 1000, 500});
         },
         [&](double c) { return std::sin(2 * std::numbers::pi * c * (fn + fd * 0.5 * c / D)); }},
        {"logfm",
         [](const NodeContext& c) {
             return BuildOverConstants<CORadioLogFm>(c, {0.01, 0.04, 1000, 500});
         },
         [&](double c) { return std::sin(2 * std::numbers::pi * c * (fn + fd * std::log(1 + 4.5 * c / D))); }},
    };
    auto ctx = Ctx(1000);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ExpectTrain([&] { return k.make(ctx); }, {0.0, 0.2, 7.3}, 2,
                    [&](std::int64_t s) { return s % 400 < 100 ? k.burst(double(s % 400)) : 0.0; }, 2e-4);
    }
    // The Gaussian burst's envelope peaks in its middle: the samples nearest the centre where the
    // carrier crests are larger than the crests near the edges.
    auto g = BuildOverConstants<CORadioToneG>(ctx, {0.01, 0.04, 1000});
    auto y = RunBlocks(*g, 0, 1);
    EXPECT_GT(std::fabs(y[47]), std::fabs(y[2]) * 1.5);
    EXPECT_GT(std::fabs(y[47]), std::fabs(y[97]) * 1.5);
}

TEST(RadioPulse, BarkerChipsInvertTheCarrier) {
    // radiophm(1000, 0.1, 2, 13) at 10 kHz: a 260-sample burst of 13 chips of 20 samples,
    // chips 1-5, 8, 9, 11 and 13 inverted.
    auto ctx = Ctx(1000);
    const bool inverted[13] = {1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1, 0, 1};
    auto expect = [&](std::int64_t s) {
        const std::int64_t c = s % 1000;
        if (c >= 260) return 0.0;
        const double v = std::sin(2 * std::numbers::pi * 0.1 * double(c));
        return inverted[c / 20] ? -v : v;
    };
    ExpectTrain(
        [&] {
            return BuildOverConstants<CORadioPhM>(ctx, {1000, 0.1, 2, 13});
        },
        {0.0, 0.1, 4.2}, 2, expect, 2e-4);
    // A chip count without a Barker code becomes 4 (+ + - +): 4 chips of 20 samples.
    auto four = [&](std::int64_t s) {
        const std::int64_t c = s % 1000;
        if (c >= 80) return 0.0;
        const double v = std::sin(2 * std::numbers::pi * 0.1 * double(c));
        return c / 20 == 2 ? v : -v;
    };
    ExpectTrain([&] { return BuildOverConstants<CORadioPhM>(ctx, {1000, 0.1, 2, 6}); }, {0.0}, 1, four, 2e-4);
}

TEST(RadioPulse, DegenerateArgumentsGiveSilenceAndNeverLoop) {
    auto ctx = Ctx(1000);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    std::vector<std::unique_ptr<COperation>> nodes;
    nodes.push_back(BuildOverConstants<CORadioPhM>(ctx, {0, 0.1, 2, 13}));  // carrier 0: infinite burst refused
    nodes.push_back(BuildOverConstants<CORadioToneR>(ctx, {0, 0, 1000}));   // burst and period 0
    nodes.push_back(BuildOverConstants<CORadioLFM>(ctx, {nan, nan, 1000, 1}));
    nodes.push_back(BuildOverConstants<CORadioToneG>(ctx, {-1, -1, 1000}));
    nodes.push_back(BuildOverConstants<CORadioPhM>(ctx, {1000, inf, nan, 13}));
    for (auto& node : nodes)
        for (float v : RunBlocks(*node, 12345.6, 2)) ASSERT_EQ(v, 0.0f);
    // Huge lengths are bounded, not overflowed: the output stays finite.
    auto huge = BuildOverConstants<CORadioToneR>(ctx, {1e30, 1e30, 1000});
    for (float v : RunBlocks(*huge, 1e8, 2)) ASSERT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace lyr::formula

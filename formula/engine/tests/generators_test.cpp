#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <numbers>

#include "formula/engine/Generators.h"
#include "formula/engine/tests/measurement_leaves.h"
#include "platform/dsp/Fft.h"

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

namespace lyr::formula {
namespace {
using namespace lyr::formula::nodetest;

TEST(TriGen, RisesAndFallsOverOnePeriod) {
    auto ctx = Ctx(1000);
    auto node = BuildOverConstants<COTriGen>(ctx, {1});
    auto y = RunBlocks(*node, 3.7, 20);  // start phase ignores the server time
    for (std::size_t k = 0; k < y.size(); k += 250) {
        double s = (k % 10000) / 10000.0;
        ASSERT_NEAR(y[k], s < 0.5 ? 2 * s : 2 - 2 * s, 1e-3) << k;
    }
    EXPECT_NEAR(*std::max_element(y.begin(), y.end()), 1.0f, 1e-3);
    EXPECT_NEAR(*std::min_element(y.begin(), y.end()), 0.0f, 1e-3);
}

TEST(TriGen, NegativeFrequencyMirrorsThePositiveOne) {
    // The phase runs down and is reduced into (0, 2 pi] by whole periods however far it goes:
    // trigen(!20) at t is trigen(20) at -t, so 0.2 at t = 0.055 where trigen(20) is 0.2 too.
    auto ctx = Ctx(1000);
    auto up = BuildOverConstants<COTriGen>(ctx, {20});
    auto down = BuildOverConstants<COTriGen>(ctx, {-20});
    auto yu = RunBlocks(*up, 0.0, 5);
    auto yd = RunBlocks(*down, 0.0, 5);
    EXPECT_NEAR(yu[550], 0.2f, 1e-3);
    EXPECT_NEAR(yd[550], 0.2f, 1e-3);
    for (std::size_t k = 0; k < yd.size(); k += 37) {
        double s = -20.0 * (k / 10000.0);
        s -= std::floor(s);
        if (s == 0.0) s = 1.0;
        ASSERT_NEAR(yd[k], s < 0.5 ? 2 * s : 2 - 2 * s, 2e-3) << k;
    }
}

TEST(WhiteNoise, ZeroMeanUnitVarianceWithinSix) {
    auto ctx = Ctx(5000);
    auto node = BuildOverConstants<COWhiteNoise>(ctx, {});
    auto y = RunBlocks(*node, 0, 40);
    double sum = 0, sq = 0;
    for (float v : y) {
        ASSERT_GE(v, -6.0f);
        ASSERT_LE(v, 6.0f);
        sum += v;
        sq += double(v) * v;
    }
    const double mean = sum / y.size();
    EXPECT_NEAR(mean, 0.0, 0.02);
    EXPECT_NEAR(sq / y.size() - mean * mean, 1.0, 0.03);
}

// |X_k|^2 of one block, k = 0 .. n/2.
std::vector<double> PowerSpectrum(const std::vector<float>& block) {
    const std::size_t n = block.size();
    std::vector<double> x(block.begin(), block.end());
    std::vector<std::complex<double>> X(n / 2 + 1);
    lyr::dsp::RealFft<double>(n).Forward(x, X);
    std::vector<double> p(X.size());
    for (std::size_t k = 0; k < X.size(); ++k) p[k] = std::norm(X[k]);
    return p;
}

TEST(SpectralNoise, OnePeriodHasFlatOrPinkLinesExactlyInsideTheBand) {
    // With n = 32768 one block is one whole transformed period, so its spectrum shows the bins
    // as built: nothing outside the band, equal power per bin for noised, power times
    // frequency constant for noisep.
    const int n = 32768;
    auto ctx = Ctx(n);
    const double fs = 10.0 * n;
    for (bool pink : {false, true}) {
        auto node = pink ? BuildOverConstants<CONoiseP>(ctx, {0.3 * fs, 0.1 * fs})
                         : BuildOverConstants<CONoiseD>(ctx, {0.1 * fs, 0.3 * fs});
        auto y = RunBlocks(*node, 0, 1);
        auto p = PowerSpectrum(y);
        double total = 0, inside = 0;
        for (std::size_t k = 0; k < p.size(); ++k) {
            total += p[k];
            if (k >= 3277 && k <= 9830) inside += p[k];
        }
        EXPECT_GT(inside / total, 1 - 1e-6) << pink;
        // Level within the band: flat, or falling as 1/f.
        const double ref = pink ? p[4000] * 4000 : p[4000];
        for (std::size_t k = 3300; k < 9800; k += 77)
            ASSERT_NEAR((pink ? p[k] * k : p[k]) / ref, 1.0, 1e-2) << pink << " bin " << k;
    }
}

TEST(SpectralNoise, NoisedAtTenKilohertzPutsItsPowerBetweenTheBandEdges) {
    // noised(1000, 2000) at 10 kHz, 20 blocks: Hann-windowed block spectra keep almost all
    // their power between 1 and 2 kHz (leakage of the 1000-sample window aside).
    auto ctx = Ctx(1000);
    auto node = BuildOverConstants<CONoiseD>(ctx, {1000, 2000});
    std::vector<double> sum(501, 0.0);
    for (int b = 0; b < 20; ++b) {
        const float* out = node->Calculate(0.1 * b);
        std::vector<float> w(out, out + 1000);
        for (int k = 0; k < 1000; ++k) w[k] *= 0.5f - 0.5f * std::cos(2 * std::numbers::pi * k / 999);
        // 1000 is not a power of two: direct transform of the windowed block.
        for (int k = 0; k <= 500; ++k) {
            std::complex<double> acc = 0;
            for (int j = 0; j < 1000; ++j)
                acc += double(w[j]) * std::polar(1.0, -2 * std::numbers::pi * double(j * k % 1000) / 1000);
            sum[k] += std::norm(acc);
        }
    }
    double total = 0, inside = 0, low = 0, high = 0;
    for (int k = 0; k <= 500; ++k) {  // bin k is 10 k Hz
        total += sum[k];
        if (k >= 98 && k <= 202) inside += sum[k];
        if (k >= 100 && k < 150) low += sum[k];
        if (k >= 150 && k <= 200) high += sum[k];
    }
    EXPECT_GT(inside / total, 0.98);
    EXPECT_NEAR(low / high, 1.0, 0.15);  // flat: both halves of the band carry the same power
}

TEST(SpectralNoise, PinkNoiseFallsThreeDecibelsPerOctave) {
    // Band power of noisep over 1/f: every octave carries the same power.
    const int n = 32768;
    auto ctx = Ctx(n);
    auto node = BuildOverConstants<CONoiseP>(ctx, {0.01 * 10 * n, 0.32 * 10 * n});
    auto p = PowerSpectrum(RunBlocks(*node, 0, 1));
    auto band = [&](std::size_t a, std::size_t b) {
        double s = 0;
        for (std::size_t k = a; k < b; ++k) s += p[k];
        return s;
    };
    const double first = band(656, 1312);
    for (std::size_t a : {1312u, 2624u, 5248u}) EXPECT_NEAR(band(a, 2 * a) / first, 1.0, 0.02) << a;
}

TEST(PulseGen, DelayThenPeriodLockedToServerTime) {
    // pulsegen(0, 5, 0.1, 0.01, 0.01, 0.05, 0.2) at 10 kHz: a 2000-sample period of a 100-sample
    // ramp to 5, 500 samples at 5, a 100-sample ramp down, 1300 at 0, after one block of 0.
    auto period = [](std::int64_t p) -> double {
        p %= 2000;
        if (p < 100) return 5.0 * p / 100;
        if (p < 600) return 5.0;
        if (p < 700) return 5.0 - 5.0 * (p - 600) / 100;
        return 0.0;
    };
    auto ctx = Ctx(1000);
    for (double t0 : {0.0, 12.3, 86400.1}) {
        auto node = BuildOverConstants<COPulseGen>(ctx, {0, 5, 0.1, 0.01, 0.01, 0.05, 0.2});
        auto y = RunBlocks(*node, t0, 6);
        const std::int64_t start = std::llround(t0 * 10000) % 2000;
        for (int k = 0; k < 1000; ++k) ASSERT_EQ(y[k], 0.0f) << t0;
        for (int k = 1000; k < 6000; ++k) ASSERT_NEAR(y[k], period(start + k - 1000), 1e-5) << t0 << " " << k;
    }
}

TEST(PulseGen, PeriodShorterThanThePulseAndZeroTimes) {
    auto ctx = Ctx(1000);
    // PER 0.001 < TR + TW + TF = 0.03: the period becomes 300 samples.
    auto node = BuildOverConstants<COPulseGen>(ctx, {1, 2, 0, 0.01, 0.01, 0.01, 0.001});
    auto y = RunBlocks(*node, 0, 1);
    for (int k = 0; k < 1000; ++k) ASSERT_EQ(y[k], y[k % 300]) << k;
    EXPECT_EQ(y[150], 2.0f);
    EXPECT_NEAR(y[50], 1.5f, 1e-6);
    // Every time 0: a period of no samples gives 0 and never loops.
    auto zero = BuildOverConstants<COPulseGen>(ctx, {1, 2, 0, 0, 0, 0, 0});
    for (float v : RunBlocks(*zero, 5.0, 2)) ASSERT_EQ(v, 0.0f);
    // A delay beyond any sample count (huge or infinite) holds the first level.
    for (double td : {1e30, std::numeric_limits<double>::infinity()}) {
        auto late = BuildOverConstants<COPulseGen>(ctx, {1, 2, td, 0.01, 0.01, 0.01, 0.1});
        for (float v : RunBlocks(*late, 0, 2)) ASSERT_EQ(v, 1.0f) << td;
    }
}

TEST(StepGen, FollowsServerSecondsFromEveryStartTime) {
    // stepgen(1, 0, 1, 5) at 1 kHz: 0 in [2k, 2k + 1), 5 in [2k + 1, 2k + 2) of server time,
    // started at each of 990 block times; the period is read exactly, never one past its end.
    auto ctx = Ctx(100);
    for (int start = 0; start < 990; ++start) {
        auto node = BuildOverConstants<COStepGen>(ctx, {1, 0, 1, 5});
        auto y = RunBlocks(*node, 0.1 * start, 12);
        for (std::size_t j = 0; j < y.size(); ++j) {
            const std::int64_t sample = std::int64_t(start) * 100 + std::int64_t(j);
            ASSERT_EQ(y[j], (sample / 1000) % 2 ? 5.0f : 0.0f) << start << " " << j;
        }
    }
    // At 50 kHz, half a day and a year into server time: sample counts beyond 32 bits.
    auto fast = Ctx(5000);
    for (double t0 : {43200.1, 3.15e7 + 0.3, 3.15e7 + 1.3}) {
        auto node = BuildOverConstants<COStepGen>(fast, {1, 0, 1, 5});
        auto y = RunBlocks(*node, t0, 2);
        const std::int64_t first = std::llround(t0 * 50000);
        for (std::size_t j = 0; j < y.size(); ++j)
            ASSERT_EQ(y[j], ((first + std::int64_t(j)) / 50000) % 2 ? 5.0f : 0.0f) << t0 << " " << j;
    }
}

TEST(StepGen, ShapesOfStairsAndRamps) {
    struct Case {
        bool ramps;
        std::vector<double> args;
        std::function<double(std::int64_t)> expect;  // by sample since time 0 at 1 kHz
    };
    const Case cases[] = {
        {true, {1, 1}, [](std::int64_t s) { return (s % 1000) / 1000.0; }},  // sawtooth below 1
        {true,
         {0.5, 2, 0.5, 0},
         [](std::int64_t s) {
             s %= 1000;
             return s < 500 ? 2.0 * s / 500 : 2.0 - 2.0 * (s - 500) / 500;
         }},
        {false,
         {0.2, 3, 0, 7, 0.3, -1},
         [](std::int64_t s) { return s % 500 < 200 ? 3.0 : -1.0; }},  // empty pair skipped
        {false, {0, 1, 0, 2}, [](std::int64_t) { return 0.0; }},      // no samples in the period
        {true, {-1, 4, 0.1, 4}, [](std::int64_t) { return 4.0; }},    // negative time adds nothing
    };
    auto ctx = Ctx(100);
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<COperation>> ops;
        for (double a : c.args) ops.push_back(Const(ctx, a));
        std::unique_ptr<COperation> node =
            c.ramps ? std::unique_ptr<COperation>(new COPWL(ctx)) : std::make_unique<COStepGen>(ctx);
        node->SetOperands(std::move(ops));
        auto y = RunBlocks(*node, 1.3, 25);
        for (std::size_t j = 0; j < y.size(); ++j) ASSERT_NEAR(y[j], c.expect(1300 + j), 1e-5) << c.args[0] << " " << j;
    }
}

TEST(StepGen, RefusesArgumentListsOutsideOneToTwentyPairs) {
    auto ctx = Ctx(10);
    for (std::size_t count : {0u, 1u, 3u, 42u}) {
        std::vector<std::unique_ptr<COperation>> ops;
        for (std::size_t k = 0; k < count; ++k) ops.push_back(Const(ctx, 1));
        COPWL node(ctx);
        EXPECT_THROW(node.SetOperands(std::move(ops)), std::invalid_argument) << count;
    }
    std::vector<std::unique_ptr<COperation>> ops;
    for (int k = 0; k < 40; ++k) ops.push_back(Const(ctx, 0.1));
    COStepGen node(ctx);
    EXPECT_NO_THROW(node.SetOperands(std::move(ops)));
}

TEST(AmpMod, SwingsBetweenLevelTimesOnePlusDepthWhicheverArgumentIsTheCarrier) {
    auto ctx = Ctx(10000);  // 100 kHz, so the sampled carrier reaches its crests
    auto a = BuildOverConstants<COAmpMod>(ctx, {1000, 10, 2, 0.5});
    auto b = BuildOverConstants<COAmpMod>(ctx, {10, 1000, 2, 0.5});
    auto ya = RunBlocks(*a, 0, 10);
    auto yb = RunBlocks(*b, 0, 10);
    EXPECT_EQ(ya, yb);
    EXPECT_NEAR(*std::max_element(ya.begin(), ya.end()), 3.0f, 0.01);
    EXPECT_NEAR(*std::min_element(ya.begin(), ya.end()), -3.0f, 0.01);
}

TEST(AmpMod, NegativeModulationFrequencyKeepsItsMagnitude) {
    // Only a frequency equal to 0 is moved (to 0.00001 fs): !10 modulates at 10 Hz, backwards,
    // so a quarter period in the envelope is 2 - 1 instead of 2 + 1.
    auto ctx = Ctx(10000);  // 100 kHz, so the sampled carrier reaches its crests
    auto forward = BuildOverConstants<COAmpMod>(ctx, {1000, 10, 2, 0.5});
    auto backward = BuildOverConstants<COAmpMod>(ctx, {1000, -10, 2, 0.5});
    auto yf = RunBlocks(*forward, 0, 1);
    auto yb = RunBlocks(*backward, 0, 1);
    auto peak = [](const std::vector<float>& y, int from, int to) {
        float m = 0;
        for (int k = from; k < to; ++k) m = std::max(m, std::fabs(y[static_cast<std::size_t>(k)]));
        return m;
    };
    EXPECT_NEAR(peak(yf, 2400, 2600), 3.0f, 0.01);  // t = 0.025 s: sin of the modulation is 1
    EXPECT_NEAR(peak(yb, 2400, 2600), 1.0f, 0.01);
    EXPECT_NEAR(peak(yb, 7400, 7600), 3.0f, 0.01);
}

TEST(FreqMod, FirstBlockIsTheCarrierThenTheFrequencySwings) {
    auto ctx = Ctx(1000);
    auto node = BuildOverConstants<COFreqMod>(ctx, {10, 1000, 0.5});  // carrier 1 kHz, 10 Hz modulation
    auto y = RunBlocks(*node, 0, 3);
    for (int k = 0; k < 1000; ++k) ASSERT_NEAR(y[k], std::sin(2 * std::numbers::pi * 0.1 * k), 5e-3) << k;
    // From the second block the carrier phase runs ahead or behind of the plain carrier.
    double diff = 0;
    for (int k = 1000; k < 3000; ++k) diff = std::max(diff, std::fabs(y[k] - std::sin(2 * std::numbers::pi * 0.1 * k)));
    EXPECT_GT(diff, 0.5);
    for (float v : y) ASSERT_LE(std::fabs(v), 1.0f);
}

TEST(Generators, AbsurdParametersNeverHangAndStayFinite) {
    auto ctx = Ctx(1000);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    std::vector<std::unique_ptr<COperation>> nodes;
    nodes.push_back(BuildOverConstants<COSinGen>(ctx, {1e30}));
    nodes.push_back(BuildOverConstants<COTriGen>(ctx, {inf}));
    nodes.push_back(BuildOverConstants<COStepGen>(ctx, {1e30, 1, nan, 2}));
    nodes.push_back(BuildOverConstants<COPWL>(ctx, {inf, 1}));
    nodes.push_back(BuildOverConstants<COPulseGen>(ctx, {0, 1, inf, nan, 1e30, -5, inf}));
    nodes.push_back(BuildOverConstants<COAmpMod>(ctx, {nan, inf, 1, 1}));
    nodes.push_back(BuildOverConstants<CONoiseD>(ctx, {nan, -5}));
    for (auto& node : nodes)
        for (float v : RunBlocks(*node, 1e9, 3)) ASSERT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace lyr::formula

namespace lyr::formula {
namespace {
using namespace lyr::formula::nodetest;

TEST(NoiseB, BandPassedNoiseKeepsItsPowerInsideTheBand) {
    // noiseb(2000, 1000) at 10 kHz (edges in either order): after the 2000-tap filter has
    // filled, Hann-windowed spectra of 2048-sample runs keep their power in 1-2 kHz.
    auto ctx = Ctx(1024);
    std::vector<std::unique_ptr<COperation>> ops;
    ops.push_back(Const(ctx, 2000 * 1.024));
    ops.push_back(Const(ctx, 1000 * 1.024));
    CONoiseB node(ctx);
    node.SetOperands(std::move(ops));
    auto y = RunBlocks(node, 0, 42);
    std::vector<double> sum(1025, 0.0);
    for (std::size_t b = 2; b + 1 < 42; b += 2) {
        std::vector<double> w(2048);
        for (std::size_t k = 0; k < 2048; ++k)
            w[k] = y[b * 1024 + k] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * k / 2047));
        std::vector<std::complex<double>> X(1025);
        lyr::dsp::RealFft<double>(2048).Forward(w, X);
        for (std::size_t k = 0; k < X.size(); ++k) sum[k] += std::norm(X[k]);
    }
    // Bin k is 5 k Hz at 10.24 kHz: the band is bins 200 .. 400.
    double total = 0, inside = 0;
    for (std::size_t k = 0; k < sum.size(); ++k) {
        total += sum[k];
        if (k >= 195 && k <= 405) inside += sum[k];
    }
    EXPECT_GT(inside / total, 0.98);
    double var = 0;
    for (std::size_t k = 2048; k < y.size(); ++k) var += double(y[k]) * y[k];
    EXPECT_NEAR(var / (y.size() - 2048), 0.2, 0.03);  // unit white noise times a band of 0.1 fs, both sides
}

}  // namespace
}  // namespace lyr::formula

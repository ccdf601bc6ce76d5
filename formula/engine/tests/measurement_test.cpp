#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "formula/engine/Measurement.h"
#include "formula/engine/tests/measurement_leaves.h"
#include "platform/dsp/MathError.h"

namespace lyr::formula {
namespace {
using namespace lyr::formula::nodetest;

// A deterministic wiggly signal with outliers, different in every sample.
double Wiggle(double t) {
    double v = std::sin(37.0 * t) + 0.5 * std::sin(1234.5 * t * t + 1.0);
    double frac = t * 7.3 - std::floor(t * 7.3);
    if (frac < 0.002) v += 5.0;  // sparse impulses
    return v;
}

std::unique_ptr<COperation> Window(WindowStat stat, const NodeContext& ctx, std::function<double(double)> x, double T) {
    std::vector<std::unique_ptr<COperation>> ops;
    ops.push_back(Fn(ctx, std::move(x)));
    ops.push_back(Const(ctx, T));
    std::unique_ptr<COperation> node;
    switch (stat) {
        case WindowStat::kMax: node = std::make_unique<COMax>(ctx); break;
        case WindowStat::kMin: node = std::make_unique<COMin>(ctx); break;
        case WindowStat::kMean: node = std::make_unique<COMean>(ctx); break;
        case WindowStat::kStdDev: node = std::make_unique<COStdDev>(ctx); break;
        case WindowStat::kCrest: node = std::make_unique<COCrestFactor>(ctx); break;
    }
    node->SetOperands(std::move(ops));
    return node;
}

// The statistic of a set of samples, straight from its definition.
double Stat(WindowStat s, const std::vector<double>& v) {
    double mx = *std::max_element(v.begin(), v.end()), mn = *std::min_element(v.begin(), v.end());
    if (s == WindowStat::kMax) return mx;
    if (s == WindowStat::kMin) return mn;
    double mean = 0;
    for (double a : v) mean += a;
    mean /= v.size();
    if (s == WindowStat::kMean) return mean;
    double q = 0;
    for (double a : v) q += (a - mean) * (a - mean);
    double sd = v.size() > 1 ? std::sqrt(q / (v.size() - 1)) : 0.0;
    if (s == WindowStat::kStdDev) return sd;
    return sd > 0 ? std::max(mx - mean, mean - mn) / sd : 0.0;
}

// Short window: the last W samples, the ring padded with the first sample.
std::vector<double> ShortReference(WindowStat s, const std::vector<float>& x, std::size_t W, int n) {
    std::vector<double> ring(W, x[0]), out(x.size());
    for (std::size_t j = 0; j < x.size(); ++j) {
        ring[j % W] = x[j];
        out[j] = Stat(s, ring);
    }
    if (s == WindowStat::kCrest && n >= 3)
        for (std::size_t b = 0; b < x.size(); b += n) out[b] = out[b + 1] = out[b + 2];
    return out;
}

// Long window of g blocks: extremes and mean over exactly the last g n samples once g blocks
// are in, since the start before; deviations the mean of per-block statistics, the current
// block counting its samples so far together with the rest of the block it replaces.
std::vector<double> LongReference(WindowStat s, const std::vector<float>& x, std::size_t g, std::size_t n) {
    std::vector<double> out(x.size());
    auto block = [&](std::size_t b, std::size_t from, std::size_t to) {
        return std::vector<double>(x.begin() + b * n + from, x.begin() + b * n + to);
    };
    for (std::size_t j = 0; j < x.size(); ++j) {
        const std::size_t b = j / n, i = j % n;
        if (b < g) {
            if (s == WindowStat::kMax || s == WindowStat::kMin) {
                out[j] = Stat(s, std::vector<double>(x.begin(), x.begin() + j + 1));
            } else if (s == WindowStat::kMean) {
                out[j] = b == 0 ? x[0] : Stat(s, std::vector<double>(x.begin(), x.begin() + j + 1));
            } else {
                double acc = 0;
                for (std::size_t p = 0; p < b; ++p) acc += n * Stat(s, block(p, 0, n));
                acc += (i + 1) * Stat(s, block(b, 0, i + 1));
                out[j] = acc / (b * n + i + 1);
            }
            continue;
        }
        if (s == WindowStat::kMax || s == WindowStat::kMin || s == WindowStat::kMean) {
            out[j] = Stat(s, std::vector<double>(x.begin() + j + 1 - g * n, x.begin() + j + 1));
            continue;
        }
        double acc = 0;
        for (std::size_t p = b - g + 1; p < b; ++p) acc += Stat(s, block(p, 0, n));
        auto mixed = block(b, 0, i + 1);
        auto rest = block(b - g, i + 1, n);
        mixed.insert(mixed.end(), rest.begin(), rest.end());
        out[j] = (acc + Stat(s, mixed)) / g;
    }
    return out;
}

const WindowStat kStats[] = {WindowStat::kMax, WindowStat::kMin, WindowStat::kMean, WindowStat::kStdDev,
                             WindowStat::kCrest};
const char* Name(WindowStat s) {
    const char* names[] = {"max", "min", "mean", "stddev", "crestfactor"};
    return names[static_cast<int>(s)];
}

TEST(WindowStats, ShortWindowsMatchTheLastWSamples) {
    struct Case {
        int n;
        double T;
        std::size_t W;  // expected ring length, for max (min rounds up)
    };
    const Case cases[] = {
        {1000, 0.05, 500},    // 10 kHz, 500 samples: the ring starts padded with the first sample
        {1000, 0.00125, 12},  // fractional: 12.5 samples
        {200, 0.1, 200},      // exactly one block
        {100, 1e-6, 2},       // below one sample: two samples
        {2, 0.05, 1},         // one sample period: the sample itself
    };
    for (const Case& c : cases)
        for (WindowStat s : kStats) {
            SCOPED_TRACE(std::string(Name(s)) + " n=" + std::to_string(c.n) + " T=" + std::to_string(c.T));
            auto ctx = Ctx(c.n);
            auto node = Window(s, ctx, Wiggle, c.T);
            auto y = RunBlocks(*node, 3.0, 12);
            std::size_t W = static_cast<COWindowStat&>(*node).WindowSamples();
            std::size_t expected = c.W;
            if (s == WindowStat::kMin && c.W == 12) expected = 13;
            if (s == WindowStat::kCrest) expected = std::max<std::size_t>(expected, 2);
            ASSERT_EQ(W, expected);
            std::vector<float> x;
            for (int j = 0; j < 12 * c.n; ++j)
                x.push_back(float(Wiggle(3.0 + 0.1 * (j / c.n) + 0.1 * (j % c.n) / c.n)));
            auto ref = ShortReference(s, x, W, c.n);
            for (std::size_t j = 0; j < y.size(); ++j) ASSERT_NEAR(y[j], ref[j], 1e-4 * (1 + std::fabs(ref[j]))) << j;
        }
}

TEST(WindowStats, LongWindowsSummariseWholeBlocks) {
    struct Case {
        double T;
        std::size_t g;
    };
    const Case cases[] = {{0.2, 2}, {0.15, 1}, {0.5, 5}, {0.7, 7}, {2.0, 20}};
    const int n = 50;
    for (const Case& c : cases)
        for (WindowStat s : kStats) {
            SCOPED_TRACE(std::string(Name(s)) + " T=" + std::to_string(c.T));
            auto ctx = Ctx(n);
            auto node = Window(s, ctx, Wiggle, c.T);
            const int blocks = int(c.g) * 2 + 5;
            auto y = RunBlocks(*node, 0.4, blocks);
            ASSERT_EQ(static_cast<COWindowStat&>(*node).SummaryCount(), std::int64_t(c.g));
            std::vector<float> x;
            for (int j = 0; j < blocks * n; ++j) x.push_back(float(Wiggle(0.4 + 0.1 * (j / n) + 0.1 * (j % n) / n)));
            auto ref = LongReference(s, x, c.g, n);
            for (std::size_t j = 0; j < y.size(); ++j) ASSERT_NEAR(y[j], ref[j], 1e-4 * (1 + std::fabs(ref[j]))) << j;
        }
}

TEST(WindowStats, EveryImpulseIsReportedByARunningMaximum) {
    // Unit impulses at sample numbers 199 mod 200 and, separately, at irregular places: a
    // running maximum over 0.2 s and 0.15 s shows each one at its own sample.
    auto ctx = Ctx(100);
    for (double T : {0.2, 0.15, 1.05}) {
        for (int pattern = 0; pattern < 2; ++pattern) {
            auto isImpulse = [pattern](std::int64_t s) {
                return pattern == 0 ? s % 200 == 199 : (s * 7919) % 143 == 5;
            };
            auto node = Window(
                WindowStat::kMax, ctx, [&](double t) { return isImpulse(std::llround(t * 1000)) ? 1.0 : 0.0; }, T);
            auto y = RunBlocks(*node, 0.0, 100);
            int seen = 0, total = 0;
            for (std::size_t j = 0; j < y.size(); ++j)
                if (isImpulse(std::int64_t(j))) {
                    ++total;
                    seen += y[j] == 1.0f;
                }
            EXPECT_EQ(seen, total) << "T=" << T << " pattern " << pattern;
            EXPECT_GT(total, 40);
        }
    }
}

TEST(WindowStats, MaxOverFiveSecondsIsTheMaximumSinceTheStart) {
    auto ctx = Ctx(100);
    auto node = Window(
        WindowStat::kMax, ctx, [](double t) { return t < 3 ? t : 0.0; }, 5);
    auto y = RunBlocks(*node, 0.0, 90);
    EXPECT_EQ(static_cast<COWindowStat&>(*node).SummaryCount(), 50);
    EXPECT_NEAR(y[2999], 2.999f, 1e-5);
    EXPECT_NEAR(y[4999], 2.999f, 1e-5);
    EXPECT_NEAR(y[7998], 2.999f, 1e-5);  // the last 5000 samples still hold t = 2.999
    EXPECT_EQ(y[7999], 0.0f);            // and now the ramp has left the window
}

TEST(WindowStats, CrestFactorOfAConstantIsZero) {
    for (double T : {0.05, 2.0}) {
        auto ctx = Ctx(100);
        auto crest = Window(
            WindowStat::kCrest, ctx, [](double) { return 3.25; }, T);
        auto sd = Window(
            WindowStat::kStdDev, ctx, [](double) { return 3.25; }, T);
        for (float v : RunBlocks(*crest, 1.0, 30)) ASSERT_EQ(v, 0.0f);
        for (float v : RunBlocks(*sd, 1.0, 30)) ASSERT_EQ(v, 0.0f);
    }
}

TEST(WindowStats, RestartSetsUpTheWindowAgainExceptForMax) {
    // After a level change, a window set up again starts from the new level; max keeps its
    // set-up and so still remembers the earlier samples.
    struct Case {
        WindowStat stat;
        double before, after;
        float expected;
    } cases[] = {
        {WindowStat::kMax, 10, 1, 10.0f},
        {WindowStat::kMin, 1, 10, 10.0f},
        {WindowStat::kMean, 10, 1, 1.0f},
    };
    for (const Case& c : cases) {
        auto ctx = Ctx(100);
        double level = c.before;
        auto node = Window(
            c.stat, ctx, [&](double) { return level; }, 0.5);
        RunBlocks(*node, 0, 3);
        level = c.after;
        node->Restart();
        EXPECT_EQ(node->Calculate(0.3)[0], c.expected) << static_cast<int>(c.stat);
    }
}

int g_reports = 0;
int CountReports(int, const char*, const char*, const char*, int, void*) { return ++g_reports; }

TEST(WindowStats, WindowBeyondTheMemoryBoundIsCutAndReported) {
    // 1000 s at 500 kHz would need 5e8 samples: the window is cut to what the bound allows.
    auto ctx = Ctx(50000);
    auto node = Window(
        WindowStat::kMax, ctx, [](double t) { return t; }, 1e9);
    auto previous = lyr::dsp::SetMathErrorHook(&CountReports);
    g_reports = 0;
    const float* y = node->Calculate(0.0);
    lyr::dsp::SetMathErrorHook(previous);
    EXPECT_EQ(g_reports, 1);
    auto& w = static_cast<COWindowStat&>(*node);
    EXPECT_EQ(w.WindowSamples(), COWindowStat::kMaxWindowSamples);
    EXPECT_EQ(w.SummaryCount(), 1000);
    EXPECT_NEAR(y[49999], 0.1f * 49999 / 50000, 1e-6);
}

}  // namespace
}  // namespace lyr::formula

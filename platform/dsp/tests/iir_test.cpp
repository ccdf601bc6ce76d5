/*
 * Tests IirFilter and ProcessCascade. Single filters are compared with the difference equation in
 * long double; the other filter tests require exact equality between ways of running the same
 * filter: split into blocks, in place, or again after a reset. Cascades must equal their stages
 * run one by one, bit for bit. Rejected taps and refused cascades must leave the output buffer as
 * it was, which the tests see by filling it with a marker value first.
 */
#include "platform/dsp/Iir.h"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace lyr::dsp {
namespace {

// The fixed seed gives every filter in a comparison the same input on each run.
std::vector<float> Noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// The difference equation evaluated term by term in long double, a0 taken as 1.
std::vector<float> Reference(const std::vector<double>& taps, int order, const std::vector<float>& x) {
    const std::size_t m = std::size_t(order + 1);
    // The feedback uses these unrounded outputs; only the returned copy is rounded to float, so
    // rounding does not build up in the reference.
    std::vector<long double> y(x.size());
    std::vector<float> out(x.size());
    for (std::size_t k = 0; k < x.size(); ++k) {
        long double acc = 0;
        // taps holds m numerator values, then m denominator values, so a_i is taps[m + i]. The
        // feedback sum starts at i = 1 because a0 belongs to the current output. The test i <= k
        // treats everything before the first sample as zero.
        for (std::size_t i = 0; i < m && i <= k; ++i) acc += (long double)taps[i] * x[k - i];
        for (std::size_t i = 1; i < m && i <= k; ++i) acc -= (long double)taps[m + i] * y[k - i];
        y[k] = acc;
        out[k] = float(acc);
    }
    return out;
}

struct Case {
    const char* name;
    std::vector<double> taps;  // b0..bN, a0..aN
    int order;
};

class IirAgainstReference : public testing::TestWithParam<Case> {};

TEST_P(IirAgainstReference, MatchesDifferenceEquation) {
    const Case& c = GetParam();
    IirFilter f;
    ASSERT_TRUE(f.Init(std::span<const double>(c.taps), c.order));
    const auto x = Noise(3000, 7);
    const auto want = Reference(c.taps, c.order, x);
    std::vector<float> got(x.size());
    f.Process(x, got);
    // The bound is absolute for small outputs and relative for large ones, so the resonator, whose
    // output can exceed its input, is held to the same standard as the plain gain.
    for (std::size_t k = 0; k < x.size(); ++k)
        ASSERT_NEAR(got[k], want[k], 1e-5 * (1.0 + std::fabs(want[k]))) << c.name << " sample " << k;
}

// The names use only letters and underscores, because googletest accepts no spaces or punctuation
// in a parameterised test name.
INSTANTIATE_TEST_SUITE_P(
    Taps, IirAgainstReference,
    testing::Values(Case{"gain", {2.5, 1.0}, 0}, Case{"first_order", {0.3, 0.2, 1.0, -0.5}, 1},
                    Case{"fir", {0.25, 0.5, 0.25, 1.0, 0.0, 0.0}, 2},
                    Case{"resonator", {0.01, 0.02, 0.01, 1.0, -1.8, 0.9}, 2},
                    Case{"fourth_order", {0.1, -0.2, 0.3, -0.1, 0.05, 1.0, -0.5, 0.3, -0.1, 0.02}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Iir, BlocksOfAnySizeEqualOneRun) {
    const std::vector<double> taps = {0.02, 0.0, -0.04, 0.0, 0.02, 1.0, -3.5, 4.7, -2.9, 0.7};
    const auto x = Noise(20000, 3);
    IirFilter whole, blocked;
    ASSERT_TRUE(whole.Init(std::span<const double>(taps), 4));
    ASSERT_TRUE(blocked.Init(std::span<const double>(taps), 4));
    std::vector<float> a(x.size()), b(x.size());
    whole.Process(x, a);
    std::size_t pos = 0;
    // These blocks cover 5014 samples and the call after the loop takes the remaining 14986. Very
    // short blocks, some below the order of 4, show whether the delay line is carried over
    // properly.
    for (std::size_t len : {1u, 2u, 3u, 5000u, 7u, 1u}) {
        blocked.Process(std::span(x).subspan(pos, len), std::span(b).subspan(pos, len));
        pos += len;
    }
    blocked.Process(std::span(x).subspan(pos), std::span(b).subspan(pos));
    EXPECT_EQ(a, b);
}

TEST(Iir, InPlaceEqualsSeparateBuffers) {
    const std::vector<double> taps = {0.01, 0.02, 0.01, 1.0, -1.8, 0.9};
    auto x = Noise(1000, 5);
    IirFilter f1, f2;
    ASSERT_TRUE(f1.Init(std::span<const double>(taps), 2));
    ASSERT_TRUE(f2.Init(std::span<const double>(taps), 2));
    std::vector<float> out(x.size());
    // f1 must run first: the in-place call overwrites x, which is the input of both.
    f1.Process(x, out);
    f2.Process(x, x);
    EXPECT_EQ(out, x);
}

TEST(Iir, FloatTapsAreHeldExactlyAndNormalisedByA0) {
    const std::vector<float> taps = {0.9999822378158569f,  -1.9999644756317139f, 0.9999822378158569f, 1.0f,
                                     -1.9999644756317139f, 0.9999644756317139f};
    IirFilter f;
    ASSERT_TRUE(f.Init(std::span<const float>(taps), 2));
    for (int i = 0; i < 3; ++i) {
        // Every float converts to double without rounding, and a0 is 1 here, so exact equality is
        // right.
        EXPECT_EQ(f.Numerator()[i], double(taps[i]));
        EXPECT_EQ(f.Denominator()[i], double(taps[3 + i]));
    }
    // Here b = {2, 4} and a = {2, -1}. Dividing by a0 = 2 gives b = {1, 2} and a = {1, -0.5}, all
    // exact in binary.
    const std::vector<double> scaled = {2.0, 4.0, 2.0, -1.0};
    ASSERT_TRUE(f.Init(std::span<const double>(scaled), 1));
    EXPECT_EQ(f.Numerator()[0], 1.0);
    EXPECT_EQ(f.Numerator()[1], 2.0);
    EXPECT_EQ(f.Denominator()[0], 1.0);
    EXPECT_EQ(f.Denominator()[1], -0.5);
}

TEST(Iir, RejectsUnusableTaps) {
    struct Bad {
        const char* why;
        std::vector<double> taps;
        int order;
    };
    // Each entry aims at a single fault. The one above the maximum order has 2 * (order + 1) taps,
    // the right number for its order, so that only the order is wrong; order 1 needs four taps,
    // and "too few taps" gives three.
    const std::vector<Bad> bad = {
        {"negative order", {1.0, 1.0}, -1},
        {"order above the maximum", std::vector<double>(2 * (IirFilter::kMaxOrder + 2), 1.0), IirFilter::kMaxOrder + 1},
        {"too few taps", {1.0, 0.0, 1.0}, 1},
        {"a0 zero", {1.0, 0.0, 0.0, 0.5}, 1},
        {"NaN tap", {1.0, NAN, 1.0, 0.5}, 1},
        {"infinite tap", {1.0, 0.0, 1.0, INFINITY}, 1},
    };
    for (const auto& b : bad) {
        IirFilter f;
        // A valid Init comes first, so the checks below show that a failed one also drops the
        // earlier taps instead of leaving the old filter running.
        ASSERT_TRUE(f.Init(std::span<const double>(std::vector<double>{1.0, 1.0}), 0));
        EXPECT_FALSE(f.Init(std::span<const double>(b.taps), b.order)) << b.why;
        EXPECT_FALSE(f.Initialised()) << b.why;
        std::vector<float> in = {1.0f, 2.0f}, out = {7.0f, 7.0f};
        f.Process(in, out);
        EXPECT_EQ(out, (std::vector<float>{7.0f, 7.0f})) << "an uninitialised filter leaves the output";
    }
}

TEST(Iir, InitAndResetEmptyTheDelayLine) {
    // The feedback of 0.9 makes leftovers visible. From an empty line the first output is 0.5,
    // while an uncleared one would add 0.5 from the last input and 0.9 times the last output.
    const std::vector<double> taps = {0.5, 0.5, 1.0, -0.9};
    IirFilter f;
    ASSERT_TRUE(f.Init(std::span<const double>(taps), 1));
    std::vector<float> ones(50, 1.0f), first(50), again(50);
    f.Process(ones, first);
    f.Reset();
    f.Process(ones, again);
    EXPECT_EQ(first, again);
    ASSERT_TRUE(f.Init(std::span<const double>(taps), 1));
    f.Process(ones, again);
    EXPECT_EQ(first, again);
}

// A cascade gives bit for bit what its stages give run one after another through float
// buffers, for every length, with gains and squares before stages, in place or not, and keeps
// every stage's delay line across blocks.
TEST(IirCascade, EqualsStagesRunOneAfterAnother) {
    const std::vector<std::vector<double>> biquads = {
        {0.9999822378158569, -1.9999644756317139, 0.9999822378158569, 1.0, -1.9999644756317139, 0.9999644756317139},
        {0.00024135904904198078, 0.00048271809808396156, 0.00024135904904198078, 1.0, -1.9555782403150352,
         0.9565436765112033},
        {0.0099466862, 0.0099466862, 0.0, 1.0, -0.9999, 0.0},
        {0.8, 1.6, 0.8, 1.0, 1.56, 0.64},
    };
    // 7001 is the sum of the block lengths used below.
    const auto x = Noise(7001, 11);
    for (std::size_t count = 1; count <= kMaxCascadeSteps; ++count) {
        for (bool inPlace : {false, true}) {
            std::vector<IirFilter> fused(count), separate(count);
            std::vector<CascadeStep> steps(count);
            for (std::size_t i = 0; i < count; ++i) {
                // The starting biquad shifts with the count, so different filters come first and
                // last as the cascade grows.
                const auto& t = biquads[(i + count) % biquads.size()];
                ASSERT_TRUE(fused[i].Init(std::span<const double>(t), 2));
                ASSERT_TRUE(separate[i].Init(std::span<const double>(t), 2));
                // Stages 1, 4, 7 and so on get a gain of 1.7, and stages 2, 6 and so on square
                // their input.
                steps[i] = {&fused[i], i % 3 == 1 ? 1.7f : 1.0f, i % 4 == 2};
            }
            std::vector<float> got, want;
            std::size_t pos = 0;
            for (std::size_t len : {1u, 2u, 999u, 4000u, 1999u}) {
                // A copy, since the in-place run overwrites it; the reference below takes its own
                // from x.
                std::vector<float> block(x.begin() + std::ptrdiff_t(pos), x.begin() + std::ptrdiff_t(pos + len));
                std::vector<float> out(len, -1.0f);
                if (inPlace) {
                    ProcessCascade(steps, block, block);
                    out = block;
                } else {
                    ProcessCascade(steps, block, out);
                }
                got.insert(got.end(), out.begin(), out.end());

                std::vector<float> ref(x.begin() + std::ptrdiff_t(pos), x.begin() + std::ptrdiff_t(pos + len));
                for (std::size_t i = 0; i < count; ++i) {
                    for (float& v : ref) {
                        // The gain comes before the square: 0.5 with gain 1.7 becomes 0.85, then
                        // 0.7225. The other order would give 0.425.
                        v *= steps[i].gain;
                        if (steps[i].square) v *= v;
                    }
                    separate[i].Process(ref, ref);
                }
                want.insert(want.end(), ref.begin(), ref.end());
                pos += len;
            }
            // Compared exactly, so the cascade has to round to float between stages just as the
            // separate runs do.
            ASSERT_EQ(got, want) << count << " stages" << (inPlace ? ", in place" : "");
        }
    }
}

TEST(IirCascade, RefusesStagesNotOfOrderTwo) {
    IirFilter second, fourth, none;
    ASSERT_TRUE(second.Init(std::span<const double>(std::vector<double>{0.5, 0.5, 0.0, 1.0, -0.5, 0.0}), 2));
    ASSERT_TRUE(fourth.Init(std::span<const double>(std::vector<double>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0}), 4));
    const std::vector<float> in = {1.0f, 2.0f, 3.0f};
    for (IirFilter* bad : {&fourth, &none, static_cast<IirFilter*>(nullptr)}) {
        // The valid stage comes first, so a cascade that checked stages only as it reached them
        // could already have written to out.
        const std::vector<CascadeStep> steps = {{&second}, {bad}};
        std::vector<float> out(3, 9.0f);
        ProcessCascade(steps, in, out);
        EXPECT_EQ(out, std::vector<float>(3, 9.0f));
    }
    std::vector<float> out(3, 9.0f);
    // Every stage is valid here; only the count is one too many.
    ProcessCascade(std::vector<CascadeStep>(kMaxCascadeSteps + 1, CascadeStep{&second}), in, out);
    EXPECT_EQ(out, std::vector<float>(3, 9.0f));
}

}  // namespace
}  // namespace lyr::dsp

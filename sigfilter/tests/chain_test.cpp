/*
 * Checks the filter chain from settings to output samples. SetupFilterChain clamps the settings,
 * writes them back and designs the stages; samples are then copied into InputBuffer() and
 * ProcessFilterBlock returns the filtered block. Setup has to come first, and the same settings
 * object goes to both calls because processing reads the stage states from it. Small helpers
 * generate sines, feed them in blocks and measure amplitude and mean against formulas. Other tests
 * demand exact equality with the input, with a second chain or with the stages run one by one.
 */
#include "sigfilter/FilterChain.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace lyr::sigfilter {
namespace {

// Describes a channel by its rate and unit; the limits of 10 and -10 stay fixed and every test
// here leaves the reference at 1. The unit matters in the integrating modes, where it sets the
// conversion factor.
InputChannel Input(float fs, std::u16string unit = u"В", float reference = 1.0f) {
    return {fs, {std::move(unit), 10.0f, -10.0f, reference}};
}

// The phase is computed from the index in double, so no rounding error builds up over long
// signals; only the finished sample is narrowed to float.
std::vector<float> Sine(double amplitude, double hz, double fs, std::size_t n, double offset = 0.0) {
    std::vector<float> v(n);
    for (std::size_t k = 0; k < n; ++k)
        v[k] = float(offset + amplitude * std::sin(2 * std::numbers::pi * hz * double(k) / fs));
    return v;
}

// Runs `signal` through filter 0 in blocks of `block` samples and returns the whole output.
std::vector<float> RunBlocks(FilterChain& chain, const FilterSettings& s, const std::vector<float>& signal,
                             std::size_t block) {
    std::vector<float> out;
    out.reserve(signal.size());
    // The last block may be shorter: 12345 samples in blocks of 5000 run as 5000, 5000 and 2345.
    // `block` must be above zero, or the loop would not advance, and must fit the input buffer, as
    // copy_n checks no bounds.
    for (std::size_t pos = 0; pos < signal.size(); pos += block) {
        const std::size_t n = std::min(block, signal.size() - pos);
        std::copy_n(signal.begin() + std::ptrdiff_t(pos), n, chain.InputBuffer().begin());
        const auto y = chain.ProcessFilterBlock(0, s, n);
        EXPECT_EQ(y.size(), n);
        // The output is copied before the next block is written, so the result does not depend on
        // how long the returned range stays valid.
        out.insert(out.end(), y.begin(), y.end());
    }
    return out;
}

// Amplitude of the component at `hz` in the last `seconds` of `v` (an integer number of periods).
double Amplitude(const std::vector<float>& v, double hz, double fs, double seconds) {
    // Correlates the tail with a cosine and a sine. Over whole periods a unit sine sums to n/2,
    // hence the factor 2/n, while a constant part cancels; hypot makes the result independent of
    // phase. `v` must hold at least n samples, or the unsigned subtraction wraps.
    const std::size_t n = std::size_t(seconds * fs), start = v.size() - n;
    double re = 0, im = 0;
    for (std::size_t k = start; k < v.size(); ++k) {
        const double ph = 2 * std::numbers::pi * hz * double(k) / fs;
        re += v[k] * std::cos(ph);
        im += v[k] * std::sin(ph);
    }
    return 2 * std::hypot(re, im) / double(n);
}

// Averages the last `last` samples; `last` must be above zero and no larger than the size of `v`.
double Mean(const std::vector<float>& v, std::size_t last) {
    double s = 0;
    for (std::size_t k = v.size() - last; k < v.size(); ++k) s += v[k];
    return s / double(last);
}

// GoogleTest builds a new fixture for each test, so chain and settings start fresh there. The
// loops within a test reuse the same chain and set up filter 0 again for each case.
class Chain : public testing::Test {
protected:
    FilterChain chain;
    FilterSettings s;
};

// Exact equality also requires a scale of exactly 1 in mode 0, as any other factor would change
// the samples. The fixed seed makes the run repeatable.
TEST_F(Chain, ModeZeroPassesSamplesUnchanged) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-100.0f, 100.0f);
    std::vector<float> x(12345);
    for (float& v : x) v = d(rng);
    ASSERT_TRUE(chain.SetupFilterChain(0, s, Input(50000)));
    EXPECT_EQ(RunBlocks(chain, s, x, 5000), x);
}

TEST_F(Chain, SetupClampsAndStoresBack) {
    struct Case {
        const char* what;
        float fs, cutoff, stored;
        int poles;
    };
    // The lower end is Fs/25000, which is 2 Hz at 50 kHz and 0.04 Hz at 1 kHz; the upper end is
    // Fs/2 less that amount, 25000 - 2 = 24998 Hz. NaN and infinity both go to the lower end. Pole
    // counts are mirrored about Fs/4: 20 kHz is F = 0.4, treated like 0.5 - 0.4 = 0.1, with 6
    // poles.
    const Case cases[] = {
        {"0 Hz designs at the lower end", 50000, 0.0f, 2.0f, 2},
        {"negative", 50000, -5.0f, 2.0f, 2},
        {"30 kHz designs at Fs/2 - Fs/25000", 50000, 30000.0f, 24998.0f, 2},
        {"20 kHz is mirrored to F = 0.1", 50000, 20000.0f, 20000.0f, 6},
        {"in band", 50000, 1000.0f, 1000.0f, 4},
        {"NaN", 50000, NAN, 2.0f, 2},
        {"infinite", 50000, INFINITY, 2.0f, 2},
        {"1 kHz rate", 1000, 0.01f, 0.04f, 2},
    };
    for (const auto& c : cases) {
        // Clears what the previous case's setup stored back, so that only the pending states and
        // the cut-off of this case are in force.
        s = {};
        s.highPassState = kStagePending;
        s.highPassCutoff = c.cutoff;
        s.lowPassState = kStagePending;
        s.lowPassCutoff = c.cutoff;
        ASSERT_TRUE(chain.SetupFilterChain(0, s, Input(c.fs)));
        EXPECT_FLOAT_EQ(s.highPassCutoff, c.stored) << c.what;
        EXPECT_FLOAT_EQ(s.lowPassCutoff, c.stored) << c.what;
        EXPECT_EQ(chain.HighPassPoles(0), c.poles) << c.what;
        EXPECT_EQ(chain.LowPassPoles(0), c.poles) << c.what;
        EXPECT_EQ(chain.StageFilter(0, Stage::HighPass).Order(), c.poles) << c.what;
        EXPECT_EQ(s.highPassState, kStageDesigned) << c.what;
        EXPECT_EQ(s.lowPassState, kStageDesigned) << c.what;
    }
}

TEST_F(Chain, EnvelopeTimeBounds) {
    struct Case {
        float fs, time, stored;
    };
    // The upper ends match 25,000,000 / Fs ms: 500 at 50 kHz and 25000 at 1 kHz. At 40 kHz tmax is
    // 625, so the lower end is 625 / 10000 = 0.0625 ms. A huge finite time is held at the upper
    // end, whereas infinity and NaN fall to the lower one.
    const Case cases[] = {
        {50000, 1e9f, 500.0f},
        {50000, 100.0f, 100.0f},
        // The lower end keeps the envelope's cut-off at or below 0.45 * Fs: 1000 / (0.45 * Fs) ms.
        {50000, 0.0f, float(1000.0 / (0.45 * 50000))},
        {50000, NAN, float(1000.0 / (0.45 * 50000))},
        {96000, 0.0f, float(1000.0 / (0.45 * 96000))},
        {1000, 0.0f, 100.0f},
        {1000, 1e9f, 25000.0f},
        {1000, INFINITY, 100.0f},
        {1000, 500.0f, 500.0f},
        {40000, 0.0f, 0.0625f},  // below 45 kHz the lower end is tmax / (0.25 * Fs)
    };
    for (const auto& c : cases) {
        s = {};
        s.envelopeState = kStagePending;
        s.envelopeTime = c.time;
        ASSERT_TRUE(chain.SetupFilterChain(0, s, Input(c.fs)));
        EXPECT_FLOAT_EQ(s.envelopeTime, c.stored) << c.fs << " Hz, " << c.time << " ms";
        EXPECT_EQ(s.envelopeState, kStageDesigned);
        EXPECT_TRUE(chain.StageFilter(0, Stage::Envelope1).Initialised());
        EXPECT_TRUE(chain.StageFilter(0, Stage::Envelope2).Initialised());
    }
}

TEST_F(Chain, SetupDesignsEveryStageThatIsOnAndNoOther) {
    s.mode = 9;
    // Only the settings claim a design here; this chain has not yet set up filter 3. Setup must
    // therefore go by the stage being on, not by it being pending, or the high-pass would stay
    // without coefficients.
    s.highPassState = kStageDesigned;  // left at 2 by an earlier setup
    s.highPassCutoff = 100.0f;
    s.lowPassState = kStageOff;
    s.envelopeState = kStagePending;
    s.envelopeTime = 10.0f;
    ASSERT_TRUE(chain.SetupFilterChain(3, s, Input(50000)));
    // Modes outside 0 to 4 are clamped and stored back, 9 as 4 and -1 as 0. Mode 4 is the one that
    // needs the second integrator besides the DC blockers.
    EXPECT_EQ(s.mode, 4);
    EXPECT_EQ(s.highPassState, kStageDesigned);
    EXPECT_EQ(s.envelopeState, kStageDesigned);
    EXPECT_EQ(s.lowPassState, kStageOff);
    for (Stage st : {Stage::Mode, Stage::DcBlocker1, Stage::DcBlocker2, Stage::SecondIntegrator, Stage::HighPass,
                     Stage::Envelope1, Stage::Envelope2})
        EXPECT_TRUE(chain.StageFilter(3, st).Initialised()) << int(st);
    EXPECT_FALSE(chain.StageFilter(3, Stage::LowPass).Initialised());

    // A second setup of the same filter must also clear the stages that are no longer used, so
    // neither the second integrator nor the high-pass may keep its earlier design.
    s.mode = -1;
    s.highPassState = kStageOff;
    ASSERT_TRUE(chain.SetupFilterChain(3, s, Input(50000)));
    EXPECT_EQ(s.mode, 0);
    EXPECT_FALSE(chain.StageFilter(3, Stage::SecondIntegrator).Initialised());
    EXPECT_FALSE(chain.StageFilter(3, Stage::HighPass).Initialised());

    // An index outside the filter range is refused without a crash: setup returns false for
    // kMaxFilters, and processing returns an empty block for -1.
    EXPECT_FALSE(chain.SetupFilterChain(kMaxFilters, s, Input(50000)));
    EXPECT_TRUE(chain.ProcessFilterBlock(-1, s, 10).empty());
}

TEST_F(Chain, RateWithoutSamplesLeavesDesignedStagesPending) {
    s.lowPassState = kStagePending;
    s.lowPassCutoff = 100.0f;
    s.envelopeState = kStagePending;
    // Setup still succeeds at a rate of 0, but the stages stay pending and undesigned, so their
    // states do not claim coefficients that were never computed.
    ASSERT_TRUE(chain.SetupFilterChain(0, s, Input(0.0f)));
    EXPECT_EQ(s.lowPassState, kStagePending);
    EXPECT_EQ(s.envelopeState, kStagePending);
    EXPECT_FALSE(chain.StageFilter(0, Stage::LowPass).Initialised());
    EXPECT_FALSE(chain.StageFilter(0, Stage::Envelope1).Initialised());
}

// A stage switched to state 1 after setup (changed, awaiting the next setup) is skipped.
TEST_F(Chain, PendingStageIsSkipped) {
    s.lowPassState = kStagePending;
    s.lowPassCutoff = 10.0f;
    ASSERT_TRUE(chain.SetupFilterChain(0, s, Input(50000)));
    const auto x = Sine(1.0, 1000, 50000, 5000);
    // Setup had moved the state to designed, so it is set back by hand. A 10 Hz low-pass would
    // almost remove the 1 kHz sine; unchanged samples prove that the state is read at processing
    // time, even though the stage holds a valid design.
    s.lowPassState = kStagePending;
    EXPECT_EQ(RunBlocks(chain, s, x, 5000), x);
}

// Butterworth stages in the chain at the ends of the clamped band and inside it, measured on
// sines in steady state against |H|^2 = 1 / (1 + r^(2N)).
TEST_F(Chain, DesignedStagesHaveTheButterworthResponse) {
    struct Case {
        bool highPass;
        float fs, cutoff, probe;
    };
    const Case cases[] = {
        {true, 50000, 2.0f, 2.0f},         {true, 50000, 2.0f, 20.0f},        {true, 50000, 2.0f, 1.0f},
        {false, 50000, 2.0f, 0.5f},        {false, 50000, 2.0f, 2.0f},        {false, 50000, 2.0f, 4.0f},
        {false, 50000, 24998.0f, 1000.0f}, {true, 50000, 24998.0f, 24990.0f}, {false, 50000, 5000.0f, 5000.0f},
        {false, 50000, 5000.0f, 10000.0f}, {true, 10000, 300.0f, 150.0f},
    };
    for (const auto& c : cases) {
        FilterSettings st;
        (c.highPass ? st.highPassState : st.lowPassState) = kStagePending;
        (c.highPass ? st.highPassCutoff : st.lowPassCutoff) = c.cutoff;
        ASSERT_TRUE(chain.SetupFilterChain(0, st, Input(c.fs)));
        const int poles = c.highPass ? chain.HighPassPoles(0) : chain.LowPassPoles(0);
        // The transient of a stage lasts longer the closer its cut-off lies to 0 or to Fs/2, so
        // cut-offs within 10 Hz of either end get 4 s to settle and the others 0.2 s.
        const double settle = (c.cutoff < 10 || c.cutoff > c.fs / 2 - 10) ? 4.0 : 0.2;
        const double measure = 2.0;  // whole periods of every probe frequency
        const auto y = RunBlocks(chain, st, Sine(1.0, c.probe, c.fs, std::size_t((settle + measure) * c.fs)), 5000);
        // The tangents account for the frequency warping of the bilinear transform, and a
        // high-pass uses the inverse ratio. At the cut-off r is 1, giving -3.01 dB. For the 2 Hz
        // high-pass with 2 poles, a 1 Hz probe gives r = 2 and -10 * log10(1 + 2^4) = -12.3 dB.
        double r = std::tan(std::numbers::pi * c.probe / c.fs) / std::tan(std::numbers::pi * c.cutoff / c.fs);
        if (c.highPass) r = 1 / r;
        const double wantDb = -10 * std::log10(1 + std::pow(r, 2 * poles));
        EXPECT_NEAR(20 * std::log10(Amplitude(y, c.probe, c.fs, measure)), wantDb, 0.02)
            << (c.highPass ? "high-pass " : "low-pass ") << c.cutoff << " Hz at " << c.probe << " Hz";
    }
}

// Integration and differentiation with unit conversion give the physical amplitude: a 1 m/s^2
// sine at f integrates to 1000/(2 pi f) mm/s, twice to 1000/(2 pi f)^2 mm; a DC offset of the
// input is removed by the DC blockers before it reaches the integrators.
TEST_F(Chain, ModesGiveThePhysicalAmplitude) {
    struct Case {
        int mode;
        const char16_t* unit;
        float fs;
        double hz, offset, want, tolerance;
    };
    const double tw = 2 * std::numbers::pi;
    // Integrating м/с^2 brings a factor of 1000 and g one of 9807, while В is not converted. At
    // 100 Hz, 1 м/с^2 becomes 1000 / 628.3 = 1.59 mm/s. Differentiating м multiplies by 2 pi f for
    // each pass, without a further factor.
    const Case cases[] = {
        {3, u"м/с^2", 50000, 100, 5.0, 1000 / (tw * 100), 0.01},
        {3, u"м/с^2", 10000, 40, 0.0, 1000 / (tw * 40), 0.01},
        {3, u"g", 50000, 100, 0.0, 9807 / (tw * 100), 0.01},
        {3, u"В", 50000, 50, 1.0, 1 / (tw * 50), 0.01},
        {4, u"м/с^2", 50000, 100, 5.0, 1000 / (tw * 100 * tw * 100), 0.015},
        {4, u"м/с^2", 20000, 20, 0.0, 1000 / (tw * 20 * tw * 20), 0.015},
        {1, u"м", 50000, 100, 0.0, tw * 100, 0.01},
        {1, u"м", 10000, 100, 0.0, tw * 100, 0.01},
        {2, u"м", 50000, 100, 0.0, tw * 100 * tw * 100, 0.02},
    };
    for (const auto& c : cases) {
        FilterSettings st;
        st.mode = c.mode;
        ASSERT_TRUE(chain.SetupFilterChain(0, st, Input(c.fs, c.unit)));
        // The run lasts 12 s and only the last second is measured, which leaves 11 s for the DC
        // blockers and integrators to settle. The frequencies are whole numbers of Hz, so that
        // second holds whole periods.
        const auto y =
            RunBlocks(chain, st, Sine(1.0, c.hz, c.fs, std::size_t(12 * c.fs), c.offset), std::size_t(c.fs / 10));
        const double a = Amplitude(y, c.hz, c.fs, 1.0);
        EXPECT_NEAR(a / c.want, 1.0, c.tolerance) << "mode " << c.mode << " at " << c.fs << " Hz";
        // An offset that reached an integrator would grow as a ramp, so the mean of the last
        // second must stay below 1 % of the expected amplitude.
        if (c.offset != 0.0) {
            EXPECT_LT(std::fabs(Mean(y, std::size_t(c.fs))), 0.01 * c.want) << "mode " << c.mode;
        }
    }
}

// Chains run in blocks of any length give the same samples as one long block.
TEST(ChainBlocks, BlockBoundariesAreInvisible) {
    std::mt19937 rng(9);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> x(60000);
    // The added 0.5 gives the signal a constant part, so the DC blockers of modes 3 and 4 have
    // something to remove across the block boundaries.
    for (float& v : x) v = d(rng) + 0.5f;
    FilterSettings s;
    s.mode = 4;
    s.lowPassState = s.highPassState = s.envelopeState = kStagePending;
    s.lowPassCutoff = 3000.0f;
    s.highPassCutoff = 5.0f;
    s.envelopeTime = 20.0f;
    for (int mode = 0; mode <= 4; ++mode) {
        s.mode = mode;
        FilterChain whole, blocked;
        // Setup writes into the settings it gets, so each chain has its own copy and both start
        // from the same values.
        FilterSettings a = s, b = s;
        ASSERT_TRUE(whole.SetupFilterChain(7, a, Input(50000, u"м/с^2")));
        ASSERT_TRUE(blocked.SetupFilterChain(7, b, Input(50000, u"м/с^2")));
        std::copy(x.begin(), x.end(), whole.InputBuffer().begin());
        const auto y = whole.ProcessFilterBlock(7, a, x.size());
        const std::vector<float> one(y.begin(), y.end());
        std::vector<float> pieces;
        std::size_t pos = 0;
        // The lengths add up to the 60000 samples of the whole run and include very short blocks
        // of 1 and 3. Exact equality requires each stage to carry its state unchanged from one
        // block to the next.
        for (std::size_t len : {1u, 4999u, 5000u, 3u, 17000u, 32997u}) {
            std::copy_n(x.begin() + std::ptrdiff_t(pos), len, blocked.InputBuffer().begin());
            const auto part = blocked.ProcessFilterBlock(7, b, len);
            pieces.insert(pieces.end(), part.begin(), part.end());
            pos += len;
        }
        EXPECT_EQ(one, pieces) << "mode " << mode;
    }
}

// The chain runs its stages in the stated order: DC blockers (modes 3 and 4), mode stage, scale,
// second integrator (mode 4), low-pass, high-pass, envelope (square, two sections, clamp below 0,
// square root). Checked bit for bit against copies of the designed stages run one by one.
TEST(ChainOrder, StagesRunInTheStatedOrder) {
    std::mt19937 rng(4);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> x(9000);
    for (float& v : x) v = d(rng) + 0.3f;
    struct Case {
        int mode;
        float lowPass, highPass;  // 0: off
        bool envelope;
    };
    const Case cases[] = {
        {0, 0, 0, false},    {1, 3000, 0, false},   {2, 0, 50, true}, {3, 12000, 5, true},
        {4, 12000, 5, true}, {4, 100, 20000, true}, {4, 0, 0, true},  {3, 100, 0, false},
    };
    for (const auto& c : cases) {
        FilterChain chain;
        FilterSettings s;
        s.mode = c.mode;
        if (c.lowPass > 0) s.lowPassState = kStagePending, s.lowPassCutoff = c.lowPass;
        if (c.highPass > 0) s.highPassState = kStagePending, s.highPassCutoff = c.highPass;
        if (c.envelope) s.envelopeState = kStagePending, s.envelopeTime = 5.0f;
        ASSERT_TRUE(chain.SetupFilterChain(0, s, Input(48000, u"м/с^2")));
        // The lambda returns each stage by value. The copies must be taken after setup, to have
        // the coefficients, and before the first block, because processing changes the stage's
        // memory.
        auto copy = [&](Stage st) { return chain.StageFilter(0, st); };
        dsp::IirFilter dc1 = copy(Stage::DcBlocker1), dc2 = copy(Stage::DcBlocker2), mode = copy(Stage::Mode),
                       integ = copy(Stage::SecondIntegrator), lp = copy(Stage::LowPass), hp = copy(Stage::HighPass),
                       e1 = copy(Stage::Envelope1), e2 = copy(Stage::Envelope2);
        std::vector<float> want;
        std::vector<float> got;
        // Two blocks of 4500 samples make the copies and the chain carry their state over one
        // boundary.
        for (std::size_t pos = 0; pos < x.size(); pos += 4500) {
            std::vector<float> v(x.begin() + std::ptrdiff_t(pos), x.begin() + std::ptrdiff_t(pos + 4500));
            std::copy(v.begin(), v.end(), chain.InputBuffer().begin());
            const auto y = chain.ProcessFilterBlock(0, s, v.size());
            got.insert(got.end(), y.begin(), y.end());

            if (c.mode >= 3) {
                dc1.Process(v, v);
                dc2.Process(v, v);
            }
            // The mode stage runs in mode 0 as well, where it must leave the samples as they are.
            mode.Process(v, v);
            for (float& e : v) e *= chain.Scale(0);
            if (c.mode == 4) integ.Process(v, v);
            if (c.lowPass > 0) lp.Process(v, v);
            if (c.highPass > 0) hp.Process(v, v);
            if (c.envelope) {
                for (float& e : v) e *= e;
                e1.Process(v, v);
                e2.Process(v, v);
                // Negative values are raised to 0 before the root, because the low-pass sections
                // can undershoot and sqrt of a negative number is NaN.
                for (float& e : v) e = std::sqrt(std::max(e, 0.0f));
            }
            want.insert(want.end(), v.begin(), v.end());
        }
        EXPECT_EQ(got, want) << "mode " << c.mode << " low-pass " << c.lowPass << " high-pass " << c.highPass;
    }
}

// The envelope is the RMS value of its input, and stays finite and non-negative for every rate,
// also at its shortest time where its low-pass sections overshoot.
TEST_F(Chain, EnvelopeIsRmsAndNeverNaN) {
    for (float fs : {1000.0f, 44100.0f, 50000.0f, 60000.0f, 64000.0f, 96000.0f, 100000.0f, 192000.0f, 500000.0f}) {
        FilterSettings st;
        st.envelopeState = kStagePending;
        st.envelopeTime = 0.0f;
        ASSERT_TRUE(chain.SetupFilterChain(0, st, Input(fs)));
        std::vector<float> square(static_cast<std::size_t>(fs));  // 1 s of a 10 Hz square wave, amplitude 3
        // k * 20 / fs counts half periods, 20 in each second, and the odd ones are negative.
        // Squaring turns both levels into 9, so a settled envelope is 3 throughout.
        for (std::size_t k = 0; k < square.size(); ++k) square[k] = (k * 20 / std::size_t(fs)) % 2 ? -3.0f : 3.0f;
        const auto y = RunBlocks(chain, st, square, std::size_t(fs / 10));
        for (float v : y) ASSERT_TRUE(std::isfinite(v) && v >= 0.0f) << fs << " Hz: " << v;
        // A quarter of the signal is 0.25 s, where the fifth half period ends. The sample lies 3
        // past that change of sign, which must not show in the envelope.
        EXPECT_NEAR(y[y.size() / 4 + 3], 3.0f, 0.1f) << fs << " Hz: an envelope of the shortest time follows the level";

        st.envelopeTime = 200.0f;
        ASSERT_TRUE(chain.SetupFilterChain(0, st, Input(fs)));
        // With 50 samples per period, the squared sine has a mean of 2 and a ripple at twice its
        // frequency. The longer envelope time averages the ripple out, so after 3 s the last
        // sample is the root of 2, about 1.414.
        const auto e = RunBlocks(chain, st, Sine(2.0, fs / 50, fs, std::size_t(3 * fs)), std::size_t(fs / 10));
        EXPECT_NEAR(e.back(), 2.0 / std::sqrt(2.0), 0.01) << fs << " Hz";
    }
}

}  // namespace
}  // namespace lyr::sigfilter

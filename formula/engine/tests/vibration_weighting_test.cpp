/*
 * Checks the weighting filters as bare taps, as running nodes and at rates they must refuse.
 * GainDb evaluates a tap list at one frequency, for comparison with the weighting tables in
 * decibels. The tone cases look a node up by name, feed it a unit sine through RunBlocks and
 * measure the end of the output with Amplitude, so they also cover decimation and interpolation.
 * InterpolateParabolic is tested separately against a parabola computed in double.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>
#include <string>

#include "formula/engine/NodeRegistry.h"
#include "formula/engine/Vibration.h"
#include "formula/engine/tests/measurement_leaves.h"

namespace lyr::formula {
namespace {

using nodetest::Build;
using nodetest::Fn;
using nodetest::RunBlocks;

constexpr double kPi = std::numbers::pi;

// n is the number of samples in a block of 0.1 s, so the sample rate is 10 n.
NodeContext Ctx(int n) {
    NodeContext c;
    c.n = n;
    c.tickRate = 2.4e9;
    return c;
}

// Sums the taps against a rotating phasor, which is the filter's transfer function at f. f is in
// cycles per sample: callers divide hertz by the rate the taps run at.
double GainDb(const std::vector<double>& h, double f) {
    std::complex<double> s = 0.0;
    for (std::size_t k = 0; k < h.size(); ++k) s += h[k] * std::polar(1.0, -2.0 * kPi * f * static_cast<double>(k));
    return 20.0 * std::log10(std::abs(s));
}

// The root of twice the mean square is the peak value of a sine, provided the last count samples
// hold whole cycles. count must be above zero and no larger than y, or the unsigned start index
// wraps.
double Amplitude(const std::vector<float>& y, std::size_t count) {
    double s = 0;
    for (std::size_t i = y.size() - count; i < y.size(); ++i) s += static_cast<double>(y[i]) * y[i];
    return std::sqrt(2.0 * s / static_cast<double>(count));
}

TEST(WeightingTaps, ResponseFollowsEveryTable) {
    // Relies on the enumerators running from 0 to kFh without gaps.
    for (int w = 0; w <= static_cast<int>(Weighting::kFh); ++w) {
        const WeightingTable& t = TableOf(static_cast<Weighting>(w));
        std::vector<double> h = WeightingTaps(static_cast<Weighting>(w));
        ASSERT_EQ(h.size(), t.handArm ? 5000u : 5120u) << t.function;
        // 5120 taps at 640 Hz put the grid points 0.125 Hz apart; 5000 taps at 5000 Hz put them 1
        // Hz apart.
        const double rate = t.handArm ? 5000.0 : 640.0;
        // Frequency sampling is exact on the DFT grid and interpolates between its points.
        const double spacing = rate / static_cast<double>(h.size());
        for (std::size_t i = 0; i < t.frequencies.size(); ++i) {
            const double bins = t.frequencies[i] / spacing;
            // 0.5 Hz is bin 4 of the 0.125 Hz grid and must match to 0.01 dB; 0.8 Hz would be bin
            // 6.4, between two points, where 0.2 dB is allowed.
            const double tolerance = std::fabs(bins - std::round(bins)) < 1e-9 ? 0.01 : 0.2;
            EXPECT_NEAR(GainDb(h, t.frequencies[i] / rate), t.gainsDb[i], tolerance)
                << t.function << " at " << t.frequencies[i] << " Hz";
        }
        // Above the table the response is gone.
        EXPECT_LT(GainDb(h, (t.handArm ? 2000.0 : 200.0) / rate), -60.0) << t.function;
    }
}

TEST(WeightingTaps, WjAndWmFollowTheStandardCurves) {
    const WeightingTable& wj = TableOf(Weighting::kWj);
    EXPECT_EQ(std::vector<double>(wj.gainsDb.end() - 5, wj.gainsDb.end()),
              (std::vector<double>{-0.63, -1.45, -3.01, -5.45, -8.64}));
    EXPECT_EQ(TableOf(Weighting::kWm).gainsDb[15], -9.44);
}

struct ToneCase {
    const char* name;
    const char* function;
    int n;
    double tone;
    double seconds;  // run length; the amplitude is taken over the last `window` seconds
    double window;
    // A linear ratio, not decibels: -8.64 dB is 10^(-8.64 / 20) = 0.370.
    double gain;
    double tolerance;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ToneCase; failures then show the case's name.
void PrintTo(const ToneCase& c, std::ostream* os) { *os << c.name; }

class WeightingTone : public ::testing::TestWithParam<ToneCase> {};

TEST_P(WeightingTone, SettledAmplitude) {
    const ToneCase& c = GetParam();
    const NodeContext ctx = Ctx(c.n);
    std::vector<std::unique_ptr<COperation>> ops;
    // The input has amplitude 1, so the measured output amplitude is the gain itself.
    ops.push_back(Fn(ctx, [f = c.tone](double t) { return std::sin(2 * kPi * f * t); }));
    NodeFactory make =
        Nodes().Find(std::u16string(c.function, c.function + std::char_traits<char>::length(c.function)));
    ASSERT_NE(make, nullptr);
    auto node = make(ctx, std::move(ops));
    std::vector<float> y = RunBlocks(*node, 0.0, static_cast<int>(std::lround(c.seconds * 10)));
    // The window has to begin after the taps have filled with signal: 8 s for the whole-body
    // filters, 1 s for hand-arm. A 9 s run with a 0.5 s window measures from 8.5 s on, which is 8
    // full cycles at 16 Hz.
    EXPECT_NEAR(Amplitude(y, static_cast<std::size_t>(std::lround(c.window * 10 * c.n))), c.gain, c.tolerance);
}

// The last case guards against folding as well: sampled at 640 Hz without prior filtering, 500 Hz
// would appear at 140 Hz, inside the band.
INSTANTIATE_TEST_SUITE_P(Cases, WeightingTone,
                         ::testing::Values(
                             // 16 Hz through Wk is -2.22 dB: 0.774, at decimation factors 100 and 1.
                             ToneCase{"firwk 16 Hz at 64 kHz", "firwk", 6400, 16, 9, 0.5, 0.774, 0.005},
                             ToneCase{"firwk 16 Hz at 640 Hz", "firwk", 64, 16, 9, 0.5, 0.774, 0.005},
                             ToneCase{"firfm passes 8 Hz", "firfm", 64, 8, 10, 1, 1.0, 0.005},
                             ToneCase{"firfm 0.5 Hz is -8.64 dB", "firfm", 64, 0.5, 20, 4, 0.370, 0.005},
                             ToneCase{"firwd 2 Hz is -1 dB at 6.4 kHz", "firwd", 640, 2, 12, 2, 0.891, 0.005},
                             ToneCase{"firwh 100 Hz is -15.91 dB at 50 kHz", "firwh", 5000, 100, 1.5, 0.1, 0.160,
                                      0.003},
                             ToneCase{"firfh passes 100 Hz at 10 kHz", "firfh", 1000, 100, 1.5, 0.1, 1.0, 0.01},
                             // Above half the decimated rate: removed before decimation instead of aliasing to 1 kHz.
                             ToneCase{"firfh removes 4 kHz at 50 kHz", "firfh", 5000, 4000, 1.5, 0.1, 0.0, 0.005},
                             ToneCase{"firwk removes 500 Hz at 64 kHz", "firwk", 6400, 500, 9, 0.5, 0.0, 0.005}));

TEST(InterpolateParabolic, ReproducesParabolasAndStaysExactAcrossTheBlock) {
    // 500 points, a = 10: the parabola through each three points, evaluated in double.
    const int M = 500, a = 10;
    std::vector<float> y(M), out(static_cast<std::size_t>(M * a));
    // Five points per cycle are so few that the parabolas visibly leave the sine, hence the
    // comparison with the parabola and not with the sine.
    for (int k = 0; k < M; ++k)
        y[static_cast<std::size_t>(k)] = static_cast<float>(std::sin(2 * kPi * 1000.0 * k / 5000.0));
    InterpolateParabolic(y, a, out);
    double worst = 0;
    for (int i = 0; i < M * a; ++i) {
        // The last intervals have no three points of their own and reuse the parabola starting at
        // M - 3. There u runs up to 2.9, so the final nine outputs are extrapolated beyond the
        // last point.
        const int k = std::min(i / a, M - 3);
        const double y0 = y[static_cast<std::size_t>(k)], y1 = y[static_cast<std::size_t>(k + 1)],
                     y2 = y[static_cast<std::size_t>(k + 2)];
        const double u = static_cast<double>(i - k * a) / a;
        // Newton's forward form: u = 0, 1 and 2 give y0, y1 and y2.
        const double expect = y0 + u * (y1 - y0) + 0.5 * u * (u - 1) * (y2 - 2 * y1 + y0);
        worst = std::max(worst, std::fabs(out[static_cast<std::size_t>(i)] - expect));
    }
    EXPECT_LT(worst, 1e-5);
    // Input points must come through bit for bit, with no tolerance.
    for (int k = 0; k < M; ++k) EXPECT_EQ(out[static_cast<std::size_t>(k * a)], y[static_cast<std::size_t>(k)]);
}

TEST(WeightingNodes, RatesOutsideTheDesignAreRefused) {
    // The rate 10 n must be a whole multiple of the design rate: n = 32 gives 320 Hz, too low for
    // 640, and n = 100 gives 1000 Hz, not a multiple. For hand-arm, 12000 Hz is no multiple of
    // 5000, and 5000 Hz itself is also expected to be refused.
    const struct {
        const char* function;
        int n;
        bool ok;
    } cases[] = {{"firwk", 32, false},  {"firwk", 100, false},  {"firwk", 64, true},   {"firwb", 6400, true},
                 {"firwh", 500, false}, {"firwh", 1200, false}, {"firfh", 1000, true}, {"firwh", 5000, true}};
    for (const auto& c : cases) {
        NodeFactory make =
            Nodes().Find(std::u16string(c.function, c.function + std::char_traits<char>::length(c.function)));
        ASSERT_NE(make, nullptr) << c.function;
        const NodeContext ctx = Ctx(c.n);
        std::vector<std::unique_ptr<COperation>> ops;
        ops.push_back(nodetest::Const(ctx, 0));
        if (c.ok) {
            EXPECT_NO_THROW(make(ctx, std::move(ops))) << c.function << " n " << c.n;
        } else {
            // Caught by hand because the message matters too: it must name the function and the
            // rate, such as "320 Hz" for n = 32.
            try {
                make(ctx, std::move(ops));
                ADD_FAILURE() << c.function << " built at n " << c.n;
            } catch (const std::invalid_argument& e) {
                const std::string what = e.what();
                EXPECT_NE(what.find(c.function), std::string::npos) << what;
                EXPECT_NE(what.find(std::to_string(10 * c.n) + " Hz"), std::string::npos) << what;
            }
        }
    }
}

TEST(WeightingNodes, DecimationFactorAndAntiAliasCutOff) {
    auto wk = Build<COFirwk>(Ctx(6400), nodetest::Const(Ctx(6400), 0));
    auto wh = Build<COFirwh>(Ctx(5000), nodetest::Const(Ctx(5000), 0));
    wk->Calculate(0.0);
    wh->Calculate(0.0);
    // 64000 / 640 = 100 and 50000 / 5000 = 10.
    EXPECT_EQ(static_cast<COFirwk&>(*wk).DecimationFactor(), 100);
    EXPECT_EQ(static_cast<COFirwh&>(*wh).DecimationFactor(), 10);
    // Anti-alias taps: -6 dB at 160 Hz (whole-body) and 1600 Hz (hand-arm).
    EXPECT_NEAR(GainDb(static_cast<COFirwk&>(*wk).AntiAliasTaps(), 160.0 / 64000), -6.02, 0.1);
    // These taps work before decimation, so the frequency is divided by the input rate. -6.02 dB
    // is half the amplitude.
    EXPECT_NEAR(GainDb(static_cast<COFirwh&>(*wh).AntiAliasTaps(), 1600.0 / 50000), -6.02, 0.1);
}

}  // namespace
}  // namespace lyr::formula

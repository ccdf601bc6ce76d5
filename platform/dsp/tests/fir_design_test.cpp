/*
 * Judges designed FIR taps by their frequency response. Make turns each table row into taps, and
 * Gain evaluates their response at one probe frequency; the same test checks the tap count and the
 * symmetry that gives linear phase. A separate test passes out-of-range parameters and counts the
 * calls to the math error hook.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <string>

#include "platform/dsp/FirDesign.h"
#include "platform/dsp/MathError.h"

namespace lyr::dsp {
namespace {

// |H(f)| of the taps, f normalised to the sampling rate.
double Gain(const std::vector<double>& h, double f) {
    std::complex<double> s = 0.0;
    for (std::size_t k = 0; k < h.size(); ++k)
        s += h[k] * std::polar(1.0, -2.0 * std::numbers::pi * f * static_cast<double>(k));
    // Taking the magnitude drops the phase that the filter's delay adds, so the expected gains
    // need no delay term.
    return std::abs(s);
}

enum class Kind { kLow, kHigh, kPass, kStop };

// f2 counts only for the two band filters; the low-pass and high-pass rows leave it 0.
std::vector<double> Make(Kind kind, double f1, double f2, int taps) {
    switch (kind) {
        case Kind::kLow: return FirLowpass(f1, taps);
        case Kind::kHigh: return FirHighpass(f1, taps);
        case Kind::kPass: return FirBandpass(f1, f2, taps);
        case Kind::kStop: return FirBandstop(f1, f2, taps);
    }
    return {};
}

struct ResponseCase {
    const char* name;
    Kind kind;
    double f1, f2;
    int taps;
    // Can be one above `taps`. A symmetric filter of even length has zero gain at half the rate:
    // with four taps the sum there is h0 - h1 + h1 - h0 = 0. High-pass and band-stop filters must
    // pass that frequency, so a request for 200 taps is expected to give 201.
    std::size_t expectSize;
    double probe;
    double gain;
    double tolerance;
};

void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

class FirDesignResponse : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(FirDesignResponse, GainAtProbeFrequency) {
    const ResponseCase& c = GetParam();
    std::vector<double> h = Make(c.kind, c.f1, c.f2, c.taps);
    ASSERT_EQ(h.size(), c.expectSize);
    EXPECT_NEAR(Gain(h, c.probe), c.gain, c.tolerance) << c.name;
    for (std::size_t k = 0; k < h.size(); ++k)
        EXPECT_NEAR(h[k], h[h.size() - 1 - k], 1e-15) << "linear phase, tap " << k;
}

// The gain of 0.5 at the cut-off is 20 log10(0.5), about -6 dB.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirDesignResponse,
    ::testing::Values(
        ResponseCase{"lowpass DC", Kind::kLow, 0.1, 0, 201, 201, 0.0, 1.0, 2e-3},
        ResponseCase{"lowpass passband", Kind::kLow, 0.1, 0, 201, 201, 0.05, 1.0, 2e-3},
        ResponseCase{"lowpass at cut-off is -6 dB", Kind::kLow, 0.1, 0, 201, 201, 0.1, 0.5, 5e-3},
        ResponseCase{"lowpass stopband", Kind::kLow, 0.1, 0, 201, 201, 0.2, 0.0, 1e-3},
        ResponseCase{"lowpass even length", Kind::kLow, 0.1, 0, 200, 200, 0.3, 0.0, 1e-3},
        ResponseCase{"highpass stopband", Kind::kHigh, 0.1, 0, 201, 201, 0.02, 0.0, 1e-3},
        ResponseCase{"highpass at half the rate", Kind::kHigh, 0.1, 0, 201, 201, 0.5, 1.0, 2e-3},
        ResponseCase{"highpass even request passes half the rate", Kind::kHigh, 0.1, 0, 200, 201, 0.5, 1.0, 2e-3},
        ResponseCase{"highpass even request near half the rate", Kind::kHigh, 0.1, 0, 720, 721, 0.49, 1.0, 2e-3},
        ResponseCase{"bandpass centre", Kind::kPass, 0.1, 0.2, 301, 301, 0.15, 1.0, 2e-3},
        ResponseCase{"bandpass below", Kind::kPass, 0.1, 0.2, 301, 301, 0.03, 0.0, 1e-3},
        ResponseCase{"bandpass above", Kind::kPass, 0.1, 0.2, 301, 301, 0.3, 0.0, 1e-3},
        ResponseCase{"bandstop centre", Kind::kStop, 0.1, 0.2, 301, 301, 0.15, 0.0, 1e-3},
        ResponseCase{"bandstop DC", Kind::kStop, 0.1, 0.2, 301, 301, 0.0, 1.0, 2e-3},
        ResponseCase{"bandstop even request at half the rate", Kind::kStop, 0.1, 0.2, 2000, 2001, 0.5, 1.0, 2e-3}));

// Global because the hook is a plain function; the test zeroes it before its own calls.
int g_errors = 0;
int CountingHook(int, const char*, const char*, const char*, int, void*) {
    ++g_errors;
    return 0;
}

TEST(FirDesign, ParametersOutOfRangeAreReportedAndGiveNoTaps) {
    MathErrorHook previous = SetMathErrorHook(&CountingHook);
    g_errors = 0;
    EXPECT_TRUE(FirLowpass(0.0, 20).empty());
    EXPECT_TRUE(FirLowpass(0.5, 20).empty());
    EXPECT_TRUE(FirHighpass(-0.1, 20).empty());
    EXPECT_TRUE(FirBandpass(0.2, 0.1, 20).empty());
    EXPECT_TRUE(FirBandstop(0.1, 0.6, 20).empty());
    EXPECT_TRUE(FirLowpass(0.1, 0).empty());
    // Six calls above, one report each. The previous hook is then put back so that later tests do
    // not report into this counter.
    EXPECT_EQ(g_errors, 6);
    SetMathErrorHook(previous);
}

}  // namespace
}  // namespace lyr::dsp

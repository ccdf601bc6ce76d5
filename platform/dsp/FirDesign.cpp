/*
 * Computes FIR taps in two steps: each public design checks its arguments, then passes Design a
 * band, a tap count and an invert flag. Design starts from the window values and multiplies each
 * by the ideal response at its offset from the centre. Low-pass and high-pass use 0 as the lower
 * edge, and the inverted designs first make the count odd.
 */
#include "platform/dsp/FirDesign.h"

#include <cmath>
#include <numbers>

#include "platform/dsp/MathError.h"
#include "platform/dsp/Window.h"

namespace lyr::dsp {
namespace {

// 2 f sinc(2 f x): the impulse response of an ideal low-pass at f, at offset x from the centre.
double IdealLowpass(double f, double x) {
    // The limit at the centre, where the quotient below would be 0 / 0.
    if (x == 0.0) return 2.0 * f;
    return std::sin(2.0 * std::numbers::pi * f * x) / (std::numbers::pi * x);
}

std::vector<double> Window(int taps, FirWindow window) {
    std::vector<double> w(static_cast<std::size_t>(taps), 1.0);
    if (window == FirWindow::kHann)
        HannWindow(w);
    else if (window == FirWindow::kHamming)
        HammingWindow(w);
    return w;
}

bool ValidBand(double f1, double f2) { return f1 > 0.0 && f1 < f2 && f2 < 0.5; }

// Band between f1 and f2 (f1 = 0 gives the low-pass), optionally inverted around the centre.
std::vector<double> Design(double f1, double f2, int taps, FirWindow window, bool invert) {
    std::vector<double> h = Window(taps, window);
    const double centre = 0.5 * static_cast<double>(taps - 1);
    for (int k = 0; k < taps; ++k) {
        // Exact in binary: 5 taps give -2 to 2, 4 taps give -1.5 to 1.5, so only odd counts reach
        // x == 0.
        const double x = static_cast<double>(k) - centre;
        double ideal = IdealLowpass(f2, x) - (f1 > 0.0 ? IdealLowpass(f1, x) : 0.0);
        // The delta needs that x == 0 tap; a high-pass at 0.1 gets 1 - 0.2 = 0.8 there, before
        // windowing.
        if (invert) ideal = (x == 0.0 ? 1.0 : 0.0) - ideal;
        h[static_cast<std::size_t>(k)] *= ideal;
    }
    return h;
}

}  // namespace

std::vector<double> FirLowpass(double fc, int taps, FirWindow window) {
    // The negated range also rejects a NaN cut-off.
    if (!(fc > 0.0 && fc < 0.5) || taps < 1) {
        ReportMathError(kStsBadArg, "FirLowpass", "  cut-off frequency outside (0, 0.5) or no taps");
        return {};
    }
    return Design(0.0, fc, taps, window, false);
}

std::vector<double> FirHighpass(double fc, int taps, FirWindow window) {
    if (!(fc > 0.0 && fc < 0.5) || taps < 1) {
        ReportMathError(kStsBadArg, "FirHighpass", "  cut-off frequency outside (0, 0.5) or no taps");
        return {};
    }
    return Design(0.0, fc, OddTapCount(taps), window, true);
}

std::vector<double> FirBandpass(double f1, double f2, int taps, FirWindow window) {
    if (!ValidBand(f1, f2) || taps < 1) {
        ReportMathError(kStsBadArg, "FirBandpass", "  band edges not 0 < f1 < f2 < 0.5 or no taps");
        return {};
    }
    return Design(f1, f2, taps, window, false);
}

std::vector<double> FirBandstop(double f1, double f2, int taps, FirWindow window) {
    if (!ValidBand(f1, f2) || taps < 1) {
        ReportMathError(kStsBadArg, "FirBandstop", "  band edges not 0 < f1 < f2 < 0.5 or no taps");
        return {};
    }
    return Design(f1, f2, OddTapCount(taps), window, true);
}

}  // namespace lyr::dsp

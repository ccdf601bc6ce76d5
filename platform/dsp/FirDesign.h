#pragma once
// Windowed-sinc FIR designs in double precision. Each design returns the taps h[0..L) of a
// linear-phase filter centred on (L - 1) / 2: the ideal response, sampled, times the window.
// The gain is not normalised (a low-pass sums to about 1, not exactly 1). Frequencies are
// normalised to the sampling rate: 0.5 is half the sampling rate.
//
// A parameter out of range is reported through the math error hook (kStsBadArg) and the
// design returns an empty vector; callers keep the taps they had.

#include <vector>

namespace lyr::dsp {

// Window types in the numbering the formula filters use (type 4 is Hann).
enum class FirWindow : int { kRectangular = 0, kHamming = 3, kHann = 4 };

// 0 < fc < 0.5, taps >= 1.
[[nodiscard]] std::vector<double> FirLowpass(double fc, int taps, FirWindow window = FirWindow::kHann);
// 0 < f1 < f2 < 0.5, taps >= 1.
[[nodiscard]] std::vector<double> FirBandpass(double f1, double f2, int taps, FirWindow window = FirWindow::kHann);

// High-pass and band-stop are the delta at the centre minus the low-pass or band-pass. An
// even-length linear-phase FIR has a zero at half the sampling rate and cannot be either, so
// an even `taps` is raised by one: the result always has an odd length.
[[nodiscard]] std::vector<double> FirHighpass(double fc, int taps, FirWindow window = FirWindow::kHann);
[[nodiscard]] std::vector<double> FirBandstop(double f1, double f2, int taps, FirWindow window = FirWindow::kHann);

// The tap count a high-pass or band-stop design of `taps` requested taps returns.
constexpr int OddTapCount(int taps) { return taps % 2 == 0 ? taps + 1 : taps; }

}  // namespace lyr::dsp

#pragma once
// Design of the filter program's recursive stages: the pole-count rule and the Butterworth
// design by two-pole sections. Pure functions; all arithmetic in double precision.

#include <array>
#include <optional>
#include <span>

#include "platform/dsp/Iir.h"

namespace lyr::sigfilter {

// Highest pole count DesignRecursiveFilter accepts (the pole rule selects at most 10).
inline constexpr int kMaxPoles = dsp::IirFilter::kMaxOrder;

// Taps of one designed stage: b0..bN followed at once by a0..aN (a0 = 1), the layout
// dsp::IirFilter::Init takes.
struct RecursiveTaps {
    int poles = 0;
    std::array<double, 2 * (kMaxPoles + 1)> taps{};

    [[nodiscard]] std::span<const double> All() const { return {taps.data(), std::size_t(2 * (poles + 1))}; }
    [[nodiscard]] std::span<const double> Numerator() const { return {taps.data(), std::size_t(poles + 1)}; }
    [[nodiscard]] std::span<const double> Denominator() const {
        return {taps.data() + poles + 1, std::size_t(poles + 1)};
    }
};

// Pole count for normalised cut-off F (cut-off / sampling rate): 2, 4, 6, 8 or 10, chosen on
// the distance of F from the nearer end of 0..0.5.
[[nodiscard]] int SelectPoleCount(double F);

// The slope shown for a stage of `poles` poles.
[[nodiscard]] constexpr int SlopeDbPerOctave(int poles) { return 6 * poles; }

// Butterworth low-pass or high-pass of `poles` poles at normalised cut-off F, as a cascade of
// poles/2 two-pole sections (analogue prototype through the bilinear transform with
// T = 2*tan(1/2), then moved to the cut-off by a low-pass-to-low-pass or low-pass-to-high-pass
// mapping) multiplied out into one polynomial pair. No gain normalisation. The taps stay in
// double precision: rounded to single precision they visibly detune the filters at the ends of
// the cut-off band. Returns nothing, after reporting through the math error hook, when `poles`
// is odd or outside 2..kMaxPoles.
[[nodiscard]] std::optional<RecursiveTaps> DesignRecursiveFilter(double F, bool highPass, int poles);

}  // namespace lyr::sigfilter

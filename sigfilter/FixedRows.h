#pragma once
// Fixed second-order coefficient rows of the mode stage and the second integrator, and the DC
// blocker's taps. Every row is b0, b1, b2, a0, a1, a2 in single precision.

#include <array>

namespace lyr::sigfilter {

// Single-precision 2*pi and g from which the rows are computed.
inline constexpr float kTwoPi = 6.2831855f;
inline constexpr float kGravity = 9.807f;

inline constexpr int kRowPass = 0;
inline constexpr int kRowFirstDifference = 1;
inline constexpr int kRowSecondDifference = 2;
inline constexpr int kRowIntegrator = 3;          // leaky trapezoid integrator
inline constexpr int kRowIntegratorG = 5;         // integrator with g to mm/s
inline constexpr int kRowIntegratorThousand = 7;  // integrator with factor 1000
inline constexpr int kRowCount = 8;               // rows 4 and 6 are unused

using TapRow = std::array<float, 6>;

// The rows indexed by row number, computed in double precision from kTwoPi and kGravity and
// rounded to single precision; rows 4 and 6 are zero. Computed once, on first use.
[[nodiscard]] const std::array<TapRow, kRowCount>& FixedRows();

[[nodiscard]] constexpr bool IsFixedRow(int row) {
    return row == kRowPass || row == kRowFirstDifference || row == kRowSecondDifference || row == kRowIntegrator ||
           row == kRowIntegratorG || row == kRowIntegratorThousand;
}

// DC blocker taps (both blockers), exact decimal values of single-precision constants. Their
// denominator has a root at z = 1 cancelled by the numerator's double zero there, leaving a
// first-order blocker with its pole at 0.99996; the delay line must be double precision for
// the cancellation to hold over long runs.
inline constexpr TapRow kDcBlocker = {0.9999822378158569f,  -1.9999644756317139f, 0.9999822378158569f, 1.0f,
                                      -1.9999644756317139f, 0.9999644756317139f};

}  // namespace lyr::sigfilter

/*
 * Computes the fixed coefficient rows and hands out one shared table.
 */
#include "sigfilter/FixedRows.h"

namespace lyr::sigfilter {
namespace {

std::array<TapRow, kRowCount> ComputeRows() {
    const double twoPi = kTwoPi;
    const double g = kGravity;
    const float k1 = static_cast<float>(8000.0 * twoPi);
    const float w2 = static_cast<float>(4.0 * twoPi * twoPi);
    // w2 already holds a factor 4, so this is (8000 * 2*pi)^2, the first difference's gain applied
    // twice.
    const double k2 = 0.25 * 64000000.0 * double(w2);
    const double c1 = 6.249687430681661e-05 / twoPi;
    const double c1000 = 0.06249687448143959 / twoPi;
    // The recursion subtracts this tap, so 0.9999 of the last output is fed back; a constant input
    // settles near 20000 * b0 times its value instead of growing without end.
    const float leak = -0.9999f;

    std::array<TapRow, kRowCount> rows{};
    rows[kRowPass] = {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    rows[kRowFirstDifference] = {k1, -k1, 0.0f, 1.0f, 0.0f, 0.0f};
    rows[kRowSecondDifference] = {float(k2), float(-2.0 * k2), float(k2), 1.0f, 0.0f, 0.0f};
    rows[kRowIntegrator] = {float(c1), float(c1), 0.0f, 1.0f, leak, 0.0f};
    rows[kRowIntegratorG] = {float(g * c1000), float(g * c1000), 0.0f, 1.0f, leak, 0.0f};
    rows[kRowIntegratorThousand] = {float(c1000), float(c1000), 0.0f, 1.0f, leak, 0.0f};
    return rows;
}

}  // namespace

const std::array<TapRow, kRowCount>& FixedRows() {
    static const std::array<TapRow, kRowCount> rows = ComputeRows();
    return rows;
}

}  // namespace lyr::sigfilter

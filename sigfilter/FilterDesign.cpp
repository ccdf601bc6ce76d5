/*
 * Turns a cut-off, given as a fraction of the sampling rate, into the taps of a recursive stage.
 * The design takes its pole count as an argument and checks it first. Each pole pair then gives
 * one second-order section, which is multiplied into a running numerator and denominator. Nothing
 * is kept between calls.
 */
#include "sigfilter/FilterDesign.h"

#include <cmath>
#include <numbers>

#include "platform/dsp/MathError.h"

namespace lyr::sigfilter {

int SelectPoleCount(double F) {
    // The value is single and the thresholds are double, so rounding decides at the edges: 0.1
    // becomes 0.1000000015 and gets 8 poles, while 0.01 rounds down and keeps 2. F = 0.42 folds to
    // 0.08 and gets 6.
    float f = static_cast<float>(F);
    if (f > 0.25) f = 0.5f - f;
    int n = 2;
    if (f > 0.01) n = 4;
    if (f > 0.05) n = 6;
    if (f > 0.1) n = 8;
    if (f > 0.2) n = 10;
    return n;
}

std::optional<RecursiveTaps> DesignRecursiveFilter(double F, bool highPass, int poles) {
    if (poles < 2 || poles > kMaxPoles || poles % 2 != 0) {
        dsp::ReportMathError(dsp::kStsBadArg, "DesignRecursiveFilter", "  pole count not even within 2..20");
        return std::nullopt;
    }
    constexpr double pi = std::numbers::pi;
    // A: numerator, B: denominator, both offset by two so that index i-2 exists for i = 2.
    constexpr int kLen = 42;
    double A[kLen] = {}, B[kLen] = {}, TA[kLen], TB[kLen];
    A[2] = 1.0;
    B[2] = 1.0;
    const double N = poles;
    for (int p = 0; p < poles / 2; ++p) {
        const double theta = pi / (2.0 * N) + p * pi / N;
        const double RP = -std::cos(theta);
        const double IP = std::sin(theta);
        const double T = 2.0 * std::tan(0.5);
        const double W = 2.0 * pi * F;
        const double M = RP * RP + IP * IP;
        const double D = 4.0 - 4.0 * RP * T + M * T * T;
        const double X0 = T * T / D;
        const double X1 = 2.0 * T * T / D;
        const double X2 = T * T / D;
        const double Y1 = (8.0 - 2.0 * M * T * T) / D;
        const double Y2 = (-4.0 - 4.0 * RP * T - M * T * T) / D;
        const double K = highPass ? -std::cos(W / 2.0 + 0.5) / std::cos(W / 2.0 - 0.5)
                                  : std::sin(0.5 - W / 2.0) / std::sin(0.5 + W / 2.0);
        const double E = 1.0 + Y1 * K - Y2 * K * K;
        const double a0 = (X0 - X1 * K + X2 * K * K) / E;
        double a1 = (-2.0 * X0 * K + X1 + X1 * K * K - 2.0 * X2 * K) / E;
        const double a2 = (X0 * K * K - X1 * K + X2) / E;
        double b1 = (2.0 * K + Y1 + Y1 * K * K - 2.0 * Y2 * K) / E;
        const double b2 = (-K * K - Y1 * K + Y2) / E;
        // Negating the odd taps puts -z in place of z, which mirrors the response from low-pass to
        // high-pass.
        if (highPass) {
            a1 = -a1;
            b1 = -b1;
        }
        // The products need the polynomials from before this section; in place, A[i - 1] would
        // already be new.
        for (int i = 0; i < kLen; ++i) {
            TA[i] = A[i];
            TB[i] = B[i];
        }
        for (int i = 2; i < kLen; ++i) {
            A[i] = a0 * TA[i] + a1 * TA[i - 1] + a2 * TA[i - 2];
            B[i] = TB[i] - b1 * TB[i - 1] - b2 * TB[i - 2];
        }
    }
    B[2] = 0.0;
    for (int i = 0; i < kLen - 2; ++i) {
        A[i] = A[i + 2];
        B[i] = B[i + 2];
    }
    B[0] = 1.0;

    RecursiveTaps out;
    out.poles = poles;
    // With 4 poles, b0..b4 land at 0..4 and a0..a4 at 5..9.
    for (int i = 0; i <= poles; ++i) {
        out.taps[std::size_t(i)] = A[i];
        out.taps[std::size_t(poles + 1 + i)] = B[i];
    }
    return out;
}

}  // namespace lyr::sigfilter

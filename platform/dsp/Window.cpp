/*
 * Fills a span with a symmetric raised-cosine window; the public overloads differ only in
 * coefficients and sample type.
 */
#include "platform/dsp/Window.h"

#include <cmath>
#include <numbers>

namespace lyr::dsp {
namespace {
template <class T>
void Cosine(std::span<T> w, double a0, double a1) {
    const std::size_t n = w.size();
    // With one point n - 1 is 0, and the quotient below would be 0 / 0, a NaN.
    if (n == 1) {
        w[0] = 1;
        return;
    }
    for (std::size_t k = 0; k < n; ++k)
        w[k] = static_cast<T>(
            a0 - a1 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n - 1)));
}
}  // namespace

void HammingWindow(std::span<double> w) { Cosine(w, 0.54, 0.46); }
void HammingWindow(std::span<float> w) { Cosine(w, 0.54, 0.46); }
void HannWindow(std::span<double> w) { Cosine(w, 0.5, 0.5); }

}  // namespace lyr::dsp

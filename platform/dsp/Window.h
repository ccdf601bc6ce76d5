#pragma once
// Window functions used by spectral measurements and FIR design.

#include <span>

namespace lyr::dsp {

// w[k] = 0.54 - 0.46 cos(2 pi k / (N - 1)), k = 0..N-1; a single point gets 1.
void HammingWindow(std::span<double> w);
void HammingWindow(std::span<float> w);
// w[k] = 0.5 - 0.5 cos(2 pi k / (N - 1)); a single point gets 1.
void HannWindow(std::span<double> w);

}  // namespace lyr::dsp

#pragma once
// Discrete Fourier transforms of any length (FFTW), for designs made once, not per block:
// each call plans (FFTW_ESTIMATE, under FftwPlannerMutex()) and allocates.

#include <complex>
#include <span>
#include <vector>

namespace lyr::dsp {

// x[j] = (1 / N) sum over k of X[k] e^(+2 pi i j k / N), j = 0..N-1; N = spectrum.size() >= 1.
[[nodiscard]] std::vector<std::complex<double>> InverseDft(std::span<const std::complex<double>> spectrum);

// Real parts of InverseDft(spectrum).
[[nodiscard]] std::vector<double> InverseDftReal(std::span<const std::complex<double>> spectrum);

}  // namespace lyr::dsp

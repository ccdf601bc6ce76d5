/*
 * Inverse transforms: the spectrum is copied into a buffer of alternating real and imaginary
 * parts, transformed in place by FFTW and scaled into a new vector.
 */
#include "platform/dsp/Dft.h"

#include "platform/dsp/Fftw.h"

namespace lyr::dsp {

std::vector<std::complex<double>> InverseDft(std::span<const std::complex<double>> spectrum) {
    const std::size_t n = spectrum.size();
    // An empty spectrum gives an empty result and never reaches the planner or the division by n.
    if (n == 0) return {};
    auto buf = fftw::AllocZeroed<double>(2 * n);
    const auto plan = fftw::Plan<double>::Made([&] {
        return fftw::Api<double>::Dft(static_cast<int>(n), buf.get(), buf.get(), FFTW_BACKWARD, FFTW_ESTIMATE);
    });
    for (std::size_t k = 0; k < n; ++k) {
        buf[2 * k] = spectrum[k].real();
        buf[2 * k + 1] = spectrum[k].imag();
    }
    plan.Execute();
    std::vector<std::complex<double>> out(n);
    // FFTW leaves out the 1/N: four bins of 1 give 4 at index 0, scaled back to 1.
    const double scale = 1.0 / static_cast<double>(n);
    for (std::size_t k = 0; k < n; ++k) out[k] = {buf[2 * k] * scale, buf[2 * k + 1] * scale};
    return out;
}

std::vector<double> InverseDftReal(std::span<const std::complex<double>> spectrum) {
    std::vector<std::complex<double>> x = InverseDft(spectrum);
    std::vector<double> re(x.size());
    for (std::size_t k = 0; k < x.size(); ++k) re[k] = x[k].real();
    return re;
}

}  // namespace lyr::dsp

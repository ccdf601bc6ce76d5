#include "platform/dsp/Dft.h"

#include <fftw3.h>

#include <mutex>
#include <new>

#include "platform/dsp/FftwPlanner.h"

namespace lyr::dsp {

std::vector<std::complex<double>> InverseDft(std::span<const std::complex<double>> spectrum) {
    const std::size_t n = spectrum.size();
    if (n == 0) return {};
    fftw_complex* buf = fftw_alloc_complex(n);
    if (!buf) throw std::bad_alloc();
    fftw_plan plan;
    {
        std::lock_guard lock(FftwPlannerMutex());
        plan = fftw_plan_dft_1d(static_cast<int>(n), buf, buf, FFTW_BACKWARD, FFTW_ESTIMATE);
    }
    if (!plan) {
        fftw_free(buf);
        throw std::bad_alloc();
    }
    for (std::size_t k = 0; k < n; ++k) {
        buf[k][0] = spectrum[k].real();
        buf[k][1] = spectrum[k].imag();
    }
    fftw_execute(plan);
    std::vector<std::complex<double>> out(n);
    const double scale = 1.0 / static_cast<double>(n);
    for (std::size_t k = 0; k < n; ++k) out[k] = {buf[k][0] * scale, buf[k][1] * scale};
    {
        std::lock_guard lock(FftwPlannerMutex());
        fftw_destroy_plan(plan);
    }
    fftw_free(buf);
    return out;
}

std::vector<double> InverseDftReal(std::span<const std::complex<double>> spectrum) {
    std::vector<std::complex<double>> x = InverseDft(spectrum);
    std::vector<double> re(x.size());
    for (std::size_t k = 0; k < x.size(); ++k) re[k] = x[k].real();
    return re;
}

}  // namespace lyr::dsp

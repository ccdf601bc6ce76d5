#include "platform/dsp/Fft.h"

#include <fftw3.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/dsp/FftwPlanner.h"

namespace lyr::dsp {
namespace {

// Each size gets two plans per direction: one for arrays with FFTW's SIMD alignment (about
// twice as fast) and an FFTW_UNALIGNED one for any other caller buffer, since the new-array
// execute functions require arrays aligned like the planning arrays.
constexpr unsigned kAligned = FFTW_ESTIMATE;
constexpr unsigned kUnaligned = FFTW_ESTIMATE | FFTW_UNALIGNED;

struct Plans {
    void* forward[2];  // [0] aligned, [1] unaligned
    void* inverse[2];
};

template <class T>
struct Api;

template <>
struct Api<float> {
    using Complex = fftwf_complex;
    static void* PlanForward(int n, float* in, Complex* out, unsigned f) {
        return fftwf_plan_dft_r2c_1d(n, in, out, f);
    }
    static void* PlanInverse(int n, Complex* in, float* out, unsigned f) {
        return fftwf_plan_dft_c2r_1d(n, in, out, f);
    }
    static bool Aligned(const void* p) { return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(p))) == 0; }
    static void* Alloc(std::size_t bytes) { return fftwf_malloc(bytes); }
    static void Free(void* p) { fftwf_free(p); }
    static void Destroy(void* p) { fftwf_destroy_plan(static_cast<fftwf_plan>(p)); }
    static void ExecForward(void* p, float* in, Complex* out) {
        fftwf_execute_dft_r2c(static_cast<fftwf_plan>(p), in, out);
    }
    static void ExecInverse(void* p, Complex* in, float* out) {
        fftwf_execute_dft_c2r(static_cast<fftwf_plan>(p), in, out);
    }
};

template <>
struct Api<double> {
    using Complex = fftw_complex;
    static void* PlanForward(int n, double* in, Complex* out, unsigned f) {
        return fftw_plan_dft_r2c_1d(n, in, out, f);
    }
    static void* PlanInverse(int n, Complex* in, double* out, unsigned f) {
        return fftw_plan_dft_c2r_1d(n, in, out, f);
    }
    static bool Aligned(const void* p) { return fftw_alignment_of(static_cast<double*>(const_cast<void*>(p))) == 0; }
    static void* Alloc(std::size_t bytes) { return fftw_malloc(bytes); }
    static void Free(void* p) { fftw_free(p); }
    static void Destroy(void* p) { fftw_destroy_plan(static_cast<fftw_plan>(p)); }
    static void ExecForward(void* p, double* in, Complex* out) {
        fftw_execute_dft_r2c(static_cast<fftw_plan>(p), in, out);
    }
    static void ExecInverse(void* p, Complex* in, double* out) {
        fftw_execute_dft_c2r(static_cast<fftw_plan>(p), in, out);
    }
};

// Process-wide plan cache of one precision by size. The map is guarded by the planner mutex;
// the plans are destroyed when the process exits.
template <class T>
struct PlanCache {
    std::map<std::size_t, Plans> plans;
    ~PlanCache() {
        std::lock_guard lock(FftwPlannerMutex());
        for (auto& [n, p] : plans)
            for (int k = 0; k < 2; ++k) {
                Api<T>::Destroy(p.forward[k]);
                Api<T>::Destroy(p.inverse[k]);
            }
    }
};

template <class T>
Plans PlansFor(std::size_t n) {
    using A = Api<T>;
    // The mutex is made first so that it outlives the cache at exit.
    std::mutex& planner = FftwPlannerMutex();
    static PlanCache<T> cache;
    std::lock_guard lock(planner);
    auto it = cache.plans.find(n);
    if (it != cache.plans.end()) return it->second;
    T* real = static_cast<T*>(A::Alloc(sizeof(T) * n));
    auto* cplx = static_cast<typename A::Complex*>(A::Alloc(sizeof(typename A::Complex) * (n / 2 + 1)));
    Plans p{};
    bool ok = real && cplx;
    for (int k = 0; k < 2 && ok; ++k) {
        const unsigned flags = k == 0 ? kAligned : kUnaligned;
        p.forward[k] = A::PlanForward(static_cast<int>(n), real, cplx, flags);
        p.inverse[k] = A::PlanInverse(static_cast<int>(n), cplx, real, flags);
        ok = p.forward[k] && p.inverse[k];
    }
    A::Free(real);
    A::Free(cplx);
    if (!ok) {
        for (int k = 0; k < 2; ++k) {
            if (p.forward[k]) A::Destroy(p.forward[k]);
            if (p.inverse[k]) A::Destroy(p.inverse[k]);
        }
        throw std::bad_alloc();
    }
    return cache.plans.emplace(n, p).first->second;
}

}  // namespace

bool IsPowerOfTwo(std::size_t n) { return n >= 2 && (n & (n - 1)) == 0; }

template <class T>
RealFft<T>::RealFft(std::size_t n) : m_n(n) {
    if (!IsPowerOfTwo(n) || n > (std::size_t{1} << 30))
        throw std::invalid_argument("FFT size " + std::to_string(n) + " is not a power of two from 2 to 2^30");
    const Plans plans = PlansFor<T>(n);
    for (int k = 0; k < 2; ++k) {
        m_forward[k] = plans.forward[k];
        m_inverse[k] = plans.inverse[k];
    }
}

template <class T>
void RealFft<T>::Forward(std::span<const T> in, std::span<std::complex<T>> spectrum) const {
    if (in.size() != m_n || spectrum.size() < m_n / 2 + 1)
        throw std::invalid_argument("FFT buffers do not match size " + std::to_string(m_n));
    // Out-of-place real-to-complex transforms of FFTW leave their input unchanged.
    const int k = Api<T>::Aligned(in.data()) && Api<T>::Aligned(spectrum.data()) ? 0 : 1;
    Api<T>::ExecForward(m_forward[k], const_cast<T*>(in.data()),
                        reinterpret_cast<typename Api<T>::Complex*>(spectrum.data()));
}

template <class T>
void RealFft<T>::InverseToReal(std::span<std::complex<T>> spectrum, std::span<T> out) const {
    if (out.size() != m_n || spectrum.size() < m_n / 2 + 1)
        throw std::invalid_argument("FFT buffers do not match size " + std::to_string(m_n));
    const int k = Api<T>::Aligned(spectrum.data()) && Api<T>::Aligned(out.data()) ? 0 : 1;
    Api<T>::ExecInverse(m_inverse[k], reinterpret_cast<typename Api<T>::Complex*>(spectrum.data()), out.data());
}

template class RealFft<float>;
template class RealFft<double>;

}  // namespace lyr::dsp

#include "platform/dsp/Fft.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/dsp/Fftw.h"

namespace lyr::dsp {
namespace {

// Each size gets two plans per direction: one for arrays with FFTW's SIMD alignment (about
// twice as fast) and an FFTW_UNALIGNED one for any other caller buffer, since the new-array
// execute functions require arrays aligned like the planning arrays.
constexpr unsigned kAligned = FFTW_ESTIMATE;
constexpr unsigned kUnaligned = FFTW_ESTIMATE | FFTW_UNALIGNED;

template <class T>
struct Plans {
    fftw::Plan<T> forward[2];  // [0] aligned, [1] unaligned
    fftw::Plan<T> inverse[2];
};

// Process-wide plan cache of one precision by size, guarded by the planner mutex; the plans
// are destroyed when the process exits (each under the mutex, which is made before the cache
// and so outlives it).
template <class T>
const Plans<T>& PlansFor(std::size_t n) {
    using A = fftw::Api<T>;
    Mutex& planner = FftwPlannerMutex();
    static std::map<std::size_t, Plans<T>> cache;
    {
        MutexLock lock(planner);
        auto it = cache.find(n);
        if (it != cache.end()) return it->second;
    }
    // Planning takes the mutex itself; a second thread planning the same size at once makes
    // plans that the map then refuses and destroys again.
    auto real = fftw::AllocZeroed<T>(n);
    auto cplx = fftw::AllocZeroed<T>(2 * (n / 2 + 1));
    Plans<T> p;
    const int size = static_cast<int>(n);
    for (int k = 0; k < 2; ++k) {
        const unsigned flags = k == 0 ? kAligned : kUnaligned;
        p.forward[k] = fftw::Plan<T>::Made([&] { return A::R2c(size, real.get(), cplx.get(), flags); });
        p.inverse[k] = fftw::Plan<T>::Made([&] { return A::C2r(size, cplx.get(), real.get(), flags); });
    }
    MutexLock lock(planner);
    return cache.try_emplace(n, std::move(p)).first->second;
}

}  // namespace

bool IsPowerOfTwo(std::size_t n) { return n >= 2 && (n & (n - 1)) == 0; }

template <class T>
RealFft<T>::RealFft(std::size_t n) : m_n(n) {
    if (!IsPowerOfTwo(n) || n > (std::size_t{1} << 30))
        throw std::invalid_argument("FFT size " + std::to_string(n) + " is not a power of two from 2 to 2^30");
    const Plans<T>& plans = PlansFor<T>(n);
    for (int k = 0; k < 2; ++k) {
        m_forward[k] = plans.forward[k].get();
        m_inverse[k] = plans.inverse[k].get();
    }
}

template <class T>
void RealFft<T>::Forward(std::span<const T> in, std::span<std::complex<T>> spectrum) const {
    if (in.size() != m_n || spectrum.size() < m_n / 2 + 1)
        throw std::invalid_argument("FFT buffers do not match size " + std::to_string(m_n));
    // Out-of-place real-to-complex transforms of FFTW leave their input unchanged.
    using A = fftw::Api<T>;
    T* spec = reinterpret_cast<T*>(spectrum.data());
    const int k = A::Aligned(in.data()) && A::Aligned(spec) ? 0 : 1;
    A::ExecuteR2c(static_cast<typename A::Plan>(m_forward[k]), const_cast<T*>(in.data()), spec);
}

template <class T>
void RealFft<T>::InverseToReal(std::span<std::complex<T>> spectrum, std::span<T> out) const {
    if (out.size() != m_n || spectrum.size() < m_n / 2 + 1)
        throw std::invalid_argument("FFT buffers do not match size " + std::to_string(m_n));
    using A = fftw::Api<T>;
    T* spec = reinterpret_cast<T*>(spectrum.data());
    const int k = A::Aligned(spec) && A::Aligned(out.data()) ? 0 : 1;
    A::ExecuteC2r(static_cast<typename A::Plan>(m_inverse[k]), spec, out.data());
}

template class RealFft<float>;
template class RealFft<double>;

}  // namespace lyr::dsp

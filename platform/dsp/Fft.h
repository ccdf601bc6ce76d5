#pragma once
// Real-input FFT of power-of-two sizes through FFTW, single and double precision.
// Plans are made once per size and precision for the whole process, under the FFTW planner
// mutex, and destroyed only when the process exits; a RealFft object only holds the plans of
// its size, so
// executing it needs no lock and any number of threads may run transforms at once.

#include <complex>
#include <cstddef>
#include <span>

namespace lyr::dsp {

// True for 2, 4, 8, ...
bool IsPowerOfTwo(std::size_t n);

template <class T>
class RealFft {
public:
    // n must be a power of two of at least 2; otherwise std::invalid_argument naming n.
    explicit RealFft(std::size_t n);

    std::size_t Size() const { return m_n; }

    // spectrum[k] = sum_j in[j] exp(-2 pi i j k / n), k = 0 .. n/2. in.size() == n,
    // spectrum.size() >= n/2 + 1; in is left unchanged.
    void Forward(std::span<const T> in, std::span<std::complex<T>> spectrum) const;

    // out[j] = sum_k X[k] exp(+2 pi i j k / n) over the Hermitian spectrum whose first n/2 + 1
    // bins are given (X[n - k] = conj X[k]); no 1/n factor. spectrum is used as scratch and
    // its contents are undefined afterwards.
    void InverseToReal(std::span<std::complex<T>> spectrum, std::span<T> out) const;

private:
    std::size_t m_n;
    // FFTW plans owned by the process-wide cache: [0] for SIMD-aligned arrays, [1] for any.
    void* m_forward[2];
    void* m_inverse[2];
};

extern template class RealFft<float>;
extern template class RealFft<double>;

}  // namespace lyr::dsp

#pragma once
// The one wrapper of FFTW in the tree, for the transforms (Fft.cpp, Dft.cpp) and the FFT
// convolution of the FIR states (FirFilter.cpp): both precisions behind one face, arrays with
// FFTW's alignment, and plans that are made and destroyed only under FftwPlannerMutex(), as
// FFTW's planner is not thread-safe. Executing a plan needs no lock.
//
// Spectra of the real transforms are interleaved (re, im) pairs, n / 2 + 1 of them.

#include <fftw3.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "platform/dsp/FftwPlanner.h"

namespace lyr::dsp::fftw {

template <class T>
struct Api;

template <>
struct Api<float> {
    using Plan = fftwf_plan;
    using Complex = fftwf_complex;
    static Plan R2c(int n, float* in, float* spec, unsigned f) {
        return fftwf_plan_dft_r2c_1d(n, in, reinterpret_cast<Complex*>(spec), f);
    }
    static Plan C2r(int n, float* spec, float* out, unsigned f) {
        return fftwf_plan_dft_c2r_1d(n, reinterpret_cast<Complex*>(spec), out, f);
    }
    static Plan Dft(int n, float* in, float* out, int sign, unsigned f) {
        return fftwf_plan_dft_1d(n, reinterpret_cast<Complex*>(in), reinterpret_cast<Complex*>(out), sign, f);
    }
    static void Execute(Plan p) { fftwf_execute(p); }
    static void ExecuteR2c(Plan p, float* in, float* spec) {
        fftwf_execute_dft_r2c(p, in, reinterpret_cast<Complex*>(spec));
    }
    static void ExecuteC2r(Plan p, float* spec, float* out) {
        fftwf_execute_dft_c2r(p, reinterpret_cast<Complex*>(spec), out);
    }
    static void Destroy(Plan p) { fftwf_destroy_plan(p); }
    static float* Alloc(std::size_t n) { return fftwf_alloc_real(n); }
    static void Free(float* p) { fftwf_free(p); }
    static bool Aligned(const float* p) { return fftwf_alignment_of(const_cast<float*>(p)) == 0; }
};

template <>
struct Api<double> {
    using Plan = fftw_plan;
    using Complex = fftw_complex;
    static Plan R2c(int n, double* in, double* spec, unsigned f) {
        return fftw_plan_dft_r2c_1d(n, in, reinterpret_cast<Complex*>(spec), f);
    }
    static Plan C2r(int n, double* spec, double* out, unsigned f) {
        return fftw_plan_dft_c2r_1d(n, reinterpret_cast<Complex*>(spec), out, f);
    }
    static Plan Dft(int n, double* in, double* out, int sign, unsigned f) {
        return fftw_plan_dft_1d(n, reinterpret_cast<Complex*>(in), reinterpret_cast<Complex*>(out), sign, f);
    }
    static void Execute(Plan p) { fftw_execute(p); }
    static void ExecuteR2c(Plan p, double* in, double* spec) {
        fftw_execute_dft_r2c(p, in, reinterpret_cast<Complex*>(spec));
    }
    static void ExecuteC2r(Plan p, double* spec, double* out) {
        fftw_execute_dft_c2r(p, reinterpret_cast<Complex*>(spec), out);
    }
    static void Destroy(Plan p) { fftw_destroy_plan(p); }
    static double* Alloc(std::size_t n) { return fftw_alloc_real(n); }
    static void Free(double* p) { fftw_free(p); }
    static bool Aligned(const double* p) { return fftw_alignment_of(const_cast<double*>(p)) == 0; }
};

template <class T>
struct Deleter {
    void operator()(T* p) const { Api<T>::Free(p); }
};

// n reals (or n / 2 complex values) with FFTW's alignment.
template <class T>
using Array = std::unique_ptr<T[], Deleter<T>>;

// n values set to 0; throws std::bad_alloc when FFTW cannot allocate.
template <class T>
Array<T> AllocZeroed(std::size_t n) {
    Array<T> a(Api<T>::Alloc(n ? n : 1));
    if (!a) throw std::bad_alloc();
    std::fill_n(a.get(), n, T(0));
    return a;
}

// An owned plan, created and destroyed under the planner mutex.
template <class T>
class Plan {
public:
    using Raw = typename Api<T>::Plan;

    Plan() = default;
    // Makes a plan with `make()` under the lock; throws std::bad_alloc when FFTW gives none.
    template <class Make>
    static Plan Made(Make make) {
        Plan p;
        {
            MutexLock lock(FftwPlannerMutex());
            p.m_raw = make();
        }
        if (!p.m_raw) throw std::bad_alloc();
        return p;
    }
    ~Plan() { Reset(); }
    Plan(Plan&& o) noexcept : m_raw(std::exchange(o.m_raw, nullptr)) {}
    Plan& operator=(Plan&& o) noexcept {
        if (this != &o) {
            Reset();
            m_raw = std::exchange(o.m_raw, nullptr);
        }
        return *this;
    }
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;

    void Reset() {
        if (!m_raw) return;
        MutexLock lock(FftwPlannerMutex());
        Api<T>::Destroy(m_raw);
        m_raw = nullptr;
    }
    Raw get() const { return m_raw; }
    explicit operator bool() const { return m_raw != nullptr; }
    void Execute() const { Api<T>::Execute(m_raw); }

private:
    Raw m_raw = nullptr;
};

}  // namespace lyr::dsp::fftw

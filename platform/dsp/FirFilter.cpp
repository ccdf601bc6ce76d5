#include "platform/dsp/FirFilter.h"

#include "platform/dsp/TargetClones.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/dsp/Fftw.h"

namespace lyr::dsp {
namespace {

// Spectra are interleaved (re, im) as FFTW's r2c and c2r give them; the delay line keeps them
// split so that the multiply-adds vectorise.
template <class T>
using FftwArray = fftw::Array<T>;
using fftw::AllocZeroed;

#define LYR_FIR_KERNEL LYR_TARGET_CLONES

template <class T>
[[gnu::always_inline]] inline void DirectFormBody(const T* h, std::size_t L, const T* w, std::size_t m, T* out) {
    constexpr std::size_t kRun = 256;
    T acc[kRun];
    for (std::size_t i0 = 0; i0 < m; i0 += kRun) {
        const std::size_t r = std::min(kRun, m - i0);
        std::fill_n(acc, r, T(0));
        const T* wi = w + i0;
        std::size_t j = 0;
        for (; j + 4 <= L; j += 4) {
            const T h0 = h[j], h1 = h[j + 1], h2 = h[j + 2], h3 = h[j + 3];
            const T* x = wi + j;
            for (std::size_t i = 0; i < r; ++i) acc[i] += h0 * x[i] + h1 * x[i + 1] + h2 * x[i + 2] + h3 * x[i + 3];
        }
        for (; j < L; ++j) {
            const T hj = h[j];
            const T* x = wi + j;
            for (std::size_t i = 0; i < r; ++i) acc[i] += hj * x[i];
        }
        std::copy_n(acc, r, out + i0);
    }
}

template <class T>
[[gnu::always_inline]] inline void MultiplyAddBody(const T* __restrict hr, const T* __restrict hi,
                                                   const T* __restrict xr, const T* __restrict xi, std::size_t n,
                                                   T* __restrict ar, T* __restrict ai) {
    for (std::size_t k = 0; k < n; ++k) {
        ar[k] += hr[k] * xr[k] - hi[k] * xi[k];
        ai[k] += hr[k] * xi[k] + hi[k] * xr[k];
    }
}

// y (interleaved) = acc + h * s.
template <class T>
[[gnu::always_inline]] inline void HeadSumBody(const T* __restrict hr, const T* __restrict hi, const T* __restrict sr,
                                               const T* __restrict si, const T* __restrict ar, const T* __restrict ai,
                                               std::size_t n, T* __restrict y) {
    for (std::size_t k = 0; k < n; ++k) {
        y[2 * k] = ar[k] + (hr[k] * sr[k] - hi[k] * si[k]);
        y[2 * k + 1] = ai[k] + (hr[k] * si[k] + hi[k] * sr[k]);
    }
}

template <class T>
[[gnu::always_inline]] inline void DeinterleaveBody(const T* __restrict c, std::size_t n, T* __restrict re,
                                                    T* __restrict im) {
    for (std::size_t k = 0; k < n; ++k) {
        re[k] = c[2 * k];
        im[k] = c[2 * k + 1];
    }
}

LYR_FIR_KERNEL void DirectForm(const float* h, std::size_t L, const float* w, std::size_t m, float* out) {
    DirectFormBody(h, L, w, m, out);
}
LYR_FIR_KERNEL void DirectForm(const double* h, std::size_t L, const double* w, std::size_t m, double* out) {
    DirectFormBody(h, L, w, m, out);
}
LYR_FIR_KERNEL void MultiplyAdd(const float* hr, const float* hi, const float* xr, const float* xi, std::size_t n,
                                float* ar, float* ai) {
    MultiplyAddBody(hr, hi, xr, xi, n, ar, ai);
}
LYR_FIR_KERNEL void MultiplyAdd(const double* hr, const double* hi, const double* xr, const double* xi, std::size_t n,
                                double* ar, double* ai) {
    MultiplyAddBody(hr, hi, xr, xi, n, ar, ai);
}
LYR_FIR_KERNEL void HeadSum(const float* hr, const float* hi, const float* sr, const float* si, const float* ar,
                            const float* ai, std::size_t n, float* y) {
    HeadSumBody(hr, hi, sr, si, ar, ai, n, y);
}
LYR_FIR_KERNEL void HeadSum(const double* hr, const double* hi, const double* sr, const double* si, const double* ar,
                            const double* ai, std::size_t n, double* y) {
    HeadSumBody(hr, hi, sr, si, ar, ai, n, y);
}
LYR_FIR_KERNEL void Deinterleave(const float* c, std::size_t n, float* re, float* im) {
    DeinterleaveBody(c, n, re, im);
}
LYR_FIR_KERNEL void Deinterleave(const double* c, std::size_t n, double* re, double* im) {
    DeinterleaveBody(c, n, re, im);
}

// Cost model, in nanoseconds per input sample, fitted to bench/formula_fir (FirState and
// FirPartition, single precision, blocks of 5000, AVX2 machine): one direct multiply-add
// costs kDirectNs, one split-complex multiply-add kMacNs, a real transform of N points about
// kFftNs * N log2 N (power-of-two N; other sizes are dearer), and each transform pair
// carries kComputeNs of copying and bookkeeping. Measured there: direct form is faster up
// to 64 taps, the FFT path from 128 taps on.
constexpr double kDirectNs = 0.040;
constexpr double kMacNs = 0.30;
constexpr double kFftNs = 0.11;
constexpr double kOtherSizePenalty = 1.4;
constexpr double kComputeNs = 120.0;
constexpr std::size_t kMinPartition = 16;
constexpr std::size_t kMaxPartition = 32768;

bool PowerOfTwo(std::size_t v) { return v && (v & (v - 1)) == 0; }

double FftCost(std::size_t n) {
    double c = kFftNs * static_cast<double>(n) * std::log2(static_cast<double>(n));
    return PowerOfTwo(n) ? c : c * kOtherSizePenalty;
}

double PartitionCost(std::size_t taps, std::size_t b, std::size_t hint) {
    const double bins = static_cast<double>(b + 1);
    const double parts = static_cast<double>((taps + b - 1) / b);
    const double perChunk = 2.0 * FftCost(2 * b) + kMacNs * bins + kComputeNs;  // transforms and the head partition
    // Blocks that partitions do not tile need one more transform pair per block.
    const bool aligned = hint != 0 && hint % b == 0;
    const double computes = 1.0 / static_cast<double>(b) + (aligned ? 0.0 : 1.0 / static_cast<double>(hint ? hint : b));
    return computes * perChunk + kMacNs * (parts - 1.0) * bins / static_cast<double>(b);
}

}  // namespace

std::size_t ChooseFirPartition(std::size_t taps, std::size_t blockHint) {
    if (taps == 0) return 0;
    double best = kDirectNs * static_cast<double>(taps);
    std::size_t bestB = 0;
    auto consider = [&](std::size_t b) {
        if (b < kMinPartition || b > kMaxPartition) return;
        const double c = PartitionCost(taps, b, blockHint);
        if (c < best) {
            best = c;
            bestB = b;
        }
    };
    for (std::size_t b = kMinPartition; b <= kMaxPartition; b *= 2) consider(b);
    if (blockHint) {
        for (std::size_t d = 1; d * d <= blockHint; ++d) {
            if (blockHint % d) continue;
            if (d % 2 == 0) consider(d);
            if ((blockHint / d) % 2 == 0) consider(blockHint / d);
        }
    }
    return bestB;
}

template <class T>
struct FirState<T>::Impl {
    FirOptions options;
    std::vector<T> taps;      // as given
    std::vector<T> reversed;  // taps reversed, for the direct form's dot products
    std::size_t maxTaps = 0;  // Lmax: the longest tap count this state has had

    // Input history. Invariant: hist[pos - rbuf, pos) holds the latest rbuf inputs (0 for
    // inputs before the first block, and for inputs older than maxTaps - 1 after a change to
    // a longer filter); rbuf >= maxTaps - 1, and >= (parts + 1) * B on the FFT path.
    std::vector<T> hist;
    std::size_t pos = 0;
    std::size_t rbuf = 0;

    // FFT path (B > 0). Partition p of the taps is taps[pB, pB + B); its spectrum, scaled by
    // 1 / (2B), is hRe/hIm[p * bins ..]. The frequency-domain delay line xRe/xIm holds the
    // spectra of the last `parts` completed chunks, each over the window (previous chunk,
    // chunk); slot `head` is the latest. `fill` inputs of the current chunk have arrived;
    // accRe/accIm hold the older partitions' sum for it, made when the chunk began.
    std::size_t B = 0, bins = 0, parts = 0, fill = 0, head = 0;
    std::vector<T> hRe, hIm, xRe, xIm, accRe, accIm;
    FftwArray<T> timeIn, spec, ySpec, timeOut;  // FFTW's arrays: 2B reals, bins interleaved complex
    std::vector<T> specRe, specIm;              // the latest transform, split
    fftw::Plan<T> r2c, c2r;

    void DestroyPlans() {
        r2c.Reset();
        c2r.Reset();
    }

    void Setup(std::span<const T> newTaps) {
        const std::size_t keep = maxTaps ? maxTaps - 1 : 0;
        taps.assign(newTaps.begin(), newTaps.end());
        reversed.assign(taps.rbegin(), taps.rend());
        maxTaps = std::max(maxTaps, taps.size());

        std::size_t b = 0;
        if (!taps.empty() && options.mode != FirMode::kDirect) {
            b = options.partition ? options.partition : ChooseFirPartition(taps.size(), options.blockHint);
            if (b == 0 && options.mode == FirMode::kFft) b = std::max<std::size_t>(kMinPartition, taps.size());
        }
        const std::size_t newParts = b ? (taps.size() + b - 1) / b : 0;
        const std::size_t need = std::max(maxTaps ? maxTaps - 1 : 0, b ? (newParts + 1) * b : 0);
        Relayout(keep, need);

        if (b != B) {
            DestroyPlans();
            B = b;
            bins = b + 1;
            if (b) {
                timeIn = AllocZeroed<T>(2 * b);
                timeOut = AllocZeroed<T>(2 * b);
                spec = AllocZeroed<T>(2 * bins);
                ySpec = AllocZeroed<T>(2 * bins);
                specRe.assign(bins, T(0));
                specIm.assign(bins, T(0));
                const int size = static_cast<int>(2 * b);
                r2c = fftw::Plan<T>::Made(
                    [&] { return fftw::Api<T>::R2c(size, timeIn.get(), spec.get(), FFTW_ESTIMATE); });
                c2r = fftw::Plan<T>::Made(
                    [&] { return fftw::Api<T>::C2r(size, ySpec.get(), timeOut.get(), FFTW_ESTIMATE); });
            }
        }
        parts = newParts;
        if (!B) return;

        // Tap spectra.
        hRe.assign(parts * bins, T(0));
        hIm.assign(parts * bins, T(0));
        const T scale = T(1) / static_cast<T>(2 * B);
        for (std::size_t p = 0; p < parts; ++p) {
            std::fill_n(timeIn.get(), 2 * B, T(0));
            const std::size_t n = std::min(B, taps.size() - p * B);
            for (std::size_t j = 0; j < n; ++j) timeIn[j] = taps[p * B + j] * scale;
            r2c.Execute();
            Deinterleave(spec.get(), bins, hRe.data() + p * bins, hIm.data() + p * bins);
        }

        // A new chunk begins at the current input; the delay line is rebuilt from the history
        // so that it holds exactly the inputs the direct form would see.
        fill = 0;
        xRe.assign(parts * bins, T(0));
        xIm.assign(parts * bins, T(0));
        head = parts - 1;
        for (std::size_t p = 1; p < parts; ++p) {
            Transform(pos - (p + 1) * B, 2 * B);
            const std::size_t slot = (head + parts - (p - 1)) % parts;
            std::copy_n(specRe.data(), bins, xRe.begin() + static_cast<std::ptrdiff_t>(slot * bins));
            std::copy_n(specIm.data(), bins, xIm.begin() + static_cast<std::ptrdiff_t>(slot * bins));
        }
        accRe.assign(bins, T(0));
        accIm.assign(bins, T(0));
    }

    // Leaves the latest `keep` inputs at hist[need - keep, need), zeros before, pos = need.
    void Relayout(std::size_t keep, std::size_t need) {
        keep = std::min(keep, need);
        const std::size_t cap = need + std::max<std::size_t>({need, options.blockHint, 4096});
        if (hist.size() < cap) {
            std::vector<T> fresh(cap, T(0));
            if (keep)
                std::copy(hist.begin() + static_cast<std::ptrdiff_t>(pos - keep),
                          hist.begin() + static_cast<std::ptrdiff_t>(pos),
                          fresh.begin() + static_cast<std::ptrdiff_t>(need - keep));
            hist.swap(fresh);
        } else {
            if (keep) std::memmove(hist.data() + (need - keep), hist.data() + (pos - keep), keep * sizeof(T));
            std::fill_n(hist.begin(), need - keep, T(0));
        }
        pos = need;
        rbuf = need;
    }

    // Appends a block, first moving the retained history to the front when the end is near.
    void Append(std::span<const T> in) {
        if (pos + in.size() > hist.size()) {
            std::memmove(hist.data(), hist.data() + (pos - rbuf), rbuf * sizeof(T));
            pos = rbuf;
            if (pos + in.size() > hist.size()) hist.resize(rbuf + 2 * in.size() + rbuf, T(0));
        }
        std::copy(in.begin(), in.end(), hist.begin() + static_cast<std::ptrdiff_t>(pos));
        pos += in.size();
    }

    // Spectrum of hist[from, from + count), zero-padded to 2B, into specRe/specIm.
    void Transform(std::size_t from, std::size_t count) {
        std::copy_n(hist.data() + from, count, timeIn.get());
        std::fill(timeIn.get() + count, timeIn.get() + 2 * B, T(0));
        r2c.Execute();
        Deinterleave(spec.get(), bins, specRe.data(), specIm.data());
    }

    void StartChunk() {
        std::fill(accRe.begin(), accRe.end(), T(0));
        std::fill(accIm.begin(), accIm.end(), T(0));
        for (std::size_t p = 1; p < parts; ++p) {
            const std::size_t slot = (head + parts - (p - 1)) % parts;
            MultiplyAdd(hRe.data() + p * bins, hIm.data() + p * bins, xRe.data() + slot * bins,
                        xIm.data() + slot * bins, bins, accRe.data(), accIm.data());
        }
    }

    void ProcessFft(std::span<T> out) {
        const std::size_t m = out.size();
        const std::size_t start = pos - m;  // position of out[0]'s input
        std::size_t i = 0;
        while (i < m) {
            if (fill == 0) StartChunk();
            const std::size_t c = std::min(B - fill, m - i);
            fill += c;
            const std::size_t chunkStart = start + i + c - fill;
            Transform(chunkStart - B, B + fill);
            HeadSum(hRe.data(), hIm.data(), specRe.data(), specIm.data(), accRe.data(), accIm.data(), bins,
                    ySpec.get());
            c2r.Execute();
            std::copy_n(timeOut.get() + B + fill - c, c, out.begin() + static_cast<std::ptrdiff_t>(i));
            if (fill == B) {
                head = (head + 1) % parts;
                std::copy_n(specRe.data(), bins, xRe.begin() + static_cast<std::ptrdiff_t>(head * bins));
                std::copy_n(specIm.data(), bins, xIm.begin() + static_cast<std::ptrdiff_t>(head * bins));
                fill = 0;
            }
            i += c;
        }
    }

    void ProcessDirect(std::span<T> out) {
        const std::size_t m = out.size();
        const std::size_t L = reversed.size();
        // out[i] is the dot product of the reversed taps with hist[first + i, first + i + L).
        DirectForm(reversed.data(), L, hist.data() + (pos - m) - (L - 1), m, out.data());
    }
};

template <class T>
FirState<T>::FirState() : FirState(std::span<const T>{}) {}

template <class T>
FirState<T>::FirState(std::span<const T> taps, FirOptions options) : m_impl(std::make_unique<Impl>()) {
    m_impl->options = options;
    m_impl->Setup(taps);
}

template <class T>
FirState<T>::~FirState() = default;
template <class T>
FirState<T>::FirState(FirState&&) noexcept = default;
template <class T>
FirState<T>& FirState<T>::operator=(FirState&&) noexcept = default;

template <class T>
void FirState<T>::SetTaps(std::span<const T> taps) {
    m_impl->Setup(taps);
}

template <class T>
void FirState<T>::Process(std::span<const T> in, std::span<T> out) {
    Impl& s = *m_impl;
    const std::size_t m = std::min(in.size(), out.size());
    if (m == 0) return;
    s.Append(in.first(m));
    if (s.taps.empty())
        std::fill_n(out.begin(), m, T(0));
    else if (s.B)
        s.ProcessFft(out.first(m));
    else
        s.ProcessDirect(out.first(m));
}

template <class T>
std::size_t FirState<T>::TapCount() const {
    return m_impl->taps.size();
}

template <class T>
std::size_t FirState<T>::Partition() const {
    return m_impl->B;
}

template class FirState<float>;
template class FirState<double>;

}  // namespace lyr::dsp

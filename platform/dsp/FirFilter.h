#pragma once
// FIR filter states in single and double precision: taps plus a delay line that persists
// across blocks. y[i] = sum over k of h[k] x[i - k], inputs before the first block being 0.
//
// Long filters run by uniformly partitioned overlap-save FFT convolution (FFTW), short ones
// in direct form; the choice follows a cost model whose constants were measured with
// bench/formula_fir. Either way the observable behaviour is that of the direct form: the
// output of every sample is available in the block that brought its input (no latency), and
// equals the direct form within rounding.
//
// Change of taps: SetTaps keeps the input history, so the next output is the new taps
// applied to the same past inputs. The state remembers the last (Lmax - 1) inputs, Lmax being
// the longest tap count it has had; a change to a longer filter sees zeros for inputs older
// than that. A NaN or infinity that entered the input reaches the output for as long as it
// stays in the FFT path's window (a few partitions more than the direct form's L samples).
//
// Threads: one state is used by one thread at a time. Construction, SetTaps and destruction
// create or destroy FFTW plans under FftwPlannerMutex(); Process never plans nor allocates
// unless a block is longer than every block before it.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace lyr::dsp {

enum class FirMode { kAuto, kDirect, kFft };

struct FirOptions {
    // The block size the caller processes (the formula's n); the FFT partition is then chosen
    // so that whole partitions fill each block. 0 when unknown.
    std::size_t blockHint = 0;
    FirMode mode = FirMode::kAuto;
    // FFT partition size forced (tests and benchmarks); 0 lets the cost model choose.
    std::size_t partition = 0;
};

// FFT partition size the cost model picks for `taps` taps at `blockHint`, or 0 for direct form.
[[nodiscard]] std::size_t ChooseFirPartition(std::size_t taps, std::size_t blockHint);

template <class T>
class FirState {
public:
    // Empty state: no taps, its output is 0.
    FirState();
    explicit FirState(std::span<const T> taps, FirOptions options = {});
    ~FirState();
    FirState(FirState&&) noexcept;
    FirState& operator=(FirState&&) noexcept;
    FirState(const FirState&) = delete;
    FirState& operator=(const FirState&) = delete;

    // Replaces the taps and keeps the input history. An empty span gives a zero output.
    void SetTaps(std::span<const T> taps);

    // Filters in into out (same size); in and out may be the same span.
    void Process(std::span<const T> in, std::span<T> out);

    std::size_t TapCount() const;
    // FFT partition size in use, 0 for direct form.
    std::size_t Partition() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

extern template class FirState<float>;
extern template class FirState<double>;

using FirStateF = FirState<float>;
using FirStateD = FirState<double>;

}  // namespace lyr::dsp

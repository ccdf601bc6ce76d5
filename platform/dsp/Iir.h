#pragma once
// Direct-form recursive (IIR) filter with a persistent delay line:
//
//     y[k] = m_sum{i=0..N} b_i * x[k-i] - m_sum{i=1..N} a_i * y[k-i]
//
// Taps and delay line are held in double precision. Single-precision taps (fixed coefficient
// rows) are held exactly, so a stage initialised from floats computes with exactly those values;
// the double delay line keeps filters with poles close to z = 1 (DC blockers, leaky integrators,
// low cut-offs) from drifting on rounding noise. Samples enter and leave as floats.
//
// Not thread-safe: one object is used by one thread at a time.

#include <array>
#include <cstddef>
#include <span>

namespace lyr::dsp {

struct CascadeStep;

class IirFilter {
public:
    static constexpr int kMaxOrder = 20;

    // Copies the taps b0..bN followed at once by a0..aN (2*(N+1) values) and zeroes the delay
    // line; the caller's tap array may be reused immediately. Taps are divided by a0 when it is
    // not 1. Fails, leaving the filter uninitialised, when N is outside 0..kMaxOrder, the span
    // holds fewer than 2*(N+1) taps, a0 is 0 or any tap is not finite.
    [[nodiscard]] bool Init(std::span<const double> taps, int order);
    [[nodiscard]] bool Init(std::span<const float> taps, int order);

    void Free() { m_initialised = false; }
    [[nodiscard]] bool Initialised() const { return m_initialised; }
    [[nodiscard]] int Order() const { return m_order; }
    // b0..bN, then a0..aN as used (after the division by a0).
    [[nodiscard]] std::span<const double> Numerator() const { return {m_b.data(), std::size_t(m_order + 1)}; }
    [[nodiscard]] std::span<const double> Denominator() const { return {m_a.data(), std::size_t(m_order + 1)}; }

    // Zeroes the delay line; taps stay.
    void Reset();

    // Filters in.size() samples into out (out.size() >= in.size()); in and out may be the same
    // span or must not overlap otherwise. The delay line carries over to the next call, so a
    // signal filtered in blocks gives the same output as filtered in one piece. Does nothing on
    // an uninitialised filter.
    void Process(std::span<const float> in, std::span<float> out);

private:
    // Completes an Init whose taps were taken (ok) or refused.
    bool Adopt(bool ok, int order);
    friend void ProcessCascade(std::span<const CascadeStep> steps, std::span<const float> in, std::span<float> out);

    // Delay line: m_xh[i] = x[k-1-i], m_yh[i] = y[k-1-i] for the next sample k.
    std::array<double, kMaxOrder + 1> m_b{};
    std::array<double, kMaxOrder + 1> m_a{};
    std::array<double, kMaxOrder> m_xh{};
    std::array<double, kMaxOrder> m_yh{};
    int m_order = 0;
    bool m_initialised = false;
};

// One stage of a cascade: the float sample entering the stage is multiplied by `gain` (in single
// precision) and then squared if `square`, before `filter` (order 2) runs on it.
struct CascadeStep {
    IirFilter* filter = nullptr;
    float gain = 1.0f;
    bool square = false;
};

inline constexpr std::size_t kMaxCascadeSteps = 8;

// Runs up to kMaxCascadeSteps second-order stages in series, sample by sample, every value
// between stages rounded to float: the output equals that of the stages run one after another
// over the whole block through float buffers, while the stages' recursions overlap in the
// processor. Every filter must be initialised with order 2 (otherwise nothing is done); in and
// out may be the same span.
void ProcessCascade(std::span<const CascadeStep> steps, std::span<const float> in, std::span<float> out);

}  // namespace lyr::dsp

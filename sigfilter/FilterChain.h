#pragma once
// The per-filter chain of the filter program: for each of up to 100 filtered channels, the
// stages DC blocker 1 and 2, mode stage (difference or integration), scale, second integrator,
// low-pass, high-pass and RMS envelope, designed from the filter's settings and the input
// channel's rate, and run over blocks in two preallocated ping-pong buffers.
//
// Threads: one thread (the processing thread) calls SetupFilterChain and ProcessFilterBlock and
// owns the buffers; nothing here is shared with another thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/dsp/Iir.h"
#include "sigfilter/UnitConversion.h"

namespace lyr::sigfilter {

inline constexpr int kMaxFilters = 100;
inline constexpr std::size_t kMaxBlockSamples = 400000;

// Stage states as the filter table stores them.
inline constexpr std::int32_t kStageOff = 0;
inline constexpr std::int32_t kStagePending = 1;   // on, not yet designed
inline constexpr std::int32_t kStageDesigned = 2;  // on and designed

// The filter's settings row; setup reads it and stores back the clamped values and states.
struct FilterSettings {
    std::int32_t mode = 0;
    std::int32_t lowPassState = kStageOff;
    float lowPassCutoff = 0.0f;  // Hz
    std::int32_t highPassState = kStageOff;
    float highPassCutoff = 0.0f;  // Hz
    std::int32_t envelopeState = kStageOff;
    float envelopeTime = 0.0f;  // ms
};

// Input channel properties (unit, range, reference) and its sampling rate.
struct InputChannel {
    float fs = 0.0f;  // Hz
    ChannelRange range;
};

enum class Stage : int {
    Mode,
    DcBlocker1,
    DcBlocker2,
    SecondIntegrator,
    LowPass,
    HighPass,
    Envelope1,
    Envelope2,
};
inline constexpr int kStageCount = 8;

// Band of the designed cut-offs: [Fs/25000, Fs/2 - Fs/25000]. A non-finite cut-off becomes
// the lower end.
[[nodiscard]] float ClampDesignCutoff(float cutoff, float fs);

// Band of the envelope time in ms: at most 1000/(Fs/25000), at least tmax/(0.25*Fs), and at
// least 1000/(0.45*Fs) so that the envelope's normalised cut-off stays at or below 0.45 (the
// last bound only binds above 45 kHz). A non-finite time becomes the lower end.
[[nodiscard]] float ClampEnvelopeTime(float time, float fs);

// Highest normalised cut-off of the envelope's low-pass sections.
inline constexpr double kMaxEnvelopeF = 0.45;

class FilterChain {
public:
    // Allocates the two block buffers and computes the fixed rows; every stage uninitialised.
    FilterChain();
    FilterChain(const FilterChain&) = delete;
    FilterChain& operator=(const FilterChain&) = delete;

    // Rebuilds every stage of filter `filter` (0..99): frees the initialised stages, clamps the
    // mode, cut-offs and envelope time and stores them back into `settings`, designs every stage
    // that is on (state 1 or 2) from `input.fs` and sets its state to 2, and returns the output
    // channel's unit and range. All delay lines start empty. A stage whose design gives taps that
    // are not finite (as with a rate of 0) stays uninitialised and keeps state 1. Returns nothing
    // for a filter index out of range.
    [[nodiscard]] std::optional<ChannelRange> SetupFilterChain(int filter, FilterSettings& settings,
                                                               const InputChannel& input);

    // The first block buffer, into which the caller reads the n input samples of a block.
    [[nodiscard]] std::span<float> InputBuffer() { return {m_buffers[0].get(), kMaxBlockSamples}; }

    // Runs the chain of `filter` over the first n samples of the input buffer (n clamped into
    // 0..400000); `settings` gives the current mode and stage states (a stage not at state 2 is
    // skipped). Returns the n output samples, in whichever buffer the last stage wrote; an
    // empty span for a filter index out of range.
    [[nodiscard]] std::span<const float> ProcessFilterBlock(int filter, const FilterSettings& settings, std::size_t n);

    // What the last setup of `filter` (0..99) built, for display and inspection.
    [[nodiscard]] const dsp::IirFilter& StageFilter(int filter, Stage stage) const {
        return (*m_chains)[std::size_t(filter)].stages[std::size_t(stage)];
    }
    [[nodiscard]] float Scale(int filter) const { return (*m_chains)[std::size_t(filter)].scale; }
    [[nodiscard]] int LowPassPoles(int filter) const { return (*m_chains)[std::size_t(filter)].lowPassPoles; }
    [[nodiscard]] int HighPassPoles(int filter) const { return (*m_chains)[std::size_t(filter)].highPassPoles; }
    [[nodiscard]] int ModeRow(int filter) const { return (*m_chains)[std::size_t(filter)].modeRow; }

private:
    struct Chain {
        std::array<dsp::IirFilter, kStageCount> stages;
        float scale = 1.0f;
        int modeRow = 0;
        int lowPassPoles = 0;   // 0 when not designed
        int highPassPoles = 0;  // 0 when not designed
    };

    // Designs a low-pass or high-pass stage; returns its pole count, 0 when it stays uninitialised.
    static int DesignStage(dsp::IirFilter& stage, double F, bool highPass);

    // Allocated once with the object (about half a megabyte), like the block buffers.
    std::unique_ptr<std::array<Chain, kMaxFilters>> m_chains;
    std::array<std::unique_ptr<float[]>, 2> m_buffers;
};

}  // namespace lyr::sigfilter

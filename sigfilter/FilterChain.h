#pragma once
// The per-filter chain of the filter program: for each of up to 100 filtered channels, the
// stages DC blocker 1 and 2, mode stage (difference or integration), scale, second integrator,
// low-pass, high-pass and RMS envelope, designed from the filter's settings and the input
// channel's rate, and run over blocks in two preallocated ping-pong buffers.
//
// Threads: one thread (the processing thread) calls SetupFilterChain and ProcessFilterBlock and
// owns the buffers; nothing here is shared with another thread.

#include <algorithm>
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

// One step of a filter's chain: a recursive stage from one block buffer into the other, or an
// in-place vector operation on one buffer (from == to). Buffer 0 holds the input.
enum class StepOp : std::uint8_t { Iir, Scale, Square, ClampSqrt };
struct PlanStep {
    StepOp op = StepOp::Iir;
    Stage stage = Stage::Mode;  // Iir only
    std::uint8_t from = 0, to = 0;
    std::uint8_t order = 0;  // Iir only
    bool operator==(const PlanStep&) const = default;
};

// The steps of one chain for one combination of mode and active stages, made when the chain is
// set up and reused for every block while that combination holds. `key` names the combination
// (mode, initialised stages, designed stages that are on).
struct StagePlan {
    static constexpr std::size_t kMaxSteps = 12;
    int key = -1;
    std::array<PlanStep, kMaxSteps> steps{};
    std::uint8_t count = 0;
    std::uint8_t out = 0;  // buffer holding the output

    [[nodiscard]] std::span<const PlanStep> Steps() const { return {steps.data(), count}; }
    // Same steps in the same buffers: chains with equal shapes can run side by side.
    [[nodiscard]] bool SameShape(const StagePlan& other) const {
        return key == other.key &&
               std::equal(steps.begin(), steps.begin() + count, other.steps.begin(), other.steps.begin() + other.count);
    }
};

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

    // The steps ProcessFilterBlock runs for `filter` with `settings`: the plan made at setup while
    // the settings' mode and stage states are those of the setup, a plan made now otherwise (a
    // stage switched after the setup is skipped until the next one).
    [[nodiscard]] const StagePlan& Plan(int filter, const FilterSettings& settings);

private:
    struct Chain {
        std::array<dsp::IirFilter, kStageCount> stages;
        float scale = 1.0f;
        int modeRow = 0;
        int lowPassPoles = 0;   // 0 when not designed
        int highPassPoles = 0;  // 0 when not designed
        StagePlan plan;         // for the settings of the last setup
        StagePlan changed;      // for other settings, made when first asked for
        // Runs of the plan: a cascade of fused second-order steps or one step on its own.
        struct Run {
            std::uint8_t first = 0, count = 0;  // steps
            std::uint8_t cascadeFirst = 0, cascadeCount = 0;
        };
        std::array<Run, StagePlan::kMaxSteps> runs{};
        std::array<dsp::CascadeStep, StagePlan::kMaxSteps> cascade{};
        std::uint8_t runCount = 0;
        int runsKey = -1;  // key of the plan the runs were made for
    };

    static int PlanKey(const Chain& c, const FilterSettings& settings);
    static void MakePlan(Chain& c, int mode, int key, StagePlan& plan);
    static void MakeRuns(Chain& c, const StagePlan& plan);

    // Designs a low-pass or high-pass stage; returns its pole count, 0 when it stays uninitialised.
    static int DesignStage(dsp::IirFilter& stage, double F, bool highPass);

    // Allocated once with the object (about half a megabyte), like the block buffers.
    std::unique_ptr<std::array<Chain, kMaxFilters>> m_chains;
    std::array<std::unique_ptr<float[]>, 2> m_buffers;
};

}  // namespace lyr::sigfilter

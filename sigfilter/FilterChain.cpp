/*
 * Builds and runs one signal chain per filter. Setup turns a settings row and a sampling rate into
 * initialised stages, an ordered plan of steps and a set of runs that fuses neighbouring steps
 * into cascades. A block then enters in buffer 0 and moves between the two buffers as the plan
 * says, and the result is returned as a view of the buffer it ends in. The buffers are shared by
 * the filters, so one filter's output must be used before the next block is read. Setup must come
 * first for a filter's stages to take effect.
 */
#include "sigfilter/FilterChain.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/dsp/Vector.h"
#include "sigfilter/FilterDesign.h"
#include "sigfilter/FixedRows.h"

namespace lyr::sigfilter {
namespace {

// A state other than pending or designed counts as off, so an unexpected value in the table leaves
// the stage out.
bool IsOn(std::int32_t state) { return state == kStagePending || state == kStageDesigned; }

dsp::IirFilter& At(std::array<dsp::IirFilter, kStageCount>& s, Stage stage) { return s[std::size_t(stage)]; }

}  // namespace

// At 50000 Hz the edge is 2 Hz and the upper bound 24998 Hz, so 30000 becomes 24998 and 0 becomes
// 2. The finite test comes first because NaN would pass through the comparisons unpredictably.
float ClampDesignCutoff(float cutoff, float fs) {
    const float edge = fs / 25000;
    if (!std::isfinite(cutoff)) return edge;
    float fc = std::max(cutoff, edge);
    const double upper = fs * 0.5 - edge;
    if (fc > upper) fc = static_cast<float>(upper);
    return fc;
}

// At 50000 Hz the longest time is 500 ms and the first lower bound 0.04 ms. That bound would give
// 1000 / 0.04 / 50000 = 0.5, above 0.45, so the last test raises it to about 0.0444 ms. Zero and
// negative times end at the same lower end.
float ClampEnvelopeTime(float time, float fs) {
    const float tmax = 1000 / (fs / 25000);
    const double lower = tmax / (fs * 0.25);
    if (!std::isfinite(time)) time = static_cast<float>(lower);
    float tau = std::min(time, tmax);
    if (lower > tau) tau = static_cast<float>(lower);
    if ((1000.0 / tau) / fs > kMaxEnvelopeF) tau = static_cast<float>(1000.0 / (kMaxEnvelopeF * fs));
    return tau;
}

FilterChain::FilterChain() : m_chains(std::make_unique<std::array<Chain, kMaxFilters>>()) {
    for (auto& b : m_buffers) b = std::make_unique<float[]>(kMaxBlockSamples);
    (void)FixedRows();
}

// The pole count follows from the normalised cut-off F. The result doubles as a success flag:
// callers turn 0 into the pending state.
int FilterChain::DesignStage(dsp::IirFilter& stage, double F, bool highPass) {
    const int poles = SelectPoleCount(F);
    const auto taps = DesignRecursiveFilter(F, highPass, poles);
    if (!taps || !stage.Init(taps->All(), poles)) return 0;
    return poles;
}

std::optional<ChannelRange> FilterChain::SetupFilterChain(int filter, FilterSettings& settings,
                                                          const InputChannel& input) {
    if (filter < 0 || filter >= kMaxFilters) return std::nullopt;
    Chain& c = (*m_chains)[std::size_t(filter)];
    // PlanKey looks at which stages are initialised, so a second integrator left from an earlier
    // setup would otherwise still count as present.
    for (auto& s : c.stages) s.Free();
    c.lowPassPoles = 0;
    c.highPassPoles = 0;

    settings.mode = ClampMode(settings.mode);
    const float fs = input.fs;
    const ModeConversion conv = ConvertForMode(settings.mode, fs, input.range);
    const auto& rows = FixedRows();

    // Fixed rows and DC blocker taps are finite, so these initialisations cannot fail.
    (void)At(c.stages, Stage::Mode).Init(std::span<const float>(rows[std::size_t(conv.modeRow)]), 2);
    (void)At(c.stages, Stage::DcBlocker1).Init(std::span<const float>(kDcBlocker), 2);
    (void)At(c.stages, Stage::DcBlocker2).Init(std::span<const float>(kDcBlocker), 2);
    // A negative row means that this conversion needs no second integration; the stage then stays
    // freed and its key bit is 0.
    if (conv.secondIntegratorRow >= 0)
        (void)At(c.stages, Stage::SecondIntegrator)
            .Init(std::span<const float>(rows[std::size_t(conv.secondIntegratorRow)]), 2);
    c.scale = conv.scale;
    c.modeRow = conv.modeRow;

    // Every stage that is on is designed, also one already at state 2: setup restarts all
    // delay lines and the rate may have changed since its last design.
    if (IsOn(settings.highPassState)) {
        // The clamped value is stored first and the design uses the stored one, so the settings
        // row shows the cut-off in effect.
        settings.highPassCutoff = ClampDesignCutoff(settings.highPassCutoff, fs);
        c.highPassPoles = DesignStage(At(c.stages, Stage::HighPass), double(settings.highPassCutoff) / fs, true);
        // A failed design falls back to pending: the plan leaves the stage out and the next setup
        // tries it again.
        settings.highPassState = c.highPassPoles ? kStageDesigned : kStagePending;
    }
    if (IsOn(settings.lowPassState)) {
        settings.lowPassCutoff = ClampDesignCutoff(settings.lowPassCutoff, fs);
        c.lowPassPoles = DesignStage(At(c.stages, Stage::LowPass), double(settings.lowPassCutoff) / fs, false);
        settings.lowPassState = c.lowPassPoles ? kStageDesigned : kStagePending;
    }
    if (IsOn(settings.envelopeState)) {
        settings.envelopeTime = ClampEnvelopeTime(settings.envelopeTime, fs);
        // The time was rounded to float, which can put its quotient slightly above the limit
        // again; the minimum holds F at 0.45 or below.
        const double F = std::min((1000.0 / settings.envelopeTime) / fs, kMaxEnvelopeF);
        const auto taps = DesignRecursiveFilter(F, false, 2);
        // Both envelope sections get the same taps and run in series, each with its own delay
        // line.
        const bool ok = taps && At(c.stages, Stage::Envelope1).Init(taps->All(), 2) &&
                        At(c.stages, Stage::Envelope2).Init(taps->All(), 2);
        // The two sections count only as a pair, so a failure of either one frees both.
        if (!ok) {
            At(c.stages, Stage::Envelope1).Free();
            At(c.stages, Stage::Envelope2).Free();
        }
        settings.envelopeState = ok ? kStageDesigned : kStagePending;
    }
    // The plan is made after the designs because its key reads the new states and its steps record
    // the new stage orders.
    MakePlan(c, settings.mode, PlanKey(c, settings), c.plan);
    // A plan kept for other settings holds the orders of the earlier stages, and its key could
    // match again, so it is dropped.
    c.changed = {};
    // The runs are remade even if the key is unchanged: they hold a copy of the scale and depend
    // on stage orders, neither of which is part of the key.
    MakeRuns(c, c.plan);
    return conv.output;
}

// Bits 0 to 6 stand for stages and the mode starts at bit 7. Mode 4 with the mode stage, both DC
// blockers, the second integrator and a designed low-pass gives 512 + 15 + 16 = 543.
int FilterChain::PlanKey(const Chain& c, const FilterSettings& settings) {
    const auto init = [&](Stage st) { return c.stages[std::size_t(st)].Initialised(); };
    int key = ClampMode(settings.mode) << 7;
    key |= int(init(Stage::Mode)) | int(init(Stage::DcBlocker1)) << 1 | int(init(Stage::DcBlocker2)) << 2 |
           int(init(Stage::SecondIntegrator)) << 3;
    key |= int(settings.lowPassState == kStageDesigned && init(Stage::LowPass)) << 4;
    key |= int(settings.highPassState == kStageDesigned && init(Stage::HighPass)) << 5;
    key |= int(settings.envelopeState == kStageDesigned && init(Stage::Envelope1) && init(Stage::Envelope2)) << 6;
    return key;
}

// With mode 4 and all stages on, the samples go 0→1→0 through the DC blockers, then to 1 (mode,
// scale), 0 (second integrator), 1 (low-pass) and 0 (high-pass). The envelope goes 0→1→0, so the
// output is in buffer 0 after 11 of the 12 possible steps.
void FilterChain::MakePlan(Chain& c, int mode, int key, StagePlan& plan) {
    plan = {};
    plan.key = key;
    // Buffer that holds the latest samples; it flips with each stage added through `next`.
    std::uint8_t cur = 0;
    const auto add = [&](StepOp op, Stage stage, std::uint8_t from, std::uint8_t to) {
        const int order = op == StepOp::Iir ? c.stages[std::size_t(stage)].Order() : 0;
        plan.steps[plan.count++] = {op, stage, from, to, std::uint8_t(order)};
    };
    const auto next = [&](Stage stage) {
        add(StepOp::Iir, stage, cur, std::uint8_t(1 - cur));
        cur = std::uint8_t(1 - cur);
    };
    const auto on = [&](int bit) { return (key >> bit & 1) != 0; };

    // The pair goes to buffer 1 and back, so `cur` rightly stays 0. This relies on setup
    // initialising both blockers together.
    if (mode == 3 || mode == 4) {
        if (on(1)) add(StepOp::Iir, Stage::DcBlocker1, 0, 1);
        if (on(2)) add(StepOp::Iir, Stage::DcBlocker2, 1, 0);
    }
    // Before the first setup the mode stage is not initialised; the input then passes on as it is.
    if (on(0)) next(Stage::Mode);
    add(StepOp::Scale, Stage::Mode, cur, cur);
    if (mode == 4 && on(3)) next(Stage::SecondIntegrator);
    if (on(4)) next(Stage::LowPass);
    if (on(5)) next(Stage::HighPass);
    if (on(6)) {
        // Square, smooth twice, take the root: a running RMS. The two sections cross over and
        // back, so `cur` does not change.
        add(StepOp::Square, Stage::Mode, cur, cur);
        add(StepOp::Iir, Stage::Envelope1, cur, std::uint8_t(1 - cur));
        add(StepOp::Iir, Stage::Envelope2, std::uint8_t(1 - cur), cur);
        add(StepOp::ClampSqrt, Stage::Mode, cur, cur);
    }
    plan.out = cur;
}

// Runs of second-order stages, with the scaling and squaring before them, go through one
// cascade from the run's first input buffer to its last output buffer: the samples are those of
// the steps run one after another, and the later steps read only the last output.
void FilterChain::MakeRuns(Chain& c, const StagePlan& plan) {
    c.runCount = 0;
    std::uint8_t cascadeUsed = 0;
    const auto fusable = [&](const PlanStep& s) {
        return s.op == StepOp::Scale || s.op == StepOp::Square || (s.op == StepOp::Iir && s.order == 2);
    };
    for (std::size_t i = 0; i < plan.count;) {
        if (fusable(plan.steps[i])) {
            const std::uint8_t first = cascadeUsed;
            std::size_t used = 0;
            // Collects the scale and square that come before a stage, to be applied to that
            // stage's input.
            dsp::CascadeStep pending;
            std::size_t j = i;
            for (; j < plan.count && fusable(plan.steps[j]) && used < dsp::kMaxCascadeSteps; ++j) {
                const PlanStep& s = plan.steps[j];
                if (s.op == StepOp::Iir) {
                    pending.filter = &c.stages[std::size_t(s.stage)];
                    c.cascade[cascadeUsed++] = pending;
                    ++used;
                    pending = {};
                } else if (pending.square) {
                    break;  // a second operation before one stage: let the vector steps do it
                } else if (s.op == StepOp::Scale) {
                    pending.gain = c.scale;
                } else {
                    pending.square = true;
                }
            }
            // Vector steps gathered after the run's last stage run on their own.
            while (j > i && plan.steps[j - 1].op != StepOp::Iir) --j;
            // Mode, Scale, Square, Envelope1, Envelope2 can form one run of five steps but three
            // cascade entries, the middle one carrying gain and square. Without a stage there is
            // nothing to carry them, and the step becomes a run of its own below.
            if (used > 0) {
                c.runs[c.runCount++] = {std::uint8_t(i), std::uint8_t(j - i), first, std::uint8_t(used)};
                i = j;
                continue;
            }
        }
        // A cascade count of 0 marks a single step for ProcessFilterBlock.
        c.runs[c.runCount++] = {std::uint8_t(i), 1, 0, 0};
        ++i;
    }
    c.runsKey = plan.key;
}

// Only one plan for other settings is kept, so switching between two such combinations rebuilds it
// each time. The returned reference points into the chain and its content changes with a later
// setup or rebuild.
const StagePlan& FilterChain::Plan(int filter, const FilterSettings& settings) {
    Chain& c = (*m_chains)[std::size_t(filter)];
    const int key = PlanKey(c, settings);
    if (key == c.plan.key) return c.plan;
    if (key != c.changed.key) MakePlan(c, ClampMode(settings.mode), key, c.changed);
    return c.changed;
}

std::span<const float> FilterChain::ProcessFilterBlock(int filter, const FilterSettings& settings, std::size_t n) {
    if (filter < 0 || filter >= kMaxFilters) return {};
    n = std::min(n, kMaxBlockSamples);
    Chain& c = (*m_chains)[std::size_t(filter)];
    const StagePlan& plan = Plan(filter, settings);
    // The runs exist once per chain, for either plan, so they are remade when the block uses the
    // other one.
    if (c.runsKey != plan.key) MakeRuns(c, plan);
    float* const bufs[2] = {m_buffers[0].get(), m_buffers[1].get()};

    for (std::size_t r = 0; r < c.runCount; ++r) {
        const Chain::Run& run = c.runs[r];
        const PlanStep& first = plan.steps[run.first];
        if (run.cascadeCount > 0) {
            const PlanStep& last = plan.steps[run.first + run.count - 1];
            // An even number of stages, such as mode and low-pass, ends in the buffer it began in,
            // so input and output may be the same memory.
            dsp::ProcessCascade(std::span(c.cascade.data() + run.cascadeFirst, run.cascadeCount),
                                std::span<const float>(bufs[first.from], n), std::span<float>(bufs[last.to], n));
            continue;
        }
        const std::span<float> src(bufs[first.from], n), dst(bufs[first.to], n);
        switch (first.op) {
            case StepOp::Iir: c.stages[std::size_t(first.stage)].Process(src, dst); break;
            case StepOp::Scale: dsp::Scale(c.scale, src); break;
            case StepOp::Square: dsp::Sqr(src); break;
            case StepOp::ClampSqrt:
                // The smoothed square can dip slightly below zero, and its root would then be NaN.
                dsp::ClampBelow(src, 0.0f);
                dsp::Sqrt(src);
                break;
        }
    }
    return {bufs[plan.out], n};
}

}  // namespace lyr::sigfilter

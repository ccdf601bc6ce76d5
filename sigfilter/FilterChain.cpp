#include "sigfilter/FilterChain.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/dsp/Vector.h"
#include "sigfilter/FilterDesign.h"
#include "sigfilter/FixedRows.h"

namespace lyr::sigfilter {
namespace {

bool IsOn(std::int32_t state) { return state == kStagePending || state == kStageDesigned; }

dsp::IirFilter& At(std::array<dsp::IirFilter, kStageCount>& s, Stage stage) { return s[std::size_t(stage)]; }

}  // namespace

float ClampDesignCutoff(float cutoff, float fs) {
    const float edge = fs / 25000;
    if (!std::isfinite(cutoff)) return edge;
    float fc = std::max(cutoff, edge);
    const double upper = fs * 0.5 - edge;
    if (fc > upper) fc = static_cast<float>(upper);
    return fc;
}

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
    if (conv.secondIntegratorRow >= 0)
        (void)At(c.stages, Stage::SecondIntegrator)
            .Init(std::span<const float>(rows[std::size_t(conv.secondIntegratorRow)]), 2);
    c.scale = conv.scale;
    c.modeRow = conv.modeRow;

    // Every stage that is on is designed, also one already at state 2: setup restarts all
    // delay lines and the rate may have changed since its last design.
    if (IsOn(settings.highPassState)) {
        settings.highPassCutoff = ClampDesignCutoff(settings.highPassCutoff, fs);
        c.highPassPoles = DesignStage(At(c.stages, Stage::HighPass), double(settings.highPassCutoff) / fs, true);
        settings.highPassState = c.highPassPoles ? kStageDesigned : kStagePending;
    }
    if (IsOn(settings.lowPassState)) {
        settings.lowPassCutoff = ClampDesignCutoff(settings.lowPassCutoff, fs);
        c.lowPassPoles = DesignStage(At(c.stages, Stage::LowPass), double(settings.lowPassCutoff) / fs, false);
        settings.lowPassState = c.lowPassPoles ? kStageDesigned : kStagePending;
    }
    if (IsOn(settings.envelopeState)) {
        settings.envelopeTime = ClampEnvelopeTime(settings.envelopeTime, fs);
        const double F = std::min((1000.0 / settings.envelopeTime) / fs, kMaxEnvelopeF);
        const auto taps = DesignRecursiveFilter(F, false, 2);
        const bool ok = taps && At(c.stages, Stage::Envelope1).Init(taps->All(), 2) &&
                        At(c.stages, Stage::Envelope2).Init(taps->All(), 2);
        if (!ok) {
            At(c.stages, Stage::Envelope1).Free();
            At(c.stages, Stage::Envelope2).Free();
        }
        settings.envelopeState = ok ? kStageDesigned : kStagePending;
    }
    return conv.output;
}

std::span<const float> FilterChain::ProcessFilterBlock(int filter, const FilterSettings& settings, std::size_t n) {
    if (filter < 0 || filter >= kMaxFilters) return {};
    n = std::min(n, kMaxBlockSamples);
    Chain& c = (*m_chains)[std::size_t(filter)];
    const int mode = ClampMode(settings.mode);
    float* const bufs[2] = {m_buffers[0].get(), m_buffers[1].get()};

    // The chain as a list of steps, each reading one buffer and writing one (the same one for
    // the in-place vector steps); buffer 0 holds the input.
    enum class Op { Iir, Scale, Square, ClampSqrt };
    struct Step {
        Op op;
        dsp::IirFilter* filter;
        int from, to;
    };
    std::array<Step, 12> steps;
    std::size_t count = 0;
    int cur = 0;
    auto add = [&](Op op, dsp::IirFilter* f, int from, int to) { steps[count++] = {op, f, from, to}; };
    auto next = [&](Stage stage) {
        add(Op::Iir, &At(c.stages, stage), cur, 1 - cur);
        cur = 1 - cur;
    };

    if (mode == 3 || mode == 4) {
        if (At(c.stages, Stage::DcBlocker1).Initialised()) add(Op::Iir, &At(c.stages, Stage::DcBlocker1), 0, 1);
        if (At(c.stages, Stage::DcBlocker2).Initialised()) add(Op::Iir, &At(c.stages, Stage::DcBlocker2), 1, 0);
    }
    // Before the first setup the mode stage is not initialised; the input then passes on as it is.
    if (At(c.stages, Stage::Mode).Initialised()) next(Stage::Mode);
    add(Op::Scale, nullptr, cur, cur);
    if (mode == 4 && At(c.stages, Stage::SecondIntegrator).Initialised()) next(Stage::SecondIntegrator);
    if (settings.lowPassState == kStageDesigned && At(c.stages, Stage::LowPass).Initialised()) next(Stage::LowPass);
    if (settings.highPassState == kStageDesigned && At(c.stages, Stage::HighPass).Initialised()) next(Stage::HighPass);
    if (settings.envelopeState == kStageDesigned && At(c.stages, Stage::Envelope1).Initialised() &&
        At(c.stages, Stage::Envelope2).Initialised()) {
        add(Op::Square, nullptr, cur, cur);
        add(Op::Iir, &At(c.stages, Stage::Envelope1), cur, 1 - cur);
        add(Op::Iir, &At(c.stages, Stage::Envelope2), 1 - cur, cur);
        add(Op::ClampSqrt, nullptr, cur, cur);
    }

    // Runs of second-order stages, with the scaling and squaring before them, go through one
    // cascade from the run's first input buffer to its last output buffer: the samples are those
    // of the steps run one after another, and the later steps read only the last output.
    std::array<dsp::CascadeStep, dsp::kMaxCascadeSteps> cascade;
    for (std::size_t i = 0; i < count;) {
        const auto fusable = [&](const Step& s) {
            return s.op == Op::Scale || s.op == Op::Square || (s.op == Op::Iir && s.filter->Order() == 2);
        };
        if (fusable(steps[i])) {
            std::size_t used = 0;
            const int from = steps[i].from;
            int to = from;
            dsp::CascadeStep pending;
            std::size_t j = i;
            for (; j < count && fusable(steps[j]) && used < cascade.size(); ++j) {
                const Step& s = steps[j];
                if (s.op == Op::Iir) {
                    pending.filter = s.filter;
                    cascade[used++] = pending;
                    pending = {};
                    to = s.to;
                } else if ((s.op == Op::Scale && pending.square) || (s.op == Op::Square && pending.square)) {
                    break;  // a second operation before one stage: let the vector steps do it
                } else if (s.op == Op::Scale) {
                    pending.gain = c.scale;
                } else {
                    pending.square = true;
                }
            }
            // Vector steps gathered after the run's last stage run on their own.
            while (j > i && steps[j - 1].op != Op::Iir) --j;
            if (used > 0) {
                dsp::ProcessCascade(std::span(cascade.data(), used), std::span<const float>(bufs[from], n),
                                    std::span<float>(bufs[to], n));
                i = j;
                continue;
            }
        }
        const Step& st = steps[i];
        const std::span<float> src(bufs[st.from], n), dst(bufs[st.to], n);
        switch (st.op) {
            case Op::Iir: st.filter->Process(src, dst); break;
            case Op::Scale: dsp::Scale(c.scale, src); break;
            case Op::Square: dsp::Sqr(src); break;
            case Op::ClampSqrt:
                dsp::ClampBelow(src, 0.0f);
                dsp::Sqrt(src);
                break;
        }
        ++i;
    }
    return {bufs[cur], n};
}

}  // namespace lyr::sigfilter

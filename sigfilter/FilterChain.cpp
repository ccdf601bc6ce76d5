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

FilterChain::FilterChain() {
    for (auto& b : buffers_) b = std::make_unique<float[]>(kMaxBlockSamples);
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
    Chain& c = chains_[std::size_t(filter)];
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
    Chain& c = chains_[std::size_t(filter)];
    const int mode = ClampMode(settings.mode);
    float* const bufs[2] = {buffers_[0].get(), buffers_[1].get()};

    // The block's program: each step reads one buffer and writes one (the same one for the
    // in-place vector steps), in the order of the chain.
    enum class Op { Iir, Scale, Envelope };
    struct Step {
        Op op;
        dsp::IirFilter* filter;
        int from, to;
    };
    std::array<Step, 8> steps;
    int count = 0;
    int cur = 0;
    auto iir = [&](Stage stage, int from, int to) { steps[std::size_t(count++)] = {Op::Iir, &At(c.stages, stage), from, to}; };

    if (mode == 3 || mode == 4) {
        if (At(c.stages, Stage::DcBlocker1).Initialised()) iir(Stage::DcBlocker1, 0, 1);
        if (At(c.stages, Stage::DcBlocker2).Initialised()) iir(Stage::DcBlocker2, 1, 0);
    }
    // Before the first setup the mode stage is not initialised; the input then passes on as it is.
    if (At(c.stages, Stage::Mode).Initialised()) {
        iir(Stage::Mode, 0, 1);
        cur = 1;
    }
    steps[std::size_t(count++)] = {Op::Scale, nullptr, cur, cur};
    auto next = [&](Stage stage) {
        iir(stage, cur, 1 - cur);
        cur = 1 - cur;
    };
    if (mode == 4 && At(c.stages, Stage::SecondIntegrator).Initialised()) next(Stage::SecondIntegrator);
    if (settings.lowPassState == kStageDesigned && At(c.stages, Stage::LowPass).Initialised()) next(Stage::LowPass);
    if (settings.highPassState == kStageDesigned && At(c.stages, Stage::HighPass).Initialised()) next(Stage::HighPass);
    if (settings.envelopeState == kStageDesigned && At(c.stages, Stage::Envelope1).Initialised() &&
        At(c.stages, Stage::Envelope2).Initialised())
        steps[std::size_t(count++)] = {Op::Envelope, nullptr, cur, 1 - cur};

    // Every stage is causal and sample by sample, so running the whole program over short
    // chunks gives exactly the samples of running each stage over the whole block; the
    // recursions of consecutive stages, independent of each other, then overlap in the core.
    constexpr std::size_t kChunk = 32;
    for (std::size_t pos = 0; pos < n; pos += kChunk) {
        const std::size_t len = std::min(kChunk, n - pos);
        auto span = [&](int b) { return std::span<float>(bufs[b] + pos, len); };
        for (int i = 0; i < count; ++i) {
            const Step& st = steps[std::size_t(i)];
            switch (st.op) {
            case Op::Iir:
                st.filter->Process(span(st.from), span(st.to));
                break;
            case Op::Scale:
                dsp::Scale(c.scale, span(st.from));
                break;
            case Op::Envelope: {
                const auto v = span(st.from), w = span(st.to);
                dsp::Sqr(v);
                At(c.stages, Stage::Envelope1).Process(v, w);
                At(c.stages, Stage::Envelope2).Process(w, v);
                dsp::ClampBelow(v, 0.0f);
                dsp::Sqrt(v);
                break;
            }
            }
        }
    }
    return {bufs[cur], n};
}

}  // namespace lyr::sigfilter

#include "drivers/common/Variants.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

namespace lyr::usbdaq::variants {

namespace {

void BumpChangeCount(DSP_PARAMS& d) { d.changeCount = static_cast<std::uint16_t>(d.changeCount + 1); }

bool Refused(DEVICE_CONTEXT& ctx, DSP_PARAMS& r) {
    if (!IsBlocked(ctx, r)) return false;
    r.result = kResultBlocked;
    return true;
}

void NewFrame(DSP_COMMAND& f, std::uint16_t code, std::uint16_t word2, std::uint32_t length) {
    std::memset(f.bytes(), 0, sizeof f);
    f.code = code;
    f.word2 = word2;
    f.length = length;
}

// ---- weights ----

std::size_t InputWeightOffset(const ModelConfig& m, unsigned i, std::uint16_t channels) {
    return 0x150 + (m.spacedInputWeights && channels <= 4 ? 8 * i : 4 * i);
}

void ReadWeights(DEVICE_CONTEXT& ctx, DSP_PARAMS& r) {
    if (Refused(ctx, r)) return;
    std::lock_guard cl(ctx.commandLock);
    ctx.command.code = 19;
    const std::uint32_t x = ExchangeCommand(ctx);
    std::lock_guard sl(ctx.stateLock);
    if (x == 0) {
        DeriveChannelWeights(*ctx.model, ctx.params, ctx.command);
        BumpChangeCount(ctx.params);
    }
    r = ctx.params;
    r.result = x;
}

void WriteWeights(DEVICE_CONTEXT& ctx, DSP_PARAMS& r) {
    if (Refused(ctx, r)) return;
    std::lock_guard cl(ctx.commandLock);
    {
        std::lock_guard sl(ctx.stateLock);
        const DSP_PARAMS& d = ctx.params;
        for (unsigned i = 0; i < 32; ++i) {
            const std::size_t off = InputWeightOffset(*ctx.model, i, d.adcChannels);
            if (off + 4 <= 0x1D0) ctx.command.Put<std::uint32_t>(off, d.adcChannelWeightBits[i]);
        }
        for (unsigned i = 0; i < 4; ++i) ctx.command.Put<std::uint32_t>(0x1D0 + 4 * i, d.dacChannelWeightBits[i]);
    }
    ctx.command.code = 20;
    r.result = ExchangeCommand(ctx);
}

// ---- calibration ----

bool Blank(std::uint32_t v) { return v == 0 || v == 0xFFFFFFFFu; }

// Values of the model's table that the device context holds.
unsigned TableValues(const ModelConfig& m) {
    return std::min<unsigned>(m.calibrationValues, std::extent_v<decltype(DEVICE_CONTEXT::calibration)>);
}

struct Table {
    const ModelConfig& m;
    std::uint32_t* v;
    [[nodiscard]] unsigned N() const { return m.calibrationChannels; }
    [[nodiscard]] bool Has(unsigned idx) const { return idx < TableValues(m); }
    [[nodiscard]] unsigned InWeight(unsigned i, unsigned g) const { return 3 * i + g; }
    [[nodiscard]] unsigned InOffset(unsigned i, unsigned g) const { return 3 * N() + 3 * i + g; }
    [[nodiscard]] unsigned OutWeight(unsigned g) const { return 6 * N() + g; }
    [[nodiscard]] unsigned OutOffset(unsigned g) const { return 6 * N() + 3 + g; }
    // A gain weight is taken when its top four bits agree with the nominal one of the
    // built-in table (any non-blank value when the model has none).
    [[nodiscard]] bool Agrees(unsigned idx, std::uint32_t w) const {
        if (Blank(w)) return false;
        return !m.builtInCalibration || (w >> 28) == (m.builtInCalibration[idx] >> 28);
    }
};

bool KeepsTable(const DEVICE_CONTEXT& ctx) {
    return ctx.model->calibrationValues != 0 && ctx.params.moduleCount >= ctx.model->calibrationMinModules;
}

std::uint16_t GainStep(std::uint16_t code) { return std::min<std::uint16_t>(code, 2); }

std::uint32_t SendTable(DEVICE_CONTEXT& ctx, std::uint16_t word2) {
    const std::uint32_t bytes = 4u * TableValues(*ctx.model);
    NewFrame(ctx.command, 20, word2, bytes);
    std::memcpy(ctx.command.payload, ctx.calibration, bytes);
    return ExchangeCommand(ctx);
}

std::uint32_t ReadTable(DEVICE_CONTEXT& ctx) {
    const ModelConfig& m = *ctx.model;
    const std::uint32_t bytes = 4u * TableValues(m);
    NewFrame(ctx.command, 19, 1, bytes);
    const std::uint32_t x = ExchangeCommand(ctx);
    if (x == 0 && ctx.command.length == bytes) std::memcpy(ctx.calibration, ctx.command.payload, bytes);
    if (Blank(ctx.calibration[0]) && m.builtInCalibration) std::memcpy(ctx.calibration, m.builtInCalibration, bytes);
    std::lock_guard sl(ctx.stateLock);
    ApplyCalibration(ctx);
    return x;
}

}  // namespace

void HandleSetWeights(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    if (Refused(ctx, r)) return;
    std::lock_guard sl(ctx.stateLock);
    DSP_PARAMS& d = ctx.params;
    const bool shortBlock = ctx.model->blockSize < sizeof(DSP_PARAMS);
    for (unsigned i = 0; i < 32; ++i)
        d.adcChannelWeightBits[i] = i < d.adcChannels && !(shortBlock && i > 0) ? r.adcChannelWeightBits[i].get() : 0u;
    for (unsigned i = 0; i < 4; ++i)
        d.dacChannelWeightBits[i] = i < d.dacChannels && !shortBlock ? r.dacChannelWeightBits[i].get() : 0u;
    BumpChangeCount(d);
    r.result = 0;
}

void HandleReadWeights(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) { ReadWeights(ctx, r); }
void HandleWriteWeights(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) { WriteWeights(ctx, r); }

void ApplyCalibration(DEVICE_CONTEXT& ctx) {
    DSP_PARAMS& d = ctx.params;
    const Table t{*ctx.model, ctx.calibration};
    const unsigned inputs = std::min<unsigned>(t.N(), d.adcChannels);
    for (unsigned i = 0; i < inputs; ++i) {
        const unsigned g = GainStep(d.adcGainCode[i]);
        const std::uint32_t w0 = t.v[t.InWeight(i, 0)];
        if ((w0 >> 28) == (d.adcChannelWeightBits[i] >> 28)) d.adcChannelWeightBits[i] = w0;
        if (g == 0) {
            d.adcGainFactor[i] = 1.0;
        } else if (const std::uint32_t wg = t.v[t.InWeight(i, g)]; t.Agrees(t.InWeight(i, g), wg)) {
            d.adcGainFactor[i] = std::bit_cast<double>(WidenSingleBits(wg));
        }
        wdf::StoreLe<std::uint32_t>(d.bytes(), 1360 + 4 * i, t.v[t.InOffset(i, g)]);
    }
    d.adcChannelValue[0] = 1.0;
    d.adcChannelValue[1] = 1.0;
    if (!t.Has(t.OutOffset(2)) || d.dacChannels == 0) return;
    const unsigned g = GainStep(d.dacGainCode[0]);
    const std::uint32_t w0 = t.v[t.OutWeight(0)];
    if ((w0 >> 28) == (d.dacChannelWeightBits[0] >> 28)) d.dacChannelWeightBits[0] = w0;
    if (g == 0) {
        d.dacGainFactor[0] = 1.0;
    } else if (const std::uint32_t wg = t.v[t.OutWeight(g)]; t.Agrees(t.OutWeight(g), wg)) {
        d.dacGainFactor[0] = std::bit_cast<double>(WidenSingleBits(wg));
    }
    wdf::StoreLe<std::uint32_t>(d.bytes(), 1488, t.v[t.OutOffset(g)]);
}

void ReadCalibration(DEVICE_CONTEXT& ctx) { (void)ReadTable(ctx); }

void CalibrateAfterInitialize(DEVICE_CONTEXT& ctx) {
    bool keeps;
    {
        std::lock_guard sl(ctx.stateLock);
        keeps = KeepsTable(ctx);
    }
    if (keeps) ReadCalibration(ctx);
}

void HandleCalibrationEntry(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    if (Refused(ctx, r)) return;
    std::lock_guard cl(ctx.commandLock);
    std::lock_guard sl(ctx.stateLock);
    const std::uint32_t ch = r.adcChannelMask;
    // The channel index selects table entries: one beyond the inputs would read past them.
    if (ch >= ctx.params.adcChannels || ch >= std::max<unsigned>(ctx.model->calibrationChannels, 1)) {
        r.result = 3;
        return;
    }
    const unsigned g = GainStep(r.adcGainCode[ch]);
    const Table t{*ctx.model, ctx.calibration};
    if (KeepsTable(ctx)) {
        r.adcChannelWeightBits[0] = t.v[t.InWeight(ch, g)];
        wdf::StoreLe<std::uint32_t>(r.bytes(), 1360, t.v[t.InOffset(ch, g)]);
    } else {
        r.adcChannelWeightBits[0] = ctx.params.adcChannelWeightBits[ch].get();
        wdf::StoreLe<std::uint32_t>(r.bytes(), 1360, 0);
    }
    r.result = 0;
}

void HandleUpdateCalibration(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    if (Refused(ctx, r)) return;
    std::lock_guard cl(ctx.commandLock);
    bool keeps;
    {
        std::lock_guard sl(ctx.stateLock);
        DSP_PARAMS& d = ctx.params;
        keeps = KeepsTable(ctx);
        const Table t{*ctx.model, ctx.calibration};
        if (r.direction == 0) {
            const std::uint32_t ch = r.adcChannelMask;
            if (ch >= d.adcChannels || (keeps && ch >= t.N())) {
                r.result = 3;
                return;
            }
            if (!keeps) {
                d.adcChannelWeightBits[ch] = r.adcChannelWeightBits[0].get();
                BumpChangeCount(d);
                r.result = 0;
                return;
            }
            const unsigned g = GainStep(r.adcGainCode[ch]);
            t.v[t.InWeight(ch, g)] = r.adcChannelWeightBits[0];
            t.v[t.InOffset(ch, g)] = wdf::LoadLe<std::uint32_t>(r.bytes(), 1360);
        } else {
            if (!keeps || !t.Has(t.OutOffset(2)) || d.dacChannels == 0) {
                r.result = 3;
                return;
            }
            const unsigned g = GainStep(r.dacGainCode[0]);
            t.v[t.OutWeight(g)] = r.dacChannelWeightBits[0];
            t.v[t.OutOffset(g)] = wdf::LoadLe<std::uint32_t>(r.bytes(), 1488);
        }
        ApplyCalibration(ctx);
    }
    r.result = SendTable(ctx, 1);
    std::lock_guard sl(ctx.stateLock);
    BumpChangeCount(ctx.params);
}

void HandleReadCalibration(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    if (Refused(ctx, r)) return;
    std::lock_guard cl(ctx.commandLock);
    bool keeps;
    {
        std::lock_guard sl(ctx.stateLock);
        keeps = KeepsTable(ctx);
    }
    std::uint32_t x;
    if (keeps) {
        x = ReadTable(ctx);
    } else {
        NewFrame(ctx.command, 19, 0, 0);
        x = ExchangeCommand(ctx);
        const std::uint32_t w = ctx.command.At<std::uint32_t>(0x150);
        if (x == 0 && !Blank(w)) {
            std::lock_guard sl(ctx.stateLock);
            ctx.params.adcChannelWeightBits[0] = w;
        }
    }
    std::lock_guard sl(ctx.stateLock);
    r = ctx.params;
    r.result = x;
}

void HandleWriteCalibration(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    if (Refused(ctx, r)) return;
    std::lock_guard cl(ctx.commandLock);
    r.result = SendTable(ctx, 2);
}

// ---- image and reply layouts ----

namespace {

void RestoreOutput(DSP_PARAMS& d, const DSP_PARAMS& b) {
    d.dacChannelMask = b.dacChannelMask.get();
    d.dacChannelCount = b.dacChannelCount.get();
    std::memcpy(d.dacGainCode, b.dacGainCode, sizeof d.dacGainCode);
    d.dacSetting = b.dacSetting.get();
}

void RestorePacketSizes(DSP_PARAMS& d, const DSP_PARAMS& b) {
    d.adcSamplesPerPacket = b.adcSamplesPerPacket.get();
    d.dacSamplesPerPacket = b.dacSamplesPerPacket.get();
    d.adcTransferSamples = std::uint32_t{d.adcPacketsPerTransfer} * d.adcSamplesPerPacket;
    d.dacTransferSamples = std::uint32_t{d.dacPacketsPerTransfer} * d.dacSamplesPerPacket;
}

void PutThreeWords(const DSP_PARAMS& d, DSP_COMMAND& f) {
    f.Put<std::uint16_t>(0xB0, d.modeFlagA);
    f.Put<std::uint16_t>(0xB2, d.modeFlagC);
    f.Put<std::uint16_t>(0xB4, d.word716);
}

void TakeThreeWords(DSP_PARAMS& d, const DSP_PARAMS& b, const DSP_COMMAND& f) {
    d.modeFlagA = f.At<std::uint16_t>(0xB0);
    d.modeFlagC = f.At<std::uint16_t>(0xB2);
    d.word716 = f.At<std::uint16_t>(0xB4);
    d.modeFlagB = b.modeFlagB.get();
    d.modeFlagD = b.modeFlagD.get();
    d.word1092 = b.word1092.get();
}

// The family's 16-bit mode word covers moduleMode and the byte after it.
void TakeWideMode(DSP_PARAMS& d, const DSP_COMMAND& f) {
    wdf::StoreLe<std::uint16_t>(d.bytes(), offsetof(DSP_PARAMS, moduleMode), f.At<std::uint16_t>(0xBA));
}

}  // namespace

void ImageNoRequestWord(const DSP_PARAMS&, DSP_COMMAND& f) {
    f.Put<std::uint32_t>(0x138, 0);
    f.Put<std::uint64_t>(0x48, 0);
}

void ReplyKeepModeWords(DSP_PARAMS& d, const DSP_PARAMS& b, const DSP_COMMAND&) {
    d.moduleMode = b.moduleMode;
    d.moduleWord938 = b.moduleWord938.get();
    d.word1140 = b.word1140.get();
    d.moduleWord = b.moduleWord.get();
}

void ImageTransferSizes(const DSP_PARAMS& d, DSP_COMMAND& f) {
    f.word2 = 0;
    f.Put<std::uint32_t>(0x18, d.dacChannelMask);
    f.Put<std::uint32_t>(0x1C, d.adcAuxMask);
    f.Put<std::uint32_t>(0x20, d.adcAuxWord);
    f.Put<std::uint16_t>(0xB0, f.At<std::uint16_t>(0xB8));
    f.Put<std::uint16_t>(0xB8, 0);
    f.Put<std::uint16_t>(0xC0, static_cast<std::uint16_t>(d.adcTransferSamples));
    f.Put<std::uint16_t>(0xC2, static_cast<std::uint16_t>(d.dacTransferSamples));
    for (std::size_t o = 0xD0; o <= 0xD4; o += 2) f.Put<std::uint16_t>(o, 0);
    ImageNoRequestWord(d, f);
}

void ReplyFlagsAtB0(DSP_PARAMS& d, const DSP_PARAMS& b, const DSP_COMMAND& f) {
    const std::uint16_t flags = f.At<std::uint16_t>(0xB0);
    d.modeFlagA = flags & 1;
    d.modeFlagB = (flags >> 1) & 1;
    d.modeFlagC = (flags >> 2) & 1;
    d.modeFlagD = (flags >> 3) & 1;
    d.word1092 = 1u - ((flags >> 4) & 1u);
    TakeWideMode(d, f);
    RestorePacketSizes(d, b);
    d.moduleWord938 = b.moduleWord938.get();
    d.word1140 = b.word1140.get();
    d.moduleWord = b.moduleWord.get();
}

void ImageSeparateWords(const DSP_PARAMS& d, DSP_COMMAND& f) {
    f.Put<std::uint32_t>(0x14, d.adcChannelMask);
    f.Put<std::uint32_t>(0x18, d.dacChannelMask);
    f.Put<std::uint32_t>(0x1C, d.adcAuxMask);
    f.Put<std::uint32_t>(0x20, d.adcAuxWord);
    f.Put<std::uint32_t>(0x138, d.word1140);
    PutThreeWords(d, f);
    f.Put<std::uint16_t>(0xB6, static_cast<std::uint16_t>(d.word1088));
    f.Put<std::uint16_t>(0xB8, static_cast<std::uint16_t>(d.word1092));
    for (std::size_t o = 0xD0; o <= 0xD4; o += 2) f.Put<std::uint16_t>(o, 0);
    f.Put<std::uint64_t>(0x48, 0);
    f.Put<std::uint32_t>(0xC4, 0);
}

void ReplySeparateWords(DSP_PARAMS& d, const DSP_PARAMS& b, const DSP_COMMAND& f) {
    TakeThreeWords(d, b, f);
    d.word1088 = f.At<std::uint16_t>(0xB6);
    d.word1092 = f.At<std::uint16_t>(0xB8);
    d.moduleMode = b.moduleMode;
    d.moduleWord938 = b.moduleWord938.get();
}

void ImageInputOnly(const DSP_PARAMS& d, DSP_COMMAND& f) {
    f.Put<std::uint32_t>(0x18, 0);
    f.Put<std::uint16_t>(0x26, 0);
    for (std::size_t o = 0xA8; o <= 0xAE; o += 2) f.Put<std::uint16_t>(o, 0);
    f.Put<std::uint16_t>(0xBE, 0);
    f.Put<std::uint16_t>(0xC2, 0);
    PutThreeWords(d, f);
    f.Put<std::uint16_t>(0xB6, 0);
    f.Put<std::uint16_t>(0xC0, static_cast<std::uint16_t>(d.adcTransferSamples));
    f.Put<std::uint32_t>(0xD8, 0);
    f.Put<std::uint32_t>(0x138, 0);
    f.Put<std::uint32_t>(0x13C, 0);
    f.Put<std::uint32_t>(0xC4, 0);
}

void ReplyInputOnly(DSP_PARAMS& d, const DSP_PARAMS& b, const DSP_COMMAND& f) {
    TakeThreeWords(d, b, f);
    TakeWideMode(d, f);
    d.adcChannelWeightBits[0] = f.At<std::uint32_t>(0x150);
    RestoreOutput(d, b);
    d.adcSetting = b.adcSetting.get();
    RestorePacketSizes(d, b);
    d.moduleValue1 = b.moduleValue1.get();
    d.moduleValue2 = b.moduleValue2.get();
    d.moduleValue3 = b.moduleValue3.get();
}

void ImageThreeWords(const DSP_PARAMS& d, DSP_COMMAND& f) {
    PutThreeWords(d, f);
    f.Put<std::uint32_t>(0x18, 0);
    f.Put<std::uint16_t>(0x26, 0);
    f.Put<std::uint16_t>(0xBE, 0);
    f.Put<std::uint32_t>(0xC4, 0);
    f.Put<std::uint32_t>(0x138, d.word1140);
}

void ReplyThreeWords(DSP_PARAMS& d, const DSP_PARAMS& b, const DSP_COMMAND& f) {
    TakeThreeWords(d, b, f);
    RestoreOutput(d, b);
    d.word1092 = b.word1092.get();
    d.word1140 = b.word1140.get();
    RestorePacketSizes(d, b);
}

void ImageSeparateWordsTransferSizes(const DSP_PARAMS& d, DSP_COMMAND& f) {
    PutThreeWords(d, f);
    f.Put<std::uint16_t>(0xB6, static_cast<std::uint16_t>(d.word1088));
    f.Put<std::uint16_t>(0xB8, static_cast<std::uint16_t>(d.word1092));
    f.Put<std::uint16_t>(0xC0, static_cast<std::uint16_t>(d.adcTransferSamples));
    f.Put<std::uint16_t>(0xC2, static_cast<std::uint16_t>(d.dacTransferSamples));
    f.Put<std::uint16_t>(0x24, 0);
    f.Put<std::uint16_t>(0x26, 0);
    f.Put<std::uint32_t>(0xD8, 0);
    f.Put<std::uint32_t>(0x138, 0);
    f.Put<std::uint32_t>(0x13C, 0);
}

void ReplySeparateWordsNoSizes(DSP_PARAMS& d, const DSP_PARAMS& b, const DSP_COMMAND& f) {
    ReplySeparateWords(d, b, f);
    d.word1140 = b.word1140.get();
    d.moduleValue3 = b.moduleValue3.get();
    RestorePacketSizes(d, b);
}

void TakePresenceWords(DSP_PARAMS& d, const DSP_COMMAND& f) {
    d.hasAdc = f.At<std::uint16_t>(0x08);
    d.hasDac = f.At<std::uint16_t>(0x0A);
}

void UseWeightsOperations(ModelHooks& hooks) {
    hooks.handlers[0x20] = HandleSetWeights;
    hooks.handlers[0x21] = HandleReadWeights;
    hooks.handlers[0x22] = HandleWriteWeights;
}

void UseCalibrationTable(ModelHooks& hooks) {
    hooks.handlers[0x20] = HandleUpdateCalibration;
    hooks.handlers[0x21] = HandleReadCalibration;
    hooks.handlers[0x22] = HandleWriteCalibration;
    hooks.afterInitialize = CalibrateAfterInitialize;
}

}  // namespace lyr::usbdaq::variants

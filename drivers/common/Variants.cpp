/*
 * Moves channel weights and calibration tables between the device context and the module, and
 * adapts command frames and replies to several field layouts. Request and reply share ctx.command,
 * so the request handlers hold commandLock across an exchange; stateLock guards ctx.params, is
 * taken second, and is not held while the exchange runs. A table travels from the module into
 * ctx.calibration, and ApplyCalibration then carries the entries for the active gains into
 * ctx.params. Image functions adjust an outgoing frame; Reply functions merge the returned one,
 * restoring from a second block the fields that must not follow it.
 */
#include "drivers/common/Variants.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

namespace lyr::usbdaq::variants {

namespace {

// Word 2 of the user-area commands selects the calibration table instead of the user area.
enum class TableSelect : std::uint16_t { UserArea = 0, Update = 1, Store = 2 };

// The same buffer held the previous exchange, so it is cleared whole before any header field is
// set. Payload must be copied in after this call, or the clearing would wipe it.
void NewFrame(DSP_COMMAND& f, ModuleCommand code, TableSelect select, std::uint32_t length) {
    std::memset(f.bytes(), 0, sizeof f);
    f.SetCode(code);
    f.command.header.word2 = static_cast<std::uint16_t>(select);
    f.command.header.length = length;
}

// ---- weights ----

void ReadWeights(DEVICE_CONTEXT& ctx, DSP_PARAMS& r) {
    if (Refused(ctx, r)) return;
    std::lock_guard cl(ctx.commandLock);
    ctx.command.SetCode(ModuleCommand::ReadUserArea);
    const std::uint32_t x = ExchangeCommand(ctx);
    // Taken only after the exchange, so other users of the parameters are not held up while the
    // module answers; commandLock still protects the reply in ctx.command.
    std::lock_guard sl(ctx.stateLock);
    if (x == Code(Result::Ok)) {
        DeriveChannelWeights(*ctx.model, ctx.params, ctx.command.state);
        BumpChangeCount(ctx.params);
    }
    // The copy overwrites the whole reply block, so the result has to be stored after it. On a
    // failed exchange the caller still gets the current parameters, with the error code.
    r = ctx.params;
    r.result = x;
}

void WriteWeights(DEVICE_CONTEXT& ctx, DSP_PARAMS& r) {
    if (Refused(ctx, r)) return;
    std::lock_guard cl(ctx.commandLock);
    {
        std::lock_guard sl(ctx.stateLock);
        const DSP_PARAMS& d = ctx.params;
        StateFrame& f = ctx.command.state;
        // Spacing applies only to models that ask for it and only up to 4 input channels; with 5
        // or more the index is computed unspaced.
        const bool spaced = ctx.model->spacedInputWeights && d.adcChannels <= 4;
        for (unsigned i = 0; i < 32; ++i) {
            const unsigned at = InputWeightIndex(i, spaced);
            // Spread-out indexes can run past the frame's weight array; those channels are dropped
            // rather than written beyond it.
            if (at < std::size(f.adcChannelWeightBits)) f.adcChannelWeightBits[at] = d.adcChannelWeightBits[i].get();
        }
        for (unsigned i = 0; i < 4; ++i) f.dacChannelWeightBits[i] = d.dacChannelWeightBits[i].get();
    }
    ctx.command.SetCode(ModuleCommand::WriteUserArea);
    r.result = ExchangeCommand(ctx);
}

// ---- calibration ----

// Values of the model's table that the device context holds.
unsigned TableValues(const ModelConfig& m) {
    // Taking the smaller count keeps every copy of 4 bytes per value inside ctx.calibration, even
    // when a model declares a longer table.
    return std::min<unsigned>(m.calibrationValues, std::extent_v<decltype(DEVICE_CONTEXT::calibration)>);
}

// Index view over a table it does not own; writes through v change ctx.calibration itself. Three
// gain steps per input come first as weights, then as offsets, followed by three output weights
// and three output offsets. With 4 inputs, input 2 at step 1 has its weight at 7 and its offset at
// 19, the output weights start at 24, the output offsets at 27, and the last entry is 29.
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
        if (NoWeight(w)) return false;
        // For a nominal 0x3F800000, 0x3F7FFF00 matches because both have 3 on top, while
        // 0x40000000 has 4 and is turned down.
        return !m.builtInCalibration || (w >> 28) == (m.builtInCalibration[idx] >> 28);
    }
};

// Reads ctx.params, so callers hold stateLock. A model with a table still counts as having none
// while its module count is below the model's minimum.
bool KeepsTable(const DEVICE_CONTEXT& ctx) {
    return ctx.model->calibrationValues != 0 && ctx.params.moduleCount >= ctx.model->calibrationMinModules;
}

// The table has three entries per channel, so codes 0, 1 and 2 pass unchanged and anything higher,
// such as 5, uses entry 2. This bounds the index for codes taken straight from a request.
std::uint16_t GainStep(std::uint16_t code) { return std::min<std::uint16_t>(code, 2); }

// Sends the whole cached table, not just a changed entry: 30 values make a 120-byte payload.
// Callers hold commandLock, which keeps both the frame and the table steady.
std::uint32_t SendTable(DEVICE_CONTEXT& ctx, TableSelect select) {
    const std::uint32_t bytes = 4u * TableValues(*ctx.model);
    NewFrame(ctx.command, ModuleCommand::WriteUserArea, select, bytes);
    std::memcpy(ctx.command.command.payload, ctx.calibration, bytes);
    return ExchangeCommand(ctx);
}

// Takes stateLock itself, so callers must have released it. The return value is that of the
// exchange, even when the built-in table ends up in use.
std::uint32_t ReadTable(DEVICE_CONTEXT& ctx) {
    const ModelConfig& m = *ctx.model;
    const std::uint32_t bytes = 4u * TableValues(m);
    NewFrame(ctx.command, ModuleCommand::ReadUserArea, TableSelect::Update, bytes);
    const std::uint32_t x = ExchangeCommand(ctx);
    // A reply of another length is not taken as a table; the cached one then stays as it was.
    if (x == Code(Result::Ok) && ctx.command.command.header.length == bytes)
        std::memcpy(ctx.calibration, ctx.command.command.payload, bytes);
    // The first entry stands for the whole table: if it is blank, whether from the module or
    // because nothing was ever read, the built-in values replace everything.
    if (NoWeight(ctx.calibration[0]) && m.builtInCalibration) std::memcpy(ctx.calibration, m.builtInCalibration, bytes);
    std::lock_guard sl(ctx.stateLock);
    ApplyCalibration(ctx);
    return x;
}

}  // namespace

// Changes the weights in memory only; HandleWriteWeights is the step that sends them to the
// module.
void HandleSetWeights(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    if (Refused(ctx, r)) return;
    std::lock_guard sl(ctx.stateLock);
    DSP_PARAMS& d = ctx.params;
    // With a model block shorter than DSP_PARAMS only input 0 is taken: for 8 inputs, weights 1 to
    // 31 and all output weights become 0. Otherwise channels beyond the configured counts are
    // zeroed.
    const bool shortBlock = ctx.model->blockSize < sizeof(DSP_PARAMS);
    for (unsigned i = 0; i < 32; ++i)
        d.adcChannelWeightBits[i] = i < d.adcChannels && !(shortBlock && i > 0) ? r.adcChannelWeightBits[i].get() : 0u;
    for (unsigned i = 0; i < 4; ++i)
        d.dacChannelWeightBits[i] = i < d.dacChannels && !shortBlock ? r.dacChannelWeightBits[i].get() : 0u;
    BumpChangeCount(d);
    r.result = Code(Result::Ok);
}

void HandleReadWeights(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) { ReadWeights(ctx, r); }
void HandleWriteWeights(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) { WriteWeights(ctx, r); }

// Expects stateLock to be held. Entries are picked by the gain codes now in ctx.params, so a gain
// change needs another call before factors and offsets match it.
void ApplyCalibration(DEVICE_CONTEXT& ctx) {
    DSP_PARAMS& d = ctx.params;
    const Table t{*ctx.model, ctx.calibration};
    const unsigned inputs = std::min<unsigned>(t.N(), d.adcChannels);
    for (unsigned i = 0; i < inputs; ++i) {
        const unsigned g = GainStep(d.adcGainCode[i]);
        const std::uint32_t w0 = t.v[t.InWeight(i, 0)];
        // The step 0 weight replaces the active one only if their top four bits agree, which
        // filters out entries of a different magnitude or sign. Otherwise the present weight
        // stays.
        if ((w0 >> 28) == (d.adcChannelWeightBits[i] >> 28)) d.adcChannelWeightBits[i] = w0;
        // Step 0 is the reference, so its factor is exactly 1. For steps 1 and 2 the table holds a
        // single-precision factor that is widened to double; if it is rejected, the previous
        // factor remains.
        if (g == 0) {
            d.adcGainFactor[i] = 1.0;
        } else if (const std::uint32_t wg = t.v[t.InWeight(i, g)]; t.Agrees(t.InWeight(i, g), wg)) {
            d.adcGainFactor[i] = std::bit_cast<double>(WidenSingleBits(wg));
        }
        // Offsets are copied without a plausibility test, unlike the weights.
        d.adcGainOffsetBits[i] = t.v[t.InOffset(i, g)];
    }
    d.adcChannelValue[0] = 1.0;
    d.adcChannelValue[1] = 1.0;
    // Testing the last output entry covers all six: with 4 inputs the table needs at least 30
    // values. A shorter table, or a device without outputs, leaves the output settings untouched.
    if (!t.Has(t.OutOffset(2)) || d.dacChannels == 0) return;
    const unsigned g = GainStep(d.dacGainCode[0]);
    const std::uint32_t w0 = t.v[t.OutWeight(0)];
    if ((w0 >> 28) == (d.dacChannelWeightBits[0] >> 28)) d.dacChannelWeightBits[0] = w0;
    if (g == 0) {
        d.dacGainFactor[0] = 1.0;
    } else if (const std::uint32_t wg = t.v[t.OutWeight(g)]; t.Agrees(t.OutWeight(g), wg)) {
        d.dacGainFactor[0] = std::bit_cast<double>(WidenSingleBits(wg));
    }
    d.dacGainOffsetBits[0] = t.v[t.OutOffset(g)];
}

void ReadCalibration(DEVICE_CONTEXT& ctx) { (void)ReadTable(ctx); }

// The check runs in its own scope because ReadTable takes stateLock again later.
void CalibrateAfterInitialize(DEVICE_CONTEXT& ctx) {
    bool keeps;
    {
        std::lock_guard sl(ctx.stateLock);
        keeps = KeepsTable(ctx);
    }
    if (keeps) ReadCalibration(ctx);
}

// Answers from memory without contacting the module. The chosen channel's values come back in
// element 0, whatever the channel number.
void HandleCalibrationEntry(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    if (Refused(ctx, r)) return;
    // Needed although nothing is sent: ReadTable refills ctx.calibration before it takes
    // stateLock, so stateLock alone would not keep the table still for this read.
    std::lock_guard cl(ctx.commandLock);
    std::lock_guard sl(ctx.stateLock);
    // Here the mask field carries a channel index, not a bit mask: 3 means input 3. The lower
    // limit of 1 below lets channel 0 through on models without calibration channels.
    const std::uint32_t ch = r.adcChannelMask;
    // The channel index selects table entries: one beyond the inputs would read past them.
    if (ch >= ctx.params.adcChannels || ch >= std::max<unsigned>(ctx.model->calibrationChannels, 1)) {
        r.result = Code(Result::RingLengthRange);
        return;
    }
    const unsigned g = GainStep(r.adcGainCode[ch]);
    const Table t{*ctx.model, ctx.calibration};
    if (KeepsTable(ctx)) {
        r.adcChannelWeightBits[0] = t.v[t.InWeight(ch, g)];
        r.adcGainOffsetBits[0] = t.v[t.InOffset(ch, g)];
    } else {
        r.adcChannelWeightBits[0] = ctx.params.adcChannelWeightBits[ch].get();
        r.adcGainOffsetBits[0] = 0;
    }
    r.result = Code(Result::Ok);
}

// Direction 0 edits an input entry, any other value an output entry. With a table, the change goes
// to ctx.calibration, then to the active parameters, then to the module; without one, only an
// input weight can be set, and nothing is sent.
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
                r.result = Code(Result::RingLengthRange);
                return;
            }
            if (!keeps) {
                d.adcChannelWeightBits[ch] = r.adcChannelWeightBits[0].get();
                BumpChangeCount(d);
                r.result = Code(Result::Ok);
                return;
            }
            // The gain code is looked up at the channel's own position, while the new weight and
            // offset are read from element 0.
            const unsigned g = GainStep(r.adcGainCode[ch]);
            t.v[t.InWeight(ch, g)] = r.adcChannelWeightBits[0];
            t.v[t.InOffset(ch, g)] = r.adcGainOffsetBits[0];
        } else {
            // Output values live only in the table, so without one, or without room for its output
            // part, there is nothing to edit.
            if (!keeps || !t.Has(t.OutOffset(2)) || d.dacChannels == 0) {
                r.result = Code(Result::RingLengthRange);
                return;
            }
            const unsigned g = GainStep(r.dacGainCode[0]);
            t.v[t.OutWeight(g)] = r.dacChannelWeightBits[0];
            t.v[t.OutOffset(g)] = r.dacGainOffsetBits[0];
        }
        // Must follow the edit and happen under the same lock, so that the active gains reflect
        // the new entry.
        ApplyCalibration(ctx);
    }
    // stateLock is released by now but commandLock is still held, so the table cannot change while
    // it is copied into the frame. If the exchange fails, the local edit stays, and the change
    // count still goes up.
    r.result = SendTable(ctx, TableSelect::Update);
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
        // Without a table the plain user area is read, and only its first input weight is of
        // interest.
        NewFrame(ctx.command, ModuleCommand::ReadUserArea, TableSelect::UserArea, 0);
        x = ExchangeCommand(ctx);
        const std::uint32_t w = ctx.command.state.adcChannelWeightBits[0];
        // A failed exchange or a blank weight leaves the active weight as it was.
        if (x == Code(Result::Ok) && !NoWeight(w)) {
            std::lock_guard sl(ctx.stateLock);
            ctx.params.adcChannelWeightBits[0] = w;
        }
    }
    std::lock_guard sl(ctx.stateLock);
    r = ctx.params;
    r.result = x;
}

// Sends the cached table under the Store selector, including earlier edits made by
// HandleUpdateCalibration. The table in memory is not altered.
void HandleWriteCalibration(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    if (Refused(ctx, r)) return;
    std::lock_guard cl(ctx.commandLock);
    r.result = SendTable(ctx, TableSelect::Store);
}

// ---- image and reply layouts ----

namespace {

void RestoreOutput(DSP_PARAMS& d, const DSP_PARAMS& b) {
    d.dacChannelMask = b.dacChannelMask.get();
    d.dacChannelCount = b.dacChannelCount.get();
    std::memcpy(d.dacGainCode, b.dacGainCode, sizeof d.dacGainCode);
    d.dacSetting = b.dacSetting.get();
}

// The totals are recomputed after the sizes are restored, since they depend on them: 8 packets of
// 64 samples give 512. Reversing the order would base them on the sizes from the reply.
void RestorePacketSizes(DSP_PARAMS& d, const DSP_PARAMS& b) {
    d.adcSamplesPerPacket = b.adcSamplesPerPacket.get();
    d.dacSamplesPerPacket = b.dacSamplesPerPacket.get();
    d.adcTransferSamples = std::uint32_t{d.adcPacketsPerTransfer} * d.adcSamplesPerPacket;
    d.dacTransferSamples = std::uint32_t{d.dacPacketsPerTransfer} * d.dacSamplesPerPacket;
}

void PutThreeWords(const DSP_PARAMS& d, StateFrame& f) {
    f.modeFlagA = d.modeFlagA.get();
    f.modeFlagC = d.modeFlagC.get();
    f.word716 = d.word716.get();
}

// Three words come from the reply and the other three from the second block. ReplySeparateWords
// relies on this running first, because it then replaces word1092.
void TakeThreeWords(DSP_PARAMS& d, const DSP_PARAMS& b, const StateFrame& f) {
    d.modeFlagA = f.modeFlagA.get();
    d.modeFlagC = f.modeFlagC.get();
    d.word716 = f.word716.get();
    d.modeFlagB = b.modeFlagB.get();
    d.modeFlagD = b.modeFlagD.get();
    d.word1092 = b.word1092.get();
}

void PutSeparateWords(const DSP_PARAMS& d, StateFrame& f) {
    PutThreeWords(d, f);
    f.word1088 = static_cast<std::uint16_t>(d.word1088);
    f.word1092 = static_cast<std::uint16_t>(d.word1092);
}

// The family's 16-bit mode word covers moduleMode and the byte after it.
void TakeWideMode(DSP_PARAMS& d, const StateFrame& f) {
    wdf::StoreLe<std::uint16_t>(d.bytes(), offsetof(DSP_PARAMS, moduleMode), f.moduleMode);
}

}  // namespace

void ImageNoRequestWord(const DSP_PARAMS&, StateFrame& f) {
    f.word1140 = 0;
    f.requestWord = 0;
}

// Ignores the frame entirely: these four fields keep the values of the second block whatever the
// module returned.
void ReplyKeepModeWords(DSP_PARAMS& d, const DSP_PARAMS& b, const StateFrame&) {
    d.moduleMode = b.moduleMode;
    d.moduleWord938 = b.moduleWord938.get();
    d.word1140 = b.word1140.get();
    d.moduleWord = b.moduleWord.get();
}

void ImageTransferSizes(const DSP_PARAMS& d, StateFrame& f) {
    f.word2 = 0;
    f.dacChannelMask = d.dacChannelMask.get();
    f.adcAuxMask = d.adcAuxMask.get();
    f.adcAuxWord = d.adcAuxWord.get();
    // The flags must be copied to their other position before the usual one is cleared; the other
    // way round, zero would be sent. ReplyFlagsAtB0 reads them back from that same position.
    f.relocatedFlags = f.flags.get();
    f.flags = 0;
    // The frame fields are 16 bits wide, so only the low half of each total is sent.
    f.adcTransferSamples = static_cast<std::uint16_t>(d.adcTransferSamples);
    f.dacTransferSamples = static_cast<std::uint16_t>(d.dacTransferSamples);
    ImageNoRequestWord(d, f);
}

void ReplyFlagsAtB0(DSP_PARAMS& d, const DSP_PARAMS& b, const StateFrame& f) {
    TakeFlagWord(d, f.relocatedFlags);
    TakeWideMode(d, f);
    RestorePacketSizes(d, b);
    d.moduleWord938 = b.moduleWord938.get();
    d.word1140 = b.word1140.get();
    d.moduleWord = b.moduleWord.get();
}

void ImageSeparateWords(const DSP_PARAMS& d, StateFrame& f) {
    f.adcChannelMask = d.adcChannelMask.get();
    f.dacChannelMask = d.dacChannelMask.get();
    f.adcAuxMask = d.adcAuxMask.get();
    f.adcAuxWord = d.adcAuxWord.get();
    f.word1140 = d.word1140.get();
    PutSeparateWords(d, f);
    f.requestWord = 0;
    f.word1340 = 0;
}

void ReplySeparateWords(DSP_PARAMS& d, const DSP_PARAMS& b, const StateFrame& f) {
    TakeThreeWords(d, b, f);
    d.word1088 = f.word1088.get();
    // Replaces the value TakeThreeWords has just restored, since in this layout the word does come
    // from the reply. Moving this above that call would lose it.
    d.word1092 = f.word1092.get();
    d.moduleMode = b.moduleMode;
    d.moduleWord938 = b.moduleWord938.get();
}

// Clears the output fields in the frame only; the parameters keep them, and ReplyInputOnly
// restores them from the second block so that the zeros do not come back as settings.
void ImageInputOnly(const DSP_PARAMS& d, StateFrame& f) {
    f.dacChannelMask = 0;
    f.dacChannelCount = 0;
    for (le16& g : f.dacGainCode) g = 0;
    f.dacSetting = 0;
    f.dacTransferSamples = 0;
    PutThreeWords(d, f);
    f.word1088 = 0;
    f.adcTransferSamples = static_cast<std::uint16_t>(d.adcTransferSamples);
    f.moduleValue1 = 0;
    f.word1140 = 0;
    f.moduleValue3 = 0;
    f.word1340 = 0;
}

void ReplyInputOnly(DSP_PARAMS& d, const DSP_PARAMS& b, const StateFrame& f) {
    TakeThreeWords(d, b, f);
    TakeWideMode(d, f);
    // Of the weights, only that of input 0 is taken from this reply.
    d.adcChannelWeightBits[0] = f.adcChannelWeightBits[0].get();
    RestoreOutput(d, b);
    d.adcSetting = b.adcSetting.get();
    RestorePacketSizes(d, b);
    d.moduleValue1 = b.moduleValue1.get();
    d.moduleValue2 = b.moduleValue2.get();
    d.moduleValue3 = b.moduleValue3.get();
}

void ImageThreeWords(const DSP_PARAMS& d, StateFrame& f) {
    PutThreeWords(d, f);
    f.dacChannelMask = 0;
    f.dacChannelCount = 0;
    f.dacSetting = 0;
    f.word1340 = 0;
    f.word1140 = d.word1140.get();
}

// The output fields were sent as zero by ImageThreeWords, so they are restored from the second
// block along with the packet sizes rather than read from the reply.
void ReplyThreeWords(DSP_PARAMS& d, const DSP_PARAMS& b, const StateFrame& f) {
    TakeThreeWords(d, b, f);
    RestoreOutput(d, b);
    d.word1092 = b.word1092.get();
    d.word1140 = b.word1140.get();
    RestorePacketSizes(d, b);
}

void ImageSeparateWordsTransferSizes(const DSP_PARAMS& d, StateFrame& f) {
    PutSeparateWords(d, f);
    f.adcTransferSamples = static_cast<std::uint16_t>(d.adcTransferSamples);
    f.dacTransferSamples = static_cast<std::uint16_t>(d.dacTransferSamples);
    f.adcChannelCount = 0;
    f.dacChannelCount = 0;
    f.moduleValue1 = 0;
    f.word1140 = 0;
    f.moduleValue3 = 0;
}

// Builds on ReplySeparateWords and then restores the fields this layout does not take from the
// reply. word1140 and moduleValue3 are among those ImageSeparateWordsTransferSizes sends as zero.
void ReplySeparateWordsNoSizes(DSP_PARAMS& d, const DSP_PARAMS& b, const StateFrame& f) {
    ReplySeparateWords(d, b, f);
    d.word1140 = b.word1140.get();
    d.moduleValue3 = b.moduleValue3.get();
    RestorePacketSizes(d, b);
}

}  // namespace lyr::usbdaq::variants

// The module command channel: the exchange of 512-byte frames, the parameter image and
// the state reply, module initialisation, and the control codes that exchange frames or
// move raw data.
#include <algorithm>
#include <bit>
#include <cstring>

#include "drivers/common/Driver.h"
#include "platform/wdf/Counter.h"
#include "platform/wdf/Level.h"

namespace lyr::usbdaq {

namespace {

std::uint16_t Popcount(std::uint32_t v) { return static_cast<std::uint16_t>(std::popcount(v)); }

std::uint16_t DacCount(std::uint32_t mask, std::uint16_t dacChannels) {
    std::uint32_t avail = dacChannels >= 32 ? 0xFFFFFFFFu : ((1u << dacChannels) - 1);
    return Popcount(mask & avail);
}

// memcpy for caller spans, which may be empty (and then have no data pointer).
void CopyBytes(void* dst, const void* src, std::size_t n) {
    if (n) std::memcpy(dst, src, n);
}

double BitsToDouble(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// Clears the frame's payload and header words for a data or service command.
void PrepareFrame(DSP_COMMAND& f, std::uint16_t code, std::int32_t length) {
    std::memset(f.bytes(), 0, sizeof f);
    f.code = code;
    f.word2 = 0;
    f.length = static_cast<std::uint32_t>(length);
}

std::uint32_t ReplyLength(const DSP_COMMAND& f) { return f.length.get(); }

std::uint32_t ClampedReplyLength(const DSP_COMMAND& f) {
    const std::int32_t n = static_cast<std::int32_t>(f.length.get());
    return static_cast<std::uint32_t>(std::clamp<std::int32_t>(n, 0, static_cast<std::int32_t>(kPayloadBytes)));
}

bool Refused(DEVICE_CONTEXT& ctx, DSP_PARAMS& r) {
    if (!IsBlocked(ctx, r)) return false;
    r.result = kResultBlocked;
    return true;
}

void HandleReadValue1(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    if (Refused(ctx, r)) return;
    std::lock_guard cl(ctx.commandLock);
    ctx.command.Put<std::uint32_t>(0xD8, 0);
    ctx.command.code = 1;
    r.result = ExchangeCommand(ctx);
    if (r.result != 0) ctx.command.Put<std::uint32_t>(0xD8, 0);
    std::lock_guard sl(ctx.stateLock);
    ctx.params.moduleValue1 = ctx.command.At<std::uint32_t>(0xD8);
    r.moduleValue1 = ctx.command.At<std::uint32_t>(0xD8);
}

void HandleWriteValue(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, std::uint16_t code, std::size_t offset,
                      le32 DSP_PARAMS::*field) {
    if (Refused(ctx, r)) return;
    std::lock_guard cl(ctx.commandLock);
    ctx.command.Put<std::uint32_t>(offset, (r.*field).get());
    ctx.command.code = code;
    r.result = ExchangeCommand(ctx);
    if (r.result == 0) {
        std::lock_guard sl(ctx.stateLock);
        ctx.params.*field = ctx.command.At<std::uint32_t>(offset);
    }
}

void HandleWriteValue2(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    HandleWriteValue(ctx, r, 2, 0xDC, &DSP_PARAMS::moduleValue2);
}
void HandleWriteValue3(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    HandleWriteValue(ctx, r, 3, 0x13C, &DSP_PARAMS::moduleValue3);
}

void RawTransfer(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info, wdf::UsbPipe* pipe, int timeoutMs,
                 bool commandPipe) {
    std::uint32_t length = r.userLength;
    if (length < kPacketBytes || !pipe) {
        r.result = 5;
        return;
    }
    length &= ~std::uint32_t{kPacketBytes - 1};
    std::span<std::uint8_t> buffer;
    if (!wdf::NT_SUCCESS(info.request.ProbeCallerBuffer(r.userBuffer, length, pipe->IsIn(), &buffer))) {
        r.result = 5;
        return;
    }
    r.userLength = 0;
    std::size_t n = 0;
    wdf::NTSTATUS s;
    if (commandPipe) {
        std::lock_guard cl(ctx.commandLock);
        s = PipeTransferSync(ctx, pipe, buffer.data(), length, timeoutMs, &n);
    } else {
        s = PipeTransferSync(ctx, pipe, buffer.data(), length, timeoutMs, &n);
    }
    r.userLength = static_cast<std::uint32_t>(n);
    if (s == wdf::STATUS_IO_TIMEOUT)
        r.result = 2;
    else if (!wdf::NT_SUCCESS(s))
        r.result = 3;
    else if (n != length)
        r.result = 4;
    else
        r.result = 0;
}

void HandleRawDataOut(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& i) {
    RawTransfer(ctx, r, i, ctx.dataOutPipe, ctx.rawDataTimeoutMs, false);
}
void HandleRawCommandOut(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& i) {
    RawTransfer(ctx, r, i, ctx.cmdOutPipe, ctx.commandTimeoutMs, true);
}
void HandleRawDataIn(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& i) {
    RawTransfer(ctx, r, i, ctx.dataInPipe, ctx.rawDataTimeoutMs, false);
}
void HandleRawCommandIn(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& i) {
    RawTransfer(ctx, r, i, ctx.cmdInPipe, ctx.commandTimeoutMs, true);
}

void HandleWriteUserArea(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info) {
    if (Refused(ctx, r)) return;
    std::span<std::uint8_t> src;
    if (!wdf::NT_SUCCESS(info.request.ProbeCallerBuffer(r.userBuffer, 256, false, &src))) {
        r.result = 5;
        return;
    }
    std::lock_guard cl(ctx.commandLock);
    PrepareFrame(ctx.command, 20, 0);
    std::memcpy(ctx.command.payload, src.data(), 256);
    r.result = ExchangeCommand(ctx);
    r.userLength = ReplyLength(ctx.command);
    std::lock_guard sl(ctx.stateLock);
    ctx.params.changeCount = static_cast<std::uint16_t>(ctx.params.changeCount + 1);
}

void HandleReadUserArea(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info) {
    if (Refused(ctx, r)) return;
    std::span<std::uint8_t> dst;
    if (!wdf::NT_SUCCESS(info.request.ProbeCallerBuffer(r.userBuffer, 256, true, &dst))) {
        r.result = 5;
        return;
    }
    std::lock_guard cl(ctx.commandLock);
    PrepareFrame(ctx.command, 19, 0);
    r.result = ExchangeCommand(ctx);
    if (r.result == 0) {
        std::memcpy(dst.data(), ctx.command.payload, 256);
        r.userLength = ReplyLength(ctx.command);
    }
}

void HandleReadInfo(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    if (Refused(ctx, r)) return;
    std::lock_guard cl(ctx.commandLock);
    DSP_COMMAND& f = ctx.command;
    f.code = 21;
    std::uint16_t family = 0;
    if (ctx.model->infoLengthByFamily) {
        std::lock_guard sl(ctx.stateLock);
        family = ctx.params.moduleWord936;
    }
    f.length = !ctx.model->infoLengthByFamily ? 44 : (family < 3 ? 38 : 42);
    r.result = ExchangeCommand(ctx);
    // The record words at 0x2E and 0x30 follow the family: 2 for the shorter record, at
    // most 1 for the longer one.
    if (ctx.model->infoLengthByFamily) {
        if (family < 3) {
            f.Put<std::uint16_t>(0x2E, 2);
            f.Put<std::uint16_t>(0x30, 2);
        } else {
            f.Put<std::uint16_t>(0x2E, std::min<std::uint16_t>(f.At<std::uint16_t>(0x2E), 1));
            f.Put<std::uint16_t>(0x30, std::min<std::uint16_t>(f.At<std::uint16_t>(0x30), 1));
        }
    }
    std::uint8_t* b = r.bytes();
    for (int i = 0; i < 4; ++i) b[1004 + i] = static_cast<std::uint8_t>(f.At<std::uint16_t>(8 + 2 * i));
    r.cmdParam0 = f.At<std::uint16_t>(0x10);
    for (int i = 0; i < 16; ++i) b[1008 + i] = static_cast<std::uint8_t>(f.At<std::uint16_t>(0x12 + 2 * i));
    wdf::StoreLe<std::uint16_t>(b, 1024, f.At<std::uint16_t>(0x32));
    wdf::StoreLe<std::uint16_t>(b, 1026, f.At<std::uint16_t>(0x34));
}

void HandleWriteInfo(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    if (Refused(ctx, r)) return;
    std::lock_guard cl(ctx.commandLock);
    DSP_COMMAND& f = ctx.command;
    PrepareFrame(f, 22, 44);
    const std::uint8_t* b = r.bytes();
    for (int i = 0; i < 4; ++i) f.Put<std::uint16_t>(8 + 2 * i, b[1004 + i]);
    f.Put<std::uint16_t>(0x10, r.cmdParam0);
    for (int i = 0; i < 16; ++i) f.Put<std::uint16_t>(0x12 + 2 * i, b[1008 + i]);
    f.Put<std::uint16_t>(0x32, wdf::LoadLe<std::uint16_t>(b, 1024));
    f.Put<std::uint16_t>(0x34, wdf::LoadLe<std::uint16_t>(b, 1026));
    r.result = ExchangeCommand(ctx);
}

void HandleControl(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    if (Refused(ctx, r)) return;
    std::lock_guard cl(ctx.commandLock);
    DSP_COMMAND& f = ctx.command;
    if (r.cmdParam0 == 1 && r.cmdParam1 == 1) PrepareFrame(f, 771, 0);
    if (r.cmdParam0 == 2) {
        r.result = 0;
        if (r.cmdParam2 != 0) {
            PrepareFrame(f, 770, 4);
            f.Put<std::uint16_t>(8, r.cmdParam1);
            f.Put<std::uint16_t>(10, r.cmdParam2);
        }
    }
    r.result = ExchangeCommand(ctx);
}

void HandlePing(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    if (Refused(ctx, r)) return;
    std::lock_guard cl(ctx.commandLock);
    PrepareFrame(ctx.command, 769, 0);
    std::int64_t freq = 0;
    const std::int64_t before = wdf::QueryPerformanceCounter(&freq);
    r.readTime = static_cast<std::uint64_t>(before);
    r.result = ExchangeCommand(ctx);
    const std::int64_t after = wdf::QueryPerformanceCounter(&freq);
    r.adcCompletionTime = static_cast<std::uint64_t>(after);
    r.adcCompletionInterval = static_cast<std::uint64_t>(after >= before ? after - before : before - after);
    r.counterFrequency = static_cast<std::uint64_t>(freq);
    std::memcpy(r.bytes() + 28, ctx.command.payload, 12);
}

void HandleConfigure(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    if (Refused(ctx, r)) return;
    if (r.cmdParam0 != 1) return;
    std::lock_guard cl(ctx.commandLock);
    DSP_COMMAND& f = ctx.command;
    PrepareFrame(f, 774, 0);
    const std::uint16_t p1 = r.cmdParam1;
    f.Put<std::uint16_t>(8, p1 & 0xF);
    f.Put<std::uint16_t>(10, r.cmdParam2);
    f.Put<std::uint16_t>(12, r.cmdParam3);
    f.Put<std::uint16_t>(14, (p1 >> 4) & 1);
    f.Put<std::uint16_t>(16, (p1 >> 5) & 1);
    f.Put<std::uint16_t>(18, (p1 >> 6) & 1);
    r.result = ExchangeCommand(ctx);
}

void HandleReadBlock(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info) {
    if (Refused(ctx, r)) return;
    std::lock_guard cl(ctx.commandLock);
    const std::uint32_t requested = std::min<std::uint32_t>(r.userLength, kPayloadBytes);
    if (ctx.model->readBlockProbesFirst) {
        std::span<std::uint8_t> probe;
        if (!wdf::NT_SUCCESS(info.request.ProbeCallerBuffer(r.userBuffer, requested, true, &probe))) {
            r.result = 5;
            return;
        }
    }
    PrepareFrame(ctx.command, 773, static_cast<std::int32_t>(requested));
    r.result = ExchangeCommand(ctx);
    // The copy is bounded by what the caller asked for as well as by the payload, so a long
    // reply never writes past the caller's buffer.
    const std::uint32_t n = std::min(ClampedReplyLength(ctx.command), requested);
    ctx.command.length = n;
    std::span<std::uint8_t> dst;
    if (!wdf::NT_SUCCESS(info.request.ProbeCallerBuffer(r.userBuffer, n, true, &dst))) {
        r.result = 5;
        return;
    }
    CopyBytes(dst.data(), ctx.command.payload, n);
    r.userLength = n;
}

void HandleWriteBlock(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info) {
    if (Refused(ctx, r)) return;
    const std::uint32_t n = std::min<std::uint32_t>(r.userLength, kPayloadBytes);
    std::span<std::uint8_t> src;
    if (!wdf::NT_SUCCESS(info.request.ProbeCallerBuffer(r.userBuffer, n, false, &src))) {
        r.result = 5;
        return;
    }
    std::lock_guard cl(ctx.commandLock);
    PrepareFrame(ctx.command, 772, static_cast<std::int32_t>(n));
    CopyBytes(ctx.command.payload, src.data(), n);
    r.result = ExchangeCommand(ctx);
    r.userLength = ReplyLength(ctx.command);
}

void HandleWriteWords(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info) {
    if (Refused(ctx, r)) return;
    const std::uint32_t words = std::min<std::uint32_t>(r.userLength, kPayloadBytes / 2);
    std::span<std::uint8_t> src;
    if (!wdf::NT_SUCCESS(info.request.ProbeCallerBuffer(r.userBuffer, 2 * words, false, &src))) {
        r.result = 5;
        return;
    }
    std::lock_guard cl(ctx.commandLock);
    PrepareFrame(ctx.command, 775, static_cast<std::int32_t>(words));
    CopyBytes(ctx.command.payload, src.data(), 2 * words);
    r.result = ExchangeCommand(ctx);
    r.userLength = ReplyLength(ctx.command);
}

void HandleReadBlockEx(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info) {
    if (Refused(ctx, r)) return;
    const std::uint32_t n = std::min<std::uint32_t>(r.userLength, kPayloadBytes);
    std::span<std::uint8_t> dst;
    if (!wdf::NT_SUCCESS(info.request.ProbeCallerBuffer(r.userBuffer, n, true, &dst))) {
        r.result = 5;
        return;
    }
    std::lock_guard cl(ctx.commandLock);
    PrepareFrame(ctx.command, 776, static_cast<std::int32_t>(n));
    r.result = ExchangeCommand(ctx);
    CopyBytes(dst.data(), ctx.command.payload, n);
    r.userLength = ReplyLength(ctx.command);
}

void LengthCommand(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, std::uint16_t code) {
    if (Refused(ctx, r)) return;
    std::lock_guard cl(ctx.commandLock);
    ctx.command.code = code;
    ctx.command.length = r.userLength.get();
    r.result = ExchangeCommand(ctx);
    r.userLength = ReplyLength(ctx.command);
}

void HandleCommand520(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) { LengthCommand(ctx, r, 520); }
void HandleCommand664(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) { LengthCommand(ctx, r, 664); }

void HandleReadReply(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    if (Refused(ctx, r)) return;
    std::lock_guard cl(ctx.commandLock);
    ctx.command.code = 768;
    ctx.command.length = r.userLength.get();
    r.result = ExchangeCommand(ctx);
    const std::uint32_t n = ClampedReplyLength(ctx.command);
    std::memcpy(r.bytes(), ctx.command.payload, n);
    r.userLength = n;
}

}  // namespace

void ParseCommonReply(const ModelConfig& m, DSP_PARAMS& d, const DSP_COMMAND& f);

wdf::NTSTATUS PipeTransferSync(DEVICE_CONTEXT&, wdf::UsbPipe* pipe, void* buffer, std::size_t length, int timeoutMs,
                               std::size_t* transferred) {
    *transferred = 0;
    if (!pipe) return wdf::STATUS_INVALID_PARAMETER;
    return pipe->TransferSync(buffer, length, timeoutMs, transferred);
}

std::uint32_t ExchangeCommand(DEVICE_CONTEXT& ctx) {
    if (wdf::CurrentLevel() != wdf::Level::Passive) return 1;
    std::size_t n = 0;
    (void)PipeTransferSync(ctx, ctx.cmdInPipe, ctx.scratch, sizeof ctx.scratch, ctx.drainTimeoutMs, &n);
    if (ctx.model->frameTrailer)
        for (int i = 0; i < 3; ++i) ctx.command.Put<std::uint16_t>(0x1FA + 2 * i, ctx.model->trailer[i]);
    wdf::NTSTATUS s =
        PipeTransferSync(ctx, ctx.cmdOutPipe, ctx.command.bytes(), sizeof ctx.command, ctx.commandTimeoutMs, &n);
    if (s == wdf::STATUS_IO_TIMEOUT) return 4;
    if (!wdf::NT_SUCCESS(s)) return 5;
    if (n < sizeof ctx.command) return 6;
    s = PipeTransferSync(ctx, ctx.cmdInPipe, ctx.command.bytes(), sizeof ctx.command, ctx.commandTimeoutMs, &n);
    if (s == wdf::STATUS_IO_TIMEOUT) return 8;
    if (!wdf::NT_SUCCESS(s)) return 9;
    if (n != sizeof ctx.command) return 10;
    return 0;
}

std::uint32_t QueryState(DEVICE_CONTEXT& ctx) {
    ctx.command.code = 0;
    std::uint32_t x = ExchangeCommand(ctx);
    std::lock_guard sl(ctx.stateLock);
    ParseStateReply(*ctx.model, ctx.params, ctx.command);
    return x;
}

std::uint32_t SendParameters(DEVICE_CONTEXT& ctx, std::int16_t inRun, std::int16_t outRun) {
    {
        std::lock_guard sl(ctx.stateLock);
        std::memset(ctx.command.bytes(), 0, sizeof ctx.command);
        BuildParameterImage(*ctx.model, ctx.params, ctx.command);
    }
    ctx.command.Put<std::int16_t>(4, inRun);
    ctx.command.Put<std::int16_t>(6, outRun);
    ctx.command.code = 18;
    std::uint32_t x = ExchangeCommand(ctx);
    if (x == 0) {
        std::lock_guard sl(ctx.stateLock);
        ParseStateReply(*ctx.model, ctx.params, ctx.command);
    }
    return x;
}

void BuildParameterImage(const ModelConfig& m, const DSP_PARAMS& d, DSP_COMMAND& f) {
    f.Put<std::uint16_t>(0x0C, d.moduleConfig);
    const std::uint32_t mask = d.adcChannelMask;
    f.Put<std::uint32_t>(0x14, m.imageInputMaskBits == 16 ? (mask & 0xFFFF) : mask);
    f.Put<std::uint32_t>(0x18, d.dacChannelMask & 0xFFFF);
    f.Put<std::uint32_t>(0x1C, d.adcAuxMask & 0xFFFF);
    f.Put<std::uint32_t>(0x20, d.adcAuxWord & 0xFFFF);
    f.Put<std::uint16_t>(0x24, d.adcChannelCount);
    f.Put<std::uint16_t>(0x26, d.dacChannelCount);
    for (int i = 0; i < 16; ++i) f.Put<std::uint16_t>(0x28 + 2 * i, d.adcGainCode[i]);
    f.Put<std::uint64_t>(0x48, d.requestWord);
    for (int i = 0; i < 16; ++i) f.Put<std::uint16_t>(0x68 + 2 * i, d.adcChannelAction[i]);
    for (int i = 0; i < 4; ++i) f.Put<std::uint16_t>(0xA8 + 2 * i, d.dacGainCode[i]);
    std::uint16_t flags = 0;
    if (d.modeFlagA != 0) flags |= 1;
    if (d.modeFlagB != 0) flags |= 2;
    if (d.modeFlagC != 0) flags |= 4;
    if (d.modeFlagD != 0) flags |= 8;
    if (d.word1092 == 0) flags |= 16;
    if (d.requestWord != 0) flags |= 32;
    f.Put<std::uint16_t>(0xB8, flags);
    f.Put<std::uint16_t>(0xBA, d.moduleMode);
    f.Put<std::uint16_t>(0xBC, static_cast<std::uint16_t>(d.adcSetting));
    f.Put<std::uint16_t>(0xBE, static_cast<std::uint16_t>(d.dacSetting));
    f.Put<std::uint16_t>(0xC0, d.adcSamplesPerPacket);
    f.Put<std::uint16_t>(0xC2, d.dacSamplesPerPacket);
    f.Put<std::uint32_t>(0xC4, d.word1340);
    f.Put<std::uint32_t>(0xD8, d.moduleValue1);
    f.Put<std::uint32_t>(0xDC, d.moduleValue2);
    f.Put<std::uint32_t>(0x138, d.word1140 & 0xFFFF);
    f.Put<std::uint32_t>(0x13C, d.moduleValue3);
    if (m.hooks.patchImage) m.hooks.patchImage(d, f);
}

void ParseStateReply(const ModelConfig& m, DSP_PARAMS& d, const DSP_COMMAND& f) {
    if (!m.hooks.patchReply) {
        ParseCommonReply(m, d, f);
    } else {
        const DSP_PARAMS before = d;
        ParseCommonReply(m, d, f);
        m.hooks.patchReply(d, before, f);
    }
    // A short block has no fields past its end: nothing from the reply is kept there.
    if (m.blockSize < sizeof d) std::memset(d.bytes() + m.blockSize, 0, sizeof d - m.blockSize);
}

void ParseCommonReply(const ModelConfig& m, DSP_PARAMS& d, const DSP_COMMAND& f) {
    if (d.adcChannelMask != 0) d.adcChannelMask = f.At<std::uint32_t>(0x14);
    if (d.dacChannelMask != 0) d.dacChannelMask = f.At<std::uint32_t>(0x18);
    d.adcAuxMask = f.At<std::uint32_t>(0x1C);
    d.adcAuxWord = f.At<std::uint32_t>(0x20);
    d.adcChannelCount = Popcount(d.adcChannelMask);
    d.dacChannelCount = DacCount(d.dacChannelMask, d.dacChannels);
    for (int i = 0; i < 16; ++i) d.adcGainCode[i] = f.At<std::uint16_t>(0x28 + 2 * i);
    d.moduleWord = f.At<std::uint64_t>(0x48);
    for (auto& a : d.adcChannelAction) a = 0;
    for (int i = 0; i < 4; ++i) d.dacGainCode[i] = f.At<std::uint16_t>(0xA8 + 2 * i);
    const std::uint16_t flags = f.At<std::uint16_t>(0xB8);
    d.modeFlagA = flags & 1;
    d.modeFlagB = (flags >> 1) & 1;
    d.modeFlagC = (flags >> 2) & 1;
    d.modeFlagD = (flags >> 3) & 1;
    d.word1092 = 1u - ((flags >> 4) & 1u);
    d.moduleMode = static_cast<std::uint8_t>(f.At<std::uint16_t>(0xBA));
    d.adcSetting = f.At<std::uint16_t>(0xBC);
    d.dacSetting = f.At<std::uint16_t>(0xBE);
    d.adcSamplesPerPacket = std::clamp<std::uint16_t>(f.At<std::uint16_t>(0xC0), 2, m.adcSamplesPerPacketMax);
    std::uint16_t ds = f.At<std::uint16_t>(0xC2);
    d.dacSamplesPerPacket = ds == 0 ? 1 : std::min<std::uint16_t>(ds, m.dacSamplesPerPacketMax);
    d.word1340 = f.At<std::uint32_t>(0xC4);
    d.moduleValue1 = f.At<std::uint32_t>(0xD8);
    d.moduleValue2 = f.At<std::uint32_t>(0xDC);
    d.cmdParam0 = f.At<std::uint16_t>(0xE0);
    d.cmdParam1 = f.At<std::uint16_t>(0xE2);
    d.cmdParam2 = f.At<std::uint16_t>(0xE4);
    d.moduleWord938 = f.At<std::uint16_t>(0xEA);
    std::memcpy(d.moduleText, f.bytes() + 0xEC, 31);
    d.moduleText[31] = 0;
    d.word1140 = f.At<std::uint32_t>(0x138);
    d.moduleValue3 = f.At<std::uint32_t>(0x13C);
    d.adcTransferSamples = std::uint32_t{d.adcPacketsPerTransfer} * d.adcSamplesPerPacket;
    d.dacTransferSamples = std::uint32_t{d.dacPacketsPerTransfer} * d.dacSamplesPerPacket;
    d.word904 = 0;
    d.userBuffer = 0;
}

void DeriveChannelWeights(const ModelConfig& m, DSP_PARAMS& d, const DSP_COMMAND& f) {
    const std::uint32_t aw = f.At<std::uint32_t>(0x140), dw = f.At<std::uint32_t>(0x148);
    // A short block (1200 bytes) holds only the first input weight: what lies beyond it is
    // not part of the driver's block and stays zero.
    const auto inBlock = [&](const le32& field) {
        return static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(&field) - d.bytes()) + 4 <= m.blockSize;
    };
    for (unsigned i = 0; i < 32; ++i) {
        std::uint32_t w = 0;
        if (i < d.adcChannels && inBlock(d.adcChannelWeightBits[i])) {
            w = f.At<std::uint32_t>(0x150 + (m.spacedInputWeights && d.adcChannels <= 4 ? 8 * i : 4 * i));
            if ((w >> 28) != (aw >> 28)) w = aw;
        }
        d.adcChannelWeightBits[i] = w;
    }
    for (unsigned i = 0; i < 4; ++i) {
        std::uint32_t w = 0;
        if (i < d.dacChannels && inBlock(d.dacChannelWeightBits[i])) {
            w = f.At<std::uint32_t>(0x1D0 + 4 * i);
            if ((w >> 28) != (dw >> 28)) w = dw;
        }
        d.dacChannelWeightBits[i] = w;
    }
}

std::uint64_t WidenSingleBits(std::uint32_t bits) {
    const std::uint32_t low = bits << 29;
    std::uint32_t high = (bits & 0x80000000u) | ((bits >> 3) & 0x0FFFFFFFu);
    if ((bits & 0x7F800000u) != 0) high += 0x38000000u;
    return (std::uint64_t{high} << 32) | low;
}

std::uint32_t InitializeModule(DEVICE_CONTEXT& ctx) {
    const ModelConfig& m = *ctx.model;
    {
        std::lock_guard sl(ctx.stateLock);
        std::memset(ctx.params.bytes(), 0, sizeof ctx.params);
        std::memset(ctx.command.bytes(), 0, sizeof ctx.command);
        ctx.params.adcRingSamples = m.adcRingSamples;
        ctx.params.dacRingSamples = m.dacRingSamples;
        ctx.params.adcRingKernelAddress = reinterpret_cast<std::uintptr_t>(ctx.adc.ringAddress);
        ctx.params.dacRingKernelAddress = reinterpret_cast<std::uintptr_t>(ctx.dac.ringAddress);
        // adcActive and dacActive say whether a request is really in flight; only the stream
        // routines change them, so a re-initialisation while a request is out cannot let a
        // second request onto the same bounce buffer.
    }
    std::uint32_t x = QueryState(ctx);
    if (x != 0) return x;
    {
        std::lock_guard sl(ctx.stateLock);
        DSP_PARAMS& d = ctx.params;
        const DSP_COMMAND& f = ctx.command;
        const ModelDefaults& def = m.defaults;
        const std::uint16_t inCh = f.At<std::uint16_t>(0x0E), outCh = f.At<std::uint16_t>(0x10);
        d.hasAdc = inCh != 0 ? 1 : 0;
        d.hasDac = outCh != 0 ? 1 : 0;
        d.moduleConfig = f.At<std::uint16_t>(0x0C);
        d.adcChannels = (inCh >= 1 && inCh <= m.adcChannelsMax) ? inCh : m.adcChannelsMax;
        d.dacChannels = (outCh >= 1 && outCh <= m.dacChannelsMax) ? outCh : m.dacChannelsMax;
        if (m.dacChannelsRule == DacChannelsRule::ZeroStaysZero && outCh == 0) d.dacChannels = 0;
        if (m.dacChannelsRule == DacChannelsRule::AlwaysOne) d.dacChannels = 1;
        d.adcRunning = 0;
        d.dacRunning = 0;
        d.adcAuxWord = 0;
        d.adcChannelMask = d.adcChannels >= 32 ? 0xFFFFFFFFu : ((1u << d.adcChannels) - 1);
        d.adcChannelCount = d.adcChannels.get();
        if (d.dacChannels != 0) {
            d.dacChannelMask = 1;
            d.dacChannelCount = 1;
        }
        d.moduleWord92 = def.moduleWord92;
        for (auto& g : d.adcGainFactor) g = 1.0;
        d.modeFlagA = d.modeFlagB = d.modeFlagC = d.modeFlagD = 0;
        d.word716 = def.word716;
        d.moduleMode = def.moduleMode;
        d.adcRate = def.adcRate;
        d.adcClock = def.adcClock;
        d.dacClock = def.dacClock;
        d.adcSetting = def.adcSetting;
        d.dacSetting = def.dacSetting;
        d.dacRate = def.dacRate;
        for (int i = 0; i < 4; ++i) d.limitWords[i] = def.limitWords[i];
        d.word820 = def.word820;
        d.adcSamplesPerPacket = def.adcSamplesPerPacket;
        d.dacSamplesPerPacket = def.dacSamplesPerPacket;
        d.adcSamplesPerPacketMax = m.adcSamplesPerPacketMax;
        d.dacSamplesPerPacketMax = m.dacSamplesPerPacketMax;
        d.adcPacketsPerTransfer = def.adcPacketsPerTransfer;
        d.dacPacketsPerTransfer = def.dacPacketsPerTransfer;
        d.adcPacketsPerTransferMax = m.adcPacketsPerTransferMax;
        d.dacPacketsPerTransferMax = m.dacPacketsPerTransferMax;
        d.adcTransferSamples = std::uint32_t{d.adcPacketsPerTransfer} * d.adcSamplesPerPacket;
        d.dacTransferSamples = std::uint32_t{d.dacPacketsPerTransfer} * d.dacSamplesPerPacket;
        d.adcTransferSamplesMax = m.adcTransferSamplesMax;
        d.dacTransferSamplesMax = m.dacTransferSamplesMax;
        d.word1088 = def.word1088;
        d.word1092 = def.word1092;
        d.value1096 = def.value1096;
        d.value1104 = def.value1104;
        d.value1112 = def.value1112;
        d.value1352 = def.value1352;
        if (m.blockSize >= offsetof(DSP_PARAMS, word1344) + 4) {
            d.word1340 = def.word1340;
            d.word1344 = def.word1344;
        }

        const std::uint32_t aw = f.At<std::uint32_t>(0x140), dw = f.At<std::uint32_t>(0x148);
        d.adcCountWeight = (aw != 0 && aw != 0xFFFFFFFFu) ? BitsToDouble(WidenSingleBits(aw)) : def.adcCountWeight;
        d.dacCountWeight = (dw != 0 && dw != 0xFFFFFFFFu) ? BitsToDouble(WidenSingleBits(dw)) : def.dacCountWeight;
        DeriveChannelWeights(m, d, f);
        ctx.identityWord1 = f.At<std::uint32_t>(0x12C);
        ctx.identityWord2 = f.At<std::uint32_t>(0x134);
        d.cmdParam3 = static_cast<std::uint16_t>(ctx.identityWord1);
        d.moduleWord936 = f.At<std::uint16_t>(0x130);
        std::uint16_t count = f.At<std::uint16_t>(0x1F8);
        if (count == 0 || count > 1000) count = 1;
        d.moduleCount = count;
        std::memset(d.modelName, 0, sizeof d.modelName);
        const char* moduleName = reinterpret_cast<const char*>(f.bytes() + 0x10C);
        const void* end = std::memchr(moduleName, 0, 16);
        if (count > 1 && end)
            std::memcpy(d.modelName, moduleName, static_cast<const char*>(end) - moduleName);
        else
            std::strncpy(d.modelName, m.hooks.builtInNameFor ? m.hooks.builtInNameFor(d, f) : m.builtInName,
                         sizeof d.modelName - 1);
        std::strncpy(d.driverVersionText, m.versionText, sizeof d.driverVersionText - 1);
        d.driverVersion = m.driverVersion;
        if (m.hooks.initDefaults) m.hooks.initDefaults(ctx, f);
    }
    x = SendParameters(ctx, 0, 0);
    if (x != 0) return x;
    if (m.hooks.afterInitialize) m.hooks.afterInitialize(ctx);
    std::lock_guard sl(ctx.stateLock);
    std::int64_t freq = 0;
    ctx.lastCounter = wdf::QueryPerformanceCounter(&freq);
    ctx.counterFrequency = freq;
    ctx.params.readTime = static_cast<std::uint64_t>(ctx.lastCounter);
    ctx.params.counterFrequency = static_cast<std::uint64_t>(freq);
    ctx.params.result = 0;
    return 0;
}

BlockHandler CommandHandler(unsigned n) {
    switch (n) {
        case 0x0D: return HandleReadValue1;
        case 0x0E: return HandleWriteValue2;
        case 0x0F: return HandleWriteValue3;
        case 0x12: return HandleRawDataOut;
        case 0x13: return HandleRawCommandOut;
        case 0x14: return HandleRawDataIn;
        case 0x15: return HandleRawCommandIn;
        case 0x20: return HandleWriteUserArea;
        case 0x21: return HandleReadUserArea;
        case 0x23: return HandleReadInfo;
        case 0x24: return HandleWriteInfo;
        case 0x25: return HandleControl;
        case 0x26: return HandlePing;
        case 0x27: return HandleConfigure;
        case 0x28: return HandleReadBlock;
        case 0x29: return HandleWriteBlock;
        case 0x2A: return HandleWriteWords;
        case 0x2B: return HandleReadBlockEx;
        case 0x2C: return HandleCommand520;
        case 0x2D: return HandleCommand664;
        case 0x2E: return HandleReadReply;
        default: return nullptr;
    }
}

}  // namespace lyr::usbdaq

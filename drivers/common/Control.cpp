// Control dispatch of the default queue and the parameter, ring-length and mapping
// operations.
#include <algorithm>
#include <bit>
#include <cstring>

#include "drivers/common/Driver.h"
#include "platform/wdf/Counter.h"

namespace lyr::usbdaq {

namespace {

// Clearing the field first and copying at most one byte less than its size keeps the text
// zero-terminated, because strncpy adds no terminator when the source fills the limit. With a
// 16-byte field, for example, a 20-character version text keeps its first 15 characters.
void WriteVersion(const ModelConfig& m, DSP_PARAMS& p) {
    std::memset(p.driverVersionText, 0, sizeof p.driverVersionText);
    std::strncpy(p.driverVersionText, m.versionText, sizeof p.driverVersionText - 1);
    p.driverVersion = m.driverVersion;
}

// Clears only the driver's own record and sends nothing to the module. It does not go through
// Refused, so a set blocked byte cannot stop a reset, and the reset clears that byte.
void HandleReset(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    std::lock_guard sl(ctx.stateLock);
    DSP_PARAMS& d = ctx.params;
    std::memset(d.moduleText, 0, 4);
    d.adcRunning = 0;
    d.dacRunning = 0;
    d.requestWord = 0;
    d.blocked = 0;
    r.result = 0;
}

// Answers from the shared block without asking the module, so it needs only stateLock.
// HandleReadState is the variant that queries the module first.
void HandleGetParams(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    std::lock_guard sl(ctx.stateLock);
    std::int64_t freq = 0;
    ctx.lastCounter = wdf::QueryPerformanceCounter(&freq);
    ctx.params.readTime = static_cast<std::uint64_t>(ctx.lastCounter);
    // The copy comes after readTime is stored, so the reply carries the new time. The two fields
    // cleared next change only the reply, not the shared block.
    r = ctx.params;
    r.userLength = 0;
    r.word904 = 0;
}

// Replaces the whole shared block with the caller's. Before that, the fields that describe the
// hardware, its limits and the rings are overwritten from the current block, the model or the
// context, so the caller's values for them are dropped.
void HandlePutParams(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    const ModelConfig& m = *ctx.model;
    std::lock_guard sl(ctx.stateLock);
    const DSP_PARAMS& d = ctx.params;
    r.result = 0;
    r.recordWord = 0;
    r.hasAdc = d.hasAdc.get();
    r.hasDac = d.hasDac.get();
    r.moduleConfig = d.moduleConfig.get();
    r.moduleWord92 = d.moduleWord92.get();
    std::memcpy(r.limitWords, d.limitWords, sizeof r.limitWords);
    r.adcChannels = d.adcChannels.get();
    r.dacChannels = d.dacChannels.get();
    r.adcTransferSamplesMax = d.adcTransferSamplesMax.get();
    r.dacTransferSamplesMax = d.dacTransferSamplesMax.get();
    r.adcSamplesPerPacketMax = d.adcSamplesPerPacketMax.get();
    r.dacSamplesPerPacketMax = d.dacSamplesPerPacketMax.get();
    r.adcPacketsPerTransferMax = d.adcPacketsPerTransferMax.get();
    r.dacPacketsPerTransferMax = d.dacPacketsPerTransferMax.get();
    // Ring lengths return to the model's full lengths here, which undoes an earlier
    // HandleSetRingLength.
    r.adcRingSamples = m.adcRingSamples;
    r.dacRingSamples = m.dacRingSamples;
    r.adcRingKernelAddress = reinterpret_cast<std::uintptr_t>(ctx.adc.ringAddress);
    r.dacRingKernelAddress = reinterpret_cast<std::uintptr_t>(ctx.dac.ringAddress);
    // The transfer size is recomputed rather than taken from the caller: 8 packets of 256 samples
    // give 2048. Widening to 32 bits first matters because two large 16-bit factors would overflow
    // a signed int.
    r.adcTransferSamples = std::uint32_t{r.adcPacketsPerTransfer} * r.adcSamplesPerPacket;
    r.dacTransferSamples = std::uint32_t{r.dacPacketsPerTransfer} * r.dacSamplesPerPacket;
    WriteVersion(m, r);
    // The stream routines check every size they take from this block before using it, so a
    // caller's block cannot make them copy outside the ring, the bounce buffer or a packet.
    ctx.params = r;
}

void HandleReadState(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    if (Refused(ctx, r)) return;
    // Where both locks are needed, commandLock is taken first and stateLock inside it. Reversing
    // that order in one handler could deadlock against the others.
    std::lock_guard cl(ctx.commandLock);
    {
        std::lock_guard sl(ctx.stateLock);
        std::int64_t freq = 0;
        ctx.lastCounter = wdf::QueryPerformanceCounter(&freq);
        ctx.params.readTime = static_cast<std::uint64_t>(ctx.lastCounter);
        ctx.params.counterFrequency = static_cast<std::uint64_t>(freq);
        ctx.counterFrequency = freq;
    }
    // stateLock is released before the query, while commandLock stays held.
    std::uint32_t x = QueryState(ctx);
    std::lock_guard sl(ctx.stateLock);
    r = ctx.params;
    // Set after the block copy, which would otherwise overwrite the query's result with the stored
    // one.
    r.result = x;
}

// Both bounds are inclusive: with a range of 2 to 256, 0 becomes 2, 300 becomes 256 and 256 stays.
template <class T>
T Clamp(T v, T lo, T hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// Works in three stages: check and clamp the request in r, copy the accepted fields into the
// shared block under stateLock, then send the parameters with only commandLock held. A mask error
// returns before anything shared has changed.
void HandleSetParams(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    const ModelConfig& m = *ctx.model;
    if (Refused(ctx, r)) return;
    std::uint16_t adcChannels, dacChannels;
    {
        std::lock_guard sl(ctx.stateLock);
        adcChannels = ctx.params.adcChannels;
        dacChannels = ctx.params.dacChannels;
    }
    if (m.validateMasks) {
        // The error code is stored before the test, so the early return needs no assignment. A
        // request that passes gets its real result after the exchange.
        r.result = Code(Result::InputMaskRange);
        if (adcChannels < 32) {
            // With 16 channels the limit is 0x10000, so mask 0xFFFF passes and 0x10000 is refused.
            // The 64-bit one keeps the shift defined for every count this branch admits.
            const std::uint64_t limit = std::uint64_t{1} << adcChannels;
            if (r.adcChannelMask >= limit || r.adcAuxMask >= limit) return;
        }
        r.result = Code(Result::OutputMaskRange);
        if (r.dacChannelMask >= (std::uint64_t{1} << (dacChannels % 32))) return;
    }

    r.adcPacketsPerTransfer = Clamp<std::uint16_t>(r.adcPacketsPerTransfer, 1, AdcPacketsPerTransferLimit(ctx));
    r.dacPacketsPerTransfer = Clamp<std::uint16_t>(r.dacPacketsPerTransfer, 1, DacPacketsPerTransferLimit(ctx));
    r.adcSamplesPerPacket = Clamp<std::uint16_t>(r.adcSamplesPerPacket, 2, m.adcSamplesPerPacketMax);
    r.dacSamplesPerPacket = Clamp<std::uint16_t>(r.dacSamplesPerPacket, 2, m.dacSamplesPerPacketMax);
    r.word1340 = Clamp<std::uint32_t>(r.word1340, 128, m.word1340Max);

    // Held from the update through the send, so another set or state query cannot run between
    // storing the values and sending them.
    std::lock_guard cl(ctx.commandLock);
    {
        std::lock_guard sl(ctx.stateLock);
        DSP_PARAMS& d = ctx.params;
        // The old values must be copied before the assignments below. The copy is skipped when no
        // hook would read it.
        const DSP_PARAMS before = m.hooks.setParamsExtra ? d : DSP_PARAMS{};
        d.adcChannelMask = r.adcChannelMask.get();
        d.word1140 = r.word1140.get();
        d.dacChannelMask = r.dacChannelMask.get();
        d.adcAuxMask = r.adcAuxMask.get();
        d.adcAuxWord = r.adcAuxWord.get();
        // Channel counts are derived from the masks just stored, so the caller's own counts are
        // not used.
        d.adcChannelCount = ChannelCount(d.adcChannelMask);
        d.dacChannelCount = ChannelCount(d.dacChannelMask, d.dacChannels);
        d.modeFlagA = r.modeFlagA.get();
        d.modeFlagC = r.modeFlagC.get();
        d.modeFlagB = r.modeFlagB.get();
        d.modeFlagD = r.modeFlagD.get();
        d.word718 = r.word718.get();
        d.word716 = r.word716.get();
        d.word1088 = r.word1088.get();
        d.word1092 = r.word1092.get();
        d.moduleMode = r.moduleMode;
        d.blocked = 0;
        d.adcSetting = r.adcSetting.get();
        d.dacSetting = r.dacSetting.get();
        d.moduleValue2 = r.moduleValue2.get();
        d.moduleValue3 = r.moduleValue3.get();
        d.adcPacketsPerTransfer = r.adcPacketsPerTransfer.get();
        d.dacPacketsPerTransfer = r.dacPacketsPerTransfer.get();
        // Clearing the lowest bit makes the sample count even: 7 becomes 6. The lower clamp of 2
        // keeps this from producing zero, and the transfer sizes below use the rounded values.
        d.adcSamplesPerPacket = static_cast<std::uint16_t>(r.adcSamplesPerPacket & ~1u);
        d.dacSamplesPerPacket = static_cast<std::uint16_t>(r.dacSamplesPerPacket & ~1u);
        d.adcTransferSamples = std::uint32_t{d.adcPacketsPerTransfer} * d.adcSamplesPerPacket;
        d.dacTransferSamples = std::uint32_t{d.dacPacketsPerTransfer} * d.dacSamplesPerPacket;
        d.word1340 = r.word1340.get();
        d.adcRate = r.adcRate.get();
        d.value1096 = r.value1096.get();
        d.dacRate = r.dacRate.get();
        d.value1112 = r.value1112.get();
        d.dacClock = r.dacClock.get();
        d.value1352 = r.value1352.get();
        d.adcClock = r.adcClock.get();
        d.value1104 = r.value1104.get();
        std::memcpy(d.adcGainCode, r.adcGainCode, sizeof d.adcGainCode);
        std::memcpy(d.adcGainFactor, r.adcGainFactor, sizeof d.adcGainFactor);
        d.requestWord = r.requestWord.get();
        // Runs last so the hook sees the common fields already updated, beside the request and the
        // previous values. It is called with stateLock held.
        if (m.hooks.setParamsExtra) m.hooks.setParamsExtra(d, r, before);
    }
    std::uint32_t x =
        m.hooks.sendAfterSet ? m.hooks.sendAfterSet(ctx) : SendParameters(ctx, RunRequest::Keep, RunRequest::Keep);
    r.result = x == Code(Result::Ok) ? x : ExchangeFailed(x);
    std::lock_guard sl(ctx.stateLock);
    // The count rises even when the exchange failed, because the shared block has already changed
    // by then.
    BumpChangeCount(ctx.params);
}

void HandleSetRingLength(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    const ModelConfig& m = *ctx.model;
    if (Refused(ctx, r)) return;
    r.result = Code(Result::RingLengthRange);
    const bool input = r.direction == 0;
    const std::uint32_t length = input ? r.adcRingSamples.get() : r.dacRingSamples.get();
    std::uint32_t lo = input ? m.adcRingMin : m.dacRingMin;
    // A nonzero per-packet minimum replaces the model's fixed one. At 512 samples per packet and 4
    // packets per transfer, the shortest ring accepted is 2048 samples.
    if (const std::uint32_t per = input ? m.adcRingMinPerPacket : m.dacRingMinPerPacket; per != 0) {
        std::lock_guard sl(ctx.stateLock);
        lo = per * (input ? ctx.params.adcPacketsPerTransfer.get() : ctx.params.dacPacketsPerTransfer.get());
    }
    const std::uint32_t hi = input ? m.adcRingSamples : m.dacRingSamples;
    if (length < lo || length > hi) return;
    std::lock_guard sl(ctx.stateLock);
    if (input) {
        // The position restarts at zero because the old one could lie past the end of a shorter
        // ring.
        ctx.params.adcWritePosition = 0;
        ctx.params.adcRingSamples = length;
    } else {
        ctx.params.dacReadPosition = 0;
        ctx.params.dacRingSamples = length;
    }
    BumpChangeCount(ctx.params);
    r.result = 0;
}

// Maps the ring, records the mapping in the file's table, and only then publishes the address.
// HandleUnmapRing accepts only addresses found in that table, so a mapping must not be handed out
// unrecorded.
void HandleMapRing(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info) {
    if (Refused(ctx, r)) return;
    r.result = 0;
    const bool input = r.direction == 0;
    DSP_RING& ring = input ? ctx.adc : ctx.dac;
    wdf::FileObject* file = info.request.File();
    DSP_FILE_CONTEXT* fctx = file ? file->context.Get<DSP_FILE_CONTEXT>() : nullptr;
    if (!fctx || !fctx->lock || !ring.ring || !file->Mapper()) {
        r.result = kResultBlocked;
        return;
    }
    std::uint64_t address = 0;
    // Compact callers get an address that survives narrowing to 32 bits and sign widening.
    if (!wdf::NT_SUCCESS(file->Mapper()->Map(*ring.ring, info.compact, &address))) {
        r.result = kResultBlocked;
        return;
    }
    bool recorded = false;
    {
        std::lock_guard lk(*fctx->lock);
        // The table holds eight mappings per file, shared by both directions.
        if (fctx->count < 8) {
            fctx->mappings[fctx->count++] = {address, ring.ring.get(), info.request.ProcessId()};
            recorded = true;
        }
    }
    if (!recorded) {
        // Without a record the mapping could not be removed through HandleUnmapRing, so it is
        // undone at once.
        file->Mapper()->Unmap(address, ring.ring->size());
        r.result = kResultBlocked;
        return;
    }
    std::lock_guard sl(ctx.stateLock);
    if (input) {
        ctx.params.adcRingUserAddress = address;
        r.adcRingUserAddress = address;
        r.adcRingSamples = ctx.params.adcRingSamples.get();
    } else {
        ctx.params.dacRingUserAddress = address;
        r.dacRingUserAddress = address;
        r.dacRingSamples = ctx.params.dacRingSamples.get();
    }
}

void HandleUnmapRing(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info) {
    // Every early return below leaves this refusal in place; it is replaced only once the mapping
    // has been removed. The blocked state is not consulted, so a blocked device can still be
    // unmapped.
    r.result = kResultBlocked;
    const bool input = r.direction == 0;
    DSP_RING& ring = input ? ctx.adc : ctx.dac;
    const std::uint64_t address = input ? r.adcRingUserAddress.get() : r.dacRingUserAddress.get();
    wdf::FileObject* file = info.request.File();
    DSP_FILE_CONTEXT* fctx = file ? file->context.Get<DSP_FILE_CONTEXT>() : nullptr;
    if (!fctx || !fctx->lock || !ring.ring) return;
    bool found = false;
    {
        std::lock_guard lk(*fctx->lock);
        for (std::uint32_t i = 0; i < fctx->count; ++i) {
            const DSP_MAPPING& e = fctx->mappings[i];
            // Address, ring and process must all match, so a caller cannot remove a mapping
            // recorded for another process or for the other direction.
            if (e.address == address && e.mdl == ring.ring.get() && e.processId == info.request.ProcessId()) {
                // The last entry fills the gap, since order does not matter. Removing index 0 of 3
                // moves entry 2 to slot 0, clears slot 2 and leaves a count of 2. Removing the
                // last entry copies it onto itself and then clears it.
                fctx->mappings[i] = fctx->mappings[fctx->count - 1];
                fctx->mappings[--fctx->count] = DSP_MAPPING{};
                found = true;
                break;
            }
        }
    }
    // The entry is already gone before the unmapping starts, so a second request for the same
    // address finds nothing and cannot unmap it twice.
    if (!found) return;
    if (file->Mapper()) file->Mapper()->Unmap(address & ~std::uint64_t{0xFFF}, ring.ring->size());
    std::lock_guard sl(ctx.stateLock);
    if (input)
        ctx.params.adcRingUserAddress = 0;
    else
        ctx.params.dacRingUserAddress = 0;
    r.result = 0;
}

void HandleReadCounters(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    if (Refused(ctx, r)) return;
    // Held until both counters are copied, because they are read from the shared command state.
    std::lock_guard cl(ctx.commandLock);
    std::uint32_t x = QueryState(ctx);
    // The module's two counters go out over adcPacketNumber, low half first.
    constexpr std::size_t kCountersAt = offsetof(DSP_PARAMS, adcPacketNumber);
    wdf::StoreLe<std::uint32_t>(r.bytes(), kCountersAt, ctx.command.state.counterLow);
    wdf::StoreLe<std::uint32_t>(r.bytes(), kCountersAt + 4, ctx.command.state.counterHigh);
    r.result = x;
}

void HandleNopBlock(DEVICE_CONTEXT&, DSP_PARAMS&, RequestInfo&) {}

// Compact requests carry 32-bit addresses. The caller buffer of data operations and the
// address given to unmap are sign-widened; every other operation widens without sign.
AddressWidening WideningFor(unsigned n) {
    // As an example, 0x80001000 becomes 0xFFFFFFFF80001000 when signed and 0x0000000080001000 when
    // unsigned.
    switch (n) {
        // Unmapping compares full 64-bit addresses, so widening must rebuild exactly the value
        // HandleMapRing recorded.
        case CodeIndex(IOCTL_DSP_UNMAP_RING):
        case CodeIndex(IOCTL_DSP_RAW_DATA_OUT):
        case CodeIndex(IOCTL_DSP_RAW_COMMAND_OUT):
        case CodeIndex(IOCTL_DSP_RAW_DATA_IN):
        case CodeIndex(IOCTL_DSP_RAW_COMMAND_IN):
        case CodeIndex(IOCTL_DSP_WRITE_USER_AREA):
        case CodeIndex(IOCTL_DSP_READ_USER_AREA):
        case CodeIndex(IOCTL_DSP_READ_BLOCK):
        case CodeIndex(IOCTL_DSP_WRITE_BLOCK):
        case CodeIndex(IOCTL_DSP_WRITE_WORDS):
        case CodeIndex(IOCTL_DSP_READ_BLOCK_EX): return AddressWidening::Signed;
        default: return AddressWidening::Unsigned;
    }
}

}  // namespace

bool IsBlocked(DEVICE_CONTEXT& ctx, const DSP_PARAMS& r) {
    std::uint8_t mine;
    {
        std::lock_guard sl(ctx.stateLock);
        mine = ctx.params.blocked;
    }
    switch (ctx.model->blockedPolicy) {
        case BlockedPolicy::Refuses: return mine != 0;
        // A caller presenting the stored token passes: with 3 stored, a request carrying 3 is
        // accepted and one carrying 0 is refused.
        case BlockedPolicy::OwnerToken: return mine != 0 && mine != r.blocked;
        case BlockedPolicy::NeverTested: return false;
    }
    return false;
}

// Writes the refusal into the block, so a handler only has to return. The request itself still
// completes with a success status.
bool Refused(DEVICE_CONTEXT& ctx, DSP_PARAMS& r) {
    if (!IsBlocked(ctx, r)) return false;
    r.result = kResultBlocked;
    return true;
}

// Samples take two bytes, and each packet occupies a full kPacketBytes in the bounce buffer
// however few samples it carries. Input samples must fit kPayloadBytes, whereas output may fill
// the whole packet.
bool InputGeometryValid(const DEVICE_CONTEXT& ctx, std::uint32_t s, std::uint32_t p) {
    const std::uint32_t maxSamples = std::min<std::uint32_t>(ctx.model->adcSamplesPerPacketMax, kPayloadBytes / 2);
    return s >= 1 && s <= maxSamples && p >= 1 &&
           std::size_t{p} * kPacketBytes <= std::size_t{ctx.adc.bounceSamples} * 2;
}

bool OutputGeometryValid(const DEVICE_CONTEXT& ctx, std::uint32_t s, std::uint32_t p) {
    const std::uint32_t maxSamples = std::min<std::uint32_t>(ctx.model->dacSamplesPerPacketMax, kPacketBytes / 2);
    return s >= 1 && s <= maxSamples && p >= 1 &&
           std::size_t{p} * kPacketBytes <= std::size_t{ctx.dac.bounceSamples} * 2;
}

// Gives the largest packet count that fits both the model and the bounce buffer. The division
// rounds down, so space for part of a packet does not count.
std::uint16_t AdcPacketsPerTransferLimit(const DEVICE_CONTEXT& ctx) {
    return static_cast<std::uint16_t>(std::min<std::size_t>(ctx.model->adcPacketsPerTransferMax,
                                                            std::size_t{ctx.adc.bounceSamples} * 2 / kPacketBytes));
}

std::uint16_t DacPacketsPerTransferLimit(const DEVICE_CONTEXT& ctx) {
    return static_cast<std::uint16_t>(std::min<std::size_t>(ctx.model->dacPacketsPerTransferMax,
                                                            std::size_t{ctx.dac.bounceSamples} * 2 / kPacketBytes));
}

BlockHandler CommonHandler(unsigned n) {
    switch (n) {
        case CodeIndex(IOCTL_DSP_RESET): return HandleReset;
        case CodeIndex(IOCTL_DSP_GET_PARAMS): return HandleGetParams;
        case CodeIndex(IOCTL_DSP_PUT_PARAMS): return HandlePutParams;
        case CodeIndex(IOCTL_DSP_READ_STATE): return HandleReadState;
        case CodeIndex(IOCTL_DSP_SET_PARAMS): return HandleSetParams;
        case CodeIndex(IOCTL_DSP_SET_RING_LENGTH): return HandleSetRingLength;
        case CodeIndex(IOCTL_DSP_MAP_RING): return HandleMapRing;
        case CodeIndex(IOCTL_DSP_UNMAP_RING): return HandleUnmapRing;
        case CodeIndex(IOCTL_DSP_START): return HandleStart;
        case CodeIndex(IOCTL_DSP_STOP): return HandleStop;
        case CodeIndex(IOCTL_DSP_READ_COUNTERS): return HandleReadCounters;
        case CodeIndex(IOCTL_DSP_NOP_BLOCK): return HandleNopBlock;
        // A null handler from here makes EvtIoDeviceControl reject the code as an invalid
        // parameter.
        default: return CommandHandler(n);
    }
}

void EvtIoDeviceControl(wdf::Device& device, wdf::DeviceControlRequest& request, std::size_t outputLength,
                        std::size_t inputLength, std::uint32_t code) {
    DEVICE_CONTEXT& ctx = *GetDeviceContext(device);
    const ModelConfig& m = *ctx.model;
    const unsigned n = CodeIndex(code);
    // The index is checked against the table size before use, so an out-of-range code counts as
    // absent.
    const CodeKind kind = IsDspCode(code) && n < m.codes.size() ? m.codes[n] : CodeKind::Absent;
    // A model's own handler takes precedence over the common one.
    BlockHandler handler =
        kind == CodeKind::Block ? (m.hooks.handlers[n] ? m.hooks.handlers[n] : CommonHandler(n)) : nullptr;
    if (kind == CodeKind::Absent || (kind == CodeKind::Block && !handler)) {
        request.CompleteWithInformation(wdf::STATUS_INVALID_PARAMETER, 0);
        return;
    }
    if (kind == CodeKind::Nop) {
        request.CompleteWithInformation(wdf::STATUS_SUCCESS, 0);
        return;
    }
    const bool wide = IsWide(code);
    const std::size_t size = wide ? m.blockSize : m.compactBlockSize;
    // Both lengths must cover the block, because the reply is written back into the buffer the
    // request came from.
    if (outputLength < size || inputLength < size) {
        request.CompleteWithInformation(wdf::STATUS_BUFFER_TOO_SMALL, 0);
        return;
    }
    void* buffer = nullptr;
    wdf::NTSTATUS s = request.RetrieveInputBuffer(size, &buffer, nullptr);
    if (!wdf::NT_SUCCESS(s)) {
        request.CompleteWithInformation(s, 0);
        return;
    }
    // Zeroed first, so fields beyond a model's shorter block read as zero in the handlers.
    DSP_PARAMS r{};
    if (wide) {
        std::memcpy(r.bytes(), buffer, std::min(size, sizeof r));
    } else {
        DSP_PARAMS32 c{};
        std::memcpy(&c, buffer, std::min(size, sizeof c));
        WidenParams(c, &r, WideningFor(n));
    }
    RequestInfo info{request, !wide};
    handler(ctx, r, info);
    if (wide) {
        std::memcpy(buffer, r.bytes(), std::min(size, sizeof r));
    } else {
        DSP_PARAMS32 c{};
        NarrowParams(r, &c);
        std::memcpy(buffer, &c, std::min(size, sizeof c));
    }
    // Once a handler has run, the request completes with success; a refusal or module error
    // reaches the caller only through the block's result field.
    request.CompleteWithInformation(wdf::STATUS_SUCCESS, size);
}

}  // namespace lyr::usbdaq

// Start and stop of both directions, the input stream into the shared ring and the output
// stream out of it.
#include <algorithm>
#include <cstring>

#include "drivers/common/Driver.h"
#include "platform/wdf/Counter.h"
#include "platform/wdf/Level.h"

namespace lyr::usbdaq {

namespace {

// The model's ring rule for the input stream: two transfers, or 504 samples (with a
// required transfer size where the model has one).
bool InputRingFits(const ModelConfig& m, std::uint32_t R, std::uint32_t T) {
    // A required size of 0 accepts every T; any other value must match exactly, whichever ring
    // rule follows.
    if (m.requiredAdcTransferSamples != 0 && T != m.requiredAdcTransferSamples) return false;
    if (m.inputRingRule == InputRingRule::Min504) return R >= 504;
    // The factor is 64 bits wide, so doubling a large T cannot wrap. With T = 16128 the ring needs
    // at least 32256 samples (0x7E00).
    return R >= 2ull * T;
}

// The transfer a stream uses (transfer samples, samples per packet, packets): the model's
// fixed transfer where it has one, else the block's packet fields (stateLock held).
void InputShape(const ModelConfig& m, const DSP_PARAMS& d, std::uint32_t* T, std::uint32_t* S, std::uint32_t* P) {
    // A nonzero fixed packet count switches all three values together, and T is then the product:
    // 64 packets of 252 samples give 16128. Otherwise T is the block's own field and need not
    // equal S * P, which is why callers check the two separately.
    const bool fixed = m.fixedAdcPackets != 0;
    *S = fixed ? m.fixedAdcSamplesPerPacket : d.adcSamplesPerPacket.get();
    *P = fixed ? m.fixedAdcPackets : d.adcPacketsPerTransfer.get();
    *T = fixed ? *S * *P : d.adcTransferSamples.get();
}

// Output counterpart of InputShape, under the same lock.
void OutputShape(const ModelConfig& m, const DSP_PARAMS& d, std::uint32_t* T, std::uint32_t* S, std::uint32_t* P) {
    const bool fixed = m.fixedDacPackets != 0;
    *S = fixed ? m.fixedDacSamplesPerPacket : d.dacSamplesPerPacket.get();
    *P = fixed ? m.fixedDacPackets : d.dacPacketsPerTransfer.get();
    *T = fixed ? *S * *P : d.dacTransferSamples.get();
}

// Ends the input stream from the completion routine: the request is deleted and the run
// and active flags go together, with the stop reason in the driver's result.
void EndInputStream(DEVICE_CONTEXT& ctx, wdf::Request* request, Result code, bool clearRunning) {
    // The request goes before adcActive is cleared: WaitInactive and a new start take a zero flag
    // to mean that no request is left.
    request->Delete();
    std::lock_guard sl(ctx.stateLock);
    if (clearRunning) ctx.params.adcRunning = 0;
    ctx.adcActive = 0;
    ctx.params.result = Code(code);
}

// Same order as EndInputStream: delete first, then clear dacActive, so a waiter that sees 0 knows
// the request is gone.
void EndOutputStream(DEVICE_CONTEXT& ctx, wdf::Request* request, Result code, bool clearRunning) {
    request->Delete();
    std::lock_guard sl(ctx.stateLock);
    if (clearRunning) ctx.params.dacRunning = 0;
    ctx.dacActive = 0;
    ctx.params.result = Code(code);
}

// Copies n samples into the ring at pos, continuing at index 0 at the ring end; returns
// the next position. Requires pos < ringLength and n <= ringLength.
std::uint32_t RingWrite(std::uint16_t* ring, std::uint32_t ringLength, std::uint32_t pos, const std::uint16_t* src,
                        std::uint32_t n) {
    // With ringLength 1000, pos 900 and n 252, the first part is 100 samples, the remaining 152 go
    // to index 0 and the function returns 152. A null src writes zeros instead, which is how the
    // input stream fills gaps.
    const std::uint32_t first = std::min(n, ringLength - pos);
    if (src)
        std::memcpy(ring + pos, src, std::size_t{first} * 2);
    else
        std::memset(ring + pos, 0, std::size_t{first} * 2);
    if (first < n) {
        if (src)
            std::memcpy(ring, src + first, std::size_t{n - first} * 2);
        else
            std::memset(ring, 0, std::size_t{n - first} * 2);
        return n - first;
    }
    // A copy that ends exactly at the ring end returns 0, so the result again satisfies pos <
    // ringLength for the next call.
    return pos + n == ringLength ? 0 : pos + n;
}

// Mirror of RingWrite for the output side, with the same preconditions and the same wrap of the
// returned position.
std::uint32_t RingRead(const std::uint16_t* ring, std::uint32_t ringLength, std::uint32_t pos, std::uint16_t* dst,
                       std::uint32_t n) {
    const std::uint32_t first = std::min(n, ringLength - pos);
    std::memcpy(dst, ring + pos, std::size_t{first} * 2);
    if (first < n) {
        std::memcpy(dst + first, ring, std::size_t{n - first} * 2);
        return n - first;
    }
    return pos + n == ringLength ? 0 : pos + n;
}

// Runs once for each finished read of the one circulating input request: it takes a snapshot,
// checks it, copies the packets into the ring, publishes the position and sends the same request
// again. Each early return goes through EndInputStream, which deletes the request, so nothing may
// touch it afterwards.
void InputCompletion(wdf::Request* request, wdf::UsbPipe*, void* context) {
    DEVICE_CONTEXT& ctx = *static_cast<DEVICE_CONTEXT*>(context);
    const ModelConfig& m = *ctx.model;
    // One consistent snapshot of every field that sizes or places a copy.
    bool running;
    std::uint16_t channelCount;
    std::uint32_t pos, R, T, S, P;
    std::uint64_t published;
    {
        std::lock_guard sl(ctx.stateLock);
        std::int64_t freq = 0;
        const std::int64_t now = wdf::QueryPerformanceCounter(&freq);
        ctx.inputCompletionInterval = now - ctx.previousInputCompletion;
        ctx.previousInputCompletion = now;
        ctx.lastCounter = now;
        ctx.counterFrequency = freq;
        DSP_PARAMS& d = ctx.params;
        d.adcCompletionTime = static_cast<std::uint64_t>(now);
        d.adcCompletionInterval = static_cast<std::uint64_t>(ctx.inputCompletionInterval);
        d.counterFrequency = static_cast<std::uint64_t>(freq);
        // A pending stop counts as not running even while adcRunning is still set, because a stop
        // opens its scope before it clears the flag.
        running = d.adcRunning != 0 && !StopPending(ctx, StreamDirection::Input);
        channelCount = d.adcChannelCount;
        pos = d.adcWritePosition;
        R = d.adcRingSamples;
        InputShape(m, d, &T, &S, &P);
        published = d.adcPacketNumber;
    }
    // Tested before the transfer status, so a request aborted by a stop ends with RunFlagCleared
    // and not with TransferFailed.
    if (!running || channelCount == 0) return EndInputStream(ctx, request, Result::RunFlagCleared, true);
    // The block is read afresh at each completion, so its fields may differ from those the request
    // was sent with. Packets must still match the bytes requested, and pos < R with R >= S gives
    // RingWrite its preconditions. A mismatch ends the stream before anything is copied.
    if (pos >= R || !InputRingFits(m, R, T) || R > m.adcRingSamples || R > ctx.adc.ringSamples ||
        !InputGeometryValid(ctx, S, P) || std::size_t{P} * kPacketBytes != ctx.adcRequestBytes || R < S)
        return EndInputStream(ctx, request, Result::StreamGeometry, true);
    if (!wdf::NT_SUCCESS(request->Status())) return EndInputStream(ctx, request, Result::TransferFailed, true);
    // A short transfer is not partly used: the loop below reads P whole packets, and the tail of
    // the bounce buffer would hold old data.
    if (request->Information() != std::size_t{P} * kPacketBytes)
        return EndInputStream(ctx, request, Result::TransferLength, true);

    std::uint16_t* const ring = ctx.adc.ringAddress;
    const std::uint8_t* const bounce = reinterpret_cast<const std::uint8_t*>(ctx.adc.bounceAddress);
    // Worked on as a local copy and stored after the loop, so a GapTooLarge exit publishes neither
    // the position nor the packet number of this transfer.
    std::uint64_t expected = ctx.expectedInputPacket;
    for (std::uint32_t k = 0; k < P; ++k) {
        const std::uint8_t* packet = bounce + std::size_t{k} * kPacketBytes;
        // Incremented before the comparison: a started stream begins at 0, so its first packet is
        // expected to carry number 1.
        ++expected;
        const std::uint64_t n = wdf::LoadLe<std::uint64_t>(packet, kPacketNumberOffset);
        // Expected 100 and received 103 means three packets are missing; at 160 samples each, 480
        // zeros are written and counting goes on from 103. While expected is at most gapFillAfter
        // a jump is left alone and expected goes on counting by one. With maxGap 200, number 300
        // is still filled at expected 100, while 301 ends the stream.
        if (expected < n && expected > m.gapFillAfter) {
            if (expected + m.maxGap < n) return EndInputStream(ctx, request, Result::GapTooLarge, true);
            // The remainder keeps the length below R, as RingWrite requires, and leaves the
            // position where the full length would have put it.
            const std::uint32_t L = static_cast<std::uint32_t>(
                (static_cast<std::uint32_t>(n) - static_cast<std::uint32_t>(expected)) * S % R);
            pos = RingWrite(ring, R, pos, nullptr, L);
            expected = n;
        }
        // A lower number means that the module's count went back. With resyncAfter 0 any such
        // packet resets the count, since expected is at least 1 here: expected 50 and received 10
        // continues from 10.
        if (n < expected && expected > m.resyncAfter) expected = n;
        pos = RingWrite(ring, R, pos, reinterpret_cast<const std::uint16_t*>(packet), S);
        // Packets numbered 0 before anything was published do not advance the ring: expected goes
        // from 1 back to 0 and the next packet overwrites them at index 0. Number 1 therefore
        // starts the ring.
        if (expected == 0 && published == 0) pos = 0;
    }
    // Stored without the lock: one input request circulates at a time, and StartInputStream resets
    // this field before sending it.
    ctx.expectedInputPacket = expected;
    bool stillRunning;
    {
        std::lock_guard sl(ctx.stateLock);
        // While only packets numbered 0 have come in, the block keeps its starting position and
        // number.
        if (expected != 0 || published != 0) {
            // Release order: the samples above are in the ring before the position is seen.
            ctx.params.adcWritePosition = pos;
            ctx.params.adcPacketNumber = expected;
        }
        // The resubmission is decided here, under the lock a stop request sets its scope
        // under: a completion that sees the stop ends the stream instead.
        stillRunning = ctx.params.adcRunning != 0 && !StopPending(ctx, StreamDirection::Input);
    }
    // The stop arrived during the copy. The samples are already published, and the separate code
    // tells this case from a stop seen on entry.
    if (!stillRunning) return EndInputStream(ctx, request, Result::InputStopped, true);
    // A finished request has to be reset before it can be formatted and sent again; the completion
    // routine is set anew for each round.
    if (!wdf::NT_SUCCESS(request->Reuse(wdf::STATUS_SUCCESS)))
        return EndInputStream(ctx, request, Result::ReuseFailed, true);
    if (!wdf::NT_SUCCESS(request->FormatRead(ctx.dataInPipe, ctx.adc.bounce.get(), ctx.adcRequestBytes)))
        return EndInputStream(ctx, request, Result::ResendFailed, true);
    request->SetCompletionRoutine(InputCompletion, &ctx);
    // Status is read only when Send returns false. After a successful send the completion may
    // already have run and deleted the request.
    if (!request->Send() && !wdf::NT_SUCCESS(request->Status()))
        return EndInputStream(ctx, request, Result::ResendFailed, true);
    // The request may already have completed again; only the counter is touched from here.
    std::int64_t now = wdf::QueryPerformanceCounter();
    std::lock_guard sl(ctx.stateLock);
    ctx.lastCounter = now;
}

// Output counterpart of InputCompletion: a finished write means the bounce buffer is free, so the
// next P packets are taken from the ring and the same request goes out again.
void OutputCompletion(wdf::Request* request, wdf::UsbPipe*, void* context) {
    DEVICE_CONTEXT& ctx = *static_cast<DEVICE_CONTEXT*>(context);
    const ModelConfig& m = *ctx.model;
    bool running;
    std::uint32_t pos, R, T, S, P;
    {
        std::lock_guard sl(ctx.stateLock);
        const DSP_PARAMS& d = ctx.params;
        running = d.dacRunning != 0 && !StopPending(ctx, StreamDirection::Output);
        pos = d.dacReadPosition;
        R = d.dacRingSamples;
        OutputShape(m, d, &T, &S, &P);
    }
    // Handled ahead of the running test, so the zeros still go out once the run flag is cleared.
    // Stage 1 moves to 2 under the lock and sends the zeros; the completion of that transfer finds
    // 2 and ends the stream. Any other stage continues normally.
    if (m.twoStageOutputStop) {
        std::uint8_t stage;
        {
            std::lock_guard sl(ctx.stateLock);
            stage = ctx.dacStopState;
            if (stage == 1) ctx.dacStopState = 2;
        }
        if (stage == 2) return EndOutputStream(ctx, request, Result::RunFlagCleared, true);
        if (stage == 1) {
            // Last transfer: 20 packets of zeros, so the module's output settles at 0.
            constexpr std::size_t kZeroTail = 20 * kPacketBytes;
            // The whole bounce buffer is cleared, though only the first kZeroTail bytes are sent.
            std::memset(ctx.dac.bounceAddress, 0, std::size_t{ctx.dac.bounceSamples} * 2);
            if (!wdf::NT_SUCCESS(request->Reuse(wdf::STATUS_SUCCESS)))
                return EndOutputStream(ctx, request, Result::ReuseFailed, true);
            if (!wdf::NT_SUCCESS(request->FormatWrite(ctx.dataOutPipe, ctx.dac.bounce.get(), kZeroTail)))
                return EndOutputStream(ctx, request, Result::ResendFailed, true);
            request->SetCompletionRoutine(OutputCompletion, &ctx);
            if (!request->Send() && !wdf::NT_SUCCESS(request->Status()))
                return EndOutputStream(ctx, request, Result::ResendFailed, true);
            return;
        }
    }
    if (!running) return EndOutputStream(ctx, request, Result::RunFlagCleared, true);
    // The same recheck as on input: the block may have changed since the request was sent, and
    // RingRead needs pos < R and S <= R.
    if (pos >= R || R < 2ull * T || R > m.dacRingSamples || R > ctx.dac.ringSamples ||
        !OutputGeometryValid(ctx, S, P) || std::size_t{P} * kPacketBytes != ctx.dacRequestBytes || R < S)
        return EndOutputStream(ctx, request, Result::StreamGeometry, true);
    if (!wdf::NT_SUCCESS(request->Status())) return EndOutputStream(ctx, request, Result::TransferFailed, true);
    if (request->Information() != std::size_t{P} * kPacketBytes)
        return EndOutputStream(ctx, request, Result::TransferLength, true);
    {
        // Second look at the run state, so that a stop which came in during the checks takes no
        // more samples from the ring. A stop after this point lets one more transfer out, and its
        // completion ends the stream.
        std::lock_guard sl(ctx.stateLock);
        running = ctx.params.dacRunning != 0 && !StopPending(ctx, StreamDirection::Output);
    }
    if (!running) return EndOutputStream(ctx, request, Result::OutputStopped, true);
    std::uint8_t* const bounce = reinterpret_cast<std::uint8_t*>(ctx.dac.bounceAddress);
    // The ring holds samples back to back, while the bounce buffer starts each packet at a
    // multiple of kPacketBytes; RingRead carries the position across the ring end.
    for (std::uint32_t k = 0; k < P; ++k)
        pos = RingRead(ctx.dac.ringAddress, R, pos,
                       reinterpret_cast<std::uint16_t*>(bounce + std::size_t{k} * kPacketBytes), S);
    {
        std::lock_guard sl(ctx.stateLock);
        // Counted before the request is sent again, so the number includes a transfer whose send
        // then fails.
        ctx.params.dacPacketsSent = ctx.params.dacPacketsSent + P;
        ctx.params.dacReadPosition = pos;
    }
    if (!wdf::NT_SUCCESS(request->Reuse(wdf::STATUS_SUCCESS)))
        return EndOutputStream(ctx, request, Result::ReuseFailed, true);
    if (!wdf::NT_SUCCESS(request->FormatWrite(ctx.dataOutPipe, ctx.dac.bounce.get(), ctx.dacRequestBytes)))
        return EndOutputStream(ctx, request, Result::ResendFailed, true);
    request->SetCompletionRoutine(OutputCompletion, &ctx);
    if (!request->Send() && !wdf::NT_SUCCESS(request->Status()))
        return EndOutputStream(ctx, request, Result::ResendFailed, true);
}

// The abort request belongs to nobody once sent, so it deletes itself on completion.
void AbortCompletion(wdf::Request* request, wdf::UsbPipe*, void*) { request->Delete(); }

}  // namespace

// Waits up to 100 delays of 10 ms for the direction's request to finish, then aborts the
// pipe and waits until the aborted request has completed.
void WaitInactive(DEVICE_CONTEXT& ctx, const std::uint8_t& active, wdf::UsbPipe* pipe) {
    // The flag is read under stateLock because completions clear it there. The caller must
    // therefore not hold stateLock, but may hold commandLock, which the completions do not take.
    auto isActive = [&] {
        std::lock_guard sl(ctx.stateLock);
        return active != 0;
    };
    for (int i = 0; i < 100 && isActive(); ++i) wdf::DelayMilliseconds(10);
    // The caller holds a stop scope for the direction, so no completion resubmits from here on:
    // at most the one request already sent is still out. An abort that lands between two
    // requests catches nothing, so it is repeated until that request has completed.
    while (isActive()) {
        // Without a pipe the loop only polls. It has no time limit: it ends when a completion or a
        // failed start clears the flag.
        if (pipe) AbortPipeAsync(ctx, pipe);
        wdf::DelayMilliseconds(1);
    }
}

// A stop of the input also counts as a stop of the output, since HandleStop halts both for
// direction 0. Counters are used instead of flags so that overlapping stops do not cancel each
// other.
StopScope::StopScope(DEVICE_CONTEXT& ctx, StreamDirection direction) : m_ctx(ctx), m_direction(direction) {
    std::lock_guard sl(m_ctx.stateLock);
    if (m_direction == StreamDirection::Input) {
        ++m_ctx.adcStopRequests;
        // Never decremented here, unlike the request count: HandleStart compares it to notice a
        // stop that both began and ended while the start was under way.
        ++m_ctx.adcStopsBegun;
    }
    ++m_ctx.dacStopRequests;
}

// Must undo exactly what the constructor counted, or later starts would stay refused.
StopScope::~StopScope() {
    std::lock_guard sl(m_ctx.stateLock);
    if (m_direction == StreamDirection::Input) --m_ctx.adcStopRequests;
    --m_ctx.dacStopRequests;
}

// Called with stateLock held, so that the answer and the run flags belong to the same moment.
bool StopPending(const DEVICE_CONTEXT& ctx, StreamDirection direction) {
    return direction == StreamDirection::Input ? ctx.adcStopRequests != 0 : ctx.dacStopRequests != 0;
}

// Expects adcRunning to be set by the caller: the first completion ends the stream if it is clear.
// Position, packet number and expected number are reset before the request can complete.
// HandleStart treats any nonzero return as a failure.
std::uint32_t StartInputStream(DEVICE_CONTEXT& ctx) {
    const ModelConfig& m = *ctx.model;
    std::uint32_t R, T, S, P;
    {
        std::lock_guard sl(ctx.stateLock);
        ctx.adcActive = 1;
        ctx.params.adcWritePosition = 0;
        ctx.params.adcPacketNumber = 0;
        ctx.expectedInputPacket = 0;
        R = ctx.params.adcRingSamples;
        InputShape(m, ctx.params, &T, &S, &P);
    }
    // Common exit for failures: the request, if there is one, was not sent and is deleted here.
    // Only RingInvalid clears adcRunning; for the other codes HandleStart does it.
    auto fail = [&](InputStart code, wdf::Request* request) {
        if (request) request->Delete();
        std::lock_guard sl(ctx.stateLock);
        if (code == InputStart::RingInvalid) ctx.params.adcRunning = 0;
        ctx.adcActive = 0;
        return static_cast<std::uint32_t>(code);
    };
    if (!InputRingFits(m, R, T) || R > m.adcRingSamples || !ctx.adc.ring || !ctx.dataInPipe ||
        !InputGeometryValid(ctx, S, P) || R < S)
        return fail(InputStart::RingInvalid, nullptr);
    // Up to two packets left in the pipe are read and dropped before the stream's own request goes
    // out. The ring start serves as scratch space, since the stream writes there first. The
    // outcome is ignored, because an empty pipe is no error here.
    for (int i = 0; i < 2; ++i) {
        std::size_t n = 0;
        (void)PipeTransferSync(ctx, ctx.dataInPipe, ctx.adc.ringAddress, kPacketBytes, ctx.drainTimeoutMs, &n);
    }
    wdf::Request* request = nullptr;
    if (!wdf::NT_SUCCESS(wdf::Request::Create(&request))) return fail(InputStart::CreateFailed, nullptr);
    // Recorded before the send, since InputCompletion compares it with the packet count and may
    // run at once.
    ctx.adcRequestBytes = std::size_t{P} * kPacketBytes;
    if (!wdf::NT_SUCCESS(request->FormatRead(ctx.dataInPipe, ctx.adc.bounce.get(), ctx.adcRequestBytes)))
        return fail(InputStart::FormatFailed, request);
    request->SetCompletionRoutine(InputCompletion, &ctx);
    if (!request->Send() && !wdf::NT_SUCCESS(request->Status())) return fail(InputStart::SendFailed, request);
    return static_cast<std::uint32_t>(InputStart::Started);
}

// Sends the first transfer from ring index 0, so the first P * S samples must be in the ring
// before the start. OutputCompletion then continues from the position set here.
std::uint32_t StartOutputStream(DEVICE_CONTEXT& ctx) {
    const ModelConfig& m = *ctx.model;
    std::uint32_t R, T, S, P;
    {
        std::lock_guard sl(ctx.stateLock);
        ctx.params.dacPacketsSent = 0;
        ctx.params.dacReadPosition = 0;
        ctx.dacActive = 1;
        R = ctx.params.dacRingSamples;
        OutputShape(m, ctx.params, &T, &S, &P);
    }
    auto fail = [&](OutputStart code, wdf::Request* request) {
        if (request) request->Delete();
        std::lock_guard sl(ctx.stateLock);
        if (code == OutputStart::RingInvalid) ctx.params.dacRunning = 0;
        ctx.dacActive = 0;
        return static_cast<std::uint32_t>(code);
    };
    // P * S is checked on its own because T may come from a separate block field; the 64-bit
    // product cannot wrap.
    if (R < 2ull * T || R > m.dacRingSamples || !ctx.dac.ring || !ctx.dataOutPipe || !OutputGeometryValid(ctx, S, P) ||
        std::uint64_t{P} * S > R)
        return fail(OutputStart::RingInvalid, nullptr);
    {
        // Set before the send, because the completion may run at once and reads on from this
        // position. With 40 packets of 250 samples it becomes 10000, or 0 if the ring is exactly
        // that long.
        std::lock_guard sl(ctx.stateLock);
        ctx.params.dacPacketsSent = ctx.params.dacPacketsSent + P;
        ctx.params.dacReadPosition = P * S == R ? 0 : P * S;
    }
    std::uint8_t* bounce = reinterpret_cast<std::uint8_t*>(ctx.dac.bounceAddress);
    // No wrap is needed, as P * S <= R was checked above: packet k comes from ring sample k * S.
    for (std::uint32_t k = 0; k < P; ++k)
        std::memcpy(bounce + std::size_t{k} * kPacketBytes, ctx.dac.ringAddress + std::size_t{k} * S,
                    std::size_t{S} * 2);
    wdf::Request* request = nullptr;
    if (!wdf::NT_SUCCESS(wdf::Request::Create(&request))) return fail(OutputStart::CreateFailed, nullptr);
    ctx.dacRequestBytes = std::size_t{P} * kPacketBytes;
    if (!wdf::NT_SUCCESS(request->FormatWrite(ctx.dataOutPipe, ctx.dac.bounce.get(), ctx.dacRequestBytes)))
        return fail(OutputStart::FormatFailed, request);
    request->SetCompletionRoutine(OutputCompletion, &ctx);
    if (!request->Send() && !wdf::NT_SUCCESS(request->Status())) return fail(OutputStart::SendFailed, request);
    return static_cast<std::uint32_t>(OutputStart::Started);
}

// Sends an abort without waiting for it. Failures are dropped silently, which WaitInactive allows
// for by calling again until the stream's request has completed.
void AbortPipeAsync(DEVICE_CONTEXT&, wdf::UsbPipe* pipe) {
    wdf::Request* request = nullptr;
    if (!wdf::NT_SUCCESS(wdf::Request::Create(&request))) return;
    if (!wdf::NT_SUCCESS(request->FormatAbort(pipe))) {
        request->Delete();
        return;
    }
    request->SetCompletionRoutine(AbortCompletion, nullptr);
    if (!request->Send() && !wdf::NT_SUCCESS(request->Status())) request->Delete();
}

// For input, direction 0, the read request is out before the module is told to run, so the first
// packets find a reader. For output the module is told first and the stream follows.
void HandleStart(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    {
        std::lock_guard sl(ctx.stateLock);
        BumpChangeCount(ctx.params);
    }
    if (Refused(ctx, r)) return;
    // Preset, so that the plain returns below answer with a refusal.
    r.result = Code(Result::Refused);
    if (r.direction == 0) {
        std::uint32_t stopsBefore;
        {
            // Run and active are tested and set together: a second start, or a start while the
            // previous request is still in flight, is refused.
            // A start that meets a stop in progress is refused: the stop would end it at once.
            std::lock_guard sl(ctx.stateLock);
            if (ctx.params.adcRunning != 0 || ctx.adcActive != 0 || ctx.params.adcChannelCount == 0 ||
                StopPending(ctx, StreamDirection::Input))
                return;
            ctx.params.adcRunning = 1;
            ctx.adcActive = 1;
            // Taken under the same lock as the test above, so any later stop changes the count.
            stopsBefore = ctx.adcStopsBegun;
        }
        std::uint32_t n = StartInputStream(ctx);
        // StartInputStream has already cleared adcActive; adcRunning may still be set and would
        // block the next start.
        if (n != 0) {
            std::lock_guard sl(ctx.stateLock);
            ctx.params.adcRunning = 0;
            r.result = ExchangeFailed(n);
            return;
        }
        std::uint32_t x;
        {
            // commandLock is taken first and stateLock inside it, as in HandleStop; the reverse
            // order could deadlock.
            std::lock_guard cl(ctx.commandLock);
            RunRequest outRun;
            {
                std::lock_guard sl(ctx.stateLock);
                // A stop that came in meanwhile has ended the stream, or is about to: the module
                // is not told to run, and the start is refused. A stream whose request already
                // failed by itself (a module gone) has cleared adcRunning without a stop: the
                // module is still told to run, and its answer is the start's result.
                if (ctx.adcStopsBegun != stopsBefore || StopPending(ctx, StreamDirection::Input)) {
                    ctx.params.adcRunning = 0;
                    return;
                }
                // An output already in use is sent Run along with the input; an idle one is left
                // as it is.
                outRun = (ctx.dacActive != 0 || ctx.params.dacRunning != 0) ? RunRequest::Run : RunRequest::Keep;
            }
            x = SendParameters(ctx, RunRequest::Run, outRun);
        }
        // Only the run flag is cleared, as the read request is still out. Its completion sees the
        // flag and clears adcActive; until then a new start is refused.
        if (x != 0) {
            std::lock_guard sl(ctx.stateLock);
            ctx.params.adcRunning = 0;
            r.result = ModuleStartFailed(x);
            return;
        }
        r.result = Code(Result::Ok);
    } else {
        {
            std::lock_guard sl(ctx.stateLock);
            if (ctx.params.dacRunning != 0 || ctx.dacActive != 0 || StopPending(ctx, StreamDirection::Output)) return;
        }
        std::uint32_t x;
        {
            std::lock_guard cl(ctx.commandLock);
            x = SendParameters(ctx, RunRequest::Keep, RunRequest::Run);
        }
        if (x != 0) {
            r.result = x;
            return;
        }
        {
            // Tested again because stateLock was free during the exchange, when another start or a
            // stop may have come in. Both flags are set in the same locked section, so only one
            // start gets through.
            std::lock_guard sl(ctx.stateLock);
            if (ctx.params.dacRunning != 0 || ctx.dacActive != 0 || StopPending(ctx, StreamDirection::Output)) return;
            ctx.params.dacRunning = 1;
            ctx.dacActive = 1;
        }
        std::uint32_t n = StartOutputStream(ctx);
        if (n != 0) {
            std::lock_guard sl(ctx.stateLock);
            ctx.params.dacRunning = 0;
            r.result = ExchangeFailed(n);
            return;
        }
        r.result = Code(Result::Ok);
    }
}

// Direction 0 stops both streams, any other value only the output. The module is told first, then
// the driver waits for its own requests to finish.
void HandleStop(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    {
        std::lock_guard sl(ctx.stateLock);
        BumpChangeCount(ctx.params);
    }
    if (Refused(ctx, r)) return;
    {
        // Opened before waiting for commandLock, so a start that holds the lock already sees the
        // stop. Being declared first, it also ends last, after commandLock is released.
        const StopScope stopping(ctx, r.direction == 0 ? StreamDirection::Input : StreamDirection::Output);
        std::lock_guard cl(ctx.commandLock);
        {
            std::lock_guard sl(ctx.stateLock);
            ctx.params.dacRunning = 0;
            if (r.direction == 0) ctx.params.adcRunning = 0;
        }
        if (r.direction == 0) {
            r.result = SendParameters(ctx, RunRequest::Stop, RunRequest::Stop);
            // Waiting with commandLock held keeps other parameter exchanges out, while completions
            // still get through because they need only stateLock.
            WaitInactive(ctx, ctx.adcActive, ctx.dataInPipe);
            WaitInactive(ctx, ctx.dacActive, ctx.dataOutPipe);
            // Sent once both streams are idle; its result replaces that of the stop exchange in
            // the caller's block.
            r.result = SendParameters(ctx, RunRequest::Keep, RunRequest::Keep);
        } else {
            r.result = SendParameters(ctx, RunRequest::Keep, RunRequest::Stop);
            WaitInactive(ctx, ctx.dacActive, ctx.dataOutPipe);
            std::lock_guard sl(ctx.stateLock);
            // Reset after the wait, since a completion still under way could otherwise store its
            // own position over the 0.
            ctx.params.dacReadPosition = 0;
        }
    }
    std::lock_guard sl(ctx.stateLock);
    // Replaces the end code that the stopped stream's completion left in the driver's block; the
    // caller's r.result is not affected.
    ctx.params.result = Code(Result::Ok);
}

}  // namespace lyr::usbdaq

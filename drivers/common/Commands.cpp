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

// The user area moves as one fixed block: both handlers probe and copy exactly this many bytes,
// whatever length the caller gives.
constexpr std::size_t kUserAreaBytes = 256;
// Sent with every info write, and with info reads on models whose record length does not depend on
// the family.
constexpr std::int32_t kInfoRecordBytes = 44;
// A reported count of 0 or above this limit is taken as one module.
constexpr std::uint16_t kMaxModuleCount = 1000;

// memcpy for caller spans, which may be empty (and then have no data pointer).
void CopyBytes(void* dst, const void* src, std::size_t n) {
    if (n) std::memcpy(dst, src, n);
}

double BitsToDouble(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// Clears the frame's payload and header words for a data or service command.
void PrepareFrame(DSP_COMMAND& f, ModuleCommand code, std::int32_t length) {
    // The whole frame is cleared first, since clearing it later would wipe the code and the
    // length. Payload must therefore be filled in after this call.
    std::memset(f.bytes(), 0, sizeof f);
    f.SetCode(code);
    f.command.header.word2 = 0;
    f.command.header.length = static_cast<std::uint32_t>(length);
}

// A command that reuses the frame as the previous exchange left it.
void ReuseFrame(DSP_COMMAND& f, ModuleCommand code, std::uint32_t length) {
    // Only the code and the length change. The payload and the second header word go out again as
    // they are, which matters to anyone who adds a command before this one.
    f.SetCode(code);
    f.command.header.length = length;
}

// The length exactly as the module gave it, without a bound: fit for reporting to the caller, not
// for sizing a copy.
std::uint32_t ReplyLength(const DSP_COMMAND& f) { return f.command.header.length.get(); }

// Reads the length as signed before bounding it, so 0xFFFFFFFF counts as -1 and yields 0 rather
// than a full payload. Anything above the payload size yields the payload size.
std::uint32_t ClampedReplyLength(const DSP_COMMAND& f) {
    const std::int32_t n = static_cast<std::int32_t>(f.command.header.length.get());
    return static_cast<std::uint32_t>(std::clamp<std::int32_t>(n, 0, static_cast<std::int32_t>(kPayloadBytes)));
}

// The frame field is cleared before the exchange and again after a failure, because a failed reply
// may already have overwritten part of the frame. A failure therefore reports 0 to the caller and
// to the driver's own block.
void HandleReadValue1(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    if (Refused(ctx, r)) return;
    std::lock_guard cl(ctx.commandLock);
    StateFrame& f = ctx.command.state;
    f.moduleValue1 = 0;
    ctx.command.SetCode(ModuleCommand::ReadValue1);
    r.result = ExchangeCommand(ctx);
    if (r.result != Code(Result::Ok)) f.moduleValue1 = 0;
    // The state lock is taken inside the command lock, here and in the other handlers. It is not
    // held across an exchange, which can block for several timeouts. Taking the two in the
    // opposite order could deadlock.
    std::lock_guard sl(ctx.stateLock);
    ctx.params.moduleValue1 = f.moduleValue1.get();
    r.moduleValue1 = f.moduleValue1.get();
}

// Writes a module value: the block field goes to the frame field, and the module's answer
// in the same frame field is kept on success.
void HandleWriteValue(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, ModuleCommand code, le32 StateFrame::*frameField,
                      le32 DSP_PARAMS::*field) {
    // The two member pointers must name the same value in the frame and in the block. On failure
    // the driver's own block keeps its previous value.
    if (Refused(ctx, r)) return;
    std::lock_guard cl(ctx.commandLock);
    ctx.command.state.*frameField = (r.*field).get();
    ctx.command.SetCode(code);
    r.result = ExchangeCommand(ctx);
    if (r.result == Code(Result::Ok)) {
        std::lock_guard sl(ctx.stateLock);
        ctx.params.*field = (ctx.command.state.*frameField).get();
    }
}

void HandleWriteValue2(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    HandleWriteValue(ctx, r, ModuleCommand::WriteValue2, &StateFrame::moduleValue2, &DSP_PARAMS::moduleValue2);
}
void HandleWriteValue3(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    HandleWriteValue(ctx, r, ModuleCommand::WriteValue3, &StateFrame::moduleValue3, &DSP_PARAMS::moduleValue3);
}

// Moves caller data straight through a pipe in whole packets, with no command frame around it. The
// result tells apart a bad buffer, a timeout, a failure and a short transfer, and userLength
// returns the bytes moved in the last three cases as well.
void RawTransfer(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info, wdf::UsbPipe* pipe, int timeoutMs,
                 bool commandPipe) {
    std::uint32_t length = r.userLength;
    if (length < kPacketBytes || !pipe) {
        r.result = Code(Result::CallerBuffer);
        return;
    }
    // Rounds down to whole packets, which works only while the packet size is a power of two. With
    // 512-byte packets 1300 becomes 1024. The test above ensures that at least one packet remains.
    length &= ~std::uint32_t{kPacketBytes - 1};
    std::span<std::uint8_t> buffer;
    // The direction follows the pipe: an input pipe needs a caller buffer that can be written.
    if (!wdf::NT_SUCCESS(info.request.ProbeCallerBuffer(r.userBuffer, length, pipe->IsIn(), &buffer))) {
        r.result = Code(Result::CallerBuffer);
        return;
    }
    r.userLength = 0;
    std::size_t n = 0;
    wdf::NTSTATUS s;
    // The command pipes are shared with ExchangeCommand, so the lock keeps a raw transfer from
    // landing between a frame and its reply. Data pipes skip it, so a slow data transfer does not
    // hold up commands.
    if (commandPipe) {
        std::lock_guard cl(ctx.commandLock);
        s = PipeTransferSync(ctx, pipe, buffer.data(), length, timeoutMs, &n);
    } else {
        s = PipeTransferSync(ctx, pipe, buffer.data(), length, timeoutMs, &n);
    }
    r.userLength = static_cast<std::uint32_t>(n);
    // The timeout is tested before the general failure because it is itself a failure status and
    // would otherwise be reported as one.
    if (s == wdf::STATUS_IO_TIMEOUT)
        r.result = Code(Result::RawTimeout);
    else if (!wdf::NT_SUCCESS(s))
        r.result = Code(Result::RawFailed);
    else if (n != length)
        r.result = Code(Result::RawShort);
    else
        r.result = Code(Result::Ok);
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
    // Probed before the frame is touched, so a bad buffer costs no exchange and leaves the frame
    // as it was.
    if (!wdf::NT_SUCCESS(info.request.ProbeCallerBuffer(r.userBuffer, kUserAreaBytes, false, &src))) {
        r.result = Code(Result::CallerBuffer);
        return;
    }
    std::lock_guard cl(ctx.commandLock);
    PrepareFrame(ctx.command, ModuleCommand::WriteUserArea, 0);
    std::memcpy(ctx.command.command.payload, src.data(), kUserAreaBytes);
    r.result = ExchangeCommand(ctx);
    r.userLength = ReplyLength(ctx.command);
    // The change count belongs to the shared block, so it is raised under the state lock.
    std::lock_guard sl(ctx.stateLock);
    BumpChangeCount(ctx.params);
}

void HandleReadUserArea(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info) {
    if (Refused(ctx, r)) return;
    std::span<std::uint8_t> dst;
    if (!wdf::NT_SUCCESS(info.request.ProbeCallerBuffer(r.userBuffer, kUserAreaBytes, true, &dst))) {
        r.result = Code(Result::CallerBuffer);
        return;
    }
    std::lock_guard cl(ctx.commandLock);
    PrepareFrame(ctx.command, ModuleCommand::ReadUserArea, 0);
    r.result = ExchangeCommand(ctx);
    // The caller's buffer and length are touched only after a good reply, so a failed exchange
    // leaves both as they were.
    if (r.result == Code(Result::Ok)) {
        std::memcpy(dst.data(), ctx.command.command.payload, kUserAreaBytes);
        r.userLength = ReplyLength(ctx.command);
    }
}

void HandleReadInfo(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    if (Refused(ctx, r)) return;
    std::lock_guard cl(ctx.commandLock);
    std::uint16_t family = 0;
    // The family word is copied under the state lock, which is released before the exchange
    // starts.
    if (ctx.model->infoLengthByFamily) {
        std::lock_guard sl(ctx.stateLock);
        family = ctx.params.moduleWord936;
    }
    // The requested length is 44 for models with a single record size. Otherwise the family
    // decides: family 2 asks for 38, family 3 for 42.
    ReuseFrame(ctx.command, ModuleCommand::ReadInfo,
               !ctx.model->infoLengthByFamily ? kInfoRecordBytes : (family < 3 ? 38 : 42));
    r.result = ExchangeCommand(ctx);
    InfoFrame& f = ctx.command.info;
    // The last two record words follow the family: 2 for the shorter record, at most 1 for
    // the longer one.
    if (ctx.model->infoLengthByFamily)
        for (int i : {14, 15}) f.body[i] = family < 3 ? std::uint16_t{2} : std::min<std::uint16_t>(f.body[i], 1);
    // Head and body elements are narrowed to their low byte, so 0x0141 arrives as 0x41, while the
    // two trailing words keep all 16 bits.
    std::uint8_t* b = r.bytes();
    for (int i = 0; i < 4; ++i) b[kInfoHeadAt + i] = static_cast<std::uint8_t>(f.head[i].get());
    r.cmdParam0 = f.param.get();
    for (int i = 0; i < 16; ++i) b[kInfoBodyAt + i] = static_cast<std::uint8_t>(f.body[i].get());
    wdf::StoreLe<std::uint16_t>(b, kInfoWord1024At, f.word1024);
    wdf::StoreLe<std::uint16_t>(b, kInfoWord1026At, f.word1026);
}

// The reverse of HandleReadInfo: block bytes are widened into frame elements with zero upper bits.
// The frame is cleared first, so the fields not set here go out as zero.
void HandleWriteInfo(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    if (Refused(ctx, r)) return;
    std::lock_guard cl(ctx.commandLock);
    PrepareFrame(ctx.command, ModuleCommand::WriteInfo, kInfoRecordBytes);
    InfoFrame& f = ctx.command.info;
    const std::uint8_t* b = r.bytes();
    for (int i = 0; i < 4; ++i) f.head[i] = b[kInfoHeadAt + i];
    f.param = r.cmdParam0.get();
    for (int i = 0; i < 16; ++i) f.body[i] = b[kInfoBodyAt + i];
    f.word1024 = wdf::LoadLe<std::uint16_t>(b, kInfoWord1024At);
    f.word1026 = wdf::LoadLe<std::uint16_t>(b, kInfoWord1026At);
    r.result = ExchangeCommand(ctx);
}

void HandleControl(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    if (Refused(ctx, r)) return;
    std::lock_guard cl(ctx.commandLock);
    DSP_COMMAND& f = ctx.command;
    // Builds the reset frame only when both parameters are 1. It carries no payload, hence the
    // length 0.
    if (r.cmdParam0 == 1 && r.cmdParam1 == 1) PrepareFrame(f, ModuleCommand::ResetControl, 0);
    if (r.cmdParam0 == 2) {
        r.result = Code(Result::Ok);
        if (r.cmdParam2 != 0) {
            // Length 4 matches the two 16-bit words stored below. They are stored after
            // PrepareFrame, which would otherwise clear them.
            PrepareFrame(f, ModuleCommand::SetControl, 4);
            f.command.payloadWords[0] = r.cmdParam1.get();
            f.command.payloadWords[1] = r.cmdParam2.get();
        }
    }
    r.result = ExchangeCommand(ctx);
}

// Measures a round trip by reading the counter on both sides of one exchange. Waiting for the
// command lock and clearing the frame come before the first reading and are not included, but the
// drain read at the start of ExchangeCommand is.
void HandlePing(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    if (Refused(ctx, r)) return;
    std::lock_guard cl(ctx.commandLock);
    PrepareFrame(ctx.command, ModuleCommand::TimeExchange, 0);
    std::int64_t freq = 0;
    const std::int64_t before = wdf::QueryPerformanceCounter(&freq);
    r.readTime = static_cast<std::uint64_t>(before);
    r.result = ExchangeCommand(ctx);
    const std::int64_t after = wdf::QueryPerformanceCounter(&freq);
    r.adcCompletionTime = static_cast<std::uint64_t>(after);
    // Kept non-negative because the field is unsigned. Readings of 1000 and 1400 give 400 ticks,
    // which is 40 us at a frequency of 10 MHz.
    r.adcCompletionInterval = static_cast<std::uint64_t>(after >= before ? after - before : before - after);
    r.counterFrequency = static_cast<std::uint64_t>(freq);
    // The module's time words come back over the first six gain codes.
    for (int i = 0; i < 6; ++i) r.adcGainCode[i] = ctx.command.command.payloadWords[i].get();
}

void HandleConfigure(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    if (Refused(ctx, r)) return;
    if (r.cmdParam0 != 1) return;
    std::lock_guard cl(ctx.commandLock);
    PrepareFrame(ctx.command, ModuleCommand::Configure, 0);
    le16* w = ctx.command.command.payloadWords;
    const std::uint16_t p1 = r.cmdParam1;
    // The first parameter is split up: its low four bits go to word 0, and bits 4 to 6 go to words
    // 3 to 5 as separate 0 or 1 values. 0x53 gives word 0 = 3 and words 3, 4, 5 = 1, 0, 1.
    w[0] = static_cast<std::uint16_t>(p1 & 0xF);
    w[1] = r.cmdParam2.get();
    w[2] = r.cmdParam3.get();
    for (int bit = 0; bit < 3; ++bit) w[3 + bit] = static_cast<std::uint16_t>((p1 >> (4 + bit)) & 1);
    r.result = ExchangeCommand(ctx);
}

void HandleReadBlock(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info) {
    if (Refused(ctx, r)) return;
    std::lock_guard cl(ctx.commandLock);
    // Bounds the request to one payload, so a larger userLength is cut rather than refused.
    const std::uint32_t requested = std::min<std::uint32_t>(r.userLength, kPayloadBytes);
    // On these models a bad buffer is refused before anything is sent. On the others it is found
    // only by the probe after the exchange, when the module has already run the command.
    if (ctx.model->readBlockProbesFirst) {
        std::span<std::uint8_t> probe;
        if (!wdf::NT_SUCCESS(info.request.ProbeCallerBuffer(r.userBuffer, requested, true, &probe))) {
            r.result = Code(Result::CallerBuffer);
            return;
        }
    }
    PrepareFrame(ctx.command, ModuleCommand::ReadBlock, static_cast<std::int32_t>(requested));
    r.result = ExchangeCommand(ctx);
    // The copy is bounded by what the caller asked for as well as by the payload, so a long
    // reply never writes past the caller's buffer.
    const std::uint32_t n = std::min(ClampedReplyLength(ctx.command), requested);
    ctx.command.command.header.length = n;
    std::span<std::uint8_t> dst;
    // Probes again for the number of bytes that will really be written. That number can be zero,
    // which is why the copy goes through CopyBytes.
    if (!wdf::NT_SUCCESS(info.request.ProbeCallerBuffer(r.userBuffer, n, true, &dst))) {
        r.result = Code(Result::CallerBuffer);
        return;
    }
    CopyBytes(dst.data(), ctx.command.command.payload, n);
    r.userLength = n;
}

void HandleWriteBlock(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info) {
    if (Refused(ctx, r)) return;
    // At most one payload is sent per call. A caller with more data has to split it.
    const std::uint32_t n = std::min<std::uint32_t>(r.userLength, kPayloadBytes);
    std::span<std::uint8_t> src;
    if (!wdf::NT_SUCCESS(info.request.ProbeCallerBuffer(r.userBuffer, n, false, &src))) {
        r.result = Code(Result::CallerBuffer);
        return;
    }
    std::lock_guard cl(ctx.commandLock);
    PrepareFrame(ctx.command, ModuleCommand::WriteBlock, static_cast<std::int32_t>(n));
    CopyBytes(ctx.command.command.payload, src.data(), n);
    r.result = ExchangeCommand(ctx);
    r.userLength = ReplyLength(ctx.command);
}

void HandleWriteWords(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info) {
    if (Refused(ctx, r)) return;
    // userLength counts 16-bit words here, as does the length in the frame, while the probe and
    // the copy use twice that: 100 words are 200 bytes. Limiting the words to half the payload
    // size keeps the doubled value within the payload.
    const std::uint32_t words = std::min<std::uint32_t>(r.userLength, kPayloadBytes / 2);
    std::span<std::uint8_t> src;
    if (!wdf::NT_SUCCESS(info.request.ProbeCallerBuffer(r.userBuffer, 2 * words, false, &src))) {
        r.result = Code(Result::CallerBuffer);
        return;
    }
    std::lock_guard cl(ctx.commandLock);
    PrepareFrame(ctx.command, ModuleCommand::WriteWords, static_cast<std::int32_t>(words));
    CopyBytes(ctx.command.command.payload, src.data(), 2 * words);
    r.result = ExchangeCommand(ctx);
    r.userLength = ReplyLength(ctx.command);
}

// Probes once, before the exchange, so a bad buffer never reaches the module. The copy takes the
// requested number of bytes, while userLength returns the length the module states, so the two can
// differ.
void HandleReadBlockEx(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info) {
    if (Refused(ctx, r)) return;
    const std::uint32_t n = std::min<std::uint32_t>(r.userLength, kPayloadBytes);
    std::span<std::uint8_t> dst;
    if (!wdf::NT_SUCCESS(info.request.ProbeCallerBuffer(r.userBuffer, n, true, &dst))) {
        r.result = Code(Result::CallerBuffer);
        return;
    }
    std::lock_guard cl(ctx.commandLock);
    PrepareFrame(ctx.command, ModuleCommand::ReadBlockWithLength, static_cast<std::int32_t>(n));
    r.result = ExchangeCommand(ctx);
    CopyBytes(dst.data(), ctx.command.command.payload, n);
    r.userLength = ReplyLength(ctx.command);
}

// For commands whose only argument and answer is the header length: userLength goes out in it and
// comes back from it, and no caller buffer is involved.
void LengthCommand(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, ModuleCommand code) {
    if (Refused(ctx, r)) return;
    std::lock_guard cl(ctx.commandLock);
    ReuseFrame(ctx.command, code, r.userLength.get());
    r.result = ExchangeCommand(ctx);
    r.userLength = ReplyLength(ctx.command);
}

void HandleCommand520(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    LengthCommand(ctx, r, ModuleCommand::Length520);
}
void HandleCommand664(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    LengthCommand(ctx, r, ModuleCommand::Length664);
}

// The payload is copied over the start of the parameter block itself, not into the caller's
// separate buffer.
void HandleReadReply(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo&) {
    if (Refused(ctx, r)) return;
    std::lock_guard cl(ctx.commandLock);
    ReuseFrame(ctx.command, ModuleCommand::ReadReply, r.userLength.get());
    r.result = ExchangeCommand(ctx);
    const std::uint32_t n = ClampedReplyLength(ctx.command);
    std::memcpy(r.bytes(), ctx.command.command.payload, n);
    // Set after the copy, so the count stands even if the payload covered this field.
    r.userLength = n;
}

}  // namespace

// Declared ahead because ParseStateReply calls it before its definition.
void ParseCommonReply(const ModelConfig& m, DSP_PARAMS& d, const StateFrame& f);

// The count is zeroed before the pipe is checked, so a caller can read it after any failure. The
// count pointer itself must not be null.
wdf::NTSTATUS PipeTransferSync(DEVICE_CONTEXT&, wdf::UsbPipe* pipe, void* buffer, std::size_t length, int timeoutMs,
                               std::size_t* transferred) {
    *transferred = 0;
    if (!pipe) return wdf::STATUS_INVALID_PARAMETER;
    return pipe->TransferSync(buffer, length, timeoutMs, transferred);
}

// Runs one command: drains the input pipe, writes the whole frame, then reads the reply over the
// same frame. It takes no lock, so the caller must keep others away from the frame and the scratch
// buffer. Each failing step has its own result code, and after a failure the frame may still hold
// the request or part of a reply.
std::uint32_t ExchangeCommand(DEVICE_CONTEXT& ctx) {
    // The transfers below wait for completion, which is allowed only at passive level.
    if (wdf::CurrentLevel() != wdf::Level::Passive) return Code(Result::Refused);
    // The read that follows discards a reply left over from an earlier exchange, for instance one
    // that timed out. Without it that old frame would be taken as the answer to this command. Its
    // status is ignored because finding nothing to read is normal.
    std::size_t n = 0;
    (void)PipeTransferSync(ctx, ctx.cmdInPipe, ctx.scratch, sizeof ctx.scratch, ctx.drainTimeoutMs, &n);
    // Written anew for every exchange, because the previous reply and PrepareFrame both overwrite
    // these words.
    if (ctx.model->frameTrailer)
        for (int i = 0; i < 3; ++i) ctx.command.state.trailer[i] = ctx.model->trailer[i];
    wdf::NTSTATUS s =
        PipeTransferSync(ctx, ctx.cmdOutPipe, ctx.command.bytes(), sizeof ctx.command, ctx.commandTimeoutMs, &n);
    if (s == wdf::STATUS_IO_TIMEOUT) return Code(Result::WriteTimeout);
    if (!wdf::NT_SUCCESS(s)) return Code(Result::WriteFailed);
    if (n < sizeof ctx.command) return Code(Result::WriteShort);
    s = PipeTransferSync(ctx, ctx.cmdInPipe, ctx.command.bytes(), sizeof ctx.command, ctx.commandTimeoutMs, &n);
    if (s == wdf::STATUS_IO_TIMEOUT) return Code(Result::ReplyTimeout);
    if (!wdf::NT_SUCCESS(s)) return Code(Result::ReplyFailed);
    // A reply counts only when the full frame arrived, so handlers that see Ok never parse a
    // partial one.
    if (n != sizeof ctx.command) return Code(Result::ReplyShort);
    return Code(Result::Ok);
}

// Parses the frame into the driver's block whatever the exchange returned, so the caller has to
// check the result before relying on the block.
std::uint32_t QueryState(DEVICE_CONTEXT& ctx) {
    ctx.command.SetCode(ModuleCommand::QueryState);
    std::uint32_t x = ExchangeCommand(ctx);
    std::lock_guard sl(ctx.stateLock);
    ParseStateReply(*ctx.model, ctx.params, ctx.command.state);
    return x;
}

// Sends the driver's block as a parameter image and takes back what the module answers, so the
// block ends up with the values in force rather than those requested. If the exchange fails, the
// block keeps its values. The caller must hold off other users of the frame.
std::uint32_t SendParameters(DEVICE_CONTEXT& ctx, RunRequest inRun, RunRequest outRun) {
    StateFrame& f = ctx.command.state;
    {
        // Held only while the image is built, so the image is a consistent copy. It is released
        // before the exchange, which may wait.
        std::lock_guard sl(ctx.stateLock);
        std::memset(ctx.command.bytes(), 0, sizeof ctx.command);
        BuildParameterImage(*ctx.model, ctx.params, f);
    }
    // The run requests are arguments of this call and not part of the image, so they are set once
    // the image has been built.
    f.inputRun = static_cast<std::int16_t>(inRun);
    f.outputRun = static_cast<std::int16_t>(outRun);
    ctx.command.SetCode(ModuleCommand::Parameters);
    std::uint32_t x = ExchangeCommand(ctx);
    if (x == Code(Result::Ok)) {
        std::lock_guard sl(ctx.stateLock);
        ParseStateReply(*ctx.model, ctx.params, f);
    }
    return x;
}

// Packs the block's switches into one word. word1092 is stored inverted: with modeFlagA = 1,
// word1092 = 0 and the rest zero, the result is kModeA and kWord1092Clear together.
std::uint16_t FlagWord(const DSP_PARAMS& d) {
    std::uint16_t flags = 0;
    if (d.modeFlagA != 0) flags |= flag::kModeA;
    if (d.modeFlagB != 0) flags |= flag::kModeB;
    if (d.modeFlagC != 0) flags |= flag::kModeC;
    if (d.modeFlagD != 0) flags |= flag::kModeD;
    if (d.word1092 == 0) flags |= flag::kWord1092Clear;
    if (d.requestWord != 0) flags |= flag::kRequestWord;
    return flags;
}

// The reverse of FlagWord, except that the request bit is not taken back. Any nonzero switch
// returns as exactly 1, and a set kWord1092Clear gives word1092 = 0.
void TakeFlagWord(DSP_PARAMS& d, std::uint16_t flags) {
    const auto bit = [flags](std::uint16_t b) { return static_cast<std::uint16_t>((flags & b) != 0 ? 1 : 0); };
    d.modeFlagA = bit(flag::kModeA);
    d.modeFlagB = bit(flag::kModeB);
    d.modeFlagC = bit(flag::kModeC);
    d.modeFlagD = bit(flag::kModeD);
    d.word1092 = 1u - bit(flag::kWord1092Clear);
}

void BuildParameterImage(const ModelConfig& m, const DSP_PARAMS& d, StateFrame& f) {
    f.moduleConfig = d.moduleConfig.get();
    std::uint32_t mask = d.adcChannelMask;
    std::uint16_t count = d.adcChannelCount;
    // Drops inputs the module does not have and recounts, so that mask and count agree in the
    // image. If four channels give the bits 0xF, a mask of 0x31 goes out as 0x1 with a count of 1.
    // The block itself is not changed.
    if (m.cutInputMask && (mask & ~ChannelBits(d.adcChannels)) != 0) {
        mask &= ChannelBits(d.adcChannels);
        count = ChannelCount(mask);
    }
    // Models with a 16-bit input mask get the upper half cleared.
    f.adcChannelMask = m.imageInputMaskBits == 16 ? (mask & 0xFFFF) : mask;
    f.dacChannelMask = d.dacChannelMask & 0xFFFF;
    f.adcAuxMask = d.adcAuxMask & 0xFFFF;
    f.adcAuxWord = d.adcAuxWord & 0xFFFF;
    f.adcChannelCount = count;
    f.dacChannelCount = d.dacChannelCount.get();
    for (int i = 0; i < 16; ++i) f.adcGainCode[i] = d.adcGainCode[i].get();
    f.requestWord = d.requestWord.get();
    for (int i = 0; i < 16; ++i) f.adcChannelAction[i] = d.adcChannelAction[i].get();
    for (int i = 0; i < 4; ++i) f.dacGainCode[i] = d.dacGainCode[i].get();
    f.flags = FlagWord(d);
    f.moduleMode = d.moduleMode;
    f.adcSetting = static_cast<std::uint16_t>(d.adcSetting);
    f.dacSetting = static_cast<std::uint16_t>(d.dacSetting);
    f.adcSamplesPerPacket = d.adcSamplesPerPacket.get();
    f.dacSamplesPerPacket = d.dacSamplesPerPacket.get();
    f.word1340 = d.word1340.get();
    f.moduleValue1 = d.moduleValue1.get();
    f.moduleValue2 = d.moduleValue2.get();
    f.word1140 = d.word1140 & 0xFFFF;
    f.moduleValue3 = d.moduleValue3.get();
    // Runs last, so a model can override any field of the common image.
    if (m.hooks.patchImage) m.hooks.patchImage(d, f);
}

void ParseStateReply(const ModelConfig& m, DSP_PARAMS& d, const StateFrame& f) {
    if (!m.hooks.patchReply) {
        ParseCommonReply(m, d, f);
    } else {
        // The copy must be taken before the common parsing overwrites the block. It lets the
        // model's hook compare the old values with the new ones or restore them.
        const DSP_PARAMS before = d;
        ParseCommonReply(m, d, f);
        m.hooks.patchReply(d, before, f);
    }
    // A short block has no fields past its end: nothing from the reply is kept there.
    if (m.blockSize < sizeof d) std::memset(d.bytes() + m.blockSize, 0, sizeof d - m.blockSize);
}

void ParseCommonReply(const ModelConfig& m, DSP_PARAMS& d, const StateFrame& f) {
    // A mask that is zero stays zero: the reply can change which channels of a side are enabled,
    // but cannot switch on a side that was off.
    if (d.adcChannelMask != 0) d.adcChannelMask = f.adcChannelMask.get();
    if (d.dacChannelMask != 0) d.dacChannelMask = f.dacChannelMask.get();
    d.adcAuxMask = f.adcAuxMask.get();
    d.adcAuxWord = f.adcAuxWord.get();
    // Both counts are worked out from the masks just taken, not read from the reply, so they
    // cannot disagree with them.
    d.adcChannelCount = ChannelCount(d.adcChannelMask);
    d.dacChannelCount = ChannelCount(d.dacChannelMask, d.dacChannels);
    for (int i = 0; i < 16; ++i) d.adcGainCode[i] = f.adcGainCode[i].get();
    d.moduleWord = f.requestWord.get();
    // The actions are one-shot: they went out with the image and are cleared here, so that the
    // next image does not repeat them.
    for (auto& a : d.adcChannelAction) a = 0;
    for (int i = 0; i < 4; ++i) d.dacGainCode[i] = f.dacGainCode[i].get();
    TakeFlagWord(d, f.flags);
    d.moduleMode = static_cast<std::uint8_t>(f.moduleMode.get());
    d.adcSetting = f.adcSetting.get();
    d.dacSetting = f.dacSetting.get();
    // Kept between 2 and the model's maximum, so a reply of 0 becomes 2. The output side below has
    // a minimum of 1 instead.
    d.adcSamplesPerPacket = std::clamp<std::uint16_t>(f.adcSamplesPerPacket, 2, m.adcSamplesPerPacketMax);
    const std::uint16_t ds = f.dacSamplesPerPacket;
    d.dacSamplesPerPacket = ds == 0 ? 1 : std::min<std::uint16_t>(ds, m.dacSamplesPerPacketMax);
    d.word1340 = f.word1340.get();
    d.moduleValue1 = f.moduleValue1.get();
    d.moduleValue2 = f.moduleValue2.get();
    d.cmdParam0 = f.cmdParam[0].get();
    d.cmdParam1 = f.cmdParam[1].get();
    d.cmdParam2 = f.cmdParam[2].get();
    d.moduleWord938 = f.moduleWord938.get();
    // Copies one byte less than the field holds and adds the terminator, since the module's text
    // need not end in one.
    std::memcpy(d.moduleText, f.moduleText, sizeof d.moduleText - 1);
    d.moduleText[sizeof d.moduleText - 1] = 0;
    d.word1140 = f.word1140.get();
    d.moduleValue3 = f.moduleValue3.get();
    // Computed after the packet sizes were bounded, so the totals match what is stored: 8 packets
    // of 160 samples give 1280.
    d.adcTransferSamples = std::uint32_t{d.adcPacketsPerTransfer} * d.adcSamplesPerPacket;
    d.dacTransferSamples = std::uint32_t{d.dacPacketsPerTransfer} * d.dacSamplesPerPacket;
    d.word904 = 0;
    d.userBuffer = 0;
}

// Fills in the weight of each channel as single-precision bits. A channel weight that is out of
// line with the module's common weight is replaced by the common one, and channels past the
// module's count get zero.
void DeriveChannelWeights(const ModelConfig& m, DSP_PARAMS& d, const StateFrame& f) {
    const std::uint32_t aw = f.adcCountWeightBits, dw = f.dacCountWeightBits;
    // A short block (1200 bytes) holds only the first input weight: what lies beyond it is
    // not part of the driver's block and stays zero.
    const auto inBlock = [&](const le32& field) {
        // True when all four bytes of the field lie inside the model's block: with 1200 bytes a
        // field at offset 1196 fits, one at 1200 does not.
        return static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(&field) - d.bytes()) + 4 <= m.blockSize;
    };
    const bool spaced = m.spacedInputWeights && d.adcChannels <= 4;
    for (unsigned i = 0; i < 32; ++i) {
        std::uint32_t w = 0;
        if (i < d.adcChannels && inBlock(d.adcChannelWeightBits[i])) {
            w = f.adcChannelWeightBits[InputWeightIndex(i, spaced)];
            // The top four bits are the sign and the upper three exponent bits, so this is a
            // coarse check of sign and magnitude. With a common weight of 0x3A800000 a channel
            // weight of 0x39800000 is kept, while 0 is replaced.
            if ((w >> 28) != (aw >> 28)) w = aw;
        }
        d.adcChannelWeightBits[i] = w;
    }
    for (unsigned i = 0; i < 4; ++i) {
        std::uint32_t w = 0;
        if (i < d.dacChannels && inBlock(d.dacChannelWeightBits[i])) {
            w = f.dacChannelWeightBits[i];
            if ((w >> 28) != (dw >> 28)) w = dw;
        }
        d.dacChannelWeightBits[i] = w;
    }
}

// Converts a single to the bits of the equal double using integer arithmetic alone. The lowest
// three mantissa bits move to the top of the low word, and the rest shift down by three in the
// high word. The mask removes the shifted sign, which is put back at bit 31.
std::uint64_t WidenSingleBits(std::uint32_t bits) {
    const std::uint32_t low = bits << 29;
    std::uint32_t high = (bits & 0x80000000u) | ((bits >> 3) & 0x0FFFFFFFu);
    // Adds the difference of the exponent biases, 1023 - 127 = 896, placed at bit 20. For 1.0f,
    // 0x3F800000 shifts to 0x07F00000 and becomes 0x3FF00000, the high word of 1.0. A zero
    // exponent is left alone, so zero stays zero.
    if ((bits & 0x7F800000u) != 0) high += 0x38000000u;
    return (std::uint64_t{high} << 32) | low;
}

namespace {

// A block with nothing from the module yet: zeros, the whole rings, their kernel addresses.
void ResetBlock(DEVICE_CONTEXT& ctx) {
    const ModelConfig& m = *ctx.model;
    std::lock_guard sl(ctx.stateLock);
    std::memset(ctx.params.bytes(), 0, sizeof ctx.params);
    std::memset(ctx.command.bytes(), 0, sizeof ctx.command);
    // The clearing above wiped these values and the module does not supply them, so they are
    // restored from the model and the ring state.
    ctx.params.adcRingSamples = m.adcRingSamples;
    ctx.params.dacRingSamples = m.dacRingSamples;
    ctx.params.adcRingKernelAddress = reinterpret_cast<std::uintptr_t>(ctx.adc.ringAddress);
    ctx.params.dacRingKernelAddress = reinterpret_cast<std::uintptr_t>(ctx.dac.ringAddress);
    // adcActive and dacActive say whether a request is really in flight; only the stream
    // routines change them, so a re-initialisation while a request is out cannot let a
    // second request onto the same bounce buffer.
}

// Presence, configuration and channel counts as the module reports them, limited to the
// model; every input enabled.
void TakeChannels(const ModelConfig& m, DSP_PARAMS& d, const StateFrame& f) {
    const std::uint16_t inCh = f.adcChannels, outCh = f.dacChannels;
    d.hasAdc = inCh != 0 ? 1 : 0;
    d.hasDac = outCh != 0 ? 1 : 0;
    d.moduleConfig = f.moduleConfig.get();
    // A count of 0 or above the model's maximum is replaced by that maximum: with a maximum of 16,
    // both 0 and 32 become 16, while 8 stays. The output rules below then override this for models
    // that treat a missing count differently.
    d.adcChannels = (inCh >= 1 && inCh <= m.adcChannelsMax) ? inCh : m.adcChannelsMax;
    d.dacChannels = (outCh >= 1 && outCh <= m.dacChannelsMax) ? outCh : m.dacChannelsMax;
    if (m.dacChannelsRule == DacChannelsRule::ZeroStaysZero && outCh == 0) d.dacChannels = 0;
    if (m.dacChannelsRule == DacChannelsRule::AlwaysOne) d.dacChannels = 1;
    // A mask fixed by the model takes precedence over enabling every reported input, and its count
    // comes with it.
    d.adcChannelMask = m.initInputMask != 0 ? m.initInputMask : ChannelBits(d.adcChannels);
    d.adcChannelCount = m.initInputMask != 0 ? m.initInputCount : d.adcChannels.get();
    // The first output is enabled only when the module itself reports outputs, whatever
    // count the model assumes for a module that reports none.
    if (outCh != 0 && d.dacChannels != 0) {
        d.dacChannelMask = 1;
        d.dacChannelCount = 1;
    }
    // On these models the presence words decide, so they replace what was derived from the channel
    // counts above.
    if (m.presenceWords) {
        d.hasAdc = f.adcPresent.get();
        d.hasDac = f.dacPresent.get();
    }
}

// The family's defaults and the model's limits.
void WriteDefaults(const ModelConfig& m, const ModelDefaults& def, DSP_PARAMS& d) {
    // Overwrites much of what the first state reply put in the block. InitializeModule then sends
    // these values, so the module is set to the defaults rather than left as it was found.
    d.adcRunning = 0;
    d.dacRunning = 0;
    d.adcAuxWord = 0;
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
    // Must follow the packet settings above, from which both totals are computed.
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
    // Written only when the model's block is long enough to hold word1344 whole, so that the bytes
    // past a shorter block stay zero.
    if (m.blockSize >= offsetof(DSP_PARAMS, word1344) + 4) {
        d.word1340 = def.word1340;
        d.word1344 = def.word1344;
    }
}

// Count weights from the module (the model's own where it gives none) and the per-channel
// weights that follow them.
void TakeWeights(const ModelConfig& m, const ModelDefaults& def, DSP_PARAMS& d, const StateFrame& f) {
    // Only the common weights are widened to double and have a default. The channel weights
    // derived below are compared with the module's raw value, even where a default was used here.
    const std::uint32_t aw = f.adcCountWeightBits, dw = f.dacCountWeightBits;
    d.adcCountWeight = !NoWeight(aw) ? BitsToDouble(WidenSingleBits(aw)) : def.adcCountWeight;
    d.dacCountWeight = !NoWeight(dw) ? BitsToDouble(WidenSingleBits(dw)) : def.dacCountWeight;
    DeriveChannelWeights(m, d, f);
}

// A model's hook decides alone when there is one. Otherwise the family seen in the reply picks one
// of two fixed names.
const char* BuiltInName(const ModelConfig& m, const DSP_PARAMS& d, const StateFrame& f) {
    if (m.hooks.builtInNameFor) return m.hooks.builtInNameFor(d, f);
    return IsSecondFamily(m, f) ? m.secondBuiltInName : m.builtInName;
}

// Identity words, module count and the model name: the module's own when several modules
// answer and it supplies a terminated one, else the model's built-in name.
void TakeIdentity(DEVICE_CONTEXT& ctx, const StateFrame& f) {
    const ModelConfig& m = *ctx.model;
    DSP_PARAMS& d = ctx.params;
    ctx.identityWord1 = f.identityWord1;
    ctx.identityWord2 = f.identityWord2;
    // Only the low 16 bits fit this field, so 0x12345678 shows as 0x5678. The context keeps the
    // whole word.
    d.cmdParam3 = static_cast<std::uint16_t>(ctx.identityWord1);
    // Set before the name is chosen, because the naming hook receives this block. HandleReadInfo
    // later reads it as the family.
    d.moduleWord936 = f.familyWord.get();
    std::uint16_t count = f.moduleCount;
    if (count == 0 || count > kMaxModuleCount) count = 1;
    d.moduleCount = count;
    std::memset(d.modelName, 0, sizeof d.modelName);
    // Looks for the terminator inside the field only, so a name without one is rejected and never
    // read past its end. The terminator is not copied; the cleared modelName provides it.
    const void* end = std::memchr(f.moduleName, 0, sizeof f.moduleName);
    if (count > 1 && end)
        std::memcpy(d.modelName, f.moduleName, static_cast<const char*>(end) - f.moduleName);
    else
        std::strncpy(d.modelName, BuiltInName(m, d, f), sizeof d.modelName - 1);
    // The last byte is not written here. It is still zero from ResetBlock, which keeps the text
    // terminated.
    std::strncpy(d.driverVersionText, m.versionText, sizeof d.driverVersionText - 1);
    d.driverVersion = m.driverVersion;
}

// The context keeps the counter and its frequency for the driver's own use, and the block gets the
// same values for callers to read.
void StampCounter(DEVICE_CONTEXT& ctx) {
    std::lock_guard sl(ctx.stateLock);
    std::int64_t freq = 0;
    ctx.lastCounter = wdf::QueryPerformanceCounter(&freq);
    ctx.counterFrequency = freq;
    ctx.params.readTime = static_cast<std::uint64_t>(ctx.lastCounter);
    ctx.params.counterFrequency = static_cast<std::uint64_t>(freq);
    ctx.params.result = Code(Result::Ok);
}

}  // namespace

// Brings the block from zero to a state agreed with the module: clear, query, apply defaults,
// send, then parse the answer. It takes the state lock in parts but not the command lock, so the
// caller must keep other exchanges away meanwhile. A failed query or send returns its code at once
// and leaves the block partly filled.
std::uint32_t InitializeModule(DEVICE_CONTEXT& ctx) {
    const ModelConfig& m = *ctx.model;
    ResetBlock(ctx);
    if (const std::uint32_t x = QueryState(ctx); x != Code(Result::Ok)) return x;
    {
        std::lock_guard sl(ctx.stateLock);
        // This refers to the live frame, not a copy, so everything needed from the query reply has
        // to be taken before SendParameters rebuilds the frame.
        const StateFrame& f = ctx.command.state;
        const ModelDefaults& def = IsSecondFamily(m, f) ? m.secondDefaults : m.defaults;
        TakeChannels(m, ctx.params, f);
        WriteDefaults(m, def, ctx.params);
        TakeWeights(m, def, ctx.params, f);
        TakeIdentity(ctx, f);
        // Runs after the defaults, so it can change them, and before the send, so the module
        // receives the changes. The state lock is held during the call.
        if (m.hooks.initDefaults) m.hooks.initDefaults(ctx, f);
    }
    if (const std::uint32_t x = SendParameters(ctx, RunRequest::Keep, RunRequest::Keep); x != Code(Result::Ok))
        return x;
    // Called without the state lock, after the module has accepted the parameters.
    if (m.hooks.afterInitialize) m.hooks.afterInitialize(ctx);
    StampCounter(ctx);
    return Code(Result::Ok);
}

// Maps a code index to its handler. The case labels are computed at compile time, so two codes
// with the same index would not compile. An index that is not listed gives null, which the caller
// must check before calling.
BlockHandler CommandHandler(unsigned n) {
    switch (n) {
        case CodeIndex(IOCTL_DSP_READ_VALUE1): return HandleReadValue1;
        case CodeIndex(IOCTL_DSP_WRITE_VALUE2): return HandleWriteValue2;
        case CodeIndex(IOCTL_DSP_WRITE_VALUE3): return HandleWriteValue3;
        case CodeIndex(IOCTL_DSP_RAW_DATA_OUT): return HandleRawDataOut;
        case CodeIndex(IOCTL_DSP_RAW_COMMAND_OUT): return HandleRawCommandOut;
        case CodeIndex(IOCTL_DSP_RAW_DATA_IN): return HandleRawDataIn;
        case CodeIndex(IOCTL_DSP_RAW_COMMAND_IN): return HandleRawCommandIn;
        case CodeIndex(IOCTL_DSP_WRITE_USER_AREA): return HandleWriteUserArea;
        case CodeIndex(IOCTL_DSP_READ_USER_AREA): return HandleReadUserArea;
        case CodeIndex(IOCTL_DSP_READ_INFO): return HandleReadInfo;
        case CodeIndex(IOCTL_DSP_WRITE_INFO): return HandleWriteInfo;
        case CodeIndex(IOCTL_DSP_CONTROL): return HandleControl;
        case CodeIndex(IOCTL_DSP_PING): return HandlePing;
        case CodeIndex(IOCTL_DSP_CONFIGURE): return HandleConfigure;
        case CodeIndex(IOCTL_DSP_READ_BLOCK): return HandleReadBlock;
        case CodeIndex(IOCTL_DSP_WRITE_BLOCK): return HandleWriteBlock;
        case CodeIndex(IOCTL_DSP_WRITE_WORDS): return HandleWriteWords;
        case CodeIndex(IOCTL_DSP_READ_BLOCK_EX): return HandleReadBlockEx;
        case CodeIndex(IOCTL_DSP_COMMAND_520): return HandleCommand520;
        case CodeIndex(IOCTL_DSP_COMMAND_664): return HandleCommand664;
        case CodeIndex(IOCTL_DSP_READ_REPLY): return HandleReadReply;
        default: return nullptr;
    }
}

}  // namespace lyr::usbdaq

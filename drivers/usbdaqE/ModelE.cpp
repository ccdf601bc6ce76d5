/*
 * Supplies the configuration record for two module families, with hooks that change how input
 * start, stop and parameter changes work together. A parameter change made while the input streams
 * may only be marked as pending, and a later start or stop then sends the parameters. The context
 * flags streaming and parametersPending carry this between the handlers; start and stop change
 * them under the command lock. Where both locks are held, the command lock is taken first. The
 * family word picks the defaults, the buffer words and the built-in name.
 */
#include "drivers/usbdaqE/ModelE.h"

#include "drivers/common/InterfaceClasses.h"
#include "drivers/common/Variants.h"

namespace lyr::usbdaqE {

namespace {

// Declared ahead because kModel stores this function's address while its body reads kModel, so
// neither can come completely first.
const char* NameFor(const usbdaq::DSP_PARAMS& d, const usbdaq::StateFrame& reply);

// Output gain and the buffer words, which follow the module's configuration and family word.
void InitDefaults(usbdaq::DEVICE_CONTEXT& ctx, const usbdaq::StateFrame& reply) {
    usbdaq::DSP_PARAMS& d = ctx.params;
    d.dacGainCode[0] = 0xFFFF;
    // With configuration bit 2 set the factor is 65535/65536, one 16-bit step below 1.0.
    d.dacGainFactor[0] = (d.moduleConfig & 4) != 0 ? 0.9999847412109375 : 1.0;
    switch (reply.familyWord) {
        case 1:
            d.word1340 = 0x4000;
            d.word1344 = 0x4000;
            break;
        case 2:
            d.word1340 = 0x40000;
            d.word1344 = 0x40000;
            break;
        // Takes every family word other than 1 and 2, zero included. Only here do the two words
        // differ: 65536 and 524288.
        default:
            d.word1340 = 0x10000;
            d.word1344 = 0x80000;
            break;
    }
}

// Splits modules by identity word: 4 and up get pending parameters before a start and the stop
// request before the waits; 3 and below get neither early send.
bool SendsBeforeWaits(const usbdaq::DEVICE_CONTEXT& ctx) { return ctx.identityWord1 > 3; }

// While the input streams, new parameters wait for the next start unless the module can
// take them on the fly (more than two modules, input run request 2).
std::uint32_t SendAfterSet(usbdaq::DEVICE_CONTEXT& ctx) {
    if (!ctx.streaming) {
        ctx.parametersPending = false;
        return usbdaq::SendParameters(ctx, usbdaq::RunRequest::Keep, usbdaq::RunRequest::Keep);
    }
    // The count is copied out so that the state lock is released again before SendParameters runs.
    // Three modules send at once; two or fewer defer.
    std::uint16_t modules;
    {
        std::lock_guard sl(ctx.stateLock);
        modules = ctx.params.moduleCount;
    }
    if (modules > 2) return usbdaq::SendParameters(ctx, usbdaq::RunRequest::RunOnTheFly, usbdaq::RunRequest::Keep);
    // Zero reports success although nothing was sent; the flag is the only trace that the module
    // still has the older values.
    ctx.parametersPending = true;
    return 0;
}

void HandleStart(usbdaq::DEVICE_CONTEXT& ctx, usbdaq::DSP_PARAMS& r, usbdaq::RequestInfo& info) {
    // Direction 0 is the input. A blocked request must not touch the flags, as they may describe a
    // stream that somebody else is running.
    if (r.direction == 0 && !usbdaq::IsBlocked(ctx, r)) {
        std::lock_guard cl(ctx.commandLock);
        // This must come before the flag is cleared below. The send's result is dropped; the
        // caller's result comes from the shared start.
        if (ctx.parametersPending && SendsBeforeWaits(ctx))
            (void)usbdaq::SendParameters(ctx, usbdaq::RunRequest::Keep, usbdaq::RunRequest::Keep);
        // Set before the shared start runs, so a parameter change arriving in between is already
        // treated as one made during streaming.
        ctx.streaming = true;
        ctx.parametersPending = false;
    }
    usbdaq::HandleStart(ctx, r, info);
    // A blocked start is left out because it never set the flag above.
    if (r.direction == 0 && r.result != usbdaq::Code(usbdaq::Result::Ok) &&
        r.result != usbdaq::Code(usbdaq::Result::Blocked)) {
        // The input did not start: parameters set from now on go out at once again.
        std::lock_guard cl(ctx.commandLock);
        std::lock_guard sl(ctx.stateLock);
        // A start can also fail while an earlier input stream still runs; adcRunning is then
        // nonzero and streaming has to stay true.
        if (ctx.params.adcRunning == 0) ctx.streaming = false;
    }
}

// An input stop ends both streams, while an output stop leaves the input running. The change count
// rises even when the request is then refused.
void HandleStop(usbdaq::DEVICE_CONTEXT& ctx, usbdaq::DSP_PARAMS& r, usbdaq::RequestInfo&) {
    {
        std::lock_guard sl(ctx.stateLock);
        usbdaq::BumpChangeCount(ctx.params);
    }
    if (usbdaq::Refused(ctx, r)) return;
    // Declared before the command lock, so it covers the waits below and is destroyed only after
    // that lock is released.
    const usbdaq::StopScope stopping(
        ctx, r.direction == 0 ? usbdaq::StreamDirection::Input : usbdaq::StreamDirection::Output);
    std::lock_guard cl(ctx.commandLock);
    if (r.direction == 0) {
        bool abortNow;
        {
            std::lock_guard sl(ctx.stateLock);
            // True when the input was already marked as stopped but a transfer is still active. It
            // must be read before adcRunning is cleared, or the second half would always hold.
            abortNow = ctx.adcActive != 0 && ctx.params.adcRunning == 0;
            ctx.params.adcRunning = 0;
            ctx.params.dacRunning = 0;
        }
        if (abortNow && ctx.dataInPipe) usbdaq::AbortPipeAsync(ctx, ctx.dataInPipe);
        ctx.parametersPending = true;
        ctx.streaming = false;
        // The order depends on the module: with identity word 4 the stop request goes out first
        // and then both streams are awaited; with 3 both waits come first. The state lock is free
        // during the waits, the command lock is not.
        const bool before = SendsBeforeWaits(ctx);
        if (before) r.result = usbdaq::SendParameters(ctx, usbdaq::RunRequest::Stop, usbdaq::RunRequest::Stop);
        usbdaq::WaitInactive(ctx, ctx.adcActive, ctx.dataInPipe);
        usbdaq::WaitInactive(ctx, ctx.dacActive, ctx.dataOutPipe);
        if (!before) r.result = usbdaq::SendParameters(ctx, usbdaq::RunRequest::Stop, usbdaq::RunRequest::Stop);
    } else {
        {
            std::lock_guard sl(ctx.stateLock);
            ctx.params.dacRunning = 0;
        }
        ctx.parametersPending = true;
        r.result = usbdaq::SendParameters(ctx, usbdaq::RunRequest::Keep, usbdaq::RunRequest::Stop);
        usbdaq::WaitInactive(ctx, ctx.dacActive, ctx.dataOutPipe);
        std::lock_guard sl(ctx.stateLock);
        // Reset after the wait rather than before it, and by an output stop only.
        ctx.params.dacReadPosition = 0;
    }
    std::lock_guard sl(ctx.stateLock);
    ctx.params.result = usbdaq::Code(usbdaq::Result::Ok);
}

// LYRD07 family (family word other than 2).
// clang-format off
constexpr usbdaq::ModelDefaults kLyrd07{
    .moduleMode = 2,
    .adcRate = 25000.0, .adcClock = 500000.0, .dacClock = 500000.0, .dacRate = 50000.0,
    .adcSetting = 160, .dacSetting = 400,
    .limitWords = {16, 16, 1, 1}, .word820 = 14,
    .adcSamplesPerPacket = 252, .dacSamplesPerPacket = 256, .adcPacketsPerTransfer = 8, .dacPacketsPerTransfer = 64,
};
// clang-format on

// LYRD08 family (family word 2): faster settings.
constexpr usbdaq::ModelDefaults kLyrd08 = [] {
    // Starts from a copy, so fields not set below carry over, such as the packet sizes of 252 and
    // 256 samples.
    usbdaq::ModelDefaults d = kLyrd07;
    d.moduleMode = 0;
    d.adcSetting = 320;
    d.dacSetting = 160;
    d.adcRate = 250000.0;
    d.dacRate = 500000.0;
    d.value1096 = d.value1104 = d.value1112 = d.value1352 = 500000.0;
    return d;
}();

constexpr usbdaq::HandlerEntry kStreamHandlers[] = {{usbdaq::IOCTL_DSP_START, HandleStart},
                                                    {usbdaq::IOCTL_DSP_STOP, HandleStop}};

// clang-format off
constexpr usbdaq::ModelConfig kModel{
    .driverName = "usbdaqE", .interfaceClass = usbdaq::kInterfaceClassE, .builtInName = "LYRD07T8",
    .driverVersion = 0x00040004, .versionText = "LYRD07/LYRD08 driver USB version 4.0.4 Mar 29 2012",
    .adcRingSamples = 0x100000, .adcBounceSamples = 0x4000, .dacRingSamples = 0x100000, .dacBounceSamples = 0x4000,
    .adcChannelsMax = 8, .dacChannelsMax = 1, .dacChannelsRule = usbdaq::DacChannelsRule::AlwaysOne,
    .adcRingMinPerPacket = 504, .dacRingMinPerPacket = 512,
    .dacPacketsPerTransferMax = 64,
    .dacTransferSamplesMax = 0x4000,
    .inputRingRule = usbdaq::InputRingRule::Min504,
    .infoLengthByFamily = true, .spacedInputWeights = true,
    .defaults = kLyrd07,
    .familyRule = usbdaq::FamilyRule::FamilyWordTwo, .secondDefaults = kLyrd08,
    .codes = usbdaq::CodeRows("ynynyy--yy--"),
    .hooks = {
        .handlers = usbdaq::Handlers({usbdaq::variants::kWeightsOperations, kStreamHandlers}),
        .initDefaults = InitDefaults,
        .builtInNameFor = NameFor,
        .patchImage = usbdaq::variants::ImageTransferSizes,
        .patchReply = usbdaq::variants::ReplyFlagsAtB0,
        .sendAfterSet = SendAfterSet,
    },
};
// clang-format on

// Built-in names: by family, the output type bit of the configuration, and up to four or
// eight inputs.
const char* NameFor(const usbdaq::DSP_PARAMS& d, const usbdaq::StateFrame& reply) {
    // Four inputs give a name ending in 4, five give one ending in 8. The family is tested first,
    // so the output type bit matters only outside the second family.
    const bool four = d.adcChannels <= 4;
    if (usbdaq::IsSecondFamily(kModel, reply)) return four ? "LYRD08U4" : "LYRD08U8";
    if ((d.moduleConfig & 2) != 0) return four ? "LYRD07U4" : "LYRD07U8";
    return four ? "LYRD07T4" : "LYRD07T8";
}

}  // namespace

const usbdaq::ModelConfig& Model() { return kModel; }

}  // namespace lyr::usbdaqE

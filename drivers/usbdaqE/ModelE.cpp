#include "drivers/usbdaqE/ModelE.h"

#include <cstring>

#include "drivers/common/InterfaceClasses.h"
#include "drivers/common/Variants.h"

namespace lyr::usbdaqE {

namespace {

bool NewerFamily(const usbdaq::StateFrame& reply) { return reply.familyWord.get() == 2; }

const char* NameFor(const usbdaq::DSP_PARAMS& d, const usbdaq::StateFrame& reply) {
    const bool four = d.adcChannels <= 4;
    if (NewerFamily(reply)) return four ? "LYRD08U4" : "LYRD08U8";
    if ((d.moduleConfig & 2) != 0) return four ? "LYRD07U4" : "LYRD07U8";
    return four ? "LYRD07T4" : "LYRD07T8";
}

void InitDefaults(usbdaq::DEVICE_CONTEXT& ctx, const usbdaq::StateFrame& reply) {
    usbdaq::DSP_PARAMS& d = ctx.params;
    if (NewerFamily(reply)) {
        d.moduleMode = 0;
        d.adcSetting = 320;
        d.dacSetting = 160;
        d.adcRate = 250000.0;
        d.dacRate = 500000.0;
        d.value1096 = d.value1104 = d.value1112 = d.value1352 = 500000.0;
    } else {
        d.moduleMode = 2;
        d.adcSetting = 160;
        d.dacSetting = 400;
        d.adcRate = 25000.0;
        d.dacRate = 50000.0;
    }
    d.dacGainCode[0] = 0xFFFF;
    d.dacGainFactor[0] = (d.moduleConfig & 4) != 0 ? 0.9999847412109375 : 1.0;
    switch (reply.familyWord.get()) {
        case 1:
            d.word1340 = 0x4000;
            d.word1344 = 0x4000;
            break;
        case 2:
            d.word1340 = 0x40000;
            d.word1344 = 0x40000;
            break;
        default:
            d.word1340 = 0x10000;
            d.word1344 = 0x80000;
            break;
    }
}

bool SendsBeforeWaits(const usbdaq::DEVICE_CONTEXT& ctx) { return ctx.identityWord1 > 3; }

// While the input streams, new parameters wait for the next start unless the module can
// take them on the fly (more than two modules, input run request 2).
std::uint32_t SendAfterSet(usbdaq::DEVICE_CONTEXT& ctx) {
    if (!ctx.streaming) {
        ctx.parametersPending = false;
        return usbdaq::SendParameters(ctx, usbdaq::RunRequest::Keep, usbdaq::RunRequest::Keep);
    }
    std::uint16_t modules;
    {
        std::lock_guard sl(ctx.stateLock);
        modules = ctx.params.moduleCount;
    }
    if (modules > 2) return usbdaq::SendParameters(ctx, usbdaq::RunRequest::RunOnTheFly, usbdaq::RunRequest::Keep);
    ctx.parametersPending = true;
    return 0;
}

void HandleStart(usbdaq::DEVICE_CONTEXT& ctx, usbdaq::DSP_PARAMS& r, usbdaq::RequestInfo& info) {
    if (r.direction == 0 && !usbdaq::IsBlocked(ctx, r)) {
        std::lock_guard cl(ctx.commandLock);
        if (ctx.parametersPending && SendsBeforeWaits(ctx))
            (void)usbdaq::SendParameters(ctx, usbdaq::RunRequest::Keep, usbdaq::RunRequest::Keep);
        ctx.streaming = true;
        ctx.parametersPending = false;
    }
    usbdaq::HandleStart(ctx, r, info);
    if (r.direction == 0 && r.result != usbdaq::Code(usbdaq::Result::Ok) &&
        r.result != usbdaq::Code(usbdaq::Result::Blocked)) {
        // The input did not start: parameters set from now on go out at once again.
        std::lock_guard cl(ctx.commandLock);
        std::lock_guard sl(ctx.stateLock);
        if (ctx.params.adcRunning == 0) ctx.streaming = false;
    }
}

void HandleStop(usbdaq::DEVICE_CONTEXT& ctx, usbdaq::DSP_PARAMS& r, usbdaq::RequestInfo&) {
    {
        std::lock_guard sl(ctx.stateLock);
        usbdaq::BumpChangeCount(ctx.params);
    }
    if (usbdaq::Refused(ctx, r)) return;
    std::lock_guard cl(ctx.commandLock);
    if (r.direction == 0) {
        bool abortNow;
        {
            std::lock_guard sl(ctx.stateLock);
            abortNow = ctx.adcActive != 0 && ctx.params.adcRunning == 0;
            ctx.params.adcRunning = 0;
            ctx.params.dacRunning = 0;
        }
        if (abortNow && ctx.dataInPipe) usbdaq::AbortPipeAsync(ctx, ctx.dataInPipe);
        ctx.parametersPending = true;
        ctx.streaming = false;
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
        ctx.params.dacReadPosition = 0;
    }
    std::lock_guard sl(ctx.stateLock);
    ctx.params.result = usbdaq::Code(usbdaq::Result::Ok);
}

usbdaq::ModelConfig Build() {
    usbdaq::ModelConfig m{};
    m.driverName = "usbdaqE";
    m.interfaceClass = usbdaq::kInterfaceClassE;
    m.builtInName = "LYRD07T8";
    m.driverVersion = 0x00040004;
    m.versionText = "LYRD07/LYRD08 driver USB version 4.0.4 Mar 29 2012";
    m.adcRingSamples = 0x100000;
    m.adcBounceSamples = 0x4000;
    m.dacRingSamples = 0x100000;
    m.dacBounceSamples = 0x4000;
    m.adcRingMinPerPacket = 504;
    m.dacRingMinPerPacket = 512;
    m.adcChannelsMax = 8;
    m.dacChannelsMax = 1;
    m.dacChannelsRule = usbdaq::DacChannelsRule::AlwaysOne;
    m.adcPacketsPerTransferMax = 64;
    m.dacPacketsPerTransferMax = 64;
    m.adcTransferSamplesMax = 0x3F00;
    m.dacTransferSamplesMax = 0x4000;
    m.inputRingRule = usbdaq::InputRingRule::Min504;
    m.infoLengthByFamily = true;
    m.spacedInputWeights = true;
    usbdaq::ModelDefaults& d = m.defaults;
    d.adcClock = d.dacClock = 500000.0;
    const std::uint16_t limits[4] = {16, 16, 1, 1};
    std::memcpy(d.limitWords, limits, sizeof limits);
    d.word820 = 14;
    d.adcSamplesPerPacket = 252;
    d.dacSamplesPerPacket = 256;
    d.adcPacketsPerTransfer = 8;
    d.dacPacketsPerTransfer = 64;
    usbdaq::SetCodeRows(m.codes, "ynynyy--yy--");
    m.hooks.handlers[0x08] = HandleStart;
    m.hooks.handlers[0x09] = HandleStop;
    usbdaq::variants::UseWeightsOperations(m.hooks);
    m.hooks.initDefaults = InitDefaults;
    m.hooks.builtInNameFor = NameFor;
    m.hooks.patchImage = usbdaq::variants::ImageTransferSizes;
    m.hooks.patchReply = usbdaq::variants::ReplyFlagsAtB0;
    m.hooks.sendAfterSet = SendAfterSet;
    return m;
}

}  // namespace

const usbdaq::ModelConfig& Model() {
    static const usbdaq::ModelConfig model = Build();
    return model;
}

}  // namespace lyr::usbdaqE

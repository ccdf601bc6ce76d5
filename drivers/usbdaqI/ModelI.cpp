#include "drivers/usbdaqI/ModelI.h"

#include <cstring>

#include "drivers/common/InterfaceClasses.h"
#include "drivers/common/Variants.h"

namespace lyr::usbdaqI {

namespace {

constexpr std::uint32_t kOutputTransferSamples = 0x4000;  // 64 packets of 256 samples
constexpr std::uint32_t kOutputRingMin = 0x8000;
constexpr std::uint32_t kResultOutputGeometry = 8;

bool NewerFamily(const usbdaq::StateFrame& reply) { return reply.familyWord.get() == 2; }

const char* NameFor(const usbdaq::DSP_PARAMS&, const usbdaq::StateFrame& reply) {
    return NewerFamily(reply) ? "Q08U2" : "Q07U2";
}

bool Blank(std::uint32_t v) { return v == 0 || v == 0xFFFFFFFFu; }

void InitDefaults(usbdaq::DEVICE_CONTEXT& ctx, const usbdaq::StateFrame& reply) {
    usbdaq::DSP_PARAMS& d = ctx.params;
    usbdaq::variants::TakePresenceWords(d, reply);
    const bool newer = NewerFamily(reply);
    d.moduleMode = newer ? 1 : 0;
    const std::uint16_t newerLimits[4] = {16, 16, 1, 1}, olderLimits[4] = {20, 16, 2, 1};
    std::memcpy(d.limitWords, newer ? newerLimits : olderLimits, sizeof newerLimits);
    if (newer) {
        d.dacSetting = 160;
        d.adcRate = 250000.0;
        d.dacRate = d.value1096 = 500000.0;
        d.value1112 = 1000000.0;
    } else {
        d.dacSetting = 40;
        d.adcRate = 25000.0;
        d.dacRate = 50000.0;
        d.value1096 = d.value1112 = 200000.0;
    }
    // Count weights of the family where the module gives none.
    if (Blank(reply.adcCountWeightBits.get())) d.adcCountWeight = newer ? 0.000341796875 : 1.6021728515625e-05;
    if (Blank(reply.dacCountWeightBits.get()))
        d.dacCountWeight = d.dacChannels == 1 && reply.dacGainCode[0].get() != 0 ? 0.000341796875 : 0.0001220703125;
}

void StartOutput(usbdaq::DEVICE_CONTEXT& ctx, usbdaq::DSP_PARAMS& r) {
    {
        std::lock_guard sl(ctx.stateLock);
        r.result = usbdaq::Code(usbdaq::Result::Refused);
        if (ctx.params.dacRunning != 0 || ctx.dacActive != 0) return;
        if (ctx.params.dacTransferSamples != kOutputTransferSamples || ctx.params.dacRingSamples < kOutputRingMin) {
            r.result = kResultOutputGeometry;
            return;
        }
        ctx.params.dacRunning = 1;
        ctx.dacActive = 1;
        ctx.dacStopState = 0;
    }
    if (const std::uint32_t n = usbdaq::StartOutputStream(ctx); n != 0) {
        std::lock_guard sl(ctx.stateLock);
        ctx.params.dacRunning = 0;
        r.result = usbdaq::ExchangeFailed(n);
        return;
    }
    r.result = usbdaq::Code(usbdaq::Result::Ok);
}

// The module is told nothing about the output: an output start only starts the stream, and
// an input start while the output runs asks for both (1 and 1) and then restarts the
// output stream from the ring's start.
void HandleStart(usbdaq::DEVICE_CONTEXT& ctx, usbdaq::DSP_PARAMS& r, usbdaq::RequestInfo& info) {
    if (r.direction != 0) {
        {
            std::lock_guard sl(ctx.stateLock);
            usbdaq::BumpChangeCount(ctx.params);
        }
        return StartOutput(ctx, r);
    }
    bool outputRuns;
    {
        std::lock_guard sl(ctx.stateLock);
        outputRuns = ctx.params.dacRunning != 0 && ctx.dacStopState == 0;
    }
    usbdaq::HandleStart(ctx, r, info);
    if (r.result != 0 || !outputRuns) return;
    {
        std::lock_guard sl(ctx.stateLock);
        ctx.params.dacRunning = 0;
    }
    usbdaq::WaitInactive(ctx, ctx.dacActive, ctx.dataOutPipe);
    usbdaq::DSP_PARAMS out{};
    StartOutput(ctx, out);
    if (out.result != 0) r.result = out.result;
}

// Output stop in two stages: the next completion sends one transfer of zeros, the one
// after that ends the stream.
void HandleStop(usbdaq::DEVICE_CONTEXT& ctx, usbdaq::DSP_PARAMS& r, usbdaq::RequestInfo& info) {
    if (r.direction == 0) return usbdaq::HandleStop(ctx, r, info);
    std::lock_guard sl(ctx.stateLock);
    usbdaq::BumpChangeCount(ctx.params);
    if (ctx.params.dacRunning != 0 && ctx.dacStopState == 0) ctx.dacStopState = 1;
    r.result = usbdaq::Code(usbdaq::Result::Ok);
    ctx.params.result = usbdaq::Code(usbdaq::Result::Ok);
}

usbdaq::ModelConfig Build() {
    usbdaq::ModelConfig m{};
    m.driverName = "usbdaqI";
    m.interfaceClass = usbdaq::kInterfaceClassI;
    m.builtInName = "Q07U2";
    m.driverVersion = 0x00040008;
    m.versionText = "Q07U2/Q08U2 driver USB version 4.0.8 Mar 29 2012";
    m.blockSize = 1200;
    m.compactBlockSize = 1176;
    m.adcRingSamples = 0x100000;
    m.adcBounceSamples = 0x4000;
    m.dacRingSamples = 0x100000;
    m.dacBounceSamples = 0x4000;
    m.adcRingMin = 0x7E00;
    m.dacRingMin = 0x8000;
    m.adcChannelsMax = 2;
    m.dacChannelsMax = 2;
    m.pollTimer = false;
    m.blockedPolicy = usbdaq::BlockedPolicy::NeverTested;
    m.adcPacketsPerTransferMax = 64;
    m.dacPacketsPerTransferMax = 64;
    m.adcTransferSamplesMax = 0x3F00;
    m.dacTransferSamplesMax = 0x4000;
    m.inputRingRule = usbdaq::InputRingRule::Min504;
    m.requiredAdcTransferSamples = 0x3F00;
    m.twoStageOutputStop = true;
    usbdaq::ModelDefaults& d = m.defaults;
    d.adcSetting = 320;
    d.adcClock = d.dacClock = 8000000.0;
    d.value1104 = 8000000.0;
    d.adcSamplesPerPacket = 252;
    d.dacSamplesPerPacket = 256;
    d.adcPacketsPerTransfer = 64;
    d.dacPacketsPerTransfer = 64;
    usbdaq::SetCodeRows(m.codes, "yn-nyy------");
    m.hooks.handlers[0x08] = HandleStart;
    m.hooks.handlers[0x09] = HandleStop;
    m.hooks.initDefaults = InitDefaults;
    m.hooks.builtInNameFor = NameFor;
    m.hooks.patchImage = usbdaq::variants::ImageSeparateWordsTransferSizes;
    m.hooks.patchReply = usbdaq::variants::ReplySeparateWordsNoSizes;
    return m;
}

}  // namespace

const usbdaq::ModelConfig& Model() {
    static const usbdaq::ModelConfig model = Build();
    return model;
}

}  // namespace lyr::usbdaqI

#include "drivers/usbdaqI/ModelI.h"

#include "drivers/common/InterfaceClasses.h"
#include "drivers/common/Variants.h"

namespace lyr::usbdaqI {

namespace {

constexpr std::uint32_t kOutputTransferSamples = 0x4000;  // 64 packets of 256 samples
constexpr std::uint32_t kOutputRingMin = 0x8000;

// The output count weight where the module gives none follows its output: a one-output
// module with a nonzero gain word has the finer weight.
void InitDefaults(usbdaq::DEVICE_CONTEXT& ctx, const usbdaq::StateFrame& reply) {
    usbdaq::DSP_PARAMS& d = ctx.params;
    if (usbdaq::NoWeight(reply.dacCountWeightBits))
        d.dacCountWeight = d.dacChannels == 1 && reply.dacGainCode[0] != 0 ? 0.000341796875 : 0.0001220703125;
}

void StartOutput(usbdaq::DEVICE_CONTEXT& ctx, usbdaq::DSP_PARAMS& r) {
    {
        std::lock_guard sl(ctx.stateLock);
        r.result = usbdaq::Code(usbdaq::Result::Refused);
        if (ctx.params.dacRunning != 0 || ctx.dacActive != 0 ||
            usbdaq::StopPending(ctx, usbdaq::StreamDirection::Output))
            return;
        if (ctx.params.dacTransferSamples != kOutputTransferSamples || ctx.params.dacRingSamples < kOutputRingMin) {
            r.result = usbdaq::Code(usbdaq::Result::StreamGeometry);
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
        // The running output is ended like an output stop would end it, then started afresh.
        const usbdaq::StopScope restarting(ctx, usbdaq::StreamDirection::Output);
        {
            std::lock_guard sl(ctx.stateLock);
            ctx.params.dacRunning = 0;
        }
        usbdaq::WaitInactive(ctx, ctx.dacActive, ctx.dataOutPipe);
    }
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

// Q07U2 (family word other than 2).
// clang-format off
constexpr usbdaq::ModelDefaults kQ07U2{
    .moduleMode = 0,
    .adcRate = 25000.0, .adcClock = 8000000.0, .dacClock = 8000000.0, .dacRate = 50000.0,
    .adcSetting = 320, .dacSetting = 40,
    .limitWords = {20, 16, 2, 1},
    .adcCountWeight = 1.6021728515625e-05,
    .adcSamplesPerPacket = 252, .dacSamplesPerPacket = 256, .adcPacketsPerTransfer = 64, .dacPacketsPerTransfer = 64,
    .value1104 = 8000000.0,
};
// clang-format on

// Q08U2 (family word 2): faster settings and a coarser input count.
constexpr usbdaq::ModelDefaults kQ08U2 = [] {
    usbdaq::ModelDefaults d = kQ07U2;
    d.moduleMode = 1;
    d.dacSetting = 160;
    d.adcRate = 250000.0;
    d.dacRate = d.value1096 = 500000.0;
    d.value1112 = 1000000.0;
    d.limitWords[0] = 16;
    d.limitWords[2] = 1;
    d.adcCountWeight = 0.000341796875;
    return d;
}();

constexpr usbdaq::HandlerEntry kStreamHandlers[] = {{usbdaq::IOCTL_DSP_START, HandleStart},
                                                    {usbdaq::IOCTL_DSP_STOP, HandleStop}};

// clang-format off
constexpr usbdaq::ModelConfig kModel{
    .driverName = "usbdaqI", .interfaceClass = usbdaq::kInterfaceClassI, .builtInName = "Q07U2",
    .driverVersion = 0x00040008, .versionText = "Q07U2/Q08U2 driver USB version 4.0.8 Mar 29 2012",
    .blockSize = 1200, .compactBlockSize = 1176,
    .adcRingSamples = 0x100000, .adcBounceSamples = 0x4000, .dacRingSamples = 0x100000, .dacBounceSamples = 0x4000,
    .adcChannelsMax = 2, .dacChannelsMax = 2, .presenceWords = true,
    .dacRingMin = kOutputRingMin,
    .dacPacketsPerTransferMax = 64,
    .dacTransferSamplesMax = kOutputTransferSamples,
    .fixedDacPackets = 64, .fixedDacSamplesPerPacket = 256,
    .pollTimer = false, .blockedPolicy = usbdaq::BlockedPolicy::NeverTested,
    .inputRingRule = usbdaq::InputRingRule::Min504, .requiredAdcTransferSamples = 0x3F00, .twoStageOutputStop = true,
    .defaults = kQ07U2,
    .familyRule = usbdaq::FamilyRule::FamilyWordTwo, .secondDefaults = kQ08U2, .secondBuiltInName = "Q08U2",
    .codes = usbdaq::CodeRows("yn-nyy------"),
    .hooks = {
        .handlers = usbdaq::Handlers({kStreamHandlers}),
        .initDefaults = InitDefaults,
        .patchImage = usbdaq::variants::ImageSeparateWordsTransferSizes,
        .patchReply = usbdaq::variants::ReplySeparateWordsNoSizes,
    },
};
// clang-format on

}  // namespace

const usbdaq::ModelConfig& Model() { return kModel; }

}  // namespace lyr::usbdaqI

/*
 * Supplies the LYRD06 configuration record and wraps the shared start handler so that an idle
 * input begins on a zeroed ring. The wrapper answers output starts itself; for input it samples
 * the stream state, clears the ring if nothing is using it, and leaves the actual start and its
 * result to the shared handler.
 */
#include "drivers/usbdaqH/ModelH.h"

#include <cstring>

#include "drivers/common/InterfaceClasses.h"
#include "drivers/common/Variants.h"

namespace lyr::usbdaqH {

namespace {

// An input start begins on a cleared ring; there is no output stream to start.
void HandleStart(usbdaq::DEVICE_CONTEXT& ctx, usbdaq::DSP_PARAMS& r, usbdaq::RequestInfo& info) {
    // Answered with Ok at once, so an output start neither clears the input ring nor reaches the
    // shared handler.
    if (r.direction != 0) {
        r.result = usbdaq::Code(usbdaq::Result::Ok);
        return;
    }
    bool idle;
    {
        std::lock_guard sl(ctx.stateLock);
        // Both tests are needed: after a stop adcRunning can be zero while a transfer is still
        // active and may yet write to the ring. The result is kept in a local because clearing
        // 0x100000 two-byte samples touches 2 MiB, too much work under the lock.
        idle = ctx.params.adcRunning == 0 && ctx.adcActive == 0;
    }
    // Idle: no completion routine writes the ring, so it is cleared outside the spin lock.
    if (idle && ctx.adc.ringAddress) std::memset(ctx.adc.ringAddress, 0, std::size_t{ctx.adc.ringSamples} * 2);
    // Also called when the input is busy; the ring is then left untouched and the shared handler
    // decides the result.
    usbdaq::HandleStart(ctx, r, info);
}

constexpr usbdaq::HandlerEntry kOwnHandlers[] = {{usbdaq::IOCTL_DSP_START, HandleStart}};

// clang-format off
constexpr usbdaq::ModelConfig kModel{
    .driverName = "usbdaqH", .interfaceClass = usbdaq::kInterfaceClassH, .builtInName = "LYRD06",
    .driverVersion = 0x00040008, .versionText = "LYRD06 driver USB version 4.0.8 Mar 29 2012", .blockSize = 1200,
    .compactBlockSize = 1176,
    .adcRingSamples = 0x100000, .adcBounceSamples = 0x4000, .dacRingSamples = 0x1000, .dacBounceSamples = 0x400,
    .adcChannelsMax = 2, .dacChannelsMax = 0, .presenceWords = true,
    .dacRingMin = 0x800,
    .dacPacketsPerTransferMax = 4,
    .dacTransferSamplesMax = 0x400,
    .initInputMask = 3, .initInputCount = 2,
    .pollTimer = false, .blockedPolicy = usbdaq::BlockedPolicy::OwnerToken,
    .maxGap = 1000, .resyncAfter = 64,
    .defaults = {
        .moduleMode = 0,
        .adcRate = 25000.0, .adcClock = 8000000.0, .dacClock = 8000000.0, .dacRate = 40000.0,
        .adcSetting = 100, .dacSetting = 0,
        .limitWords = {16, 0, 0, 0},
        .adcCountWeight = 1.6021728515625e-05, .dacCountWeight = 0.0,
        .adcSamplesPerPacket = 252, .dacSamplesPerPacket = 256, .adcPacketsPerTransfer = 8,
        .dacPacketsPerTransfer = 4,
        .value1096 = 0.0, .value1104 = 0.0, .value1112 = 0.0, .value1352 = 0.0,
    },
    .codes = usbdaq::CodeRows("ynynyy------"),
    .hooks = {
        .handlers = usbdaq::Handlers({kOwnHandlers}),
        .patchImage = usbdaq::variants::ImageThreeWords,
        .patchReply = usbdaq::variants::ReplyThreeWords,
    },
};
// clang-format on

}  // namespace

const usbdaq::ModelConfig& Model() { return kModel; }

}  // namespace lyr::usbdaqH

#include "drivers/usbdaqH/ModelH.h"

#include <cstring>

#include "drivers/common/InterfaceClasses.h"
#include "drivers/common/Variants.h"

namespace lyr::usbdaqH {

namespace {

void InitDefaults(usbdaq::DEVICE_CONTEXT& ctx, const usbdaq::StateFrame& reply) {
    usbdaq::variants::TakePresenceWords(ctx.params, reply);
}

// An input start begins on a cleared ring; there is no output stream to start.
void HandleStart(usbdaq::DEVICE_CONTEXT& ctx, usbdaq::DSP_PARAMS& r, usbdaq::RequestInfo& info) {
    if (r.direction != 0) {
        r.result = usbdaq::Code(usbdaq::Result::Ok);
        return;
    }
    bool idle;
    {
        std::lock_guard sl(ctx.stateLock);
        idle = ctx.params.adcRunning == 0 && ctx.adcActive == 0;
    }
    // Idle: no completion routine writes the ring, so it is cleared outside the spin lock.
    if (idle && ctx.adc.ringAddress) std::memset(ctx.adc.ringAddress, 0, std::size_t{ctx.adc.ringSamples} * 2);
    usbdaq::HandleStart(ctx, r, info);
}

usbdaq::ModelConfig Build() {
    usbdaq::ModelConfig m{};
    m.driverName = "usbdaqH";
    m.interfaceClass = usbdaq::kInterfaceClassH;
    m.builtInName = "LYRD06";
    m.driverVersion = 0x00040008;
    m.versionText = "LYRD06 driver USB version 4.0.8 Mar 29 2012";
    m.blockSize = 1200;
    m.compactBlockSize = 1176;
    m.adcRingSamples = 0x100000;
    m.adcBounceSamples = 0x4000;
    m.dacRingSamples = 0x1000;
    m.dacBounceSamples = 0x400;
    m.adcRingMin = 0x7E00;
    m.dacRingMin = 0x800;
    m.adcChannelsMax = 2;
    m.dacChannelsMax = 0;
    m.pollTimer = false;
    m.blockedPolicy = usbdaq::BlockedPolicy::OwnerToken;
    m.adcPacketsPerTransferMax = 64;
    m.dacPacketsPerTransferMax = 4;
    m.adcTransferSamplesMax = 0x3F00;
    m.dacTransferSamplesMax = 0x400;
    m.maxGap = 1000;
    m.resyncAfter = 64;
    usbdaq::ModelDefaults& d = m.defaults;
    d.moduleMode = 0;
    d.adcRate = 25000.0;
    d.adcClock = d.dacClock = 8000000.0;
    d.adcSetting = 100;
    d.dacSetting = 0;
    d.dacRate = 40000.0;
    const std::uint16_t limits[4] = {16, 0, 0, 0};
    std::memcpy(d.limitWords, limits, sizeof limits);
    d.word820 = 8;
    d.adcCountWeight = 1.6021728515625e-05;
    d.dacCountWeight = 0.0;
    d.adcSamplesPerPacket = 252;
    d.dacSamplesPerPacket = 256;
    d.adcPacketsPerTransfer = 8;
    d.dacPacketsPerTransfer = 4;
    d.value1096 = d.value1104 = d.value1112 = d.value1352 = 0.0;
    usbdaq::SetCodeRows(m.codes, "ynynyy------");
    m.hooks.handlers[0x08] = HandleStart;
    m.hooks.initDefaults = InitDefaults;
    m.hooks.patchImage = usbdaq::variants::ImageThreeWords;
    m.hooks.patchReply = usbdaq::variants::ReplyThreeWords;
    return m;
}

}  // namespace

const usbdaq::ModelConfig& Model() {
    static const usbdaq::ModelConfig model = Build();
    return model;
}

}  // namespace lyr::usbdaqH

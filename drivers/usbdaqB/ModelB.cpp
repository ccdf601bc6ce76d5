#include "drivers/usbdaqB/ModelB.h"

#include <cstring>

#include "drivers/common/InterfaceClasses.h"
#include "drivers/common/Variants.h"

namespace lyr::usbdaqB {

namespace {

bool FastSetting(std::uint32_t s) { return s == 1 || s == 10; }

// This family keeps word1140 as the module set it, takes the channel actions and the
// output gains from the request, and marks the mode for re-synchronisation when the
// module's timing changes.
void SetParamsExtra(usbdaq::DSP_PARAMS& d, const usbdaq::DSP_PARAMS& r, const usbdaq::DSP_PARAMS& before) {
    d.word1140 = before.word1140.get();
    std::memcpy(d.adcChannelAction, r.adcChannelAction, sizeof d.adcChannelAction);
    std::memcpy(d.adcChannelValue, r.adcChannelValue, sizeof d.adcChannelValue);
    std::memcpy(d.dacGainCode, r.dacGainCode, sizeof d.dacGainCode);
    std::memcpy(d.dacGainFactor, r.dacGainFactor, sizeof d.dacGainFactor);
    if (((before.moduleMode ^ r.moduleMode) & 2) != 0 || FastSetting(before.adcSetting) != FastSetting(r.adcSetting))
        d.moduleMode = static_cast<std::uint8_t>(d.moduleMode | 1);
}

usbdaq::ModelConfig Build() {
    usbdaq::ModelConfig m{};
    m.driverName = "usbdaqB";
    m.interfaceClass = usbdaq::kInterfaceClassB;
    m.builtInName = "LYRD02";
    m.driverVersion = 0x00040003;
    m.versionText = "LYRD02 driver USB version 4.0.3 Mar 29 2012";
    m.adcRingSamples = 0x300000;
    m.adcBounceSamples = 0x8000;
    m.dacRingSamples = 0x300000;
    m.dacBounceSamples = 0x8000;
    m.adcRingMin = 0xFC00;
    m.dacRingMin = 0x10000;
    m.adcChannelsMax = 4;
    m.dacChannelsMax = 4;
    m.dacChannelsRule = usbdaq::DacChannelsRule::ZeroStaysZero;
    m.adcPacketsPerTransferMax = 128;
    m.dacPacketsPerTransferMax = 128;
    m.adcTransferSamplesMax = 0x7E00;
    m.dacTransferSamplesMax = 0x8000;
    m.imageInputMaskBits = 16;
    m.gapFillAfter = 128;
    m.word1340Max = 0x100000;
    m.readBlockProbesFirst = true;
    usbdaq::ModelDefaults& d = m.defaults;
    d.moduleMode = 1;
    d.adcRate = 50000.0;
    d.adcClock = d.dacClock = 12800000.0;
    d.adcSetting = 2;
    d.dacSetting = 2;
    d.dacRate = 100000.0;
    const std::uint16_t limits[4] = {32, 32, 2, 2};
    std::memcpy(d.limitWords, limits, sizeof limits);
    d.word820 = 8;
    d.adcCountWeight = 4.610046744346619e-09;
    d.dacCountWeight = 1.1801719665527344e-06;
    d.adcSamplesPerPacket = 240;
    d.dacSamplesPerPacket = 240;
    d.adcPacketsPerTransfer = 32;
    d.dacPacketsPerTransfer = 32;
    d.value1096 = 50000.0;
    d.value1104 = 12800000.0;
    d.value1112 = 100000.0;
    d.word1340 = 0;
    d.word1344 = 0x3D0900;
    usbdaq::SetCodeRows(m.codes, "ynynyy--yyy-");
    usbdaq::variants::UseWeightsOperations(m.hooks);
    m.hooks.setParamsExtra = SetParamsExtra;
    return m;
}

}  // namespace

const usbdaq::ModelConfig& Model() {
    static const usbdaq::ModelConfig model = Build();
    return model;
}

}  // namespace lyr::usbdaqB

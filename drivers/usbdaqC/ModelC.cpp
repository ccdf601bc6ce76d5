#include "drivers/usbdaqC/ModelC.h"

#include <bit>

#include "drivers/common/InterfaceClasses.h"
#include "drivers/common/Variants.h"

namespace lyr::usbdaqC {

namespace {

// The input mask is not validated by set-parameters: bits at or above the module's
// channels are cut off, so the module is sent only channels it has.
void SetParamsExtra(usbdaq::DSP_PARAMS& d, const usbdaq::DSP_PARAMS&, const usbdaq::DSP_PARAMS&) {
    if (d.adcChannels < 32) {
        d.adcChannelMask = d.adcChannelMask & ((1u << d.adcChannels) - 1);
        d.adcChannelCount = static_cast<std::uint16_t>(std::popcount(d.adcChannelMask.get()));
    }
}

usbdaq::ModelConfig Build() {
    usbdaq::ModelConfig m{};
    m.driverName = "usbdaqC";
    m.interfaceClass = usbdaq::kInterfaceClassC;
    m.builtInName = "LYRD03";
    m.driverVersion = 0x00040003;
    m.versionText = "LYRD03 driver USB version 4.0.3 Mar 29 2012";
    m.adcRingSamples = 0x100000;
    m.adcBounceSamples = 0x4000;
    m.dacRingSamples = 0x100000;
    m.dacBounceSamples = 0x8000;
    m.adcRingMin = 0x7E00;
    m.dacRingMin = 0x10000;
    m.adcChannelsMax = 16;
    m.dacChannelsMax = 2;
    m.dacChannelsRule = usbdaq::DacChannelsRule::ZeroStaysZero;
    m.imageInputMaskBits = 16;
    m.validateInputMask = false;
    m.defaults.adcRate = 500.0;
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

}  // namespace lyr::usbdaqC

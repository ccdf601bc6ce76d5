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

// clang-format off
constexpr usbdaq::ModelConfig kModel{
    .driverName = "usbdaqC", .interfaceClass = usbdaq::kInterfaceClassC, .builtInName = "LYRD03",
    .driverVersion = 0x00040003, .versionText = "LYRD03 driver USB version 4.0.3 Mar 29 2012",
    .adcRingSamples = 0x100000, .adcBounceSamples = 0x4000, .dacRingSamples = 0x100000, .dacBounceSamples = 0x8000,
    .adcChannelsMax = 16, .dacChannelsMax = 2, .dacChannelsRule = usbdaq::DacChannelsRule::ZeroStaysZero,
    .imageInputMaskBits = 16, .validateInputMask = false,
    .defaults = {
        .adcRate = 500.0,
    },
    .codes = usbdaq::CodeRows("ynynyy--yyy-"),
    .hooks = {
        .handlers = usbdaq::Handlers({usbdaq::variants::kWeightsOperations}),
        .setParamsExtra = SetParamsExtra,
    },
};
// clang-format on

}  // namespace

const usbdaq::ModelConfig& Model() { return kModel; }

}  // namespace lyr::usbdaqC

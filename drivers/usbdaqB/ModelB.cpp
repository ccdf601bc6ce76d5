/*
 * Supplies the constant configuration that the shared driver code works from for the LYRD02
 * family: ring sizes, limits, defaults and the accepted request codes. Behaviour that plain values
 * cannot express goes in through the hooks, a handler table and SetParamsExtra. Model hands out
 * the one instance by reference.
 */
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
    // Restores the earlier value, so a request cannot change this word.
    d.word1140 = before.word1140.get();
    // The sizes come from the destination arrays, so each is replaced as a whole, including
    // entries the caller left at zero.
    std::memcpy(d.adcChannelAction, r.adcChannelAction, sizeof d.adcChannelAction);
    std::memcpy(d.adcChannelValue, r.adcChannelValue, sizeof d.adcChannelValue);
    std::memcpy(d.dacGainCode, r.dacGainCode, sizeof d.dacGainCode);
    std::memcpy(d.dacGainFactor, r.dacGainFactor, sizeof d.dacGainFactor);
    // The exclusive or leaves bit 1 set when the mode differs there. For the setting, just a
    // change between the fast group and the rest counts: 1 to 10 marks nothing, 2 to 10 does. The
    // mark is ORed in, so the other mode bits stay.
    if (((before.moduleMode ^ r.moduleMode) & 2) != 0 || FastSetting(before.adcSetting) != FastSetting(r.adcSetting))
        d.moduleMode = static_cast<std::uint8_t>(d.moduleMode | 1);
}

// clang-format off
constexpr usbdaq::ModelConfig kModel{
    .driverName = "usbdaqB", .interfaceClass = usbdaq::kInterfaceClassB, .builtInName = "LYRD02",
    .driverVersion = 0x00040003, .versionText = "LYRD02 driver USB version 4.0.3 Mar 29 2012",
    .adcRingSamples = 0x300000, .adcBounceSamples = 0x8000, .dacRingSamples = 0x300000, .dacBounceSamples = 0x8000,
    .adcChannelsMax = 4, .dacChannelsMax = 4, .dacChannelsRule = usbdaq::DacChannelsRule::ZeroStaysZero,
    .adcRingMin = 0xFC00,
    .adcPacketsPerTransferMax = 128,
    .adcTransferSamplesMax = 0x7E00,
    .word1340Max = 0x100000, .imageInputMaskBits = 16,
    .gapFillAfter = 128,
    .readBlockProbesFirst = true,
    .defaults = {
        .adcRate = 50000.0, .adcClock = 12800000.0, .dacClock = 12800000.0, .dacRate = 100000.0,
        .adcSetting = 2, .dacSetting = 2,
        .limitWords = {32, 32, 2, 2},
        .adcCountWeight = 4.610046744346619e-09, .dacCountWeight = 1.1801719665527344e-06,
        .adcSamplesPerPacket = 240, .dacSamplesPerPacket = 240, .adcPacketsPerTransfer = 32,
        .dacPacketsPerTransfer = 32,
        .value1096 = 50000.0, .value1104 = 12800000.0, .value1112 = 100000.0,
        .word1340 = 0, .word1344 = 0x3D0900,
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

}  // namespace lyr::usbdaqB

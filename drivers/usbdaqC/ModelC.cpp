/*
 * Supplies one compile-time configuration record for the LYRD03 modules and hands it out by
 * reference, with no code of its own that runs on a request.
 */
#include "drivers/usbdaqC/ModelC.h"

#include "drivers/common/InterfaceClasses.h"
#include "drivers/common/Variants.h"

namespace lyr::usbdaqC {

namespace {

// clang-format off
constexpr usbdaq::ModelConfig kModel{
    .driverName = "usbdaqC", .interfaceClass = usbdaq::kInterfaceClassC, .builtInName = "LYRD03",
    .driverVersion = 0x00040003, .versionText = "LYRD03 driver USB version 4.0.3 Mar 29 2012",
    .adcRingSamples = 0x100000, .adcBounceSamples = 0x4000, .dacRingSamples = 0x100000, .dacBounceSamples = 0x8000,
    .adcChannelsMax = 16, .dacChannelsMax = 2, .dacChannelsRule = usbdaq::DacChannelsRule::ZeroStaysZero,
    .imageInputMaskBits = 16, .validateMasks = false, .cutInputMask = true,
    .defaults = {
        .adcRate = 500.0,
    },
    .codes = usbdaq::CodeRows("ynynyy--yyy-"),
    .hooks = {
        .handlers = usbdaq::Handlers({usbdaq::variants::kWeightsOperations}),
    },
};
// clang-format on

}  // namespace

// The record has static storage and is initialized at compile time, so the reference stays valid
// for the whole process and reading it needs no lock.
const usbdaq::ModelConfig& Model() { return kModel; }

}  // namespace lyr::usbdaqC

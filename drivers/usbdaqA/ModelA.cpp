#include "drivers/usbdaqA/ModelA.h"

#include "drivers/common/InterfaceClasses.h"

namespace lyr::usbdaqA {

namespace {

// The fullest driver: every other row is told as its differences from this one.
// clang-format off
constexpr usbdaq::ModelConfig kModel{
    .driverName = "usbdaqA", .interfaceClass = usbdaq::kInterfaceClassA, .builtInName = "LYRD01",
    .driverVersion = 0x00040003, .versionText = "Driver USB version 4.0.3 Mar 29 2012",
    .adcRingSamples = 0x100000, .adcBounceSamples = 0x4000, .dacRingSamples = 0x100000, .dacBounceSamples = 0x8000,
    .adcChannelsMax = 32, .dacChannelsMax = 0,
    .codes = usbdaq::CodeRows("ynynyy--yyyy"),
};
// clang-format on

}  // namespace

const usbdaq::ModelConfig& Model() { return kModel; }

}  // namespace lyr::usbdaqA

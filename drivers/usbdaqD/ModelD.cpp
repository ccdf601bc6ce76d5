#include "drivers/usbdaqD/ModelD.h"

#include <bit>

#include "drivers/common/InterfaceClasses.h"
#include "drivers/common/Variants.h"

namespace lyr::usbdaqD {

namespace {

constexpr std::uint32_t Bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Two inputs (weights for gain steps 0 to 2, then their offsets), then the output.
// clang-format off
constexpr std::uint32_t kBuiltInCalibration[18] = {
    Bits(0.0003189086855854839f), Bits(10.0f), Bits(100.0f),  // input 0 weights, gain steps 0 to 2
    Bits(0.0003189086855854839f), Bits(10.0f), Bits(100.0f),  // input 1 weights
    0, 0, 0,                                                  // input 0 offsets
    0, 0, 0,                                                  // input 1 offsets
    Bits(0.00030517578125f), Bits(0.1f), Bits(0.01f),         // output weights
    0, 0, 0,                                                  // output offsets
};
// clang-format on

// Q07U2, the modules reporting a mode other than 0.
// clang-format off
constexpr usbdaq::ModelDefaults kQ07U2{
    .adcRate = 50000.0, .adcClock = 500000.0, .dacClock = 500000.0, .dacRate = 500000.0,
    .adcSetting = 10, .dacSetting = 5,
    .limitWords = {16, 16, 1, 1},
    .adcSamplesPerPacket = 250, .dacSamplesPerPacket = 250, .adcPacketsPerTransfer = 20, .dacPacketsPerTransfer = 40,
    .value1112 = 1000000.0,
    .word1340 = 200000,
};
// clang-format on

// Q08U2, mode 0: as Q07U2 but faster.
constexpr usbdaq::ModelDefaults kQ08U2 = [] {
    usbdaq::ModelDefaults d = kQ07U2;
    d.adcSetting = 4;
    d.dacSetting = 2;
    d.adcRate = d.dacRate = 250000.0;
    d.adcClock = d.dacClock = 1000000.0;
    d.value1096 = d.value1104 = d.value1112 = d.value1352 = 500000.0;
    d.adcPacketsPerTransfer = d.dacPacketsPerTransfer = 100;
    d.word1340 = 500000;
    return d;
}();

// clang-format off
constexpr usbdaq::ModelConfig kModel{
    .driverName = "usbdaqD", .interfaceClass = usbdaq::kInterfaceClassD, .builtInName = "Q07U2",
    .driverVersion = 0x00040004, .versionText = "Q07U2/Q08U2 driver USB version 4.0.4 Mar 29 2012",
    .adcRingSamples = 0x400000, .adcBounceSamples = 0x8000, .dacRingSamples = 0x400000, .dacBounceSamples = 0x8000,
    .adcChannelsMax = 2, .dacChannelsMax = 1, .dacChannelsRule = usbdaq::DacChannelsRule::ZeroStaysZero,
    .adcRingMin = 0xFC00,
    .adcPacketsPerTransferMax = 128,
    .adcTransferSamplesMax = 0x7E00,
    .imageInputMaskBits = 16, .initInputMask = 3, .initInputCount = 2,
    // Three fixed words, the same in every frame the driver sends.
    .frameTrailer = true, .trailer = {0x5144, 0x0708, 0xA55A},
    .calibrationValues = 18, .calibrationChannels = 2, .builtInCalibration = kBuiltInCalibration,
    .defaults = kQ07U2,
    .familyRule = usbdaq::FamilyRule::ModeZero, .secondDefaults = kQ08U2, .secondBuiltInName = "Q08U2",
    .codes = usbdaq::CodeRows("ynynyy--yy--"),
    .hooks = {
        .handlers = usbdaq::Handlers({usbdaq::variants::kCalibrationOperations}),
        .afterInitialize = usbdaq::variants::CalibrateAfterInitialize,
        .patchImage = usbdaq::variants::ImageNoRequestWord,
        .patchReply = usbdaq::variants::ReplyKeepModeWords,
    },
};
// clang-format on

}  // namespace

const usbdaq::ModelConfig& Model() { return kModel; }

}  // namespace lyr::usbdaqD

#include "drivers/usbdaqD/ModelD.h"

#include <bit>
#include <cstring>

#include "drivers/common/InterfaceClasses.h"
#include "drivers/common/Variants.h"

namespace lyr::usbdaqD {

namespace {

constexpr std::uint32_t Bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Two inputs (weights for gain steps 0 to 2, then their offsets), then the output.
constexpr std::uint32_t kBuiltInCalibration[18] = {Bits(0.0003189086855854839f),
                                                   Bits(10.0f),
                                                   Bits(100.0f),
                                                   Bits(0.0003189086855854839f),
                                                   Bits(10.0f),
                                                   Bits(100.0f),
                                                   0,
                                                   0,
                                                   0,
                                                   0,
                                                   0,
                                                   0,
                                                   Bits(0.00030517578125f),
                                                   Bits(0.1f),
                                                   Bits(0.01f),
                                                   0,
                                                   0,
                                                   0};

std::uint16_t ReportedMode(const usbdaq::StateFrame& reply) { return reply.moduleMode.get(); }

const char* NameFor(const usbdaq::DSP_PARAMS&, const usbdaq::StateFrame& reply) {
    return ReportedMode(reply) == 0 ? "Q08U2" : "Q07U2";
}

// The family is chosen by the mode the module reports in its first reply.
void InitDefaults(usbdaq::DEVICE_CONTEXT& ctx, const usbdaq::StateFrame& reply) {
    usbdaq::DSP_PARAMS& d = ctx.params;
    const std::uint16_t mode = ReportedMode(reply);
    d.moduleMode = static_cast<std::uint8_t>(mode);
    if (mode == 0) {
        d.adcSetting = 4;
        d.dacSetting = 2;
        d.adcRate = d.dacRate = 250000.0;
        d.adcClock = d.dacClock = 1000000.0;
        d.value1096 = d.value1104 = d.value1112 = d.value1352 = 500000.0;
        d.adcPacketsPerTransfer = 100;
        d.dacPacketsPerTransfer = 100;
        d.word1340 = 500000;
    } else {
        d.adcSetting = 10;
        d.dacSetting = 5;
        d.adcRate = 50000.0;
        d.dacRate = 500000.0;
        d.adcClock = d.dacClock = 500000.0;
        d.value1096 = 200000.0;
        d.value1104 = 200000.0;
        d.value1112 = 1000000.0;
        d.value1352 = 200000.0;
        d.adcPacketsPerTransfer = 20;
        d.dacPacketsPerTransfer = 40;
        d.word1340 = 200000;
    }
    d.adcTransferSamples = std::uint32_t{d.adcPacketsPerTransfer} * d.adcSamplesPerPacket;
    d.dacTransferSamples = std::uint32_t{d.dacPacketsPerTransfer} * d.dacSamplesPerPacket;
}

usbdaq::ModelConfig Build() {
    usbdaq::ModelConfig m{};
    m.driverName = "usbdaqD";
    m.interfaceClass = usbdaq::kInterfaceClassD;
    m.builtInName = "Q07U2";
    m.driverVersion = 0x00040004;
    m.versionText = "Q07U2/Q08U2 driver USB version 4.0.4 Mar 29 2012";
    m.adcRingSamples = 0x400000;
    m.adcBounceSamples = 0x8000;
    m.dacRingSamples = 0x400000;
    m.dacBounceSamples = 0x8000;
    m.adcRingMin = 0xFC00;
    m.dacRingMin = 0x10000;
    m.adcChannelsMax = 2;
    m.dacChannelsMax = 1;
    m.dacChannelsRule = usbdaq::DacChannelsRule::ZeroStaysZero;
    m.adcPacketsPerTransferMax = 128;
    m.dacPacketsPerTransferMax = 128;
    m.adcTransferSamplesMax = 0x7E00;
    m.dacTransferSamplesMax = 0x8000;
    m.imageInputMaskBits = 16;
    // The frame trailer: three fixed words, the same in every frame the driver sends.
    m.frameTrailer = true;
    m.trailer[0] = 0x5144;
    m.trailer[1] = 0x0708;
    m.trailer[2] = 0xA55A;
    usbdaq::ModelDefaults& d = m.defaults;
    const std::uint16_t limits[4] = {16, 16, 1, 1};
    std::memcpy(d.limitWords, limits, sizeof limits);
    d.adcSamplesPerPacket = 250;
    d.dacSamplesPerPacket = 250;
    d.word1344 = 0x200000;
    m.calibrationValues = 18;
    m.calibrationChannels = 2;
    m.builtInCalibration = kBuiltInCalibration;
    usbdaq::SetCodeRows(m.codes, "ynynyy--yy--");
    m.hooks.initDefaults = InitDefaults;
    m.hooks.builtInNameFor = NameFor;
    usbdaq::variants::UseCalibrationTable(m.hooks);
    m.hooks.patchImage = usbdaq::variants::ImageNoRequestWord;
    m.hooks.patchReply = usbdaq::variants::ReplyKeepModeWords;
    return m;
}

}  // namespace

const usbdaq::ModelConfig& Model() {
    static const usbdaq::ModelConfig model = Build();
    return model;
}

}  // namespace lyr::usbdaqD

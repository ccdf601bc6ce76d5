#include "drivers/usbdaqG/ModelG.h"

#include <cstring>

#include "drivers/common/InterfaceClasses.h"
#include "drivers/common/Variants.h"

namespace lyr::usbdaqG {

namespace {

constexpr std::uint16_t kSamplesPerPacket = 252;
constexpr std::uint16_t kPacketsPerTransfer = 2;

// The input transfer is fixed: two packets of 252 samples.
void SetParamsExtra(usbdaq::DSP_PARAMS& d, const usbdaq::DSP_PARAMS&, const usbdaq::DSP_PARAMS&) {
    d.adcSamplesPerPacket = kSamplesPerPacket;
    d.adcPacketsPerTransfer = kPacketsPerTransfer;
    d.adcTransferSamples = std::uint32_t{kSamplesPerPacket} * kPacketsPerTransfer;
}

// The whole start runs under the command lock: the state query, the stream start and the
// run request reach the module with nothing in between. There is no output stream.
void HandleStart(usbdaq::DEVICE_CONTEXT& ctx, usbdaq::DSP_PARAMS& r, usbdaq::RequestInfo&) {
    std::lock_guard cl(ctx.commandLock);
    {
        std::lock_guard sl(ctx.stateLock);
        usbdaq::BumpChangeCount(ctx.params);
    }
    if (usbdaq::Refused(ctx, r)) return;
    if (r.direction != 0) {
        r.result = usbdaq::Code(usbdaq::Result::Ok);
        return;
    }
    r.result = usbdaq::Code(usbdaq::Result::Refused);
    (void)usbdaq::QueryState(ctx);
    {
        std::lock_guard sl(ctx.stateLock);
        if (ctx.params.adcRunning != 0 || ctx.adcActive != 0 || ctx.params.adcChannelCount == 0) return;
        ctx.params.adcRunning = 1;
        ctx.adcActive = 1;
    }
    if (const std::uint32_t n = usbdaq::StartInputStream(ctx); n != 0) {
        std::lock_guard sl(ctx.stateLock);
        ctx.params.adcRunning = 0;
        r.result = usbdaq::ExchangeFailed(n);
        return;
    }
    if (const std::uint32_t x = usbdaq::SendParameters(ctx, usbdaq::RunRequest::Run, usbdaq::RunRequest::Keep);
        x != 0) {
        std::lock_guard sl(ctx.stateLock);
        ctx.params.adcRunning = 0;
        r.result = usbdaq::ModuleStartFailed(x);
        return;
    }
    r.result = usbdaq::Code(usbdaq::Result::Ok);
}

usbdaq::ModelConfig Build() {
    usbdaq::ModelConfig m{};
    m.driverName = "usbdaqG";
    m.interfaceClass = usbdaq::kInterfaceClassG;
    m.builtInName = "LYRD05";
    m.driverVersion = 0x0004000A;
    m.versionText = "LYRD05 driver USB version 4.0.10 Mar 29 2012";
    m.adcRingSamples = 0x100000;
    m.adcBounceSamples = 0x200;
    m.dacRingSamples = 0;
    m.dacBounceSamples = 0;
    m.adcRingMin = 0x3F0;
    m.dacRingMin = 1;  // no output ring: every output length is refused
    m.adcChannelsMax = 1;
    m.dacChannelsMax = 0;
    m.pollTimer = false;
    m.adcPacketsPerTransferMax = kPacketsPerTransfer;
    m.dacPacketsPerTransferMax = 0;
    m.dacSamplesPerPacketMax = 0;
    m.adcTransferSamplesMax = 0x1F8;
    m.dacTransferSamplesMax = 0;
    m.gapFillAfter = 2;
    // Three pipes first (no data output), else the four-pipe plan of the other families.
    m.endpoints = {0, 0x82, 0x06, 0x88};
    m.hasFallbackEndpoints = true;
    m.fallbackEndpoints = {0x02, 0x86, 0x04, 0x88};
    usbdaq::ModelDefaults& d = m.defaults;
    d.moduleMode = 0;
    d.adcRate = 0.0;
    d.adcClock = d.dacClock = 80000000.0;
    d.adcSetting = 0;
    d.dacSetting = 0;
    d.dacRate = 0.0;
    const std::uint16_t limits[4] = {16, 0, 1, 0};
    std::memcpy(d.limitWords, limits, sizeof limits);
    d.word820 = 0;
    d.dacCountWeight = 0.0;
    d.adcSamplesPerPacket = kSamplesPerPacket;
    d.dacSamplesPerPacket = 0;
    d.adcPacketsPerTransfer = kPacketsPerTransfer;
    d.dacPacketsPerTransfer = 0;
    d.value1096 = d.value1104 = d.value1112 = d.value1352 = 0.0;
    d.word1340 = 0;
    d.word1344 = 0;
    m.calibrationValues = 11;
    m.calibrationChannels = 1;
    m.calibrationMinModules = 2;
    usbdaq::SetCodeRows(m.codes, "yn-ny--yy---");
    m.hooks.handlers[0x08] = HandleStart;
    m.hooks.handlers[0x19] = usbdaq::variants::HandleCalibrationEntry;
    m.hooks.setParamsExtra = SetParamsExtra;
    usbdaq::variants::UseCalibrationTable(m.hooks);
    m.hooks.patchImage = usbdaq::variants::ImageInputOnly;
    m.hooks.patchReply = usbdaq::variants::ReplyInputOnly;
    return m;
}

}  // namespace

const usbdaq::ModelConfig& Model() {
    static const usbdaq::ModelConfig model = Build();
    return model;
}

}  // namespace lyr::usbdaqG

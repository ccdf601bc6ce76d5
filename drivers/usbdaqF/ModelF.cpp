#include "drivers/usbdaqF/ModelF.h"

#include <algorithm>
#include <cstring>

#include "drivers/common/InterfaceClasses.h"
#include "drivers/common/Variants.h"

namespace lyr::usbdaqF {

namespace {

// 0x16: the eight words go to the module with command 4 and come back as it keeps them.
void HandleExchangeWords(usbdaq::DEVICE_CONTEXT& ctx, usbdaq::DSP_PARAMS& r, usbdaq::RequestInfo&) {
    if (usbdaq::Refused(ctx, r)) return;
    std::lock_guard cl(ctx.commandLock);
    static_assert(sizeof ctx.command.state.exchangeWords == sizeof r.exchangeWords);
    std::memcpy(ctx.command.state.exchangeWords, r.exchangeWords, sizeof r.exchangeWords);
    ctx.command.SetCode(usbdaq::ModuleCommand::ExchangeWords);
    r.result = usbdaq::ExchangeCommand(ctx);
    if (r.result != usbdaq::Code(usbdaq::Result::Ok)) return;
    std::lock_guard sl(ctx.stateLock);
    std::memcpy(ctx.params.exchangeWords, ctx.command.state.exchangeWords, sizeof r.exchangeWords);
}

// 0x17: command 5 with up to 504 bytes of the caller's; the reply's word 2 is the module's
// own result.
void HandleCommand5(usbdaq::DEVICE_CONTEXT& ctx, usbdaq::DSP_PARAMS& r, usbdaq::RequestInfo& info) {
    if (usbdaq::Refused(ctx, r)) return;
    const std::uint32_t n = std::min<std::uint32_t>(r.userLength, usbdaq::kPayloadBytes);
    std::span<std::uint8_t> src;
    if (!wdf::NT_SUCCESS(info.request.ProbeCallerBuffer(r.userBuffer, n, false, &src))) {
        r.result = usbdaq::Code(usbdaq::Result::CallerBuffer);
        return;
    }
    std::lock_guard cl(ctx.commandLock);
    usbdaq::CommandFrame& f = ctx.command.command;
    std::memset(ctx.command.bytes(), 0, sizeof ctx.command);
    ctx.command.SetCode(usbdaq::ModuleCommand::CallerCommand);
    f.header.length = n;
    if (n) std::memcpy(f.payload, src.data(), n);
    r.result = usbdaq::ExchangeCommand(ctx);
    if (r.result != usbdaq::Code(usbdaq::Result::Ok)) return;
    r.userLength = f.header.length.get();
    if (const std::uint16_t w = f.header.word2; w != 0) r.result = usbdaq::ExchangeFailed(w);
}

usbdaq::ModelConfig Build() {
    usbdaq::ModelConfig m{};
    m.driverName = "usbdaqF";
    m.interfaceClass = usbdaq::kInterfaceClassF;
    m.builtInName = "LYRD04";
    m.driverVersion = 0x00040007;
    m.versionText = "LYRD04 driver USB version 4.0.7 Mar 29 2012";
    m.blockSize = 1200;
    m.compactBlockSize = 1176;
    m.adcRingSamples = 0x100000;
    m.adcBounceSamples = 0x4000;
    m.dacRingSamples = 0x100000;
    m.dacBounceSamples = 0x4000;
    m.adcRingMin = 0x7E00;
    m.dacRingMin = 0x8000;
    m.adcChannelsMax = 16;
    m.dacChannelsMax = 2;
    m.blockedPolicy = usbdaq::BlockedPolicy::OwnerToken;
    m.adcPacketsPerTransferMax = 64;
    m.dacPacketsPerTransferMax = 64;
    m.adcTransferSamplesMax = 0x3F00;
    m.dacTransferSamplesMax = 0x4000;
    m.resyncAfter = 64;
    usbdaq::ModelDefaults& d = m.defaults;
    d.moduleMode = 0;
    d.adcRate = 25000.0;
    d.adcClock = d.dacClock = 96000000.0;
    d.adcSetting = 240;
    d.dacSetting = 960;
    d.dacRate = 125000.0;
    const std::uint16_t limits[4] = {16, 16, 1, 1};
    std::memcpy(d.limitWords, limits, sizeof limits);
    d.word820 = 14;
    d.adcCountWeight = 0.0;
    d.dacCountWeight = 7.62939453125e-05;
    d.adcSamplesPerPacket = 252;
    d.dacSamplesPerPacket = 256;
    d.adcPacketsPerTransfer = 64;
    d.dacPacketsPerTransfer = 64;
    d.value1096 = 100000.0;
    d.value1104 = 96000000.0;
    d.value1112 = 1000000.0;
    usbdaq::SetCodeRows(m.codes, "yny-yyy-----");
    m.hooks.handlers[0x16] = HandleExchangeWords;
    m.hooks.handlers[0x17] = HandleCommand5;
    m.hooks.patchImage = usbdaq::variants::ImageSeparateWords;
    m.hooks.patchReply = usbdaq::variants::ReplySeparateWords;
    return m;
}

}  // namespace

const usbdaq::ModelConfig& Model() {
    static const usbdaq::ModelConfig model = Build();
    return model;
}

}  // namespace lyr::usbdaqF

/*
 * Supplies the LYRD04 configuration record and two extra requests that each pass caller data to
 * the module in one command exchange. Both handlers refuse early, take the command lock, fill the
 * context's command frame, run the exchange and read the reply from that same frame. The lock
 * therefore has to be held from the first write to the frame until the reply has been read.
 */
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
    // Both copies below take their length from the request's array, so a size mismatch with the
    // frame must stop the build.
    static_assert(sizeof ctx.command.state.exchangeWords == sizeof r.exchangeWords);
    std::memcpy(ctx.command.state.exchangeWords, r.exchangeWords, sizeof r.exchangeWords);
    ctx.command.SetCode(usbdaq::ModuleCommand::ExchangeWords);
    r.result = usbdaq::ExchangeCommand(ctx);
    // A failed exchange leaves the stored words as they were.
    if (r.result != usbdaq::Code(usbdaq::Result::Ok)) return;
    std::lock_guard sl(ctx.stateLock);
    std::memcpy(ctx.params.exchangeWords, ctx.command.state.exchangeWords, sizeof r.exchangeWords);
}

// 0x17: command 5 with up to 504 bytes of the caller's; the reply's word 2 is the module's
// own result.
void HandleCommand5(usbdaq::DEVICE_CONTEXT& ctx, usbdaq::DSP_PARAMS& r, usbdaq::RequestInfo& info) {
    if (usbdaq::Refused(ctx, r)) return;
    // A longer request is shortened without an error: 600 bytes become 504. Only these n bytes are
    // probed and copied.
    const std::uint32_t n = std::min<std::uint32_t>(r.userLength, usbdaq::kPayloadBytes);
    std::span<std::uint8_t> src;
    // Probing comes before the lock and the frame, so a bad caller buffer ends the request without
    // disturbing either.
    if (!wdf::NT_SUCCESS(info.request.ProbeCallerBuffer(r.userBuffer, n, false, &src))) {
        r.result = usbdaq::Code(usbdaq::Result::CallerBuffer);
        return;
    }
    std::lock_guard cl(ctx.commandLock);
    usbdaq::CommandFrame& f = ctx.command.command;
    // Clears the whole frame first, so bytes of an earlier command cannot remain behind a short
    // payload. It has to precede SetCode and the length, which it would otherwise erase.
    std::memset(ctx.command.bytes(), 0, sizeof ctx.command);
    ctx.command.SetCode(usbdaq::ModuleCommand::CallerCommand);
    f.header.length = n;
    // A length of zero is allowed and sends the command with an all-zero payload; the copy is then
    // skipped.
    if (n) std::memcpy(f.payload, src.data(), n);
    r.result = usbdaq::ExchangeCommand(ctx);
    if (r.result != usbdaq::Code(usbdaq::Result::Ok)) return;
    // From here userLength holds the length stated in the reply, no longer the one the caller
    // passed.
    r.userLength = f.header.length.get();
    // The exchange can succeed while the module reports a failure of its own; any nonzero word
    // replaces the Ok, with userLength already updated.
    if (const std::uint16_t w = f.header.word2; w != 0) r.result = usbdaq::ExchangeFailed(w);
}

constexpr usbdaq::HandlerEntry kOwnHandlers[] = {{usbdaq::WideCode(0x16), HandleExchangeWords},
                                                 {usbdaq::WideCode(0x17), HandleCommand5}};

// clang-format off
constexpr usbdaq::ModelConfig kModel{
    .driverName = "usbdaqF", .interfaceClass = usbdaq::kInterfaceClassF, .builtInName = "LYRD04",
    .driverVersion = 0x00040007, .versionText = "LYRD04 driver USB version 4.0.7 Mar 29 2012", .blockSize = 1200,
    .compactBlockSize = 1176,
    .adcRingSamples = 0x100000, .adcBounceSamples = 0x4000, .dacRingSamples = 0x100000, .dacBounceSamples = 0x4000,
    .adcChannelsMax = 16, .dacChannelsMax = 2,
    .dacRingMin = 0x8000,
    .dacPacketsPerTransferMax = 64,
    .dacTransferSamplesMax = 0x4000,
    .blockedPolicy = usbdaq::BlockedPolicy::OwnerToken,
    .resyncAfter = 64,
    .defaults = {
        .moduleMode = 0,
        .adcRate = 25000.0, .adcClock = 96000000.0, .dacClock = 96000000.0, .dacRate = 125000.0,
        .adcSetting = 240, .dacSetting = 960,
        .limitWords = {16, 16, 1, 1}, .word820 = 14,
        .adcCountWeight = 0.0, .dacCountWeight = 7.62939453125e-05,
        .adcSamplesPerPacket = 252, .dacSamplesPerPacket = 256, .adcPacketsPerTransfer = 64,
        .dacPacketsPerTransfer = 64,
        .value1096 = 100000.0, .value1104 = 96000000.0, .value1112 = 1000000.0,
    },
    .codes = usbdaq::CodeRows("yny-yyy-----"),
    .hooks = {
        .handlers = usbdaq::Handlers({kOwnHandlers}),
        .patchImage = usbdaq::variants::ImageSeparateWords,
        .patchReply = usbdaq::variants::ReplySeparateWords,
    },
};
// clang-format on

}  // namespace

const usbdaq::ModelConfig& Model() { return kModel; }

}  // namespace lyr::usbdaqF

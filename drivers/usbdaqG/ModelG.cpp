/*
 * Supplies the configuration record for an input-only module and replaces the stream start with
 * one that suits it. The packet layout is fixed, and the same two constants feed the defaults, the
 * limits and SetParamsExtra so that they agree. A start checks and marks the stream as running,
 * starts the host side, then asks the module to run; a failure in either of the last two steps
 * takes the running mark back. The command lock is taken before the state lock, which is held only
 * for short sections.
 */
#include "drivers/usbdaqG/ModelG.h"

#include "drivers/common/InterfaceClasses.h"
#include "drivers/common/Variants.h"

namespace lyr::usbdaqG {

namespace {

// Together these give 504 samples per transfer, which the record repeats as the literal 0x1F8; its
// smallest input ring, 0x3F0, is two such transfers. Changing either constant means changing those
// literals too.
constexpr std::uint16_t kSamplesPerPacket = 252;
constexpr std::uint16_t kPacketsPerTransfer = 2;

// The input transfer is fixed: two packets of 252 samples.
void SetParamsExtra(usbdaq::DSP_PARAMS& d, const usbdaq::DSP_PARAMS&, const usbdaq::DSP_PARAMS&) {
    // The two request blocks are unnamed and unused, so whatever sizes a caller asks for, these
    // three fields end up as 252, 2 and 504.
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
        // Counted before the refusal test, so refused starts and output starts raise the count as
        // well.
        usbdaq::BumpChangeCount(ctx.params);
    }
    if (usbdaq::Refused(ctx, r)) return;
    // An output start succeeds without doing anything, so a caller that starts both directions
    // sees no error.
    if (r.direction != 0) {
        r.result = usbdaq::Code(usbdaq::Result::Ok);
        return;
    }
    // Set in advance so that the bare return below reports a refusal. The query's own result is
    // ignored; the checks that follow use the context's current values.
    r.result = usbdaq::Code(usbdaq::Result::Refused);
    (void)usbdaq::QueryState(ctx);
    {
        std::lock_guard sl(ctx.stateLock);
        // Refuses when the input runs, when a transfer of an earlier run is still active, when no
        // channel is selected, or when an input stop is pending.
        if (ctx.params.adcRunning != 0 || ctx.adcActive != 0 || ctx.params.adcChannelCount == 0 ||
            usbdaq::StopPending(ctx, usbdaq::StreamDirection::Input))
            return;
        // Marked in the same locked section as the checks, so nothing that takes the state lock
        // can slip in between.
        ctx.params.adcRunning = 1;
        ctx.adcActive = 1;
    }
    if (const std::uint32_t n = usbdaq::StartInputStream(ctx); n != 0) {
        std::lock_guard sl(ctx.stateLock);
        ctx.params.adcRunning = 0;
        r.result = usbdaq::ExchangeFailed(n);
        return;
    }
    // The module is asked to run only after the host's stream has started, so the receiving side
    // is set up before samples are requested.
    if (const std::uint32_t x = usbdaq::SendParameters(ctx, usbdaq::RunRequest::Run, usbdaq::RunRequest::Keep);
        x != 0) {
        std::lock_guard sl(ctx.stateLock);
        ctx.params.adcRunning = 0;
        // A different code from the stream failure above, which lets the caller tell which of the
        // two steps failed.
        r.result = usbdaq::ModuleStartFailed(x);
        return;
    }
    r.result = usbdaq::Code(usbdaq::Result::Ok);
}

constexpr usbdaq::HandlerEntry kOwnHandlers[] = {
    {usbdaq::IOCTL_DSP_START, HandleStart},
    {usbdaq::variants::kCalibrationEntryCode, usbdaq::variants::HandleCalibrationEntry}};

// clang-format off
constexpr usbdaq::ModelConfig kModel{
    .driverName = "usbdaqG", .interfaceClass = usbdaq::kInterfaceClassG, .builtInName = "LYRD05",
    .driverVersion = 0x0004000A, .versionText = "LYRD05 driver USB version 4.0.10 Mar 29 2012",
    .adcRingSamples = 0x100000, .adcBounceSamples = 0x200, .dacRingSamples = 0, .dacBounceSamples = 0,
    .adcChannelsMax = 1, .dacChannelsMax = 0,
    .adcRingMin = 0x3F0, .dacRingMin = 1,  // no output ring: every output length is refused
    .dacSamplesPerPacketMax = 0, .adcPacketsPerTransferMax = kPacketsPerTransfer, .dacPacketsPerTransferMax = 0,
    .adcTransferSamplesMax = 0x1F8, .dacTransferSamplesMax = 0,
    .fixedAdcPackets = kPacketsPerTransfer, .fixedAdcSamplesPerPacket = kSamplesPerPacket,
    .pollTimer = false,
    // Three pipes first (no data output), else the four-pipe plan of the other families.
    .endpoints = {.dataOut = 0, .dataIn = 0x82, .cmdOut = 0x06, .cmdIn = 0x88},
    .hasFallbackEndpoints = true, .fallbackEndpoints = {},
    .gapFillAfter = 2,
    .calibrationValues = 11, .calibrationChannels = 1, .calibrationMinModules = 2,
    .defaults = {
        .moduleMode = 0,
        .adcRate = 0.0, .adcClock = 80000000.0, .dacClock = 80000000.0, .dacRate = 0.0,
        .adcSetting = 0, .dacSetting = 0,
        .limitWords = {16, 0, 1, 0}, .word820 = 0,
        .dacCountWeight = 0.0,
        .adcSamplesPerPacket = kSamplesPerPacket, .dacSamplesPerPacket = 0,
        .adcPacketsPerTransfer = kPacketsPerTransfer, .dacPacketsPerTransfer = 0,
        .value1096 = 0.0, .value1104 = 0.0, .value1112 = 0.0, .value1352 = 0.0,
        .word1340 = 0, .word1344 = 0,
    },
    .codes = usbdaq::CodeRows("yn-ny--yy---"),
    .hooks = {
        .handlers = usbdaq::Handlers({usbdaq::variants::kCalibrationOperations, kOwnHandlers}),
        .afterInitialize = usbdaq::variants::CalibrateAfterInitialize,
        .patchImage = usbdaq::variants::ImageInputOnly,
        .patchReply = usbdaq::variants::ReplyInputOnly,
        .setParamsExtra = SetParamsExtra,
    },
};
// clang-format on

}  // namespace

const usbdaq::ModelConfig& Model() { return kModel; }

}  // namespace lyr::usbdaqG

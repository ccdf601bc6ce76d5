#pragma once
// The common acquisition driver: device context, file context, and the driver's
// operations over the framework layer. One copy of this code serves every model; the model
// configuration row says what differs.
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>

#include "drivers/common/DspProtocol.h"
#include "drivers/common/ModelConfig.h"
#include "platform/wdf/Device.h"
#include "platform/wdf/Memory.h"
#include "platform/wdf/Sync.h"
#include "platform/wdf/Timer.h"
#include "platform/wdf/Usb.h"

namespace lyr::usbdaq {

struct DSP_RING {
    std::unique_ptr<wdf::RingMemory> ring;  // the pages callers map (the ring's MDL)
    std::uint16_t* ringAddress = nullptr;
    std::uint32_t ringSamples = 0;
    std::unique_ptr<wdf::MemoryObject> bounce;  // transfer buffer of the stream requests
    std::uint16_t* bounceAddress = nullptr;
    std::uint32_t bounceSamples = 0;
};

struct DSP_MAPPING {
    std::uint64_t address = 0;
    const wdf::RingMemory* mdl = nullptr;
    std::uint32_t processId = 0;
};

// Context of every file object (one open handle).
struct DSP_FILE_CONTEXT {
    std::unique_ptr<wdf::SpinLock> lock;  // created at open; guards the table
    DSP_MAPPING mappings[8];
    std::uint32_t count = 0;  // 0 to 8 used entries
};

struct DEVICE_CONTEXT {
    const ModelConfig* model = nullptr;
    wdf::Device* device = nullptr;
    std::unique_ptr<wdf::UsbTargetDevice> usb;
    wdf::UsbPipe* dataOutPipe = nullptr;
    wdf::UsbPipe* dataInPipe = nullptr;
    wdf::UsbPipe* cmdOutPipe = nullptr;
    wdf::UsbPipe* cmdInPipe = nullptr;
    std::unique_ptr<wdf::Timer> pollTimer;
    // Serialises every command exchange and every parameter update followed by one. Taken
    // before stateLock, never after it; never taken by completion routines.
    wdf::WaitLock commandLock;
    // Guards params (positions, run flags, time stamps, packet sizes and everything else the
    // completion routines read or write), adcActive, dacActive and savedParams.
    wdf::SpinLock stateLock;
    DSP_RING adc;
    DSP_RING dac;
    DSP_PARAMS params{};
    DSP_COMMAND command{};        // guarded by commandLock; image building and parsing also hold stateLock
    std::uint8_t scratch[512]{};  // guarded by commandLock
    std::int64_t lastCounter = 0;
    std::int64_t counterFrequency = 0;
    std::int64_t previousInputCompletion = 0;  // input completion routine only
    std::int64_t inputCompletionInterval = 0;  // input completion routine only
    // Written by the start path (no request in flight) and the input completion routine.
    std::uint64_t expectedInputPacket = 0;
    std::uint32_t identityWord1 = 0, identityWord2 = 0;
    std::uint8_t adcActive = 0;  // an input request is in flight (stateLock)
    std::uint8_t dacActive = 0;  // an output request is in flight (stateLock)
    // Stop requests in progress per direction (an input stop counts for both). While one is,
    // starts of the direction are refused and its completions end the stream instead of
    // resubmitting (stateLock).
    std::uint16_t adcStopRequests = 0;
    std::uint16_t dacStopRequests = 0;
    // Input stops begun so far, wrapping (stateLock). A start compares it before and after
    // posting its request: a stop that came and went in between refuses the start, while a
    // stream that ended by itself (a failed transfer) does not.
    std::uint32_t adcStopsBegun = 0;
    std::uint32_t savedPowerAction = 0;
    DSP_PARAMS savedParams{};
    // Length of the read or write the stream request was formatted with; completion routine
    // and start path only.
    std::size_t adcRequestBytes = 0;
    std::size_t dacRequestBytes = 0;
    // Family state of the models that defer parameters while streaming (commandLock).
    bool streaming = false;
    bool parametersPending = false;
    // Output stop in two stages: 0 running, 1 requested (the next completion sends zeros),
    // 2 zeros sent (the completion after that ends the stream). Completion routine and the
    // start and stop paths, under stateLock.
    std::uint8_t dacStopState = 0;
    // Calibration table of the models that keep one (commandLock; applied under stateLock).
    std::uint32_t calibration[18]{};
    // Limits of the command exchange and the command-pipe raw transfers, and of the
    // data-pipe raw transfers, in milliseconds.
    int commandTimeoutMs = 10000;
    int rawDataTimeoutMs = 2000;
    // Wait of the drain reads: the stale reply before each command, the two stale packets
    // before an input stream starts.
    int drainTimeoutMs = 10;
};

// Per-request information handed to block handlers.
struct RequestInfo {
    wdf::DeviceControlRequest& request;
    bool compact;
};

// Driver entry: creates the driver object for the model and reads the service's
// "BreakOnEntry" value (without effect).
[[nodiscard]] wdf::NTSTATUS DriverEntry(const ModelConfig& model, const std::string& parametersFile,
                                        std::unique_ptr<wdf::Driver>* driver);

[[nodiscard]] DEVICE_CONTEXT* GetDeviceContext(wdf::Device& device);

// Internal operations (exposed for the host and tests). All but the completion routines
// run at passive level.
[[nodiscard]] wdf::NTSTATUS PipeTransferSync(DEVICE_CONTEXT& ctx, wdf::UsbPipe* pipe, void* buffer, std::size_t length,
                                             int timeoutMs, std::size_t* transferred);
[[nodiscard]] std::uint32_t ExchangeCommand(DEVICE_CONTEXT& ctx);  // commandLock held
[[nodiscard]] std::uint32_t QueryState(DEVICE_CONTEXT& ctx);       // commandLock held
[[nodiscard]] std::uint32_t SendParameters(DEVICE_CONTEXT& ctx, RunRequest inRun,
                                           RunRequest outRun);      // commandLock held
[[nodiscard]] std::uint32_t InitializeModule(DEVICE_CONTEXT& ctx);  // commandLock held or no requests yet
void AbortPipeAsync(DEVICE_CONTEXT& ctx, wdf::UsbPipe* pipe);
// Stream start codes (0 = started); a start request returns them as ExchangeFailed(code).
enum class InputStart : std::uint32_t {
    Started = 0,
    RingInvalid = 1,
    CreateFailed = 4,
    FormatFailed = 5,
    SendFailed = 6
};
enum class OutputStart : std::uint32_t {
    Started = 0,
    RingInvalid = 1,
    CreateFailed = 2,
    FormatFailed = 3,
    SendFailed = 4
};
[[nodiscard]] std::uint32_t StartInputStream(DEVICE_CONTEXT& ctx);
[[nodiscard]] std::uint32_t StartOutputStream(DEVICE_CONTEXT& ctx);
void PollTimerCallback(DEVICE_CONTEXT& ctx);
enum class StreamDirection : std::uint8_t { Input, Output };

// A stop request in progress for the input (which stops both directions) or the output,
// from before the command lock is taken until the stop is done (stateLock taken inside).
class StopScope {
public:
    StopScope(DEVICE_CONTEXT& ctx, StreamDirection direction);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    DEVICE_CONTEXT& m_ctx;
    StreamDirection m_direction;
};
// True while a stop scope covers the direction (stateLock held).
[[nodiscard]] bool StopPending(const DEVICE_CONTEXT& ctx, StreamDirection direction);

// Waits up to 100 delays of 10 ms for a direction's request to finish (active is adcActive
// or dacActive), then aborts the pipe until the last request has completed. Requires a stop
// scope for the direction, so that no completion resubmits meanwhile.
void WaitInactive(DEVICE_CONTEXT& ctx, const std::uint8_t& active, wdf::UsbPipe* pipe);

// Widening of a single-precision value's bits to double-precision bits without
// floating-point instructions.
[[nodiscard]] std::uint64_t WidenSingleBits(std::uint32_t bits);

// Per-channel weight bits from a state reply: a channel's own word when its top four bits
// agree with the module's count weight, else the count weight (stateLock held).
void DeriveChannelWeights(const ModelConfig& model, DSP_PARAMS& d, const StateFrame& frame);

// Image and reply layout (stateLock held).
void BuildParameterImage(const ModelConfig& model, const DSP_PARAMS& d, StateFrame& frame);
void ParseStateReply(const ModelConfig& model, DSP_PARAMS& d, const StateFrame& frame);
// The common flag word of the image and the reply: bits 0 to 3 the four mode flags, bit 4
// set when word1092 is 0, bit 5 (image only) set while requestWord is nonzero.
[[nodiscard]] std::uint16_t FlagWord(const DSP_PARAMS& d);
void TakeFlagWord(DSP_PARAMS& d, std::uint16_t flags);

// The device-control entry of the default queue.
void EvtIoDeviceControl(wdf::Device& device, wdf::DeviceControlRequest& request, std::size_t outputLength,
                        std::size_t inputLength, std::uint32_t code);

// Block handlers of the common design (by code index), used by the dispatch.
[[nodiscard]] BlockHandler CommonHandler(unsigned index);
void HandleStart(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info);
void HandleStop(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info);
[[nodiscard]] BlockHandler CommandHandler(unsigned index);  // module command and raw transfer codes

// True when the request is refused because of the blocked byte (stateLock taken inside).
[[nodiscard]] bool IsBlocked(DEVICE_CONTEXT& ctx, const DSP_PARAMS& r);
// IsBlocked, and when it is, the request's result is set to Blocked.
[[nodiscard]] bool Refused(DEVICE_CONTEXT& ctx, DSP_PARAMS& r);

// The mask of the first n channels, and the number of enabled channels among the first n.
[[nodiscard]] constexpr std::uint32_t ChannelBits(std::uint16_t n) { return n >= 32 ? 0xFFFFFFFFu : ((1u << n) - 1); }
[[nodiscard]] constexpr std::uint16_t ChannelCount(std::uint32_t mask, std::uint16_t n = 32) {
    return static_cast<std::uint16_t>(std::popcount(mask & ChannelBits(n)));
}

// Tells other handles that the block changed (stateLock held).
inline void BumpChangeCount(DSP_PARAMS& d) { d.changeCount = static_cast<std::uint16_t>(d.changeCount + 1); }

// Packets per transfer a stream can use: the model's maximum, limited to what the
// direction's bounce buffer holds.
[[nodiscard]] std::uint16_t AdcPacketsPerTransferLimit(const DEVICE_CONTEXT& ctx);
[[nodiscard]] std::uint16_t DacPacketsPerTransferLimit(const DEVICE_CONTEXT& ctx);

// Valid packet geometry of a stream: packets fit the bounce buffer, samples a packet.
[[nodiscard]] bool InputGeometryValid(const DEVICE_CONTEXT& ctx, std::uint32_t samplesPerPacket, std::uint32_t packets);
[[nodiscard]] bool OutputGeometryValid(const DEVICE_CONTEXT& ctx, std::uint32_t samplesPerPacket,
                                       std::uint32_t packets);

}  // namespace lyr::usbdaq

#pragma once
// Model configuration of an acquisition driver: everything in which the drivers of the
// module families differ, as one table row read by the common driver code, plus a few
// optional per-model functions where behaviour differs (null: the common behaviour).
#include <array>
#include <cstdint>

#include "drivers/common/DspProtocol.h"

namespace dsp {

struct DEVICE_CONTEXT;
struct RequestInfo;

enum class CodeKind : std::uint8_t { Absent, Nop, Block };
enum class BlockedPolicy : std::uint8_t {
  Refuses,     // a nonzero blocked byte refuses requests with 2048
  OwnerToken,  // served when the driver's byte is 0 or equals the request's
  NeverTested,
};

using BlockHandler = void (*)(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info);

struct ModelDefaults {
  std::uint8_t moduleMode = 1;
  double adcRate = 8000.0, adcClock = 14880000.0, dacClock = 14880000.0, dacRate = 8000.0;
  std::uint32_t adcSetting = 1, dacSetting = 1;
  std::uint16_t limitWords[4] = {32, 16, 2, 1};
  std::uint16_t word820 = 8;
  std::uint16_t moduleWord92 = 2;
  double adcCountWeight = 0.00029583740234375, dacCountWeight = 0.000308990478515625;
  std::uint16_t adcSamplesPerPacket = 160, dacSamplesPerPacket = 250;
  std::uint16_t adcPacketsPerTransfer = 1, dacPacketsPerTransfer = 40;
  std::uint16_t word716 = 1;
  std::uint32_t word1088 = 1, word1092 = 1;
  double value1096 = 200000.0, value1104 = 200000.0, value1112 = 200000.0, value1352 = 200000.0;
  std::uint32_t word1340 = 40000, word1344 = 0x200000;
};

struct EndpointPlan {
  std::uint8_t dataOut = 0x02, dataIn = 0x86, cmdOut = 0x04, cmdIn = 0x88;  // 0: not required
};

struct ModelHooks {
  // Runs after the common initialisation defaults, with the module's state reply
  // (stateLock held).
  void (*initDefaults)(DEVICE_CONTEXT& ctx, const DSP_COMMAND& reply) = nullptr;
  // Replacement handlers by code index; null entries use the common handler.
  std::array<BlockHandler, 0x40> handlers{};
};

struct ModelConfig {
  const char* driverName;       // service and host program name
  const char* interfaceClass;   // device interface class identifier
  const char* builtInName;      // modelName unless the module supplies one
  std::uint32_t driverVersion;
  const char* versionText;      // at most 63 characters
  std::uint32_t blockSize = sizeof(DSP_PARAMS);
  std::uint32_t compactBlockSize = sizeof(DSP_PARAMS32);
  // Sample buffers (16-bit samples). The ring sizes are also the ring-length maxima.
  std::uint32_t adcRingSamples, adcBounceSamples, dacRingSamples, dacBounceSamples;
  std::uint32_t adcRingMin, dacRingMin;
  std::uint16_t adcChannelsMax, dacChannelsMax;
  std::uint16_t adcSamplesPerPacketMax = 252, dacSamplesPerPacketMax = 256;
  std::uint16_t adcPacketsPerTransferMax = 64, dacPacketsPerTransferMax = 128;
  std::uint32_t adcTransferSamplesMax = 0x3F00, dacTransferSamplesMax = 0x8000;
  std::uint32_t word1340Max = 0x200000;  // set-parameters clamps word1340 to 128 .. this
  std::uint8_t imageInputMaskBits = 32;  // width of the input mask in the parameter image
  bool pollTimer = true;
  BlockedPolicy blockedPolicy = BlockedPolicy::Refuses;
  EndpointPlan endpoints;
  std::uint64_t gapFillAfter = 64;  // no gap is filled while the expected number is at most this
  std::uint32_t maxGap = 200;       // a larger jump ends the stream with 11
  ModelDefaults defaults;
  std::array<CodeKind, 0x40> codes{};
  ModelHooks hooks;
};

}  // namespace dsp

#pragma once
// Model configuration of an acquisition driver: everything in which the drivers of the
// module families differ, as one table row read by the common driver code, plus a few
// optional per-model functions where behaviour differs (null: the common behaviour).
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "drivers/common/DspProtocol.h"
#include "drivers/common/ModuleFrame.h"

namespace lyr::usbdaq {

struct DEVICE_CONTEXT;
struct RequestInfo;

enum class CodeKind : std::uint8_t { Absent, Nop, Block };
enum class BlockedPolicy : std::uint8_t {
    Refuses,     // a nonzero blocked byte refuses requests with 2048
    OwnerToken,  // served when the driver's byte is 0 or equals the request's
    NeverTested,
};

using BlockHandler = void (*)(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info);

// How the output channel count follows the module's report (the model's maximum applies
// when the module reports none or too many, unless the rule says otherwise).
enum class DacChannelsRule : std::uint8_t {
    ZeroBecomesMax,  // 0 or too many: the maximum
    ZeroStaysZero,   // 0 stays 0, too many: the maximum
    AlwaysOne,       // one output channel whatever the module reports
};

// Ring-length lower bound and the stream checks' ring rule.
enum class InputRingRule : std::uint8_t {
    TwoTransfers,  // the ring holds at least two transfers
    Min504,        // the ring holds at least 504 samples
};

struct ModelDefaults {
    std::uint8_t moduleMode = 1;
    double adcRate = 8000.0, adcClock = 14880000.0, dacClock = 14880000.0, dacRate = 8000.0;
    std::uint32_t adcSetting = 1, dacSetting = 1;
    std::uint16_t limitWords[4] = {32, 16, 2, 1};
    std::uint16_t word820 = 8;
    std::uint16_t moduleWord92 = 2;
    // Count weights used when the module reports none.
    double adcCountWeight = 0.00029583740234375, dacCountWeight = 0.000308990478515625;
    std::uint16_t adcSamplesPerPacket = 160, dacSamplesPerPacket = 250;
    std::uint16_t adcPacketsPerTransfer = 1, dacPacketsPerTransfer = 40;
    std::uint16_t word716 = 1;
    std::uint32_t word1088 = 1, word1092 = 1;
    double value1096 = 200000.0, value1104 = 200000.0, value1112 = 200000.0, value1352 = 200000.0;
    std::uint32_t word1340 = 40000, word1344 = 0x200000;  // 2072-byte blocks only
};

struct EndpointPlan {
    std::uint8_t dataOut = 0x02, dataIn = 0x86, cmdOut = 0x04, cmdIn = 0x88;  // 0: not required
};

// How a dual-family model tells its second family from the module's first reply.
enum class FamilyRule : std::uint8_t {
    Single,        // one family
    ModeZero,      // the reply's moduleMode is 0
    FamilyWordTwo  // the reply's family word (frame 0x130) is 2
};

using HandlerTable = std::array<BlockHandler, 0x40>;

struct ModelHooks {
    // Replacement handlers by code index; null entries use the common handler.
    HandlerTable handlers{};
    // Runs after the common initialisation defaults, with the module's state reply
    // (stateLock held).
    void (*initDefaults)(DEVICE_CONTEXT& ctx, const StateFrame& reply) = nullptr;
    // Built-in model name chosen from the module's first reply (null: by the family rule);
    // used when the module supplies no name.
    const char* (*builtInNameFor)(const DSP_PARAMS& d, const StateFrame& reply) = nullptr;
    // Runs after initialisation has sent the parameters (commandLock held).
    void (*afterInitialize)(DEVICE_CONTEXT& ctx) = nullptr;
    // Family layout of the parameter image: runs after the common image is built.
    void (*patchImage)(const DSP_PARAMS& d, StateFrame& frame) = nullptr;
    // Family layout of the state reply: runs after the common parse; before is the block as
    // it was, so fields the family's reply does not carry are restored from it.
    void (*patchReply)(DSP_PARAMS& d, const DSP_PARAMS& before, const StateFrame& frame) = nullptr;
    // Set-parameters: runs after the common copy into the driver's block (stateLock held);
    // before is the block as it was.
    void (*setParamsExtra)(DSP_PARAMS& d, const DSP_PARAMS& request, const DSP_PARAMS& before) = nullptr;
    // Set-parameters: sends the new parameters (commandLock held); null sends them with run
    // requests Keep and Keep. Returns the exchange result (0 also when nothing was sent).
    std::uint32_t (*sendAfterSet)(DEVICE_CONTEXT& ctx) = nullptr;
};

// One driver's row. Fields are grouped as a model's data sheet reads: identity, block and
// buffers, channels and packets, set-parameters rules, device policies, stream rules,
// command rules, calibration, defaults, codes and hooks.
struct ModelConfig {
    const char* driverName;      // service and host program name
    const char* interfaceClass;  // device interface class identifier
    const char* builtInName;     // modelName unless the module supplies one
    std::uint32_t driverVersion;
    const char* versionText;  // at most 63 characters
    std::uint32_t blockSize = sizeof(DSP_PARAMS);
    std::uint32_t compactBlockSize = sizeof(DSP_PARAMS32);
    // Sample buffers (16-bit samples). The ring sizes are also the ring-length maxima.
    std::uint32_t adcRingSamples, adcBounceSamples, dacRingSamples, dacBounceSamples;
    std::uint16_t adcChannelsMax, dacChannelsMax;
    DacChannelsRule dacChannelsRule = DacChannelsRule::ZeroBecomesMax;
    bool presenceWords = false;  // hasAdc and hasDac straight from the reply words at 0x08 and 0x0A
    std::uint32_t adcRingMin = 0x7E00, dacRingMin = 0x10000;
    // Ring-length lower bounds that follow the current packets per transfer (0: the fixed
    // adcRingMin and dacRingMin apply).
    std::uint32_t adcRingMinPerPacket = 0, dacRingMinPerPacket = 0;
    std::uint16_t adcSamplesPerPacketMax = 252, dacSamplesPerPacketMax = 256;
    std::uint16_t adcPacketsPerTransferMax = 64, dacPacketsPerTransferMax = 128;
    std::uint32_t adcTransferSamplesMax = 0x3F00, dacTransferSamplesMax = 0x8000;
    // Fixed stream transfers: packets per transfer and samples per packet that the streams
    // use whatever the block says (0: the block's own packet fields).
    std::uint16_t fixedAdcPackets = 0, fixedAdcSamplesPerPacket = 0;
    std::uint16_t fixedDacPackets = 0, fixedDacSamplesPerPacket = 0;
    std::uint32_t word1340Max = 0x200000;  // set-parameters clamps word1340 to 128 .. this
    std::uint8_t imageInputMaskBits = 32;  // width of the input mask in the parameter image
    bool validateMasks = true;             // set-parameters refuses masks beyond the channels
    bool cutInputMask = false;             // the image carries only the input mask bits of existing channels
    // Input mask and count written by initialisation (0: every channel the module reports).
    std::uint32_t initInputMask = 0;
    std::uint16_t initInputCount = 0;
    bool pollTimer = true;
    BlockedPolicy blockedPolicy = BlockedPolicy::Refuses;
    EndpointPlan endpoints{};
    // Second endpoint plan, tried when a pipe of the first is missing.
    bool hasFallbackEndpoints = false;
    EndpointPlan fallbackEndpoints{};
    std::uint64_t gapFillAfter = 64;  // no gap is filled while the expected number is at most this
    std::uint32_t maxGap = 200;       // a larger jump ends the stream with GapTooLarge
    std::uint64_t resyncAfter = 0;    // a lower packet number re-synchronises only past this
    InputRingRule inputRingRule = InputRingRule::TwoTransfers;
    std::uint32_t requiredAdcTransferSamples = 0;  // 0: any
    bool twoStageOutputStop = false;               // output stop ends with one transfer of zeros
    bool readBlockProbesFirst = false;             // 0x28 checks the caller buffer before the exchange
    bool infoLengthByFamily = false;               // 0x23 length 38 or 42 by moduleWord936
    // Input weights of modules with up to 4 channels sit in every second frame word.
    bool spacedInputWeights = false;
    // Trailer written into the last six bytes of every command frame before it is sent.
    bool frameTrailer = false;
    std::uint16_t trailer[3] = {0, 0, 0};
    // Calibration table: for each of calibrationChannels inputs three gain weights, then
    // three gain offsets per input, then the output's three weights and three offsets; single
    // precision bits. 0 values: no table. builtInCalibration (calibrationValues entries, or
    // null) replaces a stored table whose first value is 0 or 0xFFFFFFFF.
    std::uint8_t calibrationValues = 0;
    std::uint8_t calibrationChannels = 0;
    const std::uint32_t* builtInCalibration = nullptr;
    std::uint16_t calibrationMinModules = 0;  // the table is kept only from this moduleCount on
    // Defaults written by initialisation; a dual-family model has a second row and the rule
    // that selects it, and the second family's built-in name.
    ModelDefaults defaults{};
    FamilyRule familyRule = FamilyRule::Single;
    ModelDefaults secondDefaults{};
    const char* secondBuiltInName = nullptr;
    std::array<CodeKind, 0x40> codes{};
    ModelHooks hooks{};
};

// The code table by rows 0x00-0x0A, 0x0B-0x0C, 0x0D-0x0F, 0x10-0x11, 0x12-0x14, 0x15,
// 0x16-0x17, 0x19, 0x20-0x22, 0x23-0x24, 0x25-0x29, 0x2A-0x2E, one letter per row: 'y'
// present, 'n' accepted without operation, '-' absent. Codes outside the rows are absent.
constexpr std::array<CodeKind, 0x40> CodeRows(const char (&rows)[13]) {
    constexpr unsigned kRows[12][2] = {{0x00, 0x0A}, {0x0B, 0x0C}, {0x0D, 0x0F}, {0x10, 0x11},
                                       {0x12, 0x14}, {0x15, 0x15}, {0x16, 0x17}, {0x19, 0x19},
                                       {0x20, 0x22}, {0x23, 0x24}, {0x25, 0x29}, {0x2A, 0x2E}};
    std::array<CodeKind, 0x40> codes{};
    for (unsigned i = 0; i < 12; ++i)
        for (unsigned n = kRows[i][0]; n <= kRows[i][1]; ++n)
            codes[n] = rows[i] == 'y' ? CodeKind::Block : rows[i] == 'n' ? CodeKind::Nop : CodeKind::Absent;
    return codes;
}

struct HandlerEntry {
    std::uint32_t code;  // the 64-bit control code the handler serves (and its compact twin)
    BlockHandler handler;
};

// A handler table from groups of entries; a later entry for the same code wins.
constexpr HandlerTable Handlers(std::initializer_list<std::span<const HandlerEntry>> groups) {
    HandlerTable table{};
    for (std::span<const HandlerEntry> group : groups)
        for (const HandlerEntry& e : group) table[CodeIndex(e.code)] = e.handler;
    return table;
}

// Whether the module's first reply selects the model's second family.
[[nodiscard]] inline bool IsSecondFamily(const ModelConfig& m, const StateFrame& reply) {
    switch (m.familyRule) {
        case FamilyRule::Single: return false;
        case FamilyRule::ModeZero: return reply.moduleMode == 0;
        case FamilyRule::FamilyWordTwo: return reply.familyWord == 2;
    }
    return false;
}

}  // namespace lyr::usbdaq

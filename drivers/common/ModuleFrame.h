#pragma once
// Wire contract of the module command channel: the 512-byte frame written to the command
// OUT endpoint and answered on the reply IN endpoint, its three layouts (data and service
// commands, the state reply / parameter image, the information record) and the module
// command codes. All multi-byte fields are little-endian; every offset is checked at
// compile time.
//
// The layouts are views of the same 512 bytes. Every member is built from byte arrays of
// alignment 1, so a view reads exactly the bytes the last write through any view left; the
// reply of an exchange always replaces the whole frame.
#include <cstddef>
#include <cstdint>

#include "platform/wdf/Endian.h"

namespace lyr::usbdaq {

using wdf::le16;
using wdf::le32;
using wdf::le64;
using wdf::lei16;

// Command codes the driver sends (frame word 0).
enum class ModuleCommand : std::uint16_t {
    QueryState = 0,
    ReadValue1 = 1,
    WriteValue2 = 2,
    WriteValue3 = 3,
    ExchangeWords = 4,   // eight words at 0x1E8 to the module and back
    CallerCommand = 5,   // up to 504 caller bytes; the reply's word 2 is the module's own result
    Parameters = 18,     // parameter image with two run requests
    ReadUserArea = 19,   // word 2 = 1: the calibration table instead
    WriteUserArea = 20,  // word 2 = 1 or 2: the calibration table instead
    ReadInfo = 21,
    WriteInfo = 22,
    Length520 = 520,
    Length664 = 664,
    ReadReply = 768,
    TimeExchange = 769,
    SetControl = 770,
    ResetControl = 771,
    WriteBlock = 772,
    ReadBlock = 773,
    Configure = 774,
    WriteWords = 775,
    ReadBlockWithLength = 776,
};

// Run requests of the parameters command, one per direction.
enum class RunRequest : std::int16_t {
    Stop = -1,
    Keep = 0,
    Run = 1,
    RunOnTheFly = 2,  // input: take new parameters while streaming
};

// Bits of the flag word of the image and the reply.
namespace flag {
inline constexpr std::uint16_t kModeA = 1u << 0;
inline constexpr std::uint16_t kModeB = 1u << 1;
inline constexpr std::uint16_t kModeC = 1u << 2;
inline constexpr std::uint16_t kModeD = 1u << 3;
inline constexpr std::uint16_t kWord1092Clear = 1u << 4;  // set when word1092 is 0
inline constexpr std::uint16_t kRequestWord = 1u << 5;    // image only: requestWord is nonzero
}  // namespace flag

inline constexpr std::size_t kFrameBytes = 512;
inline constexpr std::size_t kPayloadBytes = 504;

// Header of every frame.
struct FrameHeader {
    le16 code;
    le16 word2;   // 0 in every data and service frame the driver prepares
    le32 length;  // payload bytes (words for WriteWords); Parameters: the two run requests
};

// Data and service commands: the header and 504 payload bytes.
struct CommandFrame {
    FrameHeader header;
    union {
        std::uint8_t payload[kPayloadBytes];
        le16 payloadWords[kPayloadBytes / 2];
    };
};

// State reply (commands 0 and 18) and parameter image (command 18). Where a family lays out
// words differently, the alternatives share a union and are named by the family's meaning.
struct StateFrame {
    le16 code;
    le16 word2;
    lei16 inputRun;   // image only
    lei16 outputRun;  // image only
    le16 adcPresent;  // 1 when the module has inputs (families that report presence)
    le16 dacPresent;
    le16 moduleConfig;
    le16 adcChannels;
    le16 dacChannels;
    std::uint8_t reserved12[2];
    le32 adcChannelMask;
    le32 dacChannelMask;
    le32 adcAuxMask;
    le32 adcAuxWord;
    le16 adcChannelCount;
    le16 dacChannelCount;
    le16 adcGainCode[16];
    le64 requestWord;  // reply: the module's own 64-bit word
    std::uint8_t reserved50[24];
    le16 adcChannelAction[16];
    std::uint8_t reserved88[32];
    le16 dacGainCode[4];
    // Families with separate mode words: 0xB0 to 0xB8 hold them one word each; the family
    // with the relocated flag word keeps the flag word at 0xB0.
    union {
        le16 modeFlagA;
        le16 relocatedFlags;
    };
    le16 modeFlagC;
    le16 word716;
    le16 word1088;
    union {
        le16 flags;  // bit 0 A, bit 1 B, bit 2 C, bit 3 D, bit 4 word1092 = 0, bit 5 requestWord != 0
        le16 word1092;
    };
    le16 moduleMode;
    le16 adcSetting;
    le16 dacSetting;
    // Samples per packet; families with fixed packets carry the transfer sizes instead.
    union {
        le16 adcSamplesPerPacket;
        le16 adcTransferSamples;
    };
    union {
        le16 dacSamplesPerPacket;
        le16 dacTransferSamples;
    };
    le32 word1340;
    le32 counterHigh;  // returned by read-counters at block offset 860
    le32 counterLow;   // at block offset 856
    std::uint8_t reservedD0[8];
    le32 moduleValue1;
    le32 moduleValue2;
    le16 cmdParam[3];
    std::uint8_t reservedE6[4];
    le16 moduleWord938;
    char moduleText[32];  // 31 bytes taken
    char moduleName[16];  // zero-terminated within 16 bytes when the module supplies one
    std::uint8_t reserved11C[16];
    le32 identityWord1;
    le16 familyWord;  // selects the family of the dual-family drivers; the block's moduleWord936
    std::uint8_t reserved132[2];
    le32 identityWord2;
    le32 word1140;
    le32 moduleValue3;
    le32 adcCountWeightBits;  // single precision; 0 or all ones: none
    std::uint8_t reserved144[4];
    le32 dacCountWeightBits;
    std::uint8_t reserved14C[4];
    le32 adcChannelWeightBits[32];
    le32 dacChannelWeightBits[4];
    std::uint8_t reserved1E0[8];
    le16 exchangeWords[8];  // ExchangeWords
    le16 moduleCount;
    le16 trailer[3];  // a family's fixed trailer, written before every send
};

// Information record (commands 21 and 22).
struct InfoFrame {
    FrameHeader header;
    le16 head[4];   // low bytes: block bytes 1004 to 1007
    le16 param;     // cmdParam0
    le16 body[16];  // low bytes: block bytes 1008 to 1023; the family's record words at 14 and 15
    le16 word1024;
    le16 word1026;
};

union DSP_COMMAND {
    CommandFrame command;
    StateFrame state;
    InfoFrame info;
    std::uint8_t raw[kFrameBytes];

    [[nodiscard]] std::uint8_t* bytes() { return raw; }
    [[nodiscard]] const std::uint8_t* bytes() const { return raw; }
    [[nodiscard]] ModuleCommand Code() const { return static_cast<ModuleCommand>(command.header.code.get()); }
    void SetCode(ModuleCommand c) { command.header.code = static_cast<std::uint16_t>(c); }
};

#define FRAME_AT(type, field, off) static_assert(offsetof(type, field) == (off), #type "." #field)
FRAME_AT(FrameHeader, word2, 0x02);
FRAME_AT(FrameHeader, length, 0x04);
static_assert(sizeof(FrameHeader) == 8);
FRAME_AT(CommandFrame, payload, 0x08);
static_assert(sizeof(CommandFrame) == kFrameBytes);

FRAME_AT(StateFrame, inputRun, 0x04);
FRAME_AT(StateFrame, outputRun, 0x06);
FRAME_AT(StateFrame, adcPresent, 0x08);
FRAME_AT(StateFrame, dacPresent, 0x0A);
FRAME_AT(StateFrame, moduleConfig, 0x0C);
FRAME_AT(StateFrame, adcChannels, 0x0E);
FRAME_AT(StateFrame, dacChannels, 0x10);
FRAME_AT(StateFrame, adcChannelMask, 0x14);
FRAME_AT(StateFrame, dacChannelMask, 0x18);
FRAME_AT(StateFrame, adcAuxMask, 0x1C);
FRAME_AT(StateFrame, adcAuxWord, 0x20);
FRAME_AT(StateFrame, adcChannelCount, 0x24);
FRAME_AT(StateFrame, dacChannelCount, 0x26);
FRAME_AT(StateFrame, adcGainCode, 0x28);
FRAME_AT(StateFrame, requestWord, 0x48);
FRAME_AT(StateFrame, adcChannelAction, 0x68);
FRAME_AT(StateFrame, dacGainCode, 0xA8);
FRAME_AT(StateFrame, modeFlagA, 0xB0);
FRAME_AT(StateFrame, relocatedFlags, 0xB0);
FRAME_AT(StateFrame, modeFlagC, 0xB2);
FRAME_AT(StateFrame, word716, 0xB4);
FRAME_AT(StateFrame, word1088, 0xB6);
FRAME_AT(StateFrame, flags, 0xB8);
FRAME_AT(StateFrame, word1092, 0xB8);
FRAME_AT(StateFrame, moduleMode, 0xBA);
FRAME_AT(StateFrame, adcSetting, 0xBC);
FRAME_AT(StateFrame, dacSetting, 0xBE);
FRAME_AT(StateFrame, adcSamplesPerPacket, 0xC0);
FRAME_AT(StateFrame, adcTransferSamples, 0xC0);
FRAME_AT(StateFrame, dacSamplesPerPacket, 0xC2);
FRAME_AT(StateFrame, dacTransferSamples, 0xC2);
FRAME_AT(StateFrame, word1340, 0xC4);
FRAME_AT(StateFrame, counterHigh, 0xC8);
FRAME_AT(StateFrame, counterLow, 0xCC);
FRAME_AT(StateFrame, moduleValue1, 0xD8);
FRAME_AT(StateFrame, moduleValue2, 0xDC);
FRAME_AT(StateFrame, cmdParam, 0xE0);
FRAME_AT(StateFrame, moduleWord938, 0xEA);
FRAME_AT(StateFrame, moduleText, 0xEC);
FRAME_AT(StateFrame, moduleName, 0x10C);
FRAME_AT(StateFrame, identityWord1, 0x12C);
FRAME_AT(StateFrame, familyWord, 0x130);
FRAME_AT(StateFrame, identityWord2, 0x134);
FRAME_AT(StateFrame, word1140, 0x138);
FRAME_AT(StateFrame, moduleValue3, 0x13C);
FRAME_AT(StateFrame, adcCountWeightBits, 0x140);
FRAME_AT(StateFrame, dacCountWeightBits, 0x148);
FRAME_AT(StateFrame, adcChannelWeightBits, 0x150);
FRAME_AT(StateFrame, dacChannelWeightBits, 0x1D0);
FRAME_AT(StateFrame, exchangeWords, 0x1E8);
FRAME_AT(StateFrame, moduleCount, 0x1F8);
FRAME_AT(StateFrame, trailer, 0x1FA);
static_assert(sizeof(StateFrame) == kFrameBytes);

FRAME_AT(InfoFrame, head, 0x08);
FRAME_AT(InfoFrame, param, 0x10);
FRAME_AT(InfoFrame, body, 0x12);
FRAME_AT(InfoFrame, word1024, 0x32);
FRAME_AT(InfoFrame, word1026, 0x34);
static_assert(sizeof(InfoFrame) <= kFrameBytes);
static_assert(sizeof(DSP_COMMAND) == kFrameBytes && alignof(DSP_COMMAND) == 1);
#undef FRAME_AT

// A weight word that carries no weight: 0, or all ones (an erased module memory).
[[nodiscard]] constexpr bool NoWeight(std::uint32_t bits) { return bits == 0 || bits == 0xFFFFFFFFu; }

// Input weight of channel i in the frame: consecutive words from 0x150, or, for the modules
// that space them, every second word from 0x154.
[[nodiscard]] constexpr unsigned InputWeightIndex(unsigned i, bool spaced) { return spaced ? 2 * i + 1 : i; }
static_assert(offsetof(StateFrame, adcChannelWeightBits) + 4 * InputWeightIndex(0, true) == 0x154);
static_assert(offsetof(StateFrame, adcChannelWeightBits) + 4 * InputWeightIndex(1, true) == 0x15C);

}  // namespace lyr::usbdaq

#pragma once
// Wire contract of the acquisition drivers' control interface: the parameter block
// DSP_PARAMS (2072 bytes), its compact form DSP_PARAMS32 (2048 bytes), the result codes and
// the control codes. The module's command frame has its own contract (ModuleFrame.h). All multi-byte fields are
// little-endian; every offset is checked at compile time.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/wdf/Endian.h"

namespace lyr::usbdaq {

using wdf::le16;
using wdf::le32;
using wdf::le64;
using wdf::lef64;

struct DSP_PARAMS {
    le16 recordWord;
    le16 direction;
    le16 hasAdc;
    le16 hasDac;
    le16 moduleConfig;
    le16 adcRunning;
    le32 adcChannelMask;
    le32 adcAuxMask;
    le32 adcAuxWord;
    le16 adcChannelCount;
    le16 dacChannelCount;
    le16 adcGainCode[32];
    le16 moduleWord92;
    std::uint8_t reserved94[2];
    lef64 adcGainFactor[32];
    le16 adcChannelAction[32];
    lef64 adcChannelValue[32];
    le16 dacGainCode[4];
    lef64 dacGainFactor[4];
    le16 modeFlagA;
    le16 modeFlagC;
    le16 word716;
    le16 word718;
    std::uint8_t moduleMode;
    std::uint8_t blocked;
    le16 modeFlagB;
    le16 modeFlagD;
    std::uint8_t reserved726[2];
    lef64 adcRate;
    lef64 adcClock;
    lef64 dacClock;
    le32 adcSetting;
    le32 adcTransferSamples;
    le64 adcRingKernelAddress;
    le64 dacRingKernelAddress;
    le64 adcRingUserAddress;
    le64 dacRingUserAddress;
    le32 adcRingSamples;
    le32 dacRingSamples;
    le32 adcWritePosition;
    le32 dacReadPosition;
    le32 dacPacketsSent;
    le16 limitWords[4];
    le16 word820;
    std::uint8_t reserved822[2];
    lef64 adcCountWeight;
    lef64 dacCountWeight;
    lef64 dacRate;
    le16 adcChannels;
    le16 dacChannels;
    std::uint8_t reserved852[4];
    le64 adcPacketNumber;
    le64 readTime;
    le64 adcCompletionTime;
    le64 adcCompletionInterval;
    le64 counterFrequency;
    le32 result;
    le16 changeCount;
    std::uint8_t reserved902[2];
    le32 word904;
    std::uint8_t reserved908[4];
    le64 userBuffer;
    le32 userLength;
    std::uint8_t reserved924[4];
    le16 cmdParam0;
    le16 cmdParam1;
    le16 cmdParam2;
    le16 cmdParam3;
    le16 moduleWord936;
    le16 moduleWord938;
    char moduleText[32];
    char modelName[16];
    std::uint8_t reserved988[16];
    char driverVersionText[64];
    le32 dacTransferSamples;
    le32 dacRunning;
    le32 adcTransferSamplesMax;
    le32 dacTransferSamplesMax;
    le32 dacChannelMask;
    le32 word1088;
    le32 word1092;
    lef64 value1096;
    lef64 value1104;
    lef64 value1112;
    le32 dacSetting;
    le32 moduleValue1;
    le32 moduleValue2;
    le32 released;
    le32 driverVersion;
    le32 word1140;
    le32 moduleValue3;
    le16 adcSamplesPerPacket;
    le16 dacSamplesPerPacket;
    le16 adcSamplesPerPacketMax;
    le16 dacSamplesPerPacketMax;
    le16 adcPacketsPerTransfer;
    le16 dacPacketsPerTransfer;
    le16 adcPacketsPerTransferMax;
    le16 dacPacketsPerTransferMax;
    le16 exchangeWords[8];  // exchanged with the module by the models that keep them
    le16 moduleCount;
    std::uint8_t reserved1182[14];
    le32 adcChannelWeightBits[32];
    le32 dacChannelWeightBits[4];
    le32 word1340;
    le32 word1344;
    std::uint8_t reserved1348[4];
    lef64 value1352;
    // Calibration offsets of the current gain step (single-precision bits), per channel.
    le32 adcGainOffsetBits[32];
    le32 dacGainOffsetBits[4];
    le64 requestWord;
    le64 moduleWord;
    std::uint8_t reserved1520[552];

    [[nodiscard]] std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(this); }
    [[nodiscard]] const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(this); }
};

#define DSP_AT(field, off) static_assert(offsetof(DSP_PARAMS, field) == (off), #field)
DSP_AT(recordWord, 0);
DSP_AT(direction, 2);
DSP_AT(hasAdc, 4);
DSP_AT(hasDac, 6);
DSP_AT(moduleConfig, 8);
DSP_AT(adcRunning, 10);
DSP_AT(adcChannelMask, 12);
DSP_AT(adcAuxMask, 16);
DSP_AT(adcAuxWord, 20);
DSP_AT(adcChannelCount, 24);
DSP_AT(dacChannelCount, 26);
DSP_AT(adcGainCode, 28);
DSP_AT(moduleWord92, 92);
DSP_AT(adcGainFactor, 96);
DSP_AT(adcChannelAction, 352);
DSP_AT(adcChannelValue, 416);
DSP_AT(dacGainCode, 672);
DSP_AT(dacGainFactor, 680);
DSP_AT(modeFlagA, 712);
DSP_AT(modeFlagC, 714);
DSP_AT(word716, 716);
DSP_AT(word718, 718);
DSP_AT(moduleMode, 720);
DSP_AT(blocked, 721);
DSP_AT(modeFlagB, 722);
DSP_AT(modeFlagD, 724);
DSP_AT(adcRate, 728);
DSP_AT(adcClock, 736);
DSP_AT(dacClock, 744);
DSP_AT(adcSetting, 752);
DSP_AT(adcTransferSamples, 756);
DSP_AT(adcRingKernelAddress, 760);
DSP_AT(dacRingKernelAddress, 768);
DSP_AT(adcRingUserAddress, 776);
DSP_AT(dacRingUserAddress, 784);
DSP_AT(adcRingSamples, 792);
DSP_AT(dacRingSamples, 796);
DSP_AT(adcWritePosition, 800);
DSP_AT(dacReadPosition, 804);
DSP_AT(dacPacketsSent, 808);
DSP_AT(limitWords, 812);
DSP_AT(word820, 820);
DSP_AT(adcCountWeight, 824);
DSP_AT(dacCountWeight, 832);
DSP_AT(dacRate, 840);
DSP_AT(adcChannels, 848);
DSP_AT(dacChannels, 850);
DSP_AT(adcPacketNumber, 856);
DSP_AT(readTime, 864);
DSP_AT(adcCompletionTime, 872);
DSP_AT(adcCompletionInterval, 880);
DSP_AT(counterFrequency, 888);
DSP_AT(result, 896);
DSP_AT(changeCount, 900);
DSP_AT(word904, 904);
DSP_AT(userBuffer, 912);
DSP_AT(userLength, 920);
DSP_AT(cmdParam0, 928);
DSP_AT(cmdParam1, 930);
DSP_AT(cmdParam2, 932);
DSP_AT(cmdParam3, 934);
DSP_AT(moduleWord936, 936);
DSP_AT(moduleWord938, 938);
DSP_AT(moduleText, 940);
DSP_AT(modelName, 972);
DSP_AT(driverVersionText, 1004);
DSP_AT(dacTransferSamples, 1068);
DSP_AT(dacRunning, 1072);
DSP_AT(adcTransferSamplesMax, 1076);
DSP_AT(dacTransferSamplesMax, 1080);
DSP_AT(dacChannelMask, 1084);
DSP_AT(word1088, 1088);
DSP_AT(word1092, 1092);
DSP_AT(value1096, 1096);
DSP_AT(value1104, 1104);
DSP_AT(value1112, 1112);
DSP_AT(dacSetting, 1120);
DSP_AT(moduleValue1, 1124);
DSP_AT(moduleValue2, 1128);
DSP_AT(released, 1132);
DSP_AT(driverVersion, 1136);
DSP_AT(word1140, 1140);
DSP_AT(moduleValue3, 1144);
DSP_AT(adcSamplesPerPacket, 1148);
DSP_AT(dacSamplesPerPacket, 1150);
DSP_AT(adcSamplesPerPacketMax, 1152);
DSP_AT(dacSamplesPerPacketMax, 1154);
DSP_AT(adcPacketsPerTransfer, 1156);
DSP_AT(dacPacketsPerTransfer, 1158);
DSP_AT(adcPacketsPerTransferMax, 1160);
DSP_AT(dacPacketsPerTransferMax, 1162);
DSP_AT(exchangeWords, 1164);
DSP_AT(moduleCount, 1180);
DSP_AT(adcChannelWeightBits, 1196);
DSP_AT(dacChannelWeightBits, 1324);
DSP_AT(word1340, 1340);
DSP_AT(word1344, 1344);
DSP_AT(value1352, 1352);
DSP_AT(adcGainOffsetBits, 1360);
DSP_AT(dacGainOffsetBits, 1488);
DSP_AT(requestWord, 1504);
DSP_AT(moduleWord, 1512);
#undef DSP_AT
static_assert(sizeof(DSP_PARAMS) == 2072);

// The compact block: DSP_PARAMS with its five address fields narrowed to 32 bits.
struct DSP_PARAMS32 {
    std::uint8_t head[760];     // DSP_PARAMS 0..759
    le32 adcRingKernelAddress;  // low half of 760
    le32 dacRingKernelAddress;  // low half of 768
    le32 adcRingUserAddress;    // low half of 776
    le32 dacRingUserAddress;    // low half of 784
    std::uint8_t middle[112];   // DSP_PARAMS 792..903
    le32 word904;
    le32 userBuffer;          // low half of 912
    std::uint8_t tail[1152];  // DSP_PARAMS 920..2071
};
static_assert(offsetof(DSP_PARAMS32, adcRingKernelAddress) == 760);
static_assert(offsetof(DSP_PARAMS32, dacRingKernelAddress) == 764);
static_assert(offsetof(DSP_PARAMS32, adcRingUserAddress) == 768);
static_assert(offsetof(DSP_PARAMS32, dacRingUserAddress) == 772);
static_assert(offsetof(DSP_PARAMS32, middle) == 776);
static_assert(offsetof(DSP_PARAMS32, word904) == 888);
static_assert(offsetof(DSP_PARAMS32, userBuffer) == 892);
static_assert(offsetof(DSP_PARAMS32, tail) == 896);
static_assert(sizeof(DSP_PARAMS32) == 2048);

// Widening of the compact block's 32-bit addresses: sign extension or zero extension.
enum class AddressWidening { Unsigned, Signed };
void WidenParams(const DSP_PARAMS32& in, DSP_PARAMS* out, AddressWidening widening);
void NarrowParams(const DSP_PARAMS& in, DSP_PARAMS32* out);

// Result codes of DSP_PARAMS.result (0 = success). A code has one meaning per kind of
// operation, so several names share a value.
enum class Result : std::uint32_t {
    Ok = 0,
    Refused = 1,          // start refused (already running, no input channel); exchange above passive level
    RunFlagCleared = 1,   // stream ended because its run flag was already clear
    RawTimeout = 2,       // raw pipe transfer timed out
    RawFailed = 3,        // raw pipe transfer failed
    InputMaskRange = 3,   // set-parameters: input or auxiliary mask beyond the channels
    RingLengthRange = 3,  // ring length or channel index out of range
    RawShort = 4,         // raw pipe transfer short
    WriteTimeout = 4,     // command write timed out
    OutputMaskRange = 4,  // set-parameters: output mask beyond the channels
    WriteFailed = 5,      // command write failed
    CallerBuffer = 5,     // caller buffer not accessible, or raw length below one packet
    WriteShort = 6,       // command write short
    ReplyTimeout = 8,     // reply read timed out
    StreamGeometry = 8,   // stream: ring position, ring length or transfer size invalid
    ReplyFailed = 9,      // reply read failed
    TransferFailed = 9,   // stream: the transfer failed
    ReplyShort = 10,      // reply read short
    TransferLength = 10,  // stream: the transfer moved another number of bytes
    GapTooLarge = 11,     // input stream lost more packets than the model's largest gap
    OutputStopped = 11,   // output run flag cleared during a completion
    InputStopped = 12,    // input run flag cleared during a completion
    ReuseFailed = 13,     // reuse of the stream request failed
    ResendFailed = 14,    // reformatting or resending of the stream request failed
    Blocked = 2048,       // device blocked; mapping or unmapping failed
};

[[nodiscard]] constexpr std::uint32_t Code(Result r) { return static_cast<std::uint32_t>(r); }
// Set-parameters exchange failed with n; stream start failed with n; a model command's own
// result n.
[[nodiscard]] constexpr std::uint32_t ExchangeFailed(std::uint32_t n) { return 16 + n; }
// Input start: the module's start command failed with n.
[[nodiscard]] constexpr std::uint32_t ModuleStartFailed(std::uint32_t n) { return 32 + n; }

inline constexpr std::uint32_t kResultBlocked = Code(Result::Blocked);

// The information record that read-info returns over the start of driverVersionText: four
// bytes, sixteen bytes, then two 16-bit words.
inline constexpr std::size_t kInfoHeadAt = offsetof(DSP_PARAMS, driverVersionText);
inline constexpr std::size_t kInfoBodyAt = kInfoHeadAt + 4;
inline constexpr std::size_t kInfoWord1024At = kInfoBodyAt + 16;
inline constexpr std::size_t kInfoWord1026At = kInfoWord1024At + 2;
static_assert(kInfoHeadAt == 1004 && kInfoWord1026At == 1026);

inline constexpr std::size_t kPacketBytes = 512;
inline constexpr std::size_t kPacketNumberOffset = 504;

// Control codes: device type 0x22, buffered, any access; bit 12 selects the 64-bit family.
inline constexpr std::uint32_t kWideBit = 0x1000;
[[nodiscard]] constexpr std::uint32_t WideCode(unsigned n) { return 0x223000u + 4u * n; }
[[nodiscard]] constexpr std::uint32_t CompactCode(unsigned n) { return 0x222000u + 4u * n; }
[[nodiscard]] constexpr bool IsDspCode(std::uint32_t code) {
    return (code & ~0x1FFCu) == 0x222000u && (code & 3u) == 0;
}
[[nodiscard]] constexpr unsigned CodeIndex(std::uint32_t code) { return (code & 0xFFCu) >> 2; }
[[nodiscard]] constexpr bool IsWide(std::uint32_t code) { return (code & kWideBit) != 0; }

inline constexpr std::uint32_t IOCTL_DSP_RESET = WideCode(0x00);
inline constexpr std::uint32_t IOCTL_DSP_GET_PARAMS = WideCode(0x01);
inline constexpr std::uint32_t IOCTL_DSP_PUT_PARAMS = WideCode(0x02);
inline constexpr std::uint32_t IOCTL_DSP_READ_STATE = WideCode(0x03);
inline constexpr std::uint32_t IOCTL_DSP_SET_PARAMS = WideCode(0x04);
inline constexpr std::uint32_t IOCTL_DSP_SET_RING_LENGTH = WideCode(0x05);
inline constexpr std::uint32_t IOCTL_DSP_MAP_RING = WideCode(0x06);
inline constexpr std::uint32_t IOCTL_DSP_UNMAP_RING = WideCode(0x07);
inline constexpr std::uint32_t IOCTL_DSP_START = WideCode(0x08);
inline constexpr std::uint32_t IOCTL_DSP_STOP = WideCode(0x09);
inline constexpr std::uint32_t IOCTL_DSP_READ_COUNTERS = WideCode(0x0A);
inline constexpr std::uint32_t IOCTL_DSP_READ_VALUE1 = WideCode(0x0D);
inline constexpr std::uint32_t IOCTL_DSP_WRITE_VALUE2 = WideCode(0x0E);
inline constexpr std::uint32_t IOCTL_DSP_WRITE_VALUE3 = WideCode(0x0F);
inline constexpr std::uint32_t IOCTL_DSP_RAW_DATA_OUT = WideCode(0x12);
inline constexpr std::uint32_t IOCTL_DSP_RAW_COMMAND_OUT = WideCode(0x13);
inline constexpr std::uint32_t IOCTL_DSP_RAW_DATA_IN = WideCode(0x14);
inline constexpr std::uint32_t IOCTL_DSP_RAW_COMMAND_IN = WideCode(0x15);
inline constexpr std::uint32_t IOCTL_DSP_WRITE_USER_AREA = WideCode(0x20);
inline constexpr std::uint32_t IOCTL_DSP_READ_USER_AREA = WideCode(0x21);
inline constexpr std::uint32_t IOCTL_DSP_NOP_BLOCK = WideCode(0x22);
inline constexpr std::uint32_t IOCTL_DSP_READ_INFO = WideCode(0x23);
inline constexpr std::uint32_t IOCTL_DSP_WRITE_INFO = WideCode(0x24);
inline constexpr std::uint32_t IOCTL_DSP_CONTROL = WideCode(0x25);
inline constexpr std::uint32_t IOCTL_DSP_PING = WideCode(0x26);
inline constexpr std::uint32_t IOCTL_DSP_CONFIGURE = WideCode(0x27);
inline constexpr std::uint32_t IOCTL_DSP_READ_BLOCK = WideCode(0x28);
inline constexpr std::uint32_t IOCTL_DSP_WRITE_BLOCK = WideCode(0x29);
inline constexpr std::uint32_t IOCTL_DSP_WRITE_WORDS = WideCode(0x2A);
inline constexpr std::uint32_t IOCTL_DSP_READ_BLOCK_EX = WideCode(0x2B);
inline constexpr std::uint32_t IOCTL_DSP_COMMAND_520 = WideCode(0x2C);
inline constexpr std::uint32_t IOCTL_DSP_COMMAND_664 = WideCode(0x2D);
inline constexpr std::uint32_t IOCTL_DSP_READ_REPLY = WideCode(0x2E);
static_assert(IOCTL_DSP_READ_REPLY == 0x2230B8 && IOCTL_DSP_RAW_DATA_OUT == 0x223048);
[[nodiscard]] constexpr std::uint32_t Compact(std::uint32_t wideCode) { return wideCode & ~kWideBit; }

// Field table of DSP_PARAMS for tools that print and set fields by name.
enum class FieldType { U8, U16, U32, U64, F64, Text };
struct FieldInfo {
    const char* name;
    std::uint16_t offset;
    FieldType type;
    std::uint16_t count;  // elements (bytes for Text)
};
[[nodiscard]] const FieldInfo* FindField(const char* name);
[[nodiscard]] const FieldInfo* FieldTable(std::size_t* count);

}  // namespace lyr::usbdaq

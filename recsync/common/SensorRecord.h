#pragma once
// The recorder protocol's wire records: the 188-byte sensor record and the 512-byte command
// buffer that carries a command to the recorder and, in place, its reply. All multi-byte
// fields are little-endian; texts are single-byte Windows-1251, zero-terminated.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "recsync/common/Wire.h"

namespace lyr::recsync {

struct SensorRecord {
    LeI32 size;        // 188
    char tag[16];      // "SENSOR", zero-padded
    LeI16 preampFlag;  // 1: the channel's preamplifier is on
    LeU16 marker16;    // 0x1234
    LeU32 marker32;    // 0x9ABC5678
    char name[128];    // at most 127 characters and a zero
    char units[16];    // at most 15 characters and a zero
    LeF32 sensitivity;
    LeF32 dc;
    LeF32 reference;
    LeF32 amplification;
};

static_assert(sizeof(SensorRecord) == 188);
static_assert(alignof(SensorRecord) == 1);
static_assert(offsetof(SensorRecord, size) == 0);
static_assert(offsetof(SensorRecord, tag) == 4);
static_assert(offsetof(SensorRecord, preampFlag) == 20);
static_assert(offsetof(SensorRecord, marker16) == 22);
static_assert(offsetof(SensorRecord, marker32) == 24);
static_assert(offsetof(SensorRecord, name) == 28);
static_assert(offsetof(SensorRecord, units) == 156);
static_assert(offsetof(SensorRecord, sensitivity) == 172);
static_assert(offsetof(SensorRecord, dc) == 176);
static_assert(offsetof(SensorRecord, reference) == 180);
static_assert(offsetof(SensorRecord, amplification) == 184);

inline constexpr int32_t kSensorRecordSize = 188;
inline constexpr std::string_view kSensorTag = "SENSOR";

// The template every written record starts from: size 188, tag "SENSOR", preamplifier flag
// 1, the two markers, name "NameSensor", unit "Env", sensitivity 0.05, dc 0, reference
// 0.001, amplification 1.0.
SensorRecord SensorRecordTemplate();

// Stores `text` zero-terminated into a fixed field, cut to the field's size less one; the
// rest of the field is zero.
template <size_t N>
void SetText(char (&field)[N], std::string_view text) {
    const size_t n = text.size() < N - 1 ? text.size() : N - 1;
    for (size_t i = 0; i < N; ++i) {
        field[i] = i < n ? text[i] : '\0';
    }
}

// The text of a fixed field up to its zero, at most N-1 bytes even when the zero is missing.
template <size_t N>
std::string GetText(const char (&field)[N]) {
    size_t n = 0;
    while (n < N - 1 && field[n] != '\0') {
        ++n;
    }
    return std::string(field, n);
}

// True when the record carries size 188 and the zero-terminated tag "SENSOR".
bool IsValidSensorRecord(const SensorRecord& record);

struct CommandBuffer {
    LeU16 code;
    LeI16 status;    // 0 in a request; in a reply 0 means success
    LeI32 reserved;  // 0 in a request
    uint8_t payload[504];
};

static_assert(sizeof(CommandBuffer) == 512);
static_assert(alignof(CommandBuffer) == 1);
static_assert(offsetof(CommandBuffer, code) == 0);
static_assert(offsetof(CommandBuffer, status) == 2);
static_assert(offsetof(CommandBuffer, reserved) == 4);
static_assert(offsetof(CommandBuffer, payload) == 8);

enum RecorderCode : uint16_t {
    kCmdReadConfiguration = 305,
    kCmdWriteSensor = 312,
    kCmdReadSensor = 313,
};

// Reply payload of 305.
inline constexpr size_t kConfigurationReplyBytes = 68;
inline constexpr size_t kSlotNumberOffset = 58;  // uint16 slot number s
inline constexpr size_t kSlotKeyOffset = 52;     // uint16 key of slot s at 52 + 2*s
// Highest slot whose key lies inside the 68-byte reply.
inline constexpr uint16_t kMaxSlot = (kConfigurationReplyBytes - kSlotKeyOffset) / 2 - 1;
static_assert(kSlotKeyOffset + 2 * kMaxSlot + 2 == kConfigurationReplyBytes);

// Request payload of 312 and 313.
struct SlotAddress {
    LeU16 slot;
    LeU16 key;
};
static_assert(sizeof(SlotAddress) == 4);

struct WriteSensorRequest {
    SlotAddress address;
    SensorRecord record;
};
static_assert(sizeof(WriteSensorRequest) == 192);
static_assert(offsetof(WriteSensorRequest, record) == 4);
static_assert(sizeof(WriteSensorRequest) <= sizeof(CommandBuffer::payload));

}  // namespace lyr::recsync

#pragma once
// The recorder's side of the command channel of type-12 devices. It keeps eight sensor
// slots in a state file, so that records written by one program run are read back by a
// later one.
//
// Command buffer as the recorder sees it (little-endian): uint16 code at 0, int16 status at
// 2, int32 at 4, payload from 8.
//  305 read configuration: reply payload of 68 bytes; uint16 key of slot i at 52 + 2i
//      (i = 0..7), then the uint16 slot number at 58 (over key 3's place).
//  312 write sensor record: request uint16 slot, uint16 key, 188 record bytes.
//  313 read sensor record: request uint16 slot, uint16 key; reply the 188 record bytes at
//      payload 0. A slot never written reads as 188 bytes of 0xFF (erased flash).
// The emulator does not interpret record contents.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "platform/ladc/Registry.h"

namespace lyr::ladc {

inline constexpr int kRecorderSlots = 8;
inline constexpr int kRecordBytes = 188;

// Reply statuses of the emulated recorder.
enum RecorderStatus : int16_t {
    kStatusOk = 0,
    kStatusUnknownCommand = 1,
    kStatusBadSlot = 2,
    kStatusBadKey = 3,
    kStatusStorage = 4,  // the state file cannot be read or written
    kStatusShortRequest = 6,
};

// The key the recorder expects for slot `slot` (what its configuration reply carries there).
uint16_t RecorderSlotKey(const SimDevice& device, uint16_t slot);

// Answers one command; `request` holds at least the 8-byte head. The reply is a whole
// 512-byte buffer. `stateFile` is the recorder's slot file.
std::array<uint8_t, 512> AnswerRecorderCommand(const SimDevice& device, const std::string& stateFile,
                                               std::span<const uint8_t> request);

}  // namespace lyr::ladc

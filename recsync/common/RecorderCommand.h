#pragma once
// The command exchange with a recorder's signal processor (commands 305, 312, 313) and the
// messages of its failures, printed to the program's message stream.
//
// Context: single-threaded; the caller holds the recorder's exclusive use
// (LOpen, LExclusive1Open) around every exchange.

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>

#include "recsync/common/SensorRecord.h"

namespace lyr::recsync {

// One exchange: request = code, status 0, the int32 0 and `request`; the reply's payload is
// copied into `reply` (at most its size). A failed send, a failed receive and a nonzero
// reply status each print their message to `out` and give false; nothing is retried.
[[nodiscard]] bool RecorderCommand(int type, int number, uint16_t code, std::span<const uint8_t> request,
                                   std::span<uint8_t> reply, std::ostream& out);

struct RecorderSlot {
    uint16_t number = 0;
    uint16_t key = 0;
};

// Command 305: the recorder's current slot and its key. A slot number whose key would lie
// outside the 68-byte reply (above 7) prints a message and gives nullopt.
[[nodiscard]] std::optional<RecorderSlot> ReadRecorderSlot(int type, int number, std::ostream& out);

// Command 312.
[[nodiscard]] bool WriteSensorRecord(int type, int number, RecorderSlot slot, const SensorRecord& record,
                                     std::ostream& out);

// Command 313. A reply that is not a sensor record (size field not 188 or tag not "SENSOR",
// an erased slot for instance) prints a message and gives nullopt.
[[nodiscard]] std::optional<SensorRecord> ReadSensorRecord(int type, int number, RecorderSlot slot, std::ostream& out);

}  // namespace lyr::recsync

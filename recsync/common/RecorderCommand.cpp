/*
 * Exchanges commands with a recorder through the ladc library and reads or writes the sensor
 * record of a slot. RecorderCommand carries each exchange: it sends one CommandBuffer and receives
 * the answer into the same memory. A caller first gets the slot number and key from
 * ReadRecorderSlot, then passes them to WriteSensorRecord or ReadSensorRecord, which place them in
 * the request.
 */
#include "recsync/common/RecorderCommand.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "platform/ladc/Ladc.h"

namespace lyr::recsync {
namespace {

// Messages are formatted into 300 characters (at most 299 written).
template <typename... Args>
void Print(std::ostream& out, const char* format, Args... args) {
    char text[300];
    const int n = std::snprintf(text, sizeof text, format, args...);
    if (n > 0) {
        // snprintf returns the length the whole text would need, so a text of 350 characters must
        // be cut to the 299 that are really in the buffer.
        out.write(text, std::min<int>(n, static_cast<int>(sizeof text) - 1));
        out.flush();
    }
}

}  // namespace

bool RecorderCommand(int type, int number, uint16_t code, std::span<const uint8_t> request, std::span<uint8_t> reply,
                     std::ostream& out) {
    CommandBuffer buffer;
    // The whole buffer is handed to the send, so the payload bytes after a short request go out as
    // zeros.
    std::memset(&buffer, 0, sizeof buffer);
    buffer.code.set(code);
    buffer.status.set(0);
    buffer.reserved.set(0);
    if (!request.empty()) {
        // A request longer than the payload is cut without a message.
        std::memcpy(buffer.payload, request.data(), std::min(request.size(), sizeof buffer.payload));
    }

    std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(&buffer), sizeof buffer);
    int size = static_cast<int>(sizeof buffer);
    if (const int e = ladc::LSendCommand(type, number, bytes, size); e != 0) {
        Print(out, "Command %d not send! Error = 0x%X\n\r", code, static_cast<unsigned>(e));
        return false;
    }
    // Set again so that the receive is offered the full buffer whatever the send left in size.
    size = static_cast<int>(sizeof buffer);
    if (const int e = ladc::LReceiveCommand(type, number, bytes, size); e != 0) {
        Print(out, "Command %d not receive! Error = 0x%X\n\r", code, static_cast<unsigned>(e));
        return false;
    }
    if (const int16_t status = buffer.status.get(); status != 0) {
        // The status is signed and widened before printing: -2 shows as 0xFFFFFFFE, not 0xFFFE.
        Print(out, "Command %d. Receive error = 0x%X\n\r", code, static_cast<unsigned>(static_cast<int>(status)));
        return false;
    }
    // Reached only on success, so after a failure the caller's reply bytes are unchanged.
    if (!reply.empty()) {
        std::memcpy(reply.data(), buffer.payload, std::min(reply.size(), sizeof buffer.payload));
    }
    return true;
}

std::optional<RecorderSlot> ReadRecorderSlot(int type, int number, std::ostream& out) {
    std::array<uint8_t, kConfigurationReplyBytes> reply{};
    if (!RecorderCommand(type, number, kCmdReadConfiguration, {}, reply, out)) {
        return std::nullopt;
    }
    LeU16 field;
    std::memcpy(&field, reply.data() + kSlotNumberOffset, sizeof field);
    RecorderSlot slot;
    slot.number = field.get();
    // This check must come before the key is read, because the number from the device becomes an
    // offset into the reply.
    if (slot.number > kMaxSlot) {
        Print(out, "Command %d. Slot number %u out of range 0..%u!\n\r", kCmdReadConfiguration,
              static_cast<unsigned>(slot.number), static_cast<unsigned>(kMaxSlot));
        return std::nullopt;
    }
    // Keys lie two bytes apart: slot 3 has its key 6 bytes after kSlotKeyOffset.
    std::memcpy(&field, reply.data() + kSlotKeyOffset + 2 * slot.number, sizeof field);
    slot.key = field.get();
    return slot;
}

bool WriteSensorRecord(int type, int number, RecorderSlot slot, const SensorRecord& record, std::ostream& out) {
    WriteSensorRequest request;
    request.address.slot.set(slot.number);
    request.address.key.set(slot.key);
    request.record = record;
    return RecorderCommand(type, number, kCmdWriteSensor,
                           std::span(reinterpret_cast<const uint8_t*>(&request), sizeof request), {}, out);
}

std::optional<SensorRecord> ReadSensorRecord(int type, int number, RecorderSlot slot, std::ostream& out) {
    SlotAddress request;
    request.slot.set(slot.number);
    request.key.set(slot.key);
    SensorRecord record;
    std::memset(&record, 0, sizeof record);
    if (!RecorderCommand(type, number, kCmdReadSensor,
                         std::span(reinterpret_cast<const uint8_t*>(&request), sizeof request),
                         std::span(reinterpret_cast<uint8_t*>(&record), sizeof record), out)) {
        return std::nullopt;
    }
    // An exchange can succeed and still bring back something else, so the content is checked
    // before the caller gets it.
    if (!IsValidSensorRecord(record)) {
        Print(out, "Command %d. Slot %u holds no sensor record (size %d)!\n\r", kCmdReadSensor,
              static_cast<unsigned>(slot.number), static_cast<int>(record.size.get()));
        return std::nullopt;
    }
    return record;
}

}  // namespace lyr::recsync

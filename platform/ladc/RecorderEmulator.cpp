/*
 * Plays the recorder's part in a single command exchange. AnswerRecorderCommand checks the request
 * in stages, and the first check that fails puts its status into the reply and ends the work. Slot
 * contents are not cached: a slot command loads the whole state file, and a write stores all of it
 * again. Callers must therefore not run two commands on the same file at once; LSendCommand
 * ensures this within a process by holding the library lock.
 */
#include "platform/ladc/RecorderEmulator.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

namespace lyr::ladc {
namespace {

constexpr size_t kPayload = 8;
constexpr size_t kConfigReplyBytes = 68;
constexpr size_t kSlotNumberAt = 58;
constexpr size_t kKeysAt = 52;
constexpr size_t kStateBytes = kRecorderSlots * kRecordBytes;

// Does no bounds check: the caller must ensure that at + 1 lies inside the span.
uint16_t GetU16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

void PutU16(std::span<uint8_t> b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void PutU32(std::span<uint8_t> b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

std::array<uint8_t, kConfigReplyBytes> ConfigurationReply(const SimDevice& device) {
    std::array<uint8_t, kConfigReplyBytes> reply{};
    PutU32(reply, 0, static_cast<uint32_t>(device.serial));
    PutU16(reply, 4, static_cast<uint16_t>(device.channels));
    PutU16(reply, 6, kRecorderSlots);
    for (int i = 0; i < kRecorderSlots; ++i) {
        // Slot 7 has its key at 52 + 14 = 66, so the keys end exactly at the reply's 68 bytes.
        PutU16(reply, kKeysAt + 2 * i, static_cast<uint16_t>(0x5A00 + i));
    }
    // Must come after the keys, since it overwrites key 3: with device.slot 5, the key of slot 3
    // is 5 and not 0x5A03.
    PutU16(reply, kSlotNumberAt, device.slot);
    return reply;
}

// Missing file: all slots erased. Wrong size or unreadable: nullopt.
std::optional<std::vector<uint8_t>> LoadSlots(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::vector<uint8_t>(kStateBytes, 0xFF);
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || bytes.size() != kStateBytes) {
        return std::nullopt;
    }
    return bytes;
}

// Writes a neighbouring file and renames it over the old one, so a failed write leaves the stored
// slots as they were.
bool StoreSlots(const std::string& path, const std::vector<uint8_t>& bytes) {
    const std::string tmp = path + ".new";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Closed before the test, because buffered bytes may fail to reach the disk only at this
        // point.
        out.close();
        if (!out) {
            std::remove(tmp.c_str());
            return false;
        }
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

// Read back from the built reply, not computed, so that slot 3 yields the overwritten value a
// client would see.
uint16_t RecorderSlotKey(const SimDevice& device, uint16_t slot) {
    const auto reply = ConfigurationReply(device);
    return slot < kRecorderSlots ? GetU16(reply, kKeysAt + 2 * slot) : 0;
}

std::array<uint8_t, 512> AnswerRecorderCommand(const SimDevice& device, const std::string& stateFile,
                                               std::span<const uint8_t> request) {
    std::array<uint8_t, 512> reply{};
    const uint16_t code = GetU16(request, 0);
    PutU16(reply, 0, code);
    auto setStatus = [&](int16_t status) { PutU16(reply, 2, static_cast<uint16_t>(status)); };

    // An injected status comes before all other checks, even for an unknown code, and returns
    // before the state file is touched.
    for (const auto& fault : device.statusFaults) {
        if (fault.code == code) {
            setStatus(static_cast<int16_t>(fault.value));
            return reply;
        }
    }

    if (code == 305) {
        const auto config = ConfigurationReply(device);
        std::memcpy(reply.data() + kPayload, config.data(), config.size());
        return reply;
    }
    if (code != 312 && code != 313) {
        setStatus(kStatusUnknownCommand);
        return reply;
    }
    // Command 313 needs 8 + 4 = 12 bytes, and 312 needs 12 + 188 = 200.
    const size_t need = kPayload + 4 + (code == 312 ? kRecordBytes : 0);
    if (request.size() < need) {
        setStatus(kStatusShortRequest);
        return reply;
    }
    const uint16_t slot = GetU16(request, kPayload);
    const uint16_t key = GetU16(request, kPayload + 2);
    // Must precede the key check: RecorderSlotKey gives 0 for a slot out of range, so key 0 would
    // match and the record pointer would run past the data.
    if (slot >= kRecorderSlots) {
        setStatus(kStatusBadSlot);
        return reply;
    }
    if (key != RecorderSlotKey(device, slot)) {
        setStatus(kStatusBadKey);
        return reply;
    }
    // A write loads the file too, because the other seven slots have to be stored back with the
    // changed one.
    auto slots = LoadSlots(stateFile);
    if (!slots) {
        setStatus(kStatusStorage);
        return reply;
    }
    uint8_t* record = slots->data() + static_cast<size_t>(slot) * kRecordBytes;
    if (code == 313) {
        std::memcpy(reply.data() + kPayload, record, kRecordBytes);
        return reply;
    }
    std::memcpy(record, request.data() + kPayload + 4, kRecordBytes);
    if (!StoreSlots(stateFile, *slots)) {
        setStatus(kStatusStorage);
    }
    return reply;
}

}  // namespace lyr::ladc

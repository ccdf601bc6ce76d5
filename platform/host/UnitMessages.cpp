/*
 * Converts unit commands, unit replies and endpoint names to and from messages. Integers travel in
 * wParam and lParam, floating-point values and text little-endian in the payload. The decoders
 * check type, integer range and payload before they read, so a bad message ends in a Format error.
 * Named messages carry the bare bytes of the name, without a terminator.
 */
#include "platform/host/UnitMessages.h"

#include <algorithm>
#include <limits>

namespace lyr::host {

namespace {
bool FitsInt32(int64_t v) {
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}
}  // namespace

Message EncodeUnitCommand(const UnitCommand& command) {
    Message m;
    m.type = MessageType::UnitCommand;
    m.wParam = command.code;
    const std::size_t units = std::min(command.text.size(), kMaxCommandText);
    // The size follows the cut text, so the loop below stays inside the payload: 3 units give 8 +
    // 2 * 3 = 14 bytes.
    m.payload.resize(UnitCommandLayout::text + 2 * units);
    StoreLe<double>(m.payload.data() + UnitCommandLayout::value, command.value);
    for (std::size_t i = 0; i < units; ++i)
        StoreLe<uint16_t>(m.payload.data() + UnitCommandLayout::text + 2 * i, command.text[i]);
    return m;
}

Result<UnitCommand> DecodeUnitCommand(const Message& m) {
    // wParam can hold more than 32 bits; a value outside int32 is refused because the cast below
    // would change it.
    if (m.type != MessageType::UnitCommand || !FitsInt32(m.wParam) || !ValidatePayload(m.type, 0, m.payload))
        return Error(ErrorCode::Format, "not a unit command");
    UnitCommand c;
    c.code = static_cast<int32_t>(m.wParam);
    c.value = LoadLe<double>(m.payload.data() + UnitCommandLayout::value);
    const std::size_t units = (m.payload.size() - UnitCommandLayout::text) / 2;
    c.text.resize(units);
    for (std::size_t i = 0; i < units; ++i)
        c.text[i] = LoadLe<uint16_t>(m.payload.data() + UnitCommandLayout::text + 2 * i);
    return c;
}

Message EncodeUnitReply(const UnitReply& reply) {
    Message m;
    m.type = MessageType::UnitReply;
    m.wParam = reply.first;
    m.lParam = reply.last;
    if (reply.value) {
        m.payload.resize(kUnitReplyValueSize);
        StoreLe<float>(m.payload.data(), *reply.value);
    }
    return m;
}

Result<UnitReply> DecodeUnitReply(const Message& m) {
    if (m.type != MessageType::UnitReply || !FitsInt32(m.wParam) || !FitsInt32(m.lParam) ||
        !ValidatePayload(m.type, 0, m.payload))
        return Error(ErrorCode::Format, "not a unit reply");
    UnitReply r;
    r.first = static_cast<int32_t>(m.wParam);
    r.last = static_cast<int32_t>(m.lParam);
    // An empty payload means no value, which keeps a missing float distinct from 0.0.
    if (!m.payload.empty()) r.value = LoadLe<float>(m.payload.data());
    return r;
}

Message EncodeNamed(MessageType type, std::string_view endpointName) {
    Message m;
    m.type = type;
    m.payload.assign(endpointName.begin(), endpointName.end());
    return m;
}

std::string NameOf(const Message& message) { return {message.payload.begin(), message.payload.end()}; }

}  // namespace lyr::host

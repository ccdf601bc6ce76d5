// Reads arbitrary bytes as a sequence of host-link frames (40-byte header, then the payload)
// and puts each one through everything a receiver does with the bytes of a frame: the header
// check, the per-kind payload rules, the unit-control decoders and the field texts of an image.
// Besides crashes and reads past the input (the payload is a vector of exactly the bytes there
// are, so the address sanitizer sees any overrun), it checks what the wire contract promises:
// an accepted header or message encodes back to the same bytes, and a decoder accepts exactly
// what the payload rules allow.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "platform/host/HostProtocol.h"
#include "platform/host/ImageText.h"
#include "platform/host/Link.h"
#include "platform/host/UnitMessages.h"

using namespace lyr::host;

namespace {

void Require(bool condition) {
    if (!condition) __builtin_trap();
}

bool FitsInt32(int64_t v) {
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

bool IsNamedKind(MessageType t) {
    return t == MessageType::SetHost || t == MessageType::ClosingNotice || t == MessageType::UnitAttach ||
           t == MessageType::UnitDetach;
}

void CheckHeader(const HeaderBytes& bytes, HeaderFault fault, const FrameHeader& decoded) {
    if (fault != HeaderFault::None) {
        // A refused header leaves the output alone.
        const FrameHeader untouched;
        Require(decoded.type == untouched.type && decoded.payloadLength == untouched.payloadLength &&
                decoded.wParam == untouched.wParam);
        return;
    }
    Require(decoded.payloadLength <= kMaxPayload);
    Require(IsKnownType(static_cast<uint32_t>(decoded.type)));
    Require((decoded.flags & ~kKnownFlags) == 0);
    Require(EncodeHeader(decoded) == bytes);
}

void CheckUnitMessages(const Message& m) {
    const bool commandRules = ValidatePayload(MessageType::UnitCommand, 0, m.payload).ok();
    lyr::Result<UnitCommand> command = DecodeUnitCommand(m);
    Require(command.ok() == (m.type == MessageType::UnitCommand && FitsInt32(m.wParam) && commandRules));
    if (command) {
        Require(command->text.size() <= kMaxCommandText);
        const Message again = EncodeUnitCommand(*command);
        Require(again.type == m.type && again.wParam == m.wParam && again.payload == m.payload);
    }

    const bool replyRules = ValidatePayload(MessageType::UnitReply, 0, m.payload).ok();
    lyr::Result<UnitReply> reply = DecodeUnitReply(m);
    Require(reply.ok() ==
            (m.type == MessageType::UnitReply && FitsInt32(m.wParam) && FitsInt32(m.lParam) && replyRules));
    if (reply) {
        Require(reply->value.has_value() == !m.payload.empty());
        const Message again = EncodeUnitReply(*reply);
        Require(again.type == m.type && again.wParam == m.wParam && again.lParam == m.lParam &&
                again.payload == m.payload);
    }

    if (IsNamedKind(m.type) && ValidatePayload(m.type, 0, m.payload)) {
        const std::string name = NameOf(m);
        Require(IsValidEndpointName(name.data(), name.size()));
        Require(EncodeNamed(m.type, name).payload == m.payload);
    }
}

// The field of `units` code units at `offset`, measured the slow way.
std::u16string ExpectedField(std::span<const uint8_t> image, uint64_t offset, uint64_t units) {
    std::u16string text;
    if (offset > image.size() || units > (image.size() - offset) / 2) return text;
    for (uint64_t i = 0; i < units; ++i) {
        const auto lo = image[offset + 2 * i];
        const auto hi = image[offset + 2 * i + 1];
        if (lo == 0 && hi == 0) break;
        text.push_back(static_cast<char16_t>(lo | hi << 8));
    }
    return text;
}

void CheckField(std::span<const uint8_t> image, uint64_t offset, uint64_t units) {
    const std::u16string text = ReadFieldText(image, offset, units);
    Require(text == ExpectedField(image, offset, units));

    std::vector<uint8_t> copy(image.begin(), image.end());
    const bool inside = offset <= image.size() && units <= (image.size() - offset) / 2;
    const bool written = WriteFieldText(copy, offset, units, text);
    Require(written == (inside && units > 0));
    if (!written) {
        Require(std::equal(copy.begin(), copy.end(), image.begin()));
        return;
    }
    // Cut to units - 1, zero-filled to the end of the field, nothing outside it touched.
    const std::u16string back = ReadFieldText(copy, offset, units);
    Require(back == text.substr(0, units - 1));
    for (uint64_t i = back.size(); i < units; ++i) Require(copy[offset + 2 * i] == 0 && copy[offset + 2 * i + 1] == 0);
    Require(std::equal(copy.begin(), copy.begin() + offset, image.begin()));
    Require(std::equal(copy.begin() + offset + 2 * units, copy.end(), image.begin() + offset + 2 * units));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> rest(data, size);
    while (rest.size() >= FrameHeaderLayout::size) {
        HeaderBytes bytes;
        std::memcpy(bytes.data(), rest.data(), bytes.size());
        rest = rest.subspan(bytes.size());
        FrameHeader h;
        const HeaderFault fault = DecodeHeader(bytes, &h);
        CheckHeader(bytes, fault, h);
        if (fault != HeaderFault::None) break;

        // A payload cut by the end of the input is still checked with the bytes there are.
        const std::size_t length = std::min<std::size_t>(h.payloadLength, rest.size());
        Message m;
        m.type = h.type;
        m.wParam = h.wParam;
        m.lParam = h.lParam;
        m.payload.assign(rest.begin(), rest.begin() + length);
        rest = rest.subspan(length);

        const bool wantsReply = (h.flags & static_cast<uint32_t>(FrameFlag::WantsReply)) != 0;
        const bool valid = ValidatePayload(h.type, h.flags, m.payload).ok();
        if ((h.type == MessageType::Hello || h.type == MessageType::Reply) && wantsReply) Require(!valid);
        CheckUnitMessages(m);

        // An image's field at the place the frame's parameters name, once anywhere in the whole
        // range of offsets and widths and once near the payload so that fields really lie inside.
        CheckField(m.payload, static_cast<uint64_t>(h.wParam), static_cast<uint64_t>(h.lParam));
        CheckField(m.payload, static_cast<uint64_t>(h.wParam) & 0xFF, static_cast<uint64_t>(h.lParam) & 0xFF);
    }
    return 0;
}

#pragma once
// Wire contract of the host link: the frames that travel over an endpoint's Unix-domain stream
// socket. Every frame is a 40-byte little-endian header followed by `payloadLength` bytes.
// A reader checks every header field before it trusts the length; a frame that breaks any rule
// ends the connection it came on and nothing else (see ValidateHeader).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/base/Endian.h"

namespace lyr::host {

// The message kinds. The window-message values keep their numbers so that a program's handler
// reads like its message map; the link's own kinds live above 0x7F00.
enum class MessageType : uint32_t {
    Close = 0x0010,          // WM_CLOSE: the host asks the program to close
    CopyData = 0x004A,       // WM_COPYDATA: lParam = identifier, payload = the bytes
    SetHost = 0x0464,        // WM_USER+100: payload = the partner's endpoint name
    ClosingNotice = 0x0465,  // WM_USER+101: the sender is closing; payload = its endpoint name
    SendConfig = 0x0466,     // WM_USER+102: wParam = exchange tag
    LevelTick = 0x0467,      // WM_USER+103
    RefreshNames = 0x0468,   // WM_USER+104
    Hello = 0x7F00,          // first frame of a connection: payload = the connector's endpoint name
    Reply = 0x7F01,          // result of a synchronous frame: sequence = the request's, lParam = result
    Activate = 0x7F02,       // restore and raise the window (a second instance asks the first)
    UnitAttach = 0x7F10,     // unit control: payload = the program's endpoint name; result 0 = accepted
    UnitDetach = 0x7F11,     // unit control: payload = the program's endpoint name
    UnitCommand = 0x7F12,    // host -> program: wParam = code, payload = f64 value + UTF-16LE text
    UnitReply = 0x7F13,      // program -> host: wParam, lParam = the two ints, payload = f32 or nothing
};

inline constexpr MessageType kKnownTypes[] = {
    MessageType::Close,       MessageType::CopyData,  MessageType::SetHost,      MessageType::ClosingNotice,
    MessageType::SendConfig,  MessageType::LevelTick, MessageType::RefreshNames, MessageType::Hello,
    MessageType::Reply,       MessageType::Activate,  MessageType::UnitAttach,   MessageType::UnitDetach,
    MessageType::UnitCommand, MessageType::UnitReply,
};

inline constexpr bool IsKnownType(uint32_t value) {
    for (MessageType t : kKnownTypes)
        if (static_cast<uint32_t>(t) == value) return true;
    return false;
}

// Bits of FrameHeader::flags.
enum class FrameFlag : uint32_t {
    WantsReply = 1u << 0,  // the sender waits for a Reply with the same sequence
};
inline constexpr uint32_t kKnownFlags = static_cast<uint32_t>(FrameFlag::WantsReply);

inline constexpr uint32_t kFrameMagic = 0x4C59524Bu;  // "KRYL" in memory order, "LYRK" read as a number
inline constexpr uint16_t kProtocolVersion = 1;

// The largest configuration image (the formula program's, 140 608 bytes) plus room for a larger
// image of a later version; nothing longer is ever read into memory.
inline constexpr uint32_t kLargestImage = 140608;
inline constexpr uint32_t kMaxPayload = kLargestImage + 16384;

// Endpoint names: program name, '.', pid, optionally '.' and a per-process counter. They become
// file names in the run folder, so only these characters are allowed and nothing that could
// leave the folder.
inline constexpr std::size_t kMaxNameLength = 80;

// Longest text of a unit command, in UTF-16 code units (the longest field of either program is
// a 1000-unit formula).
inline constexpr std::size_t kMaxCommandText = 4096;

// Header layout (offsets in bytes, all little-endian).
struct FrameHeaderLayout {
    static constexpr std::size_t magic = 0;           // u32 kFrameMagic
    static constexpr std::size_t version = 4;         // u16 kProtocolVersion
    static constexpr std::size_t reserved0 = 6;       // u16, zero
    static constexpr std::size_t type = 8;            // u32 MessageType
    static constexpr std::size_t flags = 12;          // u32 FrameFlag bits
    static constexpr std::size_t sequence = 16;       // u32, sender's counter; a Reply repeats it
    static constexpr std::size_t payloadLength = 20;  // u32, <= kMaxPayload
    static constexpr std::size_t wParam = 24;         // i64
    static constexpr std::size_t lParam = 32;         // i64
    static constexpr std::size_t size = 40;
};
static_assert(FrameHeaderLayout::version == FrameHeaderLayout::magic + 4);
static_assert(FrameHeaderLayout::reserved0 == FrameHeaderLayout::version + 2);
static_assert(FrameHeaderLayout::type == FrameHeaderLayout::reserved0 + 2);
static_assert(FrameHeaderLayout::flags == FrameHeaderLayout::type + 4);
static_assert(FrameHeaderLayout::sequence == FrameHeaderLayout::flags + 4);
static_assert(FrameHeaderLayout::payloadLength == FrameHeaderLayout::sequence + 4);
static_assert(FrameHeaderLayout::wParam == FrameHeaderLayout::payloadLength + 4);
static_assert(FrameHeaderLayout::lParam == FrameHeaderLayout::wParam + 8);
static_assert(FrameHeaderLayout::size == FrameHeaderLayout::lParam + 8);
static_assert(FrameHeaderLayout::wParam % 8 == 0 && FrameHeaderLayout::lParam % 8 == 0);

// Layout of a UnitCommand payload.
struct UnitCommandLayout {
    static constexpr std::size_t value = 0;  // f64
    static constexpr std::size_t text = 8;   // UTF-16LE code units up to the end of the payload
};
static_assert(UnitCommandLayout::text == UnitCommandLayout::value + 8);
inline constexpr std::size_t kUnitReplyValueSize = 4;  // f32 when a value travels

// Explicit little-endian access: the project's codec (platform/base/Endian.h), LoadLe and StoreLe.

struct FrameHeader {
    MessageType type = MessageType::Hello;
    uint32_t flags = 0;
    uint32_t sequence = 0;
    uint32_t payloadLength = 0;
    int64_t wParam = 0;
    int64_t lParam = 0;
};

using HeaderBytes = std::array<uint8_t, FrameHeaderLayout::size>;

inline HeaderBytes EncodeHeader(const FrameHeader& h) {
    HeaderBytes b{};
    StoreLe<uint32_t>(b.data() + FrameHeaderLayout::magic, kFrameMagic);
    StoreLe<uint16_t>(b.data() + FrameHeaderLayout::version, kProtocolVersion);
    StoreLe<uint16_t>(b.data() + FrameHeaderLayout::reserved0, 0);
    StoreLe<uint32_t>(b.data() + FrameHeaderLayout::type, static_cast<uint32_t>(h.type));
    StoreLe<uint32_t>(b.data() + FrameHeaderLayout::flags, h.flags);
    StoreLe<uint32_t>(b.data() + FrameHeaderLayout::sequence, h.sequence);
    StoreLe<uint32_t>(b.data() + FrameHeaderLayout::payloadLength, h.payloadLength);
    StoreLe<int64_t>(b.data() + FrameHeaderLayout::wParam, h.wParam);
    StoreLe<int64_t>(b.data() + FrameHeaderLayout::lParam, h.lParam);
    return b;
}

enum class HeaderFault { None, Magic, Version, Reserved, Type, Flags, Length };

// Checks a received header; `out` is filled only when the answer is None.
inline HeaderFault DecodeHeader(const HeaderBytes& b, FrameHeader* out) {
    if (LoadLe<uint32_t>(b.data() + FrameHeaderLayout::magic) != kFrameMagic) return HeaderFault::Magic;
    if (LoadLe<uint16_t>(b.data() + FrameHeaderLayout::version) != kProtocolVersion) return HeaderFault::Version;
    if (LoadLe<uint16_t>(b.data() + FrameHeaderLayout::reserved0) != 0) return HeaderFault::Reserved;
    const auto type = LoadLe<uint32_t>(b.data() + FrameHeaderLayout::type);
    if (!IsKnownType(type)) return HeaderFault::Type;
    const auto flags = LoadLe<uint32_t>(b.data() + FrameHeaderLayout::flags);
    if ((flags & ~kKnownFlags) != 0) return HeaderFault::Flags;
    const auto length = LoadLe<uint32_t>(b.data() + FrameHeaderLayout::payloadLength);
    if (length > kMaxPayload) return HeaderFault::Length;
    out->type = static_cast<MessageType>(type);
    out->flags = flags;
    out->sequence = LoadLe<uint32_t>(b.data() + FrameHeaderLayout::sequence);
    out->payloadLength = length;
    out->wParam = LoadLe<int64_t>(b.data() + FrameHeaderLayout::wParam);
    out->lParam = LoadLe<int64_t>(b.data() + FrameHeaderLayout::lParam);
    return HeaderFault::None;
}

// Endpoint names: [A-Za-z0-9_-] and '.', not starting with '.', at most kMaxNameLength.
inline constexpr bool IsValidEndpointName(const char* s, std::size_t n) {
    if (n == 0 || n > kMaxNameLength || s[0] == '.') return false;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = s[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace lyr::host

#pragma once
// Wire contract of the control socket between a driver host and its callers. One
// SOCK_SEQPACKET connection is one open handle; every message is one header followed by
// its byte areas. Little-endian, offsets checked at compile time.
#include <cstddef>
#include <cstdint>

#include "platform/wdf/Endian.h"

namespace lyr::wdf::ctl {

inline constexpr std::uint32_t kMagic = 0x4C435744;  // "DWCL"

enum Kind : std::uint16_t {
    kRequest = 1,     // caller -> host: input bytes, then caller-buffer bytes
    kReply = 2,       // host -> caller: output bytes, then caller-buffer bytes (when written)
    kMapOffer = 3,    // host -> caller, with the ring's descriptor: map it, answer kMapResult
    kMapResult = 4,   // caller -> host: information = mapped address, 0 on failure
    kUnmapOrder = 5,  // host -> caller: unmap information (address), callerAddress (length)
    kUnmapDone = 6,   // caller -> host
    // host -> caller, first and only message of a connection the host cannot serve;
    // information = the limit reached (connections per device), 0 when out of descriptors
    kRefused = 7,
    // caller -> host: a question to the host itself (code), answered by a kReply whose output
    // bytes are the answer (status 0) or with a failure status when the host has no answer
    kQuery = 8,
};

inline constexpr std::uint16_t kFlagLowAddress = 1;  // kMapOffer: map below 2 GiB

struct MessageHeader {
    le32 magic;
    le16 kind;
    le16 flags;
    le32 code;           // kRequest: control code; kQuery: query code
    le32 inputLength;    // kRequest, kQuery: input bytes that follow
    le32 outputLength;   // kRequest, kQuery: output buffer length; kReply: output bytes that follow
    le32 status;         // kReply: completion status
    le64 information;    // kReply: bytes returned; kMapOffer: ring length; kMapResult, kUnmapOrder: address;
                         // kRefused: the limit
    le64 callerAddress;  // kRequest: caller buffer address; kUnmapOrder: length
    le32 callerLength;   // kRequest, kReply: caller-buffer bytes that follow
    le32 reserved;
};
static_assert(offsetof(MessageHeader, kind) == 4);
static_assert(offsetof(MessageHeader, flags) == 6);
static_assert(offsetof(MessageHeader, code) == 8);
static_assert(offsetof(MessageHeader, inputLength) == 12);
static_assert(offsetof(MessageHeader, outputLength) == 16);
static_assert(offsetof(MessageHeader, status) == 20);
static_assert(offsetof(MessageHeader, information) == 24);
static_assert(offsetof(MessageHeader, callerAddress) == 32);
static_assert(offsetof(MessageHeader, callerLength) == 40);
static_assert(sizeof(MessageHeader) == 48);

// Largest areas a message may carry; a larger message closes the connection.
inline constexpr std::uint32_t kMaxBuffer = 8192;        // input or output buffer
inline constexpr std::uint32_t kMaxCallerBytes = 65536;  // caller buffer of a data operation
inline constexpr std::size_t kMaxMessage = sizeof(MessageHeader) + kMaxBuffer + kMaxCallerBytes;

}  // namespace lyr::wdf::ctl

#pragma once
// Wire contract between the lyrserver daemon and its clients (docs/lyrserver.md).
//
// Control: a SOCK_SEQPACKET Unix socket; every message is one MessageHeader followed by its
// payload, all little-endian (Writer and Reader below), file descriptors (memfds) as
// SCM_RIGHTS beside a reply.
// Data: shared memory. The channel table (TableHeader + TableEntry[maxEntries]) is written by
// the server only and mapped read-only by clients; every channel's history is a ring
// (platform/server/Ring.h) in its own memfd. Shared memory uses the host's byte order (the
// machine is the same on both sides); the layout is fixed by the static_asserts below.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace lyr::server::shm {

// The shared table (not the messages) is read in place, so it fixes the host's byte order.
static_assert(std::endian::native == std::endian::little, "the shared table is laid out for little-endian hosts");

inline constexpr uint32_t kMessageMagic = 0x5359524Cu;  // "LRYS"
inline constexpr uint32_t kProtocolVersion = 1;
inline constexpr size_t kMaxMessage = 4096;  // a message never exceeds this (names are bounded)
inline constexpr uint32_t kMaxNameChars = 256;

enum class MessageType : uint16_t {
    Hello = 1,            // c->s: u32 version.        reply: HelloReply + fd of the table
    MapChannel = 2,       // c->s: i32 id.             reply: result, i32 capacity + fd (read-only)
    CreateOutputs = 3,    // c->s: i32 n.              reply: result
    DeleteOutputs = 4,    // c->s: nothing.            reply: result
    SetOutputParams = 5,  // c->s: OutputParams.       reply: result
    MapOutput = 6,        // c->s: i32 output.         reply: result, i32 id, i32 capacity + fd (read-write)
    Status = 7,           // c->s: nothing.            reply: result, u32 bytes + fd of the text (memfd)
    Reply = 100,          // s->c: i32 result, then the request's reply fields
    Event = 101,          // s->c: i32 event, f64 argument
};

struct MessageHeader {
    uint32_t magic;
    uint16_t type;
    uint16_t flags;    // 0
    uint32_t request;  // chosen by the client, echoed in the reply; 0 in events
    uint32_t length;   // payload bytes after the header
};
static_assert(sizeof(MessageHeader) == 16);
static_assert(offsetof(MessageHeader, magic) == 0);
static_assert(offsetof(MessageHeader, type) == 4);
static_assert(offsetof(MessageHeader, flags) == 6);
static_assert(offsetof(MessageHeader, request) == 8);
static_assert(offsetof(MessageHeader, length) == 12);

// Hello reply payload after the i32 result.
struct HelloReply {
    int32_t result;
    uint32_t version;
    uint32_t tableBytes;
    uint32_t maxEntries;
    uint32_t client;  // this connection's number (the owner field of its outputs)
    uint32_t reserved;
};
static_assert(sizeof(HelloReply) == 24);

// SetOutputParams payload: fixed part, then nameChars and unitsChars UTF-16 code units.
struct OutputParamsWire {
    int32_t output;
    float rate;
    float maxLevel;
    float minLevel;
    float reference;
    uint16_t nameChars;
    uint16_t unitsChars;
};
static_assert(sizeof(OutputParamsWire) == 24);
static_assert(offsetof(OutputParamsWire, rate) == 4);
static_assert(offsetof(OutputParamsWire, nameChars) == 20);
static_assert(offsetof(OutputParamsWire, unitsChars) == 22);

inline constexpr uint32_t kTableMagic = 0x4C425454u;  // "TTBL"

struct TableHeader {
    uint32_t magic;
    uint32_t version;
    std::atomic<uint64_t> seq;  // odd while the server rewrites the table
    uint32_t count;             // channels in use, entries 0 .. count-1 in server index order
    uint32_t maxEntries;
    int32_t bufferLength;
    float clockRate;
    int32_t serverState;  // 0 serving, -1 stopping
    uint32_t reserved0;
    uint64_t generation;  // increases with every change of the table
    uint64_t reserved1[2];
};
static_assert(sizeof(TableHeader) == 64);
static_assert(offsetof(TableHeader, seq) == 8);
static_assert(offsetof(TableHeader, count) == 16);
static_assert(offsetof(TableHeader, maxEntries) == 20);
static_assert(offsetof(TableHeader, bufferLength) == 24);
static_assert(offsetof(TableHeader, clockRate) == 28);
static_assert(offsetof(TableHeader, serverState) == 32);
static_assert(offsetof(TableHeader, generation) == 40);

struct TableEntry {
    int32_t id;
    int32_t kind;    // ChannelKind
    uint32_t owner;  // client number of an output, 0 otherwise
    int32_t state;   // 0 live, -1 ended (its source is gone)
    float rate;
    float minLevel;
    float maxLevel;
    float reference;
    int32_t mode;
    int32_t deviceType;
    int32_t deviceNumber;
    float factor;
    uint16_t nameChars;
    uint16_t unitsChars;
    uint32_t reserved;
    uint64_t capacity;  // ring samples; 0 for an output without history yet
    char16_t name[kMaxNameChars];
    char16_t units[kMaxNameChars];
};
static_assert(sizeof(TableEntry) == 1088);
static_assert(offsetof(TableEntry, kind) == 4);
static_assert(offsetof(TableEntry, owner) == 8);
static_assert(offsetof(TableEntry, state) == 12);
static_assert(offsetof(TableEntry, rate) == 16);
static_assert(offsetof(TableEntry, factor) == 44);
static_assert(offsetof(TableEntry, nameChars) == 48);
static_assert(offsetof(TableEntry, capacity) == 56);
static_assert(offsetof(TableEntry, name) == 64);
static_assert(offsetof(TableEntry, units) == 576);

inline constexpr uint32_t kMaxTableEntries = 2048;

inline size_t TableBytes(uint32_t maxEntries) { return sizeof(TableHeader) + size_t{maxEntries} * sizeof(TableEntry); }

// The unsigned integer of a field's size, whose bytes go on the wire.
template <class T>
using WireBits = std::conditional_t<
    sizeof(T) == 8, uint64_t,
    std::conditional_t<sizeof(T) == 4, uint32_t, std::conditional_t<sizeof(T) == 2, uint16_t, uint8_t>>>;

// Little-endian field access of message payloads: integers byte by byte, floats through
// their bits, whatever the host's byte order.
class Writer {
public:
    template <class T>
    void Put(T v) {
        static_assert(std::is_arithmetic_v<T>);
        using U = WireBits<T>;
        const auto bits = std::bit_cast<U>(v);
        for (size_t i = 0; i < sizeof(T); ++i) m_bytes.push_back(static_cast<unsigned char>(bits >> (8 * i)));
    }
    void PutBytes(const void* p, size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        m_bytes.insert(m_bytes.end(), b, b + n);
    }
    void PutText(const std::u16string& text) {
        for (char16_t c : text) Put<uint16_t>(static_cast<uint16_t>(c));
    }
    const std::vector<unsigned char>& Bytes() const { return m_bytes; }

private:
    std::vector<unsigned char> m_bytes;
};

class Reader {
public:
    Reader(const unsigned char* p, size_t n) : m_p(p), m_n(n) {}
    template <class T>
    bool Get(T& v) {
        static_assert(std::is_arithmetic_v<T>);
        using U = WireBits<T>;
        if (m_n - m_at < sizeof(T)) return false;
        U bits = 0;
        for (size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<U>(U{m_p[m_at + i]} << (8 * i));
        v = std::bit_cast<T>(bits);
        m_at += sizeof(T);
        return true;
    }
    bool GetText(std::u16string& text, size_t chars) {
        if ((m_n - m_at) / 2 < chars) return false;
        text.resize(chars);
        for (auto& c : text) {
            uint16_t u = 0;
            (void)Get(u);
            c = static_cast<char16_t>(u);
        }
        return true;
    }
    size_t Left() const { return m_n - m_at; }

private:
    const unsigned char* m_p;
    size_t m_n;
    size_t m_at = 0;
};

// The records above, field by field in their wire order.
inline void PutHeader(Writer& w, const MessageHeader& h) {
    w.Put(h.magic);
    w.Put(h.type);
    w.Put(h.flags);
    w.Put(h.request);
    w.Put(h.length);
}
inline bool GetHeader(Reader& r, MessageHeader& h) {
    return r.Get(h.magic) && r.Get(h.type) && r.Get(h.flags) && r.Get(h.request) && r.Get(h.length);
}
inline void PutParams(Writer& w, const OutputParamsWire& p) {
    w.Put(p.output);
    w.Put(p.rate);
    w.Put(p.maxLevel);
    w.Put(p.minLevel);
    w.Put(p.reference);
    w.Put(p.nameChars);
    w.Put(p.unitsChars);
}
inline bool GetParams(Reader& r, OutputParamsWire& p) {
    return r.Get(p.output) && r.Get(p.rate) && r.Get(p.maxLevel) && r.Get(p.minLevel) && r.Get(p.reference) &&
           r.Get(p.nameChars) && r.Get(p.unitsChars);
}

}  // namespace lyr::server::shm

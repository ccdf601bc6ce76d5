#pragma once
// One channel's sample history: a ring of float samples behind a 64-byte header, in memory that
// may be shared between processes (a memfd mapped by the data server and its clients) or
// private to one (the simulated server).
//
// Index space: sample k of the channel is stored at data[k mod capacity] while lo <= k < hi.
// One writer per ring (the server for inputs, the owning client for outputs); any number of
// readers, which take no lock and never make the writer wait.
//
// Publication protocol (the writer's side, `RingWriter`):
// - Appending samples [hi, k1): wend := k1, release fence, store the samples, then lo and
//   hi := k1 with release. A reader that finds, after its copy, wend - capacity above a sample
//   it copied knows that sample may have been overwritten while it was copied.
// - Any other change (a rewrite of held samples, a new run, a reset) is bracketed by seq: odd
//   while the change is made, even again after (release). A reader retries (a few times) when
//   seq is odd or differs before and after its copy.
// Readers trust nothing in the header: they use the capacity they were told out of band, and
// clamp lo and hi into a consistent run before touching data.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace lyr::server {

static_assert(std::endian::native == std::endian::little, "shared rings are laid out for little-endian hosts");

inline constexpr uint32_t kRingMagic = 0x474E5252u;  // "RRNG"
inline constexpr uint32_t kRingVersion = 1;

struct RingHeader {
    uint32_t magic;
    uint32_t version;
    uint64_t capacity;            // samples; informational for readers, who use their own value
    std::atomic<uint64_t> seq;    // odd while a non-append change is in progress
    std::atomic<int64_t> lo;      // first held sample
    std::atomic<int64_t> hi;      // one past the newest published sample
    std::atomic<int64_t> wend;    // one past the newest sample being written (>= hi)
    std::atomic<uint64_t> time;   // bits of a double: outputs' time of the last write
    std::atomic<uint64_t> extra;  // bits of a double: free for the owner (the daemon: data time)
};
static_assert(sizeof(RingHeader) == 64);
static_assert(offsetof(RingHeader, magic) == 0);
static_assert(offsetof(RingHeader, version) == 4);
static_assert(offsetof(RingHeader, capacity) == 8);
static_assert(offsetof(RingHeader, seq) == 16);
static_assert(offsetof(RingHeader, lo) == 24);
static_assert(offsetof(RingHeader, hi) == 32);
static_assert(offsetof(RingHeader, wend) == 40);
static_assert(offsetof(RingHeader, time) == 48);
static_assert(offsetof(RingHeader, extra) == 56);
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free);

inline constexpr size_t kRingDataOffset = sizeof(RingHeader);

inline size_t RingBytes(int64_t capacity) { return kRingDataOffset + static_cast<size_t>(capacity) * sizeof(float); }

// Memory holding one ring; released through `release` when the last user lets go.
struct RingMemory {
    void* base = nullptr;
    size_t bytes = 0;
    int fd = -1;  // memfd for shared rings, -1 for private ones
    std::function<void(RingMemory&)> release;
    RingMemory() = default;
    RingMemory(const RingMemory&) = delete;
    RingMemory& operator=(const RingMemory&) = delete;
    ~RingMemory() {
        if (release) release(*this);
    }
};

// Makes the memory of a ring of `capacity` samples (zeroed); nullptr when it cannot.
using RingAllocator = std::function<std::shared_ptr<RingMemory>(int64_t capacity)>;
std::shared_ptr<RingMemory> AllocatePrivateRing(int64_t capacity);

double BitsToDouble(uint64_t bits);
uint64_t DoubleToBits(double v);

// The writer's view. Not thread-safe: the single writer serialises its calls.
class RingWriter {
public:
    RingWriter() = default;
    // Initialises the header of fresh memory (capacity > 0).
    RingWriter(std::shared_ptr<RingMemory> memory, int64_t capacity);
    // Takes over a ring whose header another writer initialised (a client's output that the
    // server created); a header that breaks the invariants is reset to an empty run.
    static RingWriter Attach(std::shared_ptr<RingMemory> memory, int64_t capacity);

    bool Valid() const { return m_header != nullptr; }
    int64_t Capacity() const { return m_capacity; }
    int64_t Lo() const { return m_lo; }
    int64_t Hi() const { return m_hi; }
    RingHeader* Header() const { return m_header; }
    const std::shared_ptr<RingMemory>& Memory() const { return m_memory; }
    const float* Data() const { return m_data; }

    // Stores samples [k0, k0 + n) with the output rules: a block that continues or overlaps
    // the held run extends it, one that leaves a gap or lies before it starts a new run; of a
    // block longer than the ring only its newest samples are kept.
    void Write(int64_t k0, const float* src, int64_t n);
    // Appends samples [Hi(), Hi() + n) produced by `produce(k, dst, count)` in runs that do not
    // wrap; a first sample `from` beyond Hi() starts the run there (samples skipped by a jump).
    void Produce(int64_t from, int64_t to, const std::function<void(int64_t k, float* dst, int64_t count)>& produce);
    // Forgets every sample (the next write starts a new run).
    void Clear();
    void SetTime(double t) { m_header->time.store(DoubleToBits(t), std::memory_order_release); }

    // Copies held samples of [k0, k0 + count) to out[k - k0]; returns {first, end} of the copied
    // run (first == end when none). The caller serialises this with the writer.
    struct Span {
        int64_t first = 0;
        int64_t end = 0;
    };
    Span CopyHeld(int64_t k0, int64_t count, float* out) const;

private:
    void BeginChange();
    void EndChange();
    void Publish();
    void Store(int64_t k, const float* src, int64_t n);

    std::shared_ptr<RingMemory> m_memory;
    RingHeader* m_header = nullptr;
    float* m_data = nullptr;
    int64_t m_capacity = 0;
    // The writer's own copies of lo and hi (the header's may be read by anyone).
    int64_t m_lo = 0;
    int64_t m_hi = 0;
};

// A reader's view of a ring it may not trust (another process writes it).
class RingReader {
public:
    RingReader() = default;
    RingReader(const void* base, int64_t capacity)
        : m_header(static_cast<const RingHeader*>(base)),
          m_data(reinterpret_cast<const float*>(static_cast<const char*>(base) + kRingDataOffset)),
          m_capacity(capacity) {}

    bool Valid() const { return m_header != nullptr && m_capacity > 0; }
    // Reads samples [k0, k0 + count) into out[k - k0] with ReadChannelBlock's rules: writes only
    // the delivered samples, which are contiguous, and returns their count. Samples a writer
    // overwrote during the copy are never delivered: the run is shortened to what stayed valid
    // (a suffix), and `lapped` is set. A rewrite or new run (seq) during the copy restarts it;
    // entries written by the abandoned attempt outside the final run then keep those values.
    // Returns 0 when a change in progress did not settle.
    int32_t Read(int64_t k0, int32_t count, float* out, bool* lapped = nullptr) const;
    // The consistent held run [lo, hi), clamped to the capacity; false while it is changing.
    bool Held(int64_t& lo, int64_t& hi) const;
    // RMS of the newest `m` held samples (0 when none).
    float Level(int64_t m) const;
    double Time() const { return BitsToDouble(m_header->time.load(std::memory_order_acquire)); }
    double Extra() const { return BitsToDouble(m_header->extra.load(std::memory_order_acquire)); }

private:
    const RingHeader* m_header = nullptr;
    const float* m_data = nullptr;
    int64_t m_capacity = 0;
};

}  // namespace lyr::server

/*
 * Stores a run of float samples [lo, hi) in a ring where sample k lies in slot k mod capacity,
 * written by one RingWriter and read by RingReaders without locks. Appending leaves seq alone and
 * announces its end in wend before touching the samples, so a reader can work out which of its
 * copies may have been overwritten. Any other change of the run makes seq odd while it lasts, and
 * readers start over. The writer works from its own m_lo and m_hi and publishes them to the header
 * afterwards.
 */
#include "platform/server/Ring.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace lyr::server {
namespace {

// Bounds the retries, so a reader facing a ring that keeps changing gives up with no data instead
// of spinning.
constexpr int kReadTries = 16;

// The sample copies of the lock-free protocol race with the writer by design: a reader copies
// while the writer may overwrite, and keeps only what wend shows stayed valid. The thread
// sanitizer cannot know that check, so these copies are left out of its view; the control
// fields around them are atomics it does check.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LYR_RING_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define LYR_RING_TSAN 1
#endif

#ifdef LYR_RING_TSAN
#define LYR_RING_DATA_RACE __attribute__((no_sanitize("thread")))
// An element loop: a call of memcpy would be seen by the sanitizer's interceptor.
LYR_RING_DATA_RACE void CopyFloats(float* dst, const float* src, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
}
#else
#define LYR_RING_DATA_RACE
void CopyFloats(float* dst, const float* src, size_t n) { std::memcpy(dst, src, n * sizeof(float)); }
#endif

// Indices may be negative, and % then yields a negative remainder: k = -3 with cap = 10 gives -3,
// which becomes slot 7.
size_t SlotOf(int64_t k, int64_t cap) {
    const int64_t m = k % cap;
    return static_cast<size_t>(m < 0 ? m + cap : m);
}

// Copies samples [a, b) of a ring to dst[0 .. b - a) in at most two runs.
LYR_RING_DATA_RACE void CopyRuns(const float* data, int64_t cap, int64_t a, int64_t b, float* dst) {
    while (a < b) {
        const size_t slot = SlotOf(a, cap);
        // A run stops at the end of the array: with cap = 10, samples [8, 13) are copied from
        // slots 8 to 9, then from 0 to 2.
        const int64_t run = std::min(b - a, cap - static_cast<int64_t>(slot));
        CopyFloats(dst, data + slot, static_cast<size_t>(run));
        dst += run;
        a += run;
    }
}

}  // namespace

double BitsToDouble(uint64_t bits) { return std::bit_cast<double>(bits); }
uint64_t DoubleToBits(double v) { return std::bit_cast<uint64_t>(v); }

std::shared_ptr<RingMemory> AllocatePrivateRing(int64_t capacity) {
    if (capacity <= 0) return nullptr;
    // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up:
    // 100 bytes would become 128.
    const size_t bytes = (RingBytes(capacity) + 63) & ~size_t{63};
    void* p = std::aligned_alloc(64, bytes);
    if (!p) return nullptr;
    std::memset(p, 0, bytes);
    auto m = std::make_shared<RingMemory>();
    m->base = p;
    m->bytes = bytes;
    m->release = [](RingMemory& r) { std::free(r.base); };
    return m;
}

// Builds a fresh header over the memory, dropping whatever run it described; Attach is the way to
// take over a ring with its samples. `memory` must not be null, although AllocatePrivateRing
// returns null on failure.
RingWriter::RingWriter(std::shared_ptr<RingMemory> memory, int64_t capacity)
    : m_memory(std::move(memory)), m_capacity(capacity) {
    auto* base = static_cast<char*>(m_memory->base);
    m_header = new (base) RingHeader{};
    m_header->magic = kRingMagic;
    m_header->version = kRingVersion;
    m_header->capacity = static_cast<uint64_t>(capacity);
    m_header->time.store(DoubleToBits(-0.1), std::memory_order_relaxed);
    m_header->extra.store(DoubleToBits(-0.1), std::memory_order_relaxed);
    m_data = reinterpret_cast<float*>(base + kRingDataOffset);
    std::atomic_thread_fence(std::memory_order_release);
}

RingWriter RingWriter::Attach(std::shared_ptr<RingMemory> memory, int64_t capacity) {
    RingWriter w;
    auto* base = static_cast<char*>(memory->base);
    w.m_header = reinterpret_cast<RingHeader*>(base);
    w.m_data = reinterpret_cast<float*>(base + kRingDataOffset);
    w.m_capacity = capacity;
    w.m_memory = std::move(memory);
    const int64_t lo = w.m_header->lo.load(std::memory_order_acquire);
    const int64_t hi = w.m_header->hi.load(std::memory_order_acquire);
    // The held range is taken over only if it fits the capacity and seq is even. An odd seq means
    // a change was begun and not ended; then seq restarts at 0 and Clear brings it to 2, so
    // readers do not wait for an end that never comes.
    if (lo <= hi && hi - lo <= capacity && (w.m_header->seq.load(std::memory_order_acquire) & 1u) == 0) {
        w.m_lo = lo;
        w.m_hi = hi;
    } else {
        w.m_header->seq.store(0, std::memory_order_relaxed);
        w.Clear();
    }
    return w;
}

// Makes seq odd before any sample or bound changes; the fence keeps the later stores from becoming
// visible first. Every call needs its EndChange and must not be nested, since a second increment
// would make seq even again.
void RingWriter::BeginChange() {
    m_header->seq.store(m_header->seq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
}

void RingWriter::EndChange() {
    Publish();
    m_header->seq.store(m_header->seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// lo is stored before hi, and readers load hi first, so the lo they see is at least as new as
// their hi.
void RingWriter::Publish() {
    m_header->lo.store(m_lo, std::memory_order_relaxed);
    m_header->hi.store(m_hi, std::memory_order_release);
}

LYR_RING_DATA_RACE void RingWriter::Store(int64_t k, const float* src, int64_t n) {
    while (n > 0) {
        const size_t slot = SlotOf(k, m_capacity);
        const int64_t run = std::min(n, m_capacity - static_cast<int64_t>(slot));
        CopyFloats(m_data + slot, src, static_cast<size_t>(run));
        src += run;
        k += run;
        n -= run;
    }
}

void RingWriter::Write(int64_t k0, const float* src, int64_t n) {
    if (n <= 0) return;
    const int64_t k1 = k0 + n;
    // Only the last m_capacity samples can stay: 250 samples from 0 on with a capacity of 100
    // become the write [150, 250).
    const int64_t skip = std::max<int64_t>(0, n - m_capacity);
    k0 += skip;
    src += skip;
    if (k0 == m_hi && m_hi >= m_lo) {  // the common case: the block that follows
        // Must precede the sample stores. With a capacity of 100 and [0, 100) held, appending 20
        // announces 120, which tells readers that samples 0 to 19 are being replaced.
        m_header->wend.store(k1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        Store(k0, src, k1 - k0);
        m_hi = k1;
        m_lo = std::max(m_lo, m_hi - m_capacity);
        Publish();
        return;
    }
    BeginChange();
    if (m_hi <= m_lo || k0 > m_hi || k1 < m_lo) {
        m_lo = k0;  // disjoint from what is held: a new run
        m_hi = k1;
    } else {
        m_hi = std::max(m_hi, k1);
        // The union of both ranges, cut at the old end to the capacity. With a capacity of 100 and
        // [50, 150) held, writing [40, 60) keeps lo at 50, so only samples 50 to 59 are stored.
        m_lo = std::max(std::min(m_lo, k0), m_hi - m_capacity);
    }
    m_header->wend.store(std::max(m_hi, m_header->wend.load(std::memory_order_relaxed)), std::memory_order_relaxed);
    const int64_t from = std::max(k0, m_lo);
    Store(from, src + (from - k0), k1 - from);
    EndChange();
}

void RingWriter::Produce(int64_t from, int64_t to,
                         const std::function<void(int64_t k, float* dst, int64_t count)>& produce) {
    if (to <= from) return;
    from = std::max(from, to - m_capacity);
    if (from != m_hi) {  // a jump: the samples never held are skipped
        BeginChange();
        m_lo = m_hi = from;
        EndChange();
    }
    m_header->wend.store(to, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (int64_t k = from; k < to;) {
        const size_t slot = SlotOf(k, m_capacity);
        const int64_t run = std::min(to - k, m_capacity - static_cast<int64_t>(slot));
        // The callback fills ring memory directly and is called a second time when the range
        // wraps; the samples become part of the run only when m_hi is published after the loop.
        produce(k, m_data + slot, run);
        k += run;
    }
    m_hi = to;
    m_lo = std::max(m_lo, m_hi - m_capacity);
    Publish();
}

void RingWriter::Clear() {
    BeginChange();
    m_lo = m_hi = 0;
    m_header->wend.store(0, std::memory_order_relaxed);
    EndChange();
}

// Uses the writer's own bounds without checking seq, so it must not run alongside a write. Samples
// keep their place in `out`: asking for 20 from 90 when [100, 200) is held fills out[10] to
// out[19] and returns {100, 110}; the rest is left as it was.
RingWriter::Span RingWriter::CopyHeld(int64_t k0, int64_t count, float* out) const {
    const int64_t a = std::max(k0, m_lo);
    const int64_t b = std::min(k0 + count, m_hi);
    if (b <= a) return {};
    CopyRuns(m_data, m_capacity, a, b, out + (a - k0));
    return {a, b};
}

bool RingReader::Held(int64_t& lo, int64_t& hi) const {
    for (int t = 0; t < kReadTries; ++t) {
        const uint64_t s1 = m_header->seq.load(std::memory_order_acquire);
        if (s1 & 1u) {
            std::this_thread::yield();
            continue;
        }
        hi = m_header->hi.load(std::memory_order_acquire);
        lo = m_header->lo.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (m_header->seq.load(std::memory_order_relaxed) != s1) continue;
        if (lo > hi) return false;  // a writer that broke the rules: nothing to deliver
        lo = std::max(lo, hi - m_capacity);
        return true;
    }
    return false;
}

// Sample k goes to out[k - k0], and those delivered end at the smaller of k0 + count and hi, so a
// request reaching past hi leaves the tail unfilled. `lapped` is not set merely because the
// request starts before lo.
int32_t RingReader::Read(int64_t k0, int32_t count, float* out, bool* lapped) const {
    if (lapped) *lapped = false;
    if (count <= 0 || !Valid()) return 0;
    // Chunks are copied from the newest to the oldest through a buffer that stays in the cache,
    // and each is checked before it reaches the caller's buffer: a chunk the writer reached
    // during its copy ends the read there, so the caller receives a valid suffix and no wrong
    // value lands anywhere in its buffer.
    constexpr int64_t kChunk = 2048;
    thread_local std::vector<float> bounce(kChunk);
    for (int t = 0; t < kReadTries; ++t) {
        const uint64_t s1 = m_header->seq.load(std::memory_order_acquire);
        if (s1 & 1u) {
            std::this_thread::yield();
            continue;
        }
        const int64_t hi = m_header->hi.load(std::memory_order_acquire);
        int64_t lo = m_header->lo.load(std::memory_order_relaxed);
        if (lo > hi) return 0;
        lo = std::max(lo, hi - m_capacity);
        const int64_t a = std::max(k0, lo);
        const int64_t b = std::min(k0 + count, hi);
        if (b <= a) {
            std::atomic_thread_fence(std::memory_order_acquire);
            if (m_header->seq.load(std::memory_order_relaxed) != s1) continue;
            return 0;
        }
        int64_t first = b;  // delivered: [first, b)
        bool changed = false;
        while (first > a) {
            const int64_t c0 = std::max(a, first - kChunk);
            CopyRuns(m_data, m_capacity, c0, first, bounce.data());
            std::atomic_thread_fence(std::memory_order_acquire);
            if (m_header->seq.load(std::memory_order_relaxed) != s1) {
                changed = true;
                break;
            }
            // Sample k shares its slot with k + capacity, so everything below w - m_capacity may
            // be overwritten. With a capacity of 4096, a chunk [0, 2048) and wend at 4600, samples
            // from 504 on are kept: 1544 are delivered and the read ends as lapped.
            const int64_t w = std::max(hi, m_header->wend.load(std::memory_order_relaxed));
            const int64_t valid = std::max(c0, w - m_capacity);
            if (valid >= first) {
                if (lapped) *lapped = true;
                break;
            }
            std::memcpy(out + (valid - k0), bounce.data() + (valid - c0),
                        static_cast<size_t>(first - valid) * sizeof(float));
            first = valid;
            if (valid > c0) {
                if (lapped) *lapped = true;
                break;
            }
        }
        if (changed) continue;
        return static_cast<int32_t>(b - first);
    }
    return 0;
}

// Root mean square of the newest m samples, with m limited to what is held; 0 when there is
// nothing to read. Samples 3 and 4 give sqrt(12.5), about 3.54.
float RingReader::Level(int64_t m) const {
    int64_t lo = 0, hi = 0;
    if (!Held(lo, hi) || hi <= lo) return 0.0f;
    m = std::min(std::max<int64_t>(1, m), std::min<int64_t>(hi - lo, 1 << 24));
    thread_local std::vector<float> buf;
    buf.resize(static_cast<size_t>(m));
    const int32_t got = Read(hi - m, static_cast<int32_t>(m), buf.data());
    if (got <= 0) return 0.0f;
    double sum = 0.0;
    // Read gives up samples at the old end first, so after a lapped read the `got` samples fill
    // the tail of buf, and the mean is taken over those alone.
    for (int64_t i = m - got; i < m; ++i) sum += double(buf[static_cast<size_t>(i)]) * buf[static_cast<size_t>(i)];
    return static_cast<float>(std::sqrt(sum / static_cast<double>(got)));
}

}  // namespace lyr::server

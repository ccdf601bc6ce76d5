#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/server/Ring.h"

namespace lyr::server {
namespace {

std::vector<float> Ramp(int64_t k0, int64_t n) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<float>(k0 + i);
    return v;
}

TEST(Ring, WritesAndReadsAcrossTheWrapPoint) {
    const int64_t cap = 16;
    RingWriter w(AllocatePrivateRing(cap), cap);
    RingReader r(w.Memory()->base, cap);
    // Blocks of 5 that follow each other: the ring wraps at 16, 32, ...
    for (int64_t k = 0; k < 40; k += 5) w.Write(k, Ramp(k, 5).data(), 5);
    EXPECT_EQ(w.Hi(), 40);
    EXPECT_EQ(w.Lo(), 24);
    struct Case {
        int64_t k0;
        int32_t count;
        int32_t delivered;
        int64_t first;  // first delivered sample
    };
    const Case cases[] = {
        {24, 16, 16, 24},                   // everything held, across the wrap at 32
        {30, 4, 4, 30},   {20, 10, 6, 24},  // start left the ring: a suffix
        {36, 10, 4, 36},                    // end not produced: a prefix
        {0, 10, 0, 0},    {40, 5, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<float> out(static_cast<size_t>(c.count) + 1, -1.0f);
        bool lapped = true;
        ASSERT_EQ(r.Read(c.k0, c.count, out.data(), &lapped), c.delivered) << c.k0;
        EXPECT_FALSE(lapped);
        for (int32_t i = 0; i <= c.count; ++i) {
            const int64_t k = c.k0 + i;
            const bool held = c.delivered > 0 && k >= c.first && k < c.first + c.delivered;
            EXPECT_EQ(out[static_cast<size_t>(i)], held ? static_cast<float>(k) : -1.0f) << c.k0 << " " << i;
        }
    }
    // A gap starts a new run; a rewrite of held samples keeps the run.
    w.Write(100, Ramp(100, 3).data(), 3);
    EXPECT_EQ(w.Lo(), 100);
    w.Write(101, Ramp(1001, 1).data(), 1);
    float v[3] = {};
    ASSERT_EQ(r.Read(100, 3, v), 3);
    EXPECT_EQ(v[1], 1001.0f);
    // A block longer than the ring keeps its newest samples.
    w.Write(200, Ramp(200, 40).data(), 40);
    EXPECT_EQ(w.Lo(), 224);
    EXPECT_EQ(w.Hi(), 240);
}

TEST(Ring, ReaderNeverTakesALiedHeaderOutsideItsMemory) {
    const int64_t cap = 8;
    auto mem = AllocatePrivateRing(cap);
    RingWriter w(mem, cap);
    RingReader r(mem->base, cap);
    auto* h = static_cast<RingHeader*>(mem->base);
    float out[4] = {7, 7, 7, 7};
    h->lo.store(50);
    h->hi.store(10);  // lo above hi
    EXPECT_EQ(r.Read(0, 4, out), 0);
    h->lo.store(INT64_MIN);
    h->hi.store(INT64_MAX / 2);  // far more than the capacity: only `cap` samples are in range
    EXPECT_EQ(r.Read(INT64_MAX / 2 - 2, 4, out), 2);
    h->seq.store(1);  // a writer that died mid-change
    EXPECT_EQ(r.Read(INT64_MAX / 2 - 2, 4, out), 0);
    EXPECT_EQ(r.Level(100), 0.0f);
}

// A writer far faster than its reader: every delivered sample must be the one asked for,
// however often the reader is lapped.
TEST(Ring, LappedReaderDeliversOnlyValidSamples) {
    const int64_t cap = 1024;
    RingWriter w(AllocatePrivateRing(cap), cap);
    RingReader r(w.Memory()->base, cap);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::vector<float> block(100);
        for (int64_t k = 0; !stop.load(std::memory_order_relaxed); k += 100) {
            for (int i = 0; i < 100; ++i) block[static_cast<size_t>(i)] = static_cast<float>((k + i) % 1000003);
            w.Write(k, block.data(), 100);
        }
    });
    std::vector<float> out(cap);
    int64_t delivered = 0, lappedReads = 0;
    for (int n = 0; n < 20000; ++n) {
        int64_t lo = 0, hi = 0;
        if (!r.Held(lo, hi)) continue;
        const int64_t k0 = hi - cap;  // the oldest held samples: the writer overwrites them next
        std::fill(out.begin(), out.end(), -1.0f);
        bool lapped = false;
        const int32_t got = r.Read(k0, static_cast<int32_t>(cap), out.data(), &lapped);
        lappedReads += lapped;
        for (int64_t i = cap - got; i < cap; ++i)
            ASSERT_EQ(out[static_cast<size_t>(i)], static_cast<float>((k0 + i) % 1000003)) << i;
        for (int64_t i = 0; i < cap - got; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], -1.0f) << i;
        delivered += got;
    }
    stop = true;
    writer.join();
    EXPECT_GT(delivered, 0);
    RecordProperty("lapped_reads", static_cast<int>(lappedReads));
}

}  // namespace
}  // namespace lyr::server

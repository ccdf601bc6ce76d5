#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/dsp/Random.h"

namespace lyr::dsp {
namespace {

TEST(Random, EveryThreadStartsFromTheSameSeedAndStaysInRange) {
    auto draw = [] {
        std::vector<int> v(1000);
        for (int& r : v) r = Rand();
        return v;
    };
    std::vector<int> a, b;
    std::thread([&] { a = draw(); }).join();
    std::thread([&] { b = draw(); }).join();
    EXPECT_EQ(a, b);
    // Draws of one thread are uniform over 0..32767: mean near 16383.5, both ends reached.
    double sum = 0;
    int lo = kRandMax, hi = 0;
    std::thread([&] {
        for (int i = 0; i < 200000; ++i) {
            int r = Rand();
            ASSERT_GE(r, 0);
            ASSERT_LE(r, kRandMax);
            sum += r;
            lo = std::min(lo, r);
            hi = std::max(hi, r);
        }
    }).join();
    EXPECT_NEAR(sum / 200000, 16383.5, 150);
    EXPECT_LT(lo, 10);
    EXPECT_GT(hi, kRandMax - 10);
}

TEST(Random, BoundStatesKeepSequencesApartOnOneThread) {
    std::vector<int> alone(50), a, b;
    std::thread([&] {
        for (int& r : alone) r = Rand();
    }).join();
    std::thread([&] {
        RandomState sa, sb;
        for (int i = 0; i < 50; ++i) {
            {
                ScopedRandomState bound(sa);
                a.push_back(Rand());
            }
            ScopedRandomState bound(sb);
            b.push_back(Rand());
            {
                ScopedRandomState inner(sa);  // nested: the outer one is bound again afterwards
            }
            (void)Rand();  // draws from sb: b's sequence goes on with every second draw
        }
    }).join();
    EXPECT_EQ(a, alone);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(b[static_cast<std::size_t>(i)], alone[2 * static_cast<std::size_t>(i)]) << i;
}

}  // namespace
}  // namespace lyr::dsp

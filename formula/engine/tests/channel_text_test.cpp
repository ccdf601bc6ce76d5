// The channel node: reading, stretching of slower channels, inter-channel delay correction.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "formula/engine/Channel.h"
#include "formula/engine/tests/tree_test_server.h"

namespace lyr::formula {
namespace {

using testing::FakeChannel;
using testing::FakeServer;

FakeChannel Ramp(std::u16string name, float rate, int group, float scale = 1.0f) {
    return {std::move(name), rate, group, [scale](int64_t k) { return scale * static_cast<float>(k); }};
}

// Runs `blocks` consecutive blocks from t = 0 and returns all output samples in order.
std::vector<float> RunBlocks(FakeServer& server, int n, int index, int blocks) {
    COText node(NodeContext{n, &server, 0.0}, index, u"<x>");
    std::vector<float> all;
    double t = 0.0;
    for (int b = 0; b < blocks; ++b, t += 0.1) {
        const float* out = node.Calculate(t);
        all.insert(all.end(), out, out + n);
    }
    return all;
}

TEST(ChannelText, SameRateChannelPassesThroughBlockAfterBlock) {
    FakeServer server({Ramp(u"clock", 1000.0f, 0), Ramp(u"a", 1000.0f, 0)});
    const auto out = RunBlocks(server, 100, 1, 3);
    for (int k = 0; k < 300; ++k) ASSERT_EQ(out[k], static_cast<float>(k)) << k;
    EXPECT_EQ(server.reads, 3);
    EXPECT_EQ(server.stateQueries, server.reads);  // the state is asked after every read
}

TEST(ChannelText, HalfRateChannelRisesLinearlyAndHitsEveryRawSample) {
    auto wave = [](int64_t k) { return std::sin(0.3f * static_cast<float>(k)) + static_cast<float>(k); };
    FakeServer server({Ramp(u"clock", 1000.0f, 0), {u"half", 500.0f, 0, wave}});
    const auto out = RunBlocks(server, 100, 1, 3);
    // Block 0 starts from 0 (nothing read before), later blocks from the previous block's
    // last raw sample; raw sample i of a block lands on output 2 i + 2.
    EXPECT_EQ(out[0], 0.0f);
    for (int b = 0; b < 3; ++b) {
        const float* block = out.data() + 100 * b;
        if (b > 0) {
            EXPECT_EQ(block[0], wave(50 * b - 1));
        }
        for (int i = 0; i < 49; ++i) {
            ASSERT_EQ(block[2 * i + 2], wave(50 * b + i)) << b << " " << i;
            const float before = i == 0 ? block[0] : wave(50 * b + i - 1);
            ASSERT_NEAR(block[2 * i + 1], 0.5f * (before + wave(50 * b + i)), 1e-4f);
        }
    }
}

TEST(ChannelText, DelayFractionFollowsPlaceInGroup) {
    FakeServer server({Ramp(u"clock", 1000.0f, 0), Ramp(u"a", 1000.0f, 1), Ramp(u"b", 1000.0f, 1),
                       Ramp(u"lone", 1000.0f, 2), Ramp(u"c", 1000.0f, 1), Ramp(u"free", 1000.0f, 0)});
    struct Case {
        int index;
        bool corrected;
        float h;
    } cases[] = {{1, true, 0.5f},  {2, true, 0.0f},  {4, true, -0.5f},
                 {3, false, 0.0f}, {5, false, 0.0f}, {0, false, 0.0f}};
    for (const Case& c : cases) {
        float h = 99.0f;
        EXPECT_EQ(COText::DelayFraction(server, c.index, &h), c.corrected) << c.index;
        if (c.corrected) {
            EXPECT_EQ(h, c.h) << c.index;
        }
    }
}

// A ramp passes the cubic unchanged in shape: the output is the ramp delayed by 3 - h
// samples, contiguous across block boundaries (the history is the uncorrected input).
TEST(ChannelText, GroupOfThreeDelaysARampBy3MinusH) {
    for (const auto& [index, h] : {std::pair{1, 0.5f}, std::pair{2, 0.0f}, std::pair{3, -0.5f}}) {
        FakeServer server(
            {Ramp(u"clock", 1000.0f, 0), Ramp(u"a", 1000.0f, 1), Ramp(u"b", 1000.0f, 1), Ramp(u"c", 1000.0f, 1)});
        const auto out = RunBlocks(server, 100, index, 4);
        for (int k = 3; k < 400; ++k)
            ASSERT_NEAR(out[k], static_cast<float>(k) - 3.0f + h, 1e-3f) << "channel " << index << " sample " << k;
    }
}

TEST(ChannelText, GroupOfThreeDelaysASineWithoutSeamsAtBlockStarts) {
    constexpr double kPi = 3.14159265358979323846;
    auto sine = [](int64_t k) {
        return static_cast<float>(std::sin(2.0 * kPi * 50.0 * static_cast<double>(k) / 10000.0));
    };
    for (const auto& [index, h] : {std::pair{1, 0.5}, std::pair{2, 0.0}, std::pair{3, -0.5}}) {
        FakeServer server({Ramp(u"clock", 10000.0f, 0),
                           {u"a", 10000.0f, 1, sine},
                           {u"b", 10000.0f, 1, sine},
                           {u"c", 10000.0f, 1, sine}});
        const auto out = RunBlocks(server, 1000, index, 4);
        double worst = 0.0;
        for (int k = 1000; k < 4000; ++k) {
            const double expected = std::sin(2.0 * kPi * 50.0 * (k - 3.0 + h) / 10000.0);
            worst = std::max(worst, std::fabs(out[k] - expected));
        }
        EXPECT_LT(worst, 1e-5) << "channel " << index;
    }
}

TEST(ChannelText, ChannelAloneOrWithoutGroupIsNotDelayed) {
    FakeServer server({Ramp(u"clock", 1000.0f, 0), Ramp(u"lone", 1000.0f, 3), Ramp(u"free", 1000.0f, 0)});
    for (int index : {1, 2}) {
        const auto out = RunBlocks(server, 100, index, 2);
        for (int k = 0; k < 200; ++k) ASSERT_EQ(out[k], static_cast<float>(k)) << index;
    }
}

// Rates that are not a multiple of 10 Hz: the stretch carries its position from block to
// block, so the output is the channel linearly interpolated at (time * rate - 1) throughout.
TEST(ChannelText, RatesNotMultipleOfTenAreInterpolatedContinuously) {
    for (float rate : {1024.0f, 5.0f, 333.3f, 7.5f}) {
        FakeServer server({Ramp(u"clock", 10000.0f, 0), Ramp(u"slow", rate, 0, 0.01f)});
        const int blocks = rate < 10.0f ? 40 : 10;
        const auto out = RunBlocks(server, 1000, 1, blocks);
        for (int k = 0; k < 1000 * blocks; ++k) {
            const double position = k / 10000.0 * rate - 1.0;
            if (position < 0.0) continue;  // before the first sample: interpolated from 0
            ASSERT_NEAR(out[k], 0.01 * position, 2e-4) << "rate " << rate << " sample " << k;
        }
    }
}

TEST(ChannelText, BlocksOfOneAndTwoSamplesKeepAThreeSampleHistory) {
    for (const auto& [rate, n] : {std::pair{10.0f, 1}, std::pair{20.0f, 2}}) {
        FakeServer server({Ramp(u"clock", rate, 0), Ramp(u"a", rate, 4), Ramp(u"b", rate, 4), Ramp(u"c", rate, 4)});
        const auto out = RunBlocks(server, n, 1, 12);
        for (int k = 3; k < 12 * n; ++k) ASSERT_NEAR(out[k], k - 3.0f + 0.5f, 1e-5f) << "n " << n << " sample " << k;
    }
}

TEST(ChannelText, RestartKeepsTheChannelState) {
    FakeServer server({Ramp(u"clock", 500.0f, 0), Ramp(u"a", 250.0f, 0)});
    const auto plain = RunBlocks(server, 50, 1, 3);
    COText node(NodeContext{50, &server, 0.0}, 1, u"<a>");
    std::vector<float> restarted;
    for (int b = 0; b < 3; ++b) {
        const float* out = node.Calculate(0.1 * b);
        restarted.insert(restarted.end(), out, out + 50);
        node.Restart();
    }
    EXPECT_EQ(plain, restarted);
}

}  // namespace
}  // namespace lyr::formula

// The channel node against a server that, like the real one, holds a channel's samples only
// up to the end of the block being computed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "formula/engine/Channel.h"
#include "formula/engine/tests/tree_test_server.h"

namespace lyr::formula {
namespace {

using testing::FakeChannel;
using testing::FakeServer;

// Delivers only samples whose time is before `horizon`; a read that reaches past it is short
// and counted.
class HorizonServer : public FakeServer {
public:
    using FakeServer::FakeServer;
    double horizon = 0.0;
    int readsPastHorizon = 0;

    int32_t ReadChannelBlock(int32_t c, int32_t reserved, double time, int32_t count, float* buffer) override {
        const double rate = channels[c].rate;
        const int64_t first = static_cast<int64_t>(std::floor(time * rate + 1e-6));
        const int64_t held = static_cast<int64_t>(std::ceil(horizon * rate - 1e-9));  // first sample not yet held
        const int64_t available = std::max<int64_t>(0, held - first);
        if (count > available) ++readsPastHorizon;
        return FakeServer::ReadChannelBlock(c, reserved, time,
                                            static_cast<int32_t>(std::min<int64_t>(count, available)), buffer);
    }
};

// A slower channel whose rate is not a multiple of 10 Hz, first read at a start time that
// falls between two of its samples: every block is interpolated from samples already held,
// at the same position (time * rate - 1) as a run that started at 0.
TEST(ChannelTextHorizon, SlowChannelStartedBetweenSamplesReadsOnlyHeldSamples) {
    struct Case {
        float rate;
        double start;
    } cases[] = {{25.0f, 0.3}, {5.0f, 0.3}, {1024.0f, 0.7}, {333.3f, 0.3}, {7.5f, 1.1}};
    for (const Case& c : cases) {
        HorizonServer server(
            std::vector<FakeChannel>{{u"clock", 10000.0f, 0, [](int64_t) { return 0.0f; }},
                                     {u"slow", c.rate, 0, [](int64_t k) { return 0.01f * static_cast<float>(k); }}});
        COText node(NodeContext{1000, &server, 0.0}, 1, u"<slow>");
        const double first = std::floor(c.start * c.rate);  // positions before it come from the cleared state
        for (int b = 0; b < 30; ++b) {
            const double t = c.start + 0.1 * b;
            server.horizon = t + 0.1;
            const float* out = node.Calculate(t);
            for (int j = 0; j < 1000; ++j) {
                const double position = (t + 0.1 * j / 1000.0) * c.rate - 1.0;
                if (position < first) continue;
                ASSERT_NEAR(out[j], 0.01 * position, 2e-4) << "rate " << c.rate << " block " << b << " sample " << j;
            }
        }
        EXPECT_EQ(server.readsPastHorizon, 0) << "rate " << c.rate;
    }
}

// The carried position serves consecutive blocks only: a time that does not follow (a shift, a
// parameter read at time 0) is sought afresh, and the block holds that time's samples.
TEST(ChannelTextHorizon, SlowChannelAskedForAnotherTimeReadsThatTime) {
    const float rate = 3333.0f;
    FakeServer server(std::vector<FakeChannel>{{u"clock", 10000.0f, 0, [](int64_t) { return 0.0f; }},
                                               {u"slow", rate, 0, [](int64_t k) { return static_cast<float>(k); }}});
    COText node(NodeContext{1000, &server, 0.0}, 1, u"<slow>");
    // Consecutive blocks, then jumps back and forth, then consecutive again from the jump. The
    // first block after the build starts from the cleared state, as every new tree does; after a
    // seek the sample before the new position is the stream's own.
    bool first = true;
    for (double t : {0.5, 0.6, 0.7, 2.0, 0.1, 0.0, 0.0, 1.3, 1.4}) {
        const float* out = node.Calculate(t);
        const double cleared = first ? std::floor(t * rate) : 0.0;
        for (int j = 0; j < 1000; j += 37) {
            const double position = (t + 0.1 * j / 1000.0) * rate - 1.0;  // one channel sample behind
            if (position < cleared) continue;
            ASSERT_NEAR(out[j], std::max(position, 0.0), 1e-3) << "t " << t << " sample " << j;
        }
        first = false;
    }
}

}  // namespace
}  // namespace lyr::formula

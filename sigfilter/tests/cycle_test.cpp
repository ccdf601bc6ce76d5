#include "sigfilter/FilterCycle.h"

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lyr::sigfilter {
namespace {

// A port over signals held in memory: filter i reads block b of signals[i] and its outputs are
// appended to outputs[i]. Filters listed in `late` deliver nothing in the passes given.
struct MemoryPort : BlockPort {
    std::vector<std::vector<float>> signals;
    std::vector<std::vector<float>> outputs;
    std::vector<std::vector<double>> times;
    int pass = 0;
    std::map<int, int> lateUntil;  // filter -> first pass that delivers

    std::size_t Read(int filter, double t, std::span<float> dst) override {
        if (lateUntil.count(filter) && pass < lateUntil[filter]) return 0;
        const auto& s = signals[std::size_t(filter)];
        const std::size_t at = outputs[std::size_t(filter)].size();
        const std::size_t n = std::min(dst.size(), s.size() - at);
        std::copy_n(s.begin() + std::ptrdiff_t(at), n, dst.begin());
        if (n > 0) times[std::size_t(filter)].push_back(t);
        return n;
    }
    void Write(int filter, double, std::span<const float> y) override {
        auto& o = outputs[std::size_t(filter)];
        o.insert(o.end(), y.begin(), y.end());
    }
};

std::vector<float> Noise(std::size_t n, unsigned seed, float offset) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(n);
    for (std::size_t k = 0; k < n; ++k) v[k] = offset + std::sin(0.003f * float(k) * float(seed % 7 + 1)) + d(rng);
    return v;
}

FilterSettings Settings(int mode, float lowPass, float highPass, float envelope) {
    FilterSettings s;
    s.mode = mode;
    if (lowPass > 0) s.lowPassState = kStagePending, s.lowPassCutoff = lowPass;
    if (highPass > 0) s.highPassState = kStagePending, s.highPassCutoff = highPass;
    if (envelope > 0) s.envelopeState = kStagePending, s.envelopeTime = envelope;
    return s;
}

// The one-channel chain alone over the same signal in the same blocks.
std::vector<float> Alone(FilterSettings s, const InputChannel& in, const std::vector<float>& x, std::size_t block) {
    static FilterChain chain;
    EXPECT_TRUE(chain.SetupFilterChain(0, s, in));
    std::vector<float> out;
    for (std::size_t pos = 0; pos < x.size(); pos += block) {
        const std::size_t n = std::min(block, x.size() - pos);
        std::copy_n(x.begin() + std::ptrdiff_t(pos), n, chain.InputBuffer().begin());
        const auto y = chain.ProcessFilterBlock(0, s, n);
        out.insert(out.end(), y.begin(), y.end());
    }
    return out;
}

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Chains of every mode and stage combination, in groups of sizes that fill one half of the
// vectors, cross into the second half and need a second batch, all equal to the one-channel
// chain bit for bit, block boundaries included.
class Lanes : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        m_before = LanesVersion();
        if (!SelectLanesVersion(GetParam())) GTEST_SKIP() << GetParam() << " is not available on this processor";
    }
    void TearDown() override { (void)SelectLanesVersion(m_before); }
    std::string m_before;
};
INSTANTIATE_TEST_SUITE_P(Versions, Lanes, testing::Values("baseline", "avx2", "avx512"));

TEST_P(Lanes, GroupsGiveTheOneChannelChainsBits) {
    struct Shape {
        FilterSettings settings;
        int members;
    };
    const Shape shapes[] = {
        {Settings(4, 12000, 10, 100), 17},  // the long chain: 10-pole low-pass, 2-pole high-pass, envelope
        {Settings(3, 1000, 0, 0), 9},       // 4 poles
        {Settings(1, 0, 300, 0), 2},        // 4-pole high-pass after a difference
        {Settings(2, 3000, 0, 5), 3},       // 6 poles, envelope
        {Settings(0, 6000, 0, 0), 5},       // 8 poles
        {Settings(0, 0, 0, 0), 2},          // the pass row only
        {Settings(3, 0, 0, 0), 1},          // alone: the one-channel chain
    };
    const InputChannel in{50000.0f, {u"м/с^2", 10.0f, -10.0f, 0.0003f}};
    const std::size_t block = 5000, samples = 3 * block + 1234;  // a short last block

    FilterCycle cycle;
    MemoryPort port;
    std::vector<FilterSettings> settings;
    for (const Shape& sh : shapes)
        for (int m = 0; m < sh.members; ++m) settings.push_back(sh.settings);
    const std::size_t count = settings.size();
    port.outputs.resize(count);
    port.times.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        port.signals.push_back(Noise(samples, unsigned(i + 1), i % 2 ? 0.3f : -2.0f));
        ASSERT_TRUE(cycle.Setup(int(i), settings[i], in, block));
        cycle.SetBlockTime(int(i), 7.0);
    }
    port.lateUntil[3] = 2;  // a member of the long group two blocks behind the others
    for (port.pass = 0; port.pass < 8; ++port.pass) (void)cycle.Pass(settings, port);

    EXPECT_EQ(std::string(LanesVersion()).empty(), false);
    std::size_t i = 0;
    for (const Shape& sh : shapes) {
        for (int m = 0; m < sh.members; ++m, ++i) {
            EXPECT_EQ(cycle.InLanes(int(i)), sh.members > 1) << i;
            const auto expected = Alone(sh.settings, in, port.signals[i], block);
            EXPECT_TRUE(SameBits(port.outputs[i], expected)) << "filter " << i << " (" << LanesVersion() << ")";
        }
    }
    // Block times are the origin plus whole blocks.
    ASSERT_EQ(port.times[0].size(), 4u);
    EXPECT_DOUBLE_EQ(port.times[0][3], 7.3);
}

// A stage switched off after the setup is skipped by its lane at once, and the others of the
// group go on in lanes with the same bits as alone.
TEST_P(Lanes, MemberWithChangedSettingsRunsOnItsOwn) {
    const InputChannel in{20000.0f, {u"В", 10.0f, -10.0f, 1.0f}};
    const std::size_t block = 2000;
    FilterCycle cycle;
    MemoryPort port;
    std::vector<FilterSettings> settings(4, Settings(3, 4000, 20, 0));
    port.outputs.resize(4);
    port.times.resize(4);
    for (int i = 0; i < 4; ++i) {
        port.signals.push_back(Noise(2 * block, unsigned(10 + i), 1.0f));
        ASSERT_TRUE(cycle.Setup(i, settings[std::size_t(i)], in, block));
    }
    (void)cycle.Pass(settings, port);
    settings[2].lowPassState = kStageOff;  // as the window does before the next setup
    (void)cycle.Pass(settings, port);

    for (int i = 0; i < 4; ++i) {
        FilterSettings s = Settings(3, 4000, 20, 0);
        static FilterChain chain;
        ASSERT_TRUE(chain.SetupFilterChain(0, s, in));
        std::vector<float> expected;
        for (int b = 0; b < 2; ++b) {
            if (b == 1 && i == 2) s.lowPassState = kStageOff;
            std::copy_n(port.signals[std::size_t(i)].begin() + b * std::ptrdiff_t(block), block,
                        chain.InputBuffer().begin());
            const auto y = chain.ProcessFilterBlock(0, s, block);
            expected.insert(expected.end(), y.begin(), y.end());
        }
        EXPECT_TRUE(SameBits(port.outputs[std::size_t(i)], expected)) << i;
    }
}

}  // namespace
}  // namespace lyr::sigfilter

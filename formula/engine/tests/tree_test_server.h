/*
 * Plays the data server in memory, so a test can work out beforehand each value a formula will
 * read. Calls for rate, name, group, state and sample blocks check the channel index and give a
 * neutral answer when it is out of range; most other calls return constants, and output channels
 * are accepted without effect. Blocks are computed from the absolute time of the request, not from
 * a read position, so reads may come in any order. The channel list and the two counters are
 * public for tests to inspect or change.
 */
#pragma once
// A small scripted data server for the engine's unit tests: channels with a name, a rate, a
// group number and a sample function of the sample index. Sample k belongs to time k / rate;
// a read at time T starts at sample floor(T * rate + 1e-6).

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/server/DataServer.h"

namespace lyr::formula::testing {

// An aggregate whose trailing members may be left out: {u"B", 1000.0f, 0} is a channel of zeros.
struct FakeChannel {
    std::u16string name;
    float rate = 1000.0f;
    int32_t group = 0;
    std::function<float(int64_t)> sample = [](int64_t) { return 0.0f; };
};

class FakeServer : public lyr::server::DataServer {
public:
    explicit FakeServer(std::vector<FakeChannel> channels) : channels(std::move(channels)) {}

    std::vector<FakeChannel> channels;
    // Counts refused reads too, because the increment comes before the index check.
    int reads = 0;
    int stateQueries = 0;

    int32_t Connect() override { return 0; }
    int32_t Disconnect() override { return 0; }
    float GetChannelRate(int32_t c) override { return Valid(c) ? channels[c].rate : 0.0f; }
    int32_t GetBufferLength() override { return 1 << 20; }
    int32_t GetChannelCount() override { return static_cast<int32_t>(channels.size()); }
    std::u16string GetChannelName(int32_t c) override { return Valid(c) ? channels[c].name : u""; }
    std::u16string GetChannelUnits(int32_t) override { return u""; }
    float GetChannelMaxLevel(int32_t) override { return 1.0f; }
    float GetChannelMinLevel(int32_t) override { return -1.0f; }
    float GetChannelReference(int32_t) override { return 0.0f; }
    float GetChannelLevel(int32_t) override { return 0.0f; }
    int32_t GetChannelMode(int32_t) override { return 0; }
    int32_t GetChannelDeviceType(int32_t) override { return 0; }
    int32_t GetChannelDeviceNumber(int32_t c) override { return Valid(c) ? channels[c].group : 0; }
    // 0 for an existing channel, -1 otherwise; the query is counted in both cases.
    int32_t GetChannelState(int32_t c) override {
        ++stateQueries;
        return Valid(c) ? 0 : -1;
    }
    double GetChannelTime(int32_t) override { return 1e9; }
    int32_t ReadChannelBlock(int32_t c, int32_t, double time, int32_t count, float* buffer) override {
        ++reads;
        if (!Valid(c)) return 0;
        // The margin is a fraction of a sample and absorbs rounding in the product: 0.29 * 100
        // comes out just below 29, and a bare floor would start the block at sample 28.
        const int64_t first = static_cast<int64_t>(std::floor(time * channels[c].rate + 1e-6));
        for (int32_t i = 0; i < count; ++i) buffer[i] = channels[c].sample(first + i);
        return count;
    }
    int32_t WriteOutputBlock(int32_t, double, int32_t, const float*) override { return 0; }
    int32_t DeleteOutputChannels() override { return 0; }
    int32_t CreateOutputChannels(int32_t) override { return 0; }
    float GetChannelFactor(int32_t) override { return 1.0f; }
    int32_t SetOutputChannelParams(int32_t, const std::u16string&, const std::u16string&, float, float, float,
                                   float) override {
        return 0;
    }
    // Ids start at 100, so an id mistaken for an index shows up. TestSlot gives its dictionary the
    // same 100 + index, and the two must stay in step.
    int32_t GetChannelId(int32_t c, int32_t* id) override {
        *id = 100 + c;
        return 0;
    }
    int32_t GetOutputChannelId(int32_t, int32_t* id) override {
        *id = -1;
        return 0;
    }
    // The handler is dropped, so no event ever reaches a subscriber.
    int Subscribe(lyr::server::ServerEventHandler) override { return 1; }
    void Unsubscribe(int) override {}

private:
    bool Valid(int32_t c) const { return c >= 0 && c < static_cast<int32_t>(channels.size()); }
};

}  // namespace lyr::formula::testing

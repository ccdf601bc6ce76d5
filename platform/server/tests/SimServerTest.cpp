/*
 * Checks SimServer through the DataServer connections that OpenControl returns, mostly by
 * comparing delivered samples with values worked out here from the sample index. Except in the
 * real-time case, a test moves the clock itself with AdvanceTo and then reads blocks by start time
 * in seconds. Channel indices run clock first, then inputs, then the outputs that connections
 * create, so many expected indices and counts below depend on that order. Input builds channel
 * configurations, SineAt predicts sine samples, and kSentinel marks buffer elements that a read
 * must leave alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/server/SimServer.h"

namespace lyr::server {
namespace {

// Lies far outside the range of the generators used here, so an element still holding it after a
// read was not written.
constexpr float kSentinel = -12345.0f;

// For Const the amplitude is the value delivered, and for Ramp the frequency is the slope per
// second. Fields not set here keep their defaults; tests that need a phase or a path set it on the
// result.
ChannelConfig Input(std::u16string name, float rate, SourceSpec::Kind kind, double f, double amp = 1.0,
                    int32_t group = 0) {
    ChannelConfig c;
    c.name = std::move(name);
    c.rate = rate;
    c.deviceNumber = group;
    c.source.kind = kind;
    c.source.frequency = f;
    c.source.amplitude = amp;
    return c;
}

// Several tests compare against this with exact equality, so the order of operations and the
// reduction to a fraction of a period matter: a mathematically equal rewrite could differ in the
// last bit. Example: f 7, amp 2, rate 1000, k 250 gives x = 1.75, fraction 0.75 and a result of
// -2.
float SineAt(double f, double amp, double rate, int64_t k) {
    const double x = f * static_cast<double>(k) / rate;
    return static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * (x - std::floor(x))));
}

TEST(SimServer, DefaultChannelsAndClock) {
    SimServer server(SimServer::DefaultChannels());
    auto ctl = server.OpenControl();
    ASSERT_EQ(ctl->Connect(), 0);
    ASSERT_EQ(ctl->GetChannelCount(), 4);
    EXPECT_EQ(ctl->GetChannelName(0), u"Time");
    EXPECT_EQ(ctl->GetChannelRate(0), 10000.0f);  // the highest input rate
    EXPECT_EQ(ctl->GetBufferLength(), 100000);    // 10 s at 10 kHz
    EXPECT_EQ(ctl->GetChannelName(1), u"U1");
    EXPECT_EQ(ctl->GetChannelDeviceNumber(1), 1);
    EXPECT_EQ(ctl->GetChannelDeviceNumber(2), 1);
    EXPECT_EQ(ctl->GetChannelRate(3), 1000.0f);
    EXPECT_EQ(ctl->GetChannelDeviceNumber(3), 0);

    EXPECT_EQ(ctl->GetChannelTime(0), SimServer::kNoDataTime);
    // 0.35 s completes three blocks of 0.1 s. The channel time is the start of the newest complete
    // one, hence 0.2 and not 0.3 or 0.35.
    server.AdvanceTo(0.35);
    EXPECT_NEAR(ctl->GetChannelTime(0), 0.2, 1e-8);
    EXPECT_NEAR(ctl->GetChannelTime(3), 0.2, 1e-8);
    std::vector<float> clock(1000);
    // The clock channel delivers its own sample times: 0.2 s at 10 kHz is index 2000, so the
    // values run from 0.2 to 0.2999.
    ASSERT_EQ(ctl->ReadChannelBlock(0, 0, 0.2, 1000, clock.data()), 1000);
    for (int i = 0; i < 1000; ++i) ASSERT_FLOAT_EQ(clock[i], static_cast<float>((2000 + i) / 10000.0));
    EXPECT_EQ(ctl->GetChannelState(0), 0);
    // Four channels have indices 0 to 3, so 4 is the first one out of range.
    EXPECT_EQ(ctl->GetChannelState(4), -1);
}

// Repeatedly adding 0.1 drifts away from the exact multiples because 0.1 has no exact binary form.
// A caller that waits until the channel time is no longer below its own sum would miss a block if
// the reported time were even slightly smaller. The upper bound of half a block makes sure the
// following block is not reported early.
TEST(SimServer, BlockTimesAccumulatedBySumsCompareAsReached) {
    SimServer server(SimServer::DefaultChannels());
    auto ctl = server.OpenControl();
    double t = 0.0;
    for (int b = 0; b < 2000; ++b) {
        server.AdvanceTo(t + 0.1);
        ASSERT_GE(ctl->GetChannelTime(0), t) << "block " << b;
        ASSERT_LT(ctl->GetChannelTime(0), t + 0.05) << "block " << b;
        t += 0.1;
    }
}

TEST(SimServer, GeneratorsAreFunctionsOfTheSampleIndex) {
    std::vector<ChannelConfig> in = {
        Input(u"sin", 1000.0f, SourceSpec::Kind::Sine, 7.0, 2.0),
        Input(u"sq", 1000.0f, SourceSpec::Kind::Square, 10.0, 3.0),
        Input(u"tri", 1000.0f, SourceSpec::Kind::Triangle, 10.0, 4.0),
        Input(u"const", 1000.0f, SourceSpec::Kind::Const, 0.0, 1.5),
        Input(u"ramp", 1000.0f, SourceSpec::Kind::Ramp, 2.0),
        Input(u"noise", 1000.0f, SourceSpec::Kind::Noise, 0.0, 1.0),
    };
    in[4].source.phase = 1.0;  // ramp offset
    // The same configuration is advanced in 30 small steps and in one jump. Equal samples from
    // both show that a value does not depend on how the clock got there, which also holds for the
    // noise.
    SimServer stepped(in);
    SimServer jumped(in);
    auto a = stepped.OpenControl();
    auto b = jumped.OpenControl();
    for (int i = 1; i <= 30; ++i) stepped.AdvanceTo(0.1 * i);
    jumped.AdvanceTo(3.0);

    struct Expect {
        int channel;
        int64_t index;
        float value;
    };
    // At 1000 Hz a 10 Hz period is 100 samples: the square is high for 0 to 49 and low for 50 to
    // 99, and the triangle peaks at 25, crosses zero at 50 and bottoms at 75. The ramp starts at
    // its phase of 1 and gains 2 per second, so sample 500 is 1 + 2 * 0.5 = 2.
    const Expect table[] = {
        {1, 0, 0.0f},    {1, 250, SineAt(7.0, 2.0, 1000.0, 250)},
        {2, 0, 3.0f},    {2, 49, 3.0f},
        {2, 50, -3.0f},  {2, 99, -3.0f},
        {3, 0, 0.0f},    {3, 25, 4.0f},
        {3, 50, 0.0f},   {3, 75, -4.0f},
        {4, 1234, 1.5f}, {5, 0, 1.0f},
        {5, 500, 2.0f},
    };
    for (const auto& e : table) {
        float v = kSentinel;
        ASSERT_EQ(a->ReadChannelBlock(e.channel, 0, e.index / 1000.0, 1, &v), 1);
        EXPECT_NEAR(v, e.value, 1e-5) << "channel " << e.channel << " sample " << e.index;
    }
    for (int ch = 1; ch <= 6; ++ch) {
        std::vector<float> x(2900), y(2900);
        // Starting at 0.05 s puts the read at sample 50, in the middle of a block, and its 2900
        // samples cross many block boundaries.
        ASSERT_EQ(a->ReadChannelBlock(ch, 0, 0.05, 2900, x.data()), 2900);
        ASSERT_EQ(b->ReadChannelBlock(ch, 0, 0.05, 2900, y.data()), 2900);
        EXPECT_EQ(x, y) << "channel " << ch;
    }
    // Gaussian noise: mean about 0, sigma about 1.
    std::vector<float> n(3000);
    ASSERT_EQ(a->ReadChannelBlock(6, 0, 0.0, 3000, n.data()), 3000);
    double sum = 0, sq = 0;
    for (float v : n) sum += v, sq += double(v) * v;
    // With 3000 samples the mean scatters by about 1 / sqrt(3000) = 0.018, so a tolerance of 0.1
    // leaves ample room. The second check takes the root mean square about zero, which matches
    // sigma while the mean is near zero.
    EXPECT_NEAR(sum / 3000, 0.0, 0.1);
    EXPECT_NEAR(std::sqrt(sq / 3000), 1.0, 0.1);
}

// Buffer of 1 s at 1000 Hz: at server time 2.5 the samples 1500..2499 are held.
class BufferEdges : public ::testing::Test {
protected:
    // The server is declared before ctl, so it exists when OpenControl is called, and ctl is
    // destroyed first.
    BufferEdges() : server({Input(u"s", 1000.0f, SourceSpec::Kind::Sine, 3.0)}, Options()), ctl(server.OpenControl()) {
        server.AdvanceTo(2.5);
    }
    // Uses no instance state, so it can supply the server's initializer before any member exists.
    // Inside the fixture the plain name means this function, which is why the type is written with
    // its SimServer qualifier.
    static SimServer::Options Options() {
        SimServer::Options o;
        o.bufferSeconds = 1.0;
        return o;
    }
    SimServer server;
    std::unique_ptr<DataServer> ctl;
};

TEST_F(BufferEdges, ReadsWhatIsHeldAndNothingBeyondCount) {
    ASSERT_EQ(ctl->GetBufferLength(), 1000);
    struct Case {
        double time;
        int32_t count;
        // The return value counts the samples written, not where they start. At 1.45 the request
        // covers 1450 to 1549 and only 1500 to 1549 are held, so 50 samples land at offset 50 and
        // the first half of the buffer stays untouched.
        int32_t delivered;
        int32_t firstWritten;  // index into the caller's buffer
    };
    const Case cases[] = {
        {1.95, 100, 100, 0},     // crosses the ring's wrap (slots 950..999, 0..49)
        {2.4, 100, 100, 0},      // the newest complete block
        {2.45, 100, 50, 0},      // end not produced yet: a prefix
        {2.5, 100, 0, 0},        // nothing produced yet
        {1.45, 100, 50, 50},     // start no longer held: a suffix
        {0.0, 100, 0, 0},        // all gone
        {1.0, 3000, 1000, 500},  // longer than the buffer: what is held, in place
    };
    for (const auto& c : cases) {
        // One element more than requested, so a write just past the end shows up as a lost
        // sentinel; the loop below runs to c.count inclusive for that reason.
        std::vector<float> buf(static_cast<size_t>(c.count) + 1, kSentinel);
        const int32_t got = ctl->ReadChannelBlock(1, 0, c.time, c.count, buf.data());
        ASSERT_EQ(got, c.delivered) << "time " << c.time;
        // Rounding is needed because a product such as 1.95 * 1000 may come out a hair below the
        // whole number, and truncation would then pick the previous sample.
        const int64_t k0 = std::llround(c.time * 1000.0);
        for (int32_t i = 0; i <= c.count; ++i) {
            const bool written = i >= c.firstWritten && i < c.firstWritten + c.delivered;
            if (written)
                ASSERT_EQ(buf[i], SineAt(3.0, 1.0, 1000.0, k0 + i)) << "time " << c.time << " i " << i;
            else
                ASSERT_EQ(buf[i], kSentinel) << "time " << c.time << " i " << i;
        }
    }
}

TEST_F(BufferEdges, BadArgumentsAreRefused) {
    float v[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
    EXPECT_EQ(ctl->ReadChannelBlock(7, 0, 2.0, 4, v), -1);
    EXPECT_EQ(ctl->ReadChannelBlock(-1, 0, 2.0, 4, v), -1);
    EXPECT_EQ(ctl->ReadChannelBlock(1, 0, 2.0, -4, v), -1);
    EXPECT_EQ(ctl->ReadChannelBlock(1, 0, std::nan(""), 4, v), -1);
    // Finite, but as a sample index it would be far beyond the range of a 64-bit integer, so it
    // has to be refused before any conversion.
    EXPECT_EQ(ctl->ReadChannelBlock(1, 0, 1e300, 4, v), -1);
    EXPECT_EQ(ctl->ReadChannelBlock(1, 0, 2.0, 4, nullptr), -1);
    // With a count of zero nothing is written, so a null buffer is accepted and the result is 0
    // instead of an error.
    EXPECT_EQ(ctl->ReadChannelBlock(1, 0, 2.0, 0, nullptr), 0);
    EXPECT_EQ(v[0], kSentinel);
}

// An index is a position in the current list and shifts when channels come or go, while an id
// stays with its channel. Code that holds on to a channel across such changes must keep the id and
// look the index up again.
TEST(SimServer, IdsStayWhileIndicesRenumber) {
    SimServer server(SimServer::DefaultChannels());
    auto ctl = server.OpenControl();
    ASSERT_EQ(ctl->CreateOutputChannels(1), 0);
    std::vector<int32_t> ids(5);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(ctl->GetChannelId(i, &ids[i]), 0);
    for (int i = 0; i < 5; ++i)
        for (int j = i + 1; j < 5; ++j) EXPECT_NE(ids[i], ids[j]);

    // A rate of zero is refused with -1 and adds nothing: the count checked below rises only by
    // the one accepted input.
    EXPECT_EQ(server.AddInputChannel(Input(u"bad", 0.0f, SourceSpec::Kind::Const, 0.0)), -1);
    const int32_t added = server.AddInputChannel(Input(u"U4", 500.0f, SourceSpec::Kind::Const, 0.0));
    ASSERT_GT(added, 0);
    ASSERT_EQ(ctl->GetChannelCount(), 6);
    int32_t id = 0;
    ASSERT_EQ(ctl->GetChannelId(4, &id), 0);  // after the inputs, before the output
    EXPECT_EQ(id, added);
    EXPECT_EQ(ctl->GetChannelName(4), u"U4");
    ASSERT_EQ(ctl->GetChannelId(5, &id), 0);
    EXPECT_EQ(id, ids[4]);  // the output moved from index 4 to 5, its id stayed

    ASSERT_TRUE(server.RemoveChannelById(ids[1]));  // U1
    EXPECT_FALSE(server.RemoveChannelById(ids[1]));
    EXPECT_FALSE(server.RemoveChannelById(ids[0]));  // the clock stays
    // Six channels less U1 leaves five. Everything behind it moves down by one, so U2 is now at
    // index 1 and the output is back at index 4.
    ASSERT_EQ(ctl->GetChannelCount(), 5);
    EXPECT_EQ(ctl->GetChannelName(1), u"U2");
    ASSERT_EQ(ctl->GetChannelId(1, &id), 0);
    EXPECT_EQ(id, ids[2]);
    int32_t out = 0;
    // Takes the position among this connection's own outputs, not the index in the server's
    // channel list; both routes must lead to the same id.
    ASSERT_EQ(ctl->GetOutputChannelId(0, &out), 0);
    ASSERT_EQ(ctl->GetChannelId(4, &id), 0);
    EXPECT_EQ(id, out);
    EXPECT_EQ(ctl->GetChannelState(5), -1);
    // Before the two failing calls id and out hold the same value. They can differ afterwards only
    // if a failing call overwrites its result, so a caller that ignores the return code does not
    // go on with a stale id.
    EXPECT_EQ(ctl->GetChannelId(5, &id), -1);
    EXPECT_EQ(ctl->GetOutputChannelId(1, &out), -1);
    EXPECT_NE(id, out);  // the failure values never match each other
}

TEST(SimServer, OutputsAreServerChannelsForEveryConnection) {
    SimServer server(SimServer::DefaultChannels());
    auto writer = server.OpenControl();
    auto reader = server.OpenControl();
    ASSERT_EQ(writer->CreateOutputChannels(2), 0);
    ASSERT_EQ(reader->GetChannelCount(), 6);
    ASSERT_EQ(writer->SetOutputChannelParams(1, u"F2", u"m/s", 5000.0f, 3.0f, -3.0f, 0.5f), 0);
    // Two outputs have positions 0 and 1, so 2 is refused. The next two calls use a valid position
    // and fail on the rate, once for zero and once for 2 MHz.
    EXPECT_EQ(writer->SetOutputChannelParams(2, u"x", u"", 100.0f, 1, -1, 0), -1);
    EXPECT_EQ(writer->SetOutputChannelParams(0, u"x", u"", 0.0f, 1, -1, 0), -1);
    EXPECT_EQ(writer->SetOutputChannelParams(0, u"x", u"", 2e6f, 1, -1, 0), -1);

    int32_t outId = 0;
    ASSERT_EQ(writer->GetOutputChannelId(1, &outId), 0);
    // Finds the output the way another program would, by matching ids over the list. Four default
    // channels put output 1 at index 5.
    int found = -1;
    for (int j = 0; j < reader->GetChannelCount(); ++j) {
        int32_t id = 0;
        ASSERT_EQ(reader->GetChannelId(j, &id), 0);
        if (id == outId) found = j;
    }
    ASSERT_EQ(found, 5);
    EXPECT_EQ(reader->GetChannelName(found), u"F2");
    EXPECT_EQ(reader->GetChannelUnits(found), u"m/s");
    EXPECT_EQ(reader->GetChannelRate(found), 5000.0f);
    EXPECT_EQ(reader->GetChannelMaxLevel(found), 3.0f);
    EXPECT_EQ(reader->GetChannelMinLevel(found), -3.0f);
    EXPECT_EQ(reader->GetChannelReference(found), 0.5f);
    // Setting the parameters does not produce data, so the channel has no time until the first
    // block is written.
    EXPECT_EQ(reader->GetChannelTime(found), SimServer::kNoDataTime);

    std::vector<float> block(500);
    for (int b = 0; b < 3; ++b) {
        for (int i = 0; i < 500; ++i) block[i] = static_cast<float>(b * 500 + i);
        // 500 samples at 5000 Hz last 0.1 s, so the three blocks at 1.0, 1.1 and 1.2 join into one
        // run that ends at 1.3. Each sample's value is its position in that run, which makes any
        // misplaced sample visible.
        ASSERT_EQ(writer->WriteOutputBlock(1, 1.0 + 0.1 * b, 500, block.data()), 0);
    }
    EXPECT_NEAR(reader->GetChannelTime(found), 1.2, 1e-8);
    std::vector<float> back(1500, kSentinel);
    ASSERT_EQ(reader->ReadChannelBlock(found, 0, 1.0, 1500, back.data()), 1500);
    for (int i = 0; i < 1500; ++i) ASSERT_EQ(back[i], static_cast<float>(i));
    ASSERT_EQ(writer->ReadChannelBlock(found, 0, 1.1, 10, back.data()), 10);  // the creator reads it too
    EXPECT_EQ(back[0], 500.0f);
    // The newest block climbs evenly from 1000 to 1499. The mean square of a straight line from a
    // to b is (a*a + b*b + a*b) / 3, giving a level of about 1257.8; the tolerance covers the
    // small difference between this integral and the sum over samples.
    EXPECT_NEAR(reader->GetChannelLevel(found), std::sqrt((1000.0 * 1000 + 1499.0 * 1499 + 1000.0 * 1499) / 3.0), 1.0);

    // Rewriting a held block replaces its samples and keeps the run.
    for (int i = 0; i < 500; ++i) block[i] = -1.0f;
    ASSERT_EQ(writer->WriteOutputBlock(1, 1.1, 500, block.data()), 0);
    ASSERT_EQ(reader->ReadChannelBlock(found, 0, 1.0, 1500, back.data()), 1500);
    EXPECT_EQ(back[499], 499.0f);
    EXPECT_EQ(back[500], -1.0f);
    EXPECT_EQ(back[1000], 1000.0f);
    // A gap starts a new run; earlier samples are gone.
    ASSERT_EQ(writer->WriteOutputBlock(1, 5.0, 500, block.data()), 0);
    EXPECT_EQ(reader->ReadChannelBlock(found, 0, 1.0, 10, back.data()), 0);
    EXPECT_EQ(reader->ReadChannelBlock(found, 0, 5.0, 10, back.data()), 10);

    ASSERT_EQ(writer->DeleteOutputChannels(), 0);
    EXPECT_EQ(reader->GetChannelCount(), 4);
    EXPECT_EQ(writer->WriteOutputBlock(0, 1.0, 500, block.data()), -1);
}

TEST(SimServer, OutputsGoWithTheirConnection) {
    SimServer server(SimServer::DefaultChannels());
    auto reader = server.OpenControl();
    {
        auto writer = server.OpenControl();
        ASSERT_EQ(writer->CreateOutputChannels(3), 0);
        int32_t first = 0;
        ASSERT_EQ(writer->GetOutputChannelId(0, &first), 0);
        // Going from three outputs to one drops the later ones. The first keeps its id, so readers
        // that found it by id are not disturbed.
        ASSERT_EQ(writer->CreateOutputChannels(1), 0);  // shrinking keeps the first output
        int32_t again = 0;
        ASSERT_EQ(writer->GetOutputChannelId(0, &again), 0);
        EXPECT_EQ(first, again);
        EXPECT_EQ(reader->GetChannelCount(), 5);
        EXPECT_EQ(writer->CreateOutputChannels(-1), -1);
        // Both limits are checked: a negative count and one above the maximum are refused.
        EXPECT_EQ(writer->CreateOutputChannels(SimServer::kMaxOutputsPerConnection + 1), -1);
    }
    // Leaving the scope destroyed the writer's connection without a call to DeleteOutputChannels,
    // and its remaining output went with it.
    EXPECT_EQ(reader->GetChannelCount(), 4);
}

TEST(SimServer, EventsReachEveryConnectionWithoutLocksHeld) {
    SimServer server(SimServer::DefaultChannels());
    auto a = server.OpenControl();
    auto b = server.OpenControl();
    std::vector<std::pair<ServerEvent, double>> seenA, seenB;
    int countInHandler = -1;
    const int cookieA = a->Subscribe([&](ServerEvent e, double arg) {
        seenA.emplace_back(e, arg);
        countInHandler = a->GetChannelCount();    // calling back into the server must not deadlock
        // Publishing from inside the handler for that same event ends only because unchanged
        // values raise no event; otherwise each call would trigger the next without end.
        if (e == ServerEvent::ParametersChanged)  // publishing the same values again is no change
            (void)a->SetOutputChannelParams(0, u"F1", u"V", 1000.0f, 1.0f, -1.0f, 0.0f);
    });
    ASSERT_GT(cookieA, 0);
    b->Subscribe([&](ServerEvent e, double arg) { seenB.emplace_back(e, arg); });

    ASSERT_EQ(a->CreateOutputChannels(1), 0);
    ASSERT_EQ(a->SetOutputChannelParams(0, u"F1", u"V", 1000.0f, 1.0f, -1.0f, 0.0f), 0);
    ASSERT_EQ(a->SetOutputChannelParams(0, u"F1", u"V", 1000.0f, 1.0f, -1.0f, 0.0f), 0);  // unchanged: silent
    server.AdvanceTo(0.1);                                                                // one block: no jump
    server.AdvanceTo(5.0);                                                                // a jump
    server.SetServerState(3);
    ASSERT_EQ(a->DeleteOutputChannels(), 0);

    // The argument depends on the event: the new channel count, the index of the changed channel,
    // the new time or the new state. The five entries also fix the order, and the two silent
    // calls, the repeated parameters and the single-block advance, must leave no trace.
    const std::vector<std::pair<ServerEvent, double>> expected = {
        {ServerEvent::ChannelsChanged, 5}, {ServerEvent::ParametersChanged, 4}, {ServerEvent::TimeChanged, 5.0},
        {ServerEvent::StateChanged, 3},    {ServerEvent::ChannelsChanged, 4},
    };
    EXPECT_EQ(seenA, expected);
    EXPECT_EQ(seenB, expected);
    // The last event came from deleting the output, so a count of 4 shows that the handler already
    // sees the list after the change.
    EXPECT_EQ(countInHandler, 4);

    a->Unsubscribe(cookieA);
    server.SetServerState(1);
    EXPECT_EQ(seenA.size(), expected.size());
    EXPECT_EQ(seenB.size(), expected.size() + 1);
}

TEST(SimServer, ConnectReportsNoServerWhenUnavailable) {
    SimServer server(SimServer::DefaultChannels());
    auto ctl = server.OpenControl();
    server.SetConnectable(false);
    EXPECT_LT(ctl->Connect(), 0);
    server.SetConnectable(true);
    EXPECT_EQ(ctl->Connect(), 0);
    EXPECT_EQ(ctl->Disconnect(), 0);
}

TEST(SimServer, RealTimeClockIgnoresTheCaller) {
    SimServer::Options o;
    o.clock = SimServer::ClockMode::RealTime;
    SimServer server(SimServer::DefaultChannels(), o);
    // In real-time mode this call must not move the clock. The checks use wide bounds since the
    // time that really passes is not under the test's control.
    server.AdvanceTo(1000.0);
    EXPECT_LT(server.Now(), 1000.0);
    EXPECT_GE(server.Now(), 0.0);
    auto ctl = server.OpenControl();
    const double t = ctl->GetChannelTime(0);
    // Whether a first block is complete by now depends on scheduling, so both outcomes are
    // accepted.
    EXPECT_TRUE(t == SimServer::kNoDataTime || t >= 0.0);
}

TEST(SimServer, LevelIsTheRmsOfTheNewestBlock) {
    SimServer server({Input(u"s", 10000.0f, SourceSpec::Kind::Sine, 50.0, 2.0),
                      Input(u"c", 1000.0f, SourceSpec::Kind::Const, 0.0, -3.0)});
    auto ctl = server.OpenControl();
    EXPECT_EQ(ctl->GetChannelLevel(1), 0.0f);
    server.AdvanceTo(1.0);
    // A block of 0.1 s holds exactly five periods of 50 Hz, so the RMS is amplitude / sqrt(2),
    // about 1.414, with no error from a partial period. For the constant -3 the sign is lost in
    // squaring and the level is 3.
    EXPECT_NEAR(ctl->GetChannelLevel(1), 2.0 / std::sqrt(2.0), 1e-4);
    EXPECT_NEAR(ctl->GetChannelLevel(2), 3.0, 1e-6);
    // An index out of range gives 0, the same as a channel without data, so the level alone cannot
    // tell the two apart.
    EXPECT_EQ(ctl->GetChannelLevel(9), 0.0f);
}

// The constructor has no way to return an error, so it replaces unusable values and still gives a
// working server. Create refuses the same configurations, returning null and a message that names
// the problem.
TEST(SimServer, BadDirectConfigurationIsClamped) {
    ChannelConfig c = Input(u"bad", std::nanf(""), SourceSpec::Kind::Sine, std::nan(""));
    ChannelConfig fast = Input(u"fast", 1e12f, SourceSpec::Kind::Const, 0.0);
    ChannelConfig file = Input(u"f", 100.0f, SourceSpec::Kind::File, 0.0);
    file.source.path = "/nonexistent/x.f32";
    SimServer::Options small;
    // The buffer length is rate times seconds, so a short buffer matters for the channel that is
    // clamped to kMaxRate.
    small.bufferSeconds = 1.0;
    SimServer server({c, fast, file}, small);
    auto ctl = server.OpenControl();
    EXPECT_EQ(ctl->GetChannelRate(1), 1000.0f);
    EXPECT_EQ(ctl->GetChannelRate(2), static_cast<float>(SimServer::kMaxRate));
    server.AdvanceTo(1.0);
    float v = kSentinel;
    // The file does not exist, yet the channel still delivers samples, all expected to be zero,
    // instead of failing the read.
    ASSERT_EQ(ctl->ReadChannelBlock(3, 0, 0.5, 1, &v), 1);
    EXPECT_EQ(v, 0.0f);
    ASSERT_EQ(ctl->ReadChannelBlock(1, 0, 0.5, 1, &v), 1);
    // The frequency is NaN as well as the rate; used as it is, it would turn the sine samples into
    // NaN.
    EXPECT_TRUE(std::isfinite(v));

    std::string error;
    EXPECT_EQ(SimServer::Create({c}, {}, &error), nullptr);
    EXPECT_NE(error.find("rate"), std::string::npos) << error;
    EXPECT_EQ(SimServer::Create({file}, {}, &error), nullptr);
    EXPECT_NE(error.find("/nonexistent/x.f32"), std::string::npos) << error;
    EXPECT_NE(SimServer::Create(SimServer::DefaultChannels(), {}, &error), nullptr);
}

TEST(SimServer, ConnectionMayOutliveTheServer) {
    std::unique_ptr<DataServer> ctl;
    {
        SimServer server(SimServer::DefaultChannels());
        ctl = server.OpenControl();
        ASSERT_EQ(ctl->CreateOutputChannels(1), 0);
    }
    // Without its server a connection reports an empty channel list, and state and read calls
    // return -1. The output it created earlier no longer counts, and ctl itself is destroyed only
    // after these checks.
    EXPECT_EQ(ctl->GetChannelCount(), 0);
    EXPECT_EQ(ctl->GetChannelState(0), -1);
    float v = 0;
    EXPECT_EQ(ctl->ReadChannelBlock(0, 0, 0.0, 1, &v), -1);
}

// Workers of several connections write their outputs and read inputs and each other's outputs
// while the clock advances; every sample delivered must be the one that belongs to its index.
TEST(SimServer, ConcurrentReadersAndWriters) {
    SimServer server(SimServer::DefaultChannels());
    constexpr int kWorkers = 4;
    constexpr int kBlocks = 200;
    std::vector<std::unique_ptr<DataServer>> ctls;
    for (int w = 0; w < kWorkers; ++w) {
        ctls.push_back(server.OpenControl());
        ASSERT_EQ(ctls.back()->CreateOutputChannels(1), 0);
        ASSERT_EQ(ctls.back()->SetOutputChannelParams(0, u"W" + std::u16string(1, char16_t(u'0' + w)), u"", 1000.0f, 1,
                                                      -1, 0),
                  0);
    }
    // The threads report problems through this flag because an ASSERT inside a lambda would only
    // leave that lambda. The waiting loops test it too, so one failure lets the workers and the
    // clock finish instead of waiting for each other.
    std::atomic<bool> failed{false};
    // Blocks finished per worker, stored by that worker and read by the clock thread.
    std::atomic<int> done[kWorkers] = {};
    // Advances like an as-fast-as-possible runner: at most two blocks ahead of the slowest worker.
    std::thread clock([&] {
        // Step b waits until each worker has finished b - 2 blocks, for example three blocks
        // before step 5. The limit matters because the 10 s buffer holds 100 blocks and the run
        // has 200: an unchecked clock could overwrite samples before a slow worker reads them.
        for (int b = 1; b <= kBlocks && !failed; ++b) {
            for (int w = 0; w < kWorkers; ++w)
                while (done[w].load() + 2 < b && !failed) std::this_thread::yield();
            server.AdvanceTo(0.1 * b);
        }
    });
    // Another program comes and goes meanwhile: its outputs are appended after the workers'
    // and removed again, and its event handler runs on whichever thread causes an event.
    std::atomic<bool> churnStop{false};
    std::atomic<int> events{0};
    std::thread churn([&] {
        auto other = server.OpenControl();
        while (!churnStop) {
            const int cookie = other->Subscribe([&](ServerEvent, double) { events.fetch_add(1); });
            if (other->CreateOutputChannels(3) != 0) failed = true;
            (void)other->SetOutputChannelParams(2, u"tmp", u"", 2000.0f, 1, -1, 0);
            for (int j = 0; j < other->GetChannelCount(); ++j) (void)other->GetChannelName(j);
            (void)other->DeleteOutputChannels();
            other->Unsubscribe(cookie);
        }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            DataServer& ctl = *ctls[w];
            std::vector<float> buf(1000), out(100);
            // Summed block by block, so the wait below relies on the reported time not falling
            // short of such a sum. If it did for the last block, no further advance would come to
            // end the wait.
            double t = 0.0;
            for (int b = 0; b < kBlocks && !failed; ++b, t += 0.1) {
                while (ctl.GetChannelTime(0) < t && !failed) std::this_thread::yield();
                const int got = ctl.ReadChannelBlock(1, 0, t, 1000, buf.data());
                if (got != 1000) failed = true;
                // Sample i of block b has the index b * 1000 + i on the 10 kHz input, and the
                // comparison is exact, so a torn or shifted block is caught.
                for (int i = 0; i < got; ++i)
                    if (buf[i] != SineAt(50.0, 1.0, 10000.0, b * 1000 + i)) failed = true;
                for (int i = 0; i < 100; ++i) out[i] = static_cast<float>(b * 100 + i);
                if (ctl.WriteOutputBlock(0, t, 100, out.data()) != 0) failed = true;
                // Read a neighbour's output; whatever is delivered must be right.
                const int other = 4 + (w + 1) % kWorkers;
                // The neighbour may not have written this block yet, so a result of 0 is no
                // failure here, unlike the input read above.
                const int n = ctl.ReadChannelBlock(other, 0, t, 100, buf.data());
                for (int i = 0; i < n; ++i)
                    if (buf[i] != static_cast<float>(b * 100 + i)) failed = true;
                (void)ctl.GetChannelLevel(other);
                (void)ctl.GetChannelName(other);
                // Stored last, since it allows the clock to move on: after block b it may run step
                // b + 3.
                done[w].store(b + 1);
            }
        });
    }
    for (auto& th : workers) th.join();
    clock.join();
    // Must be set before the join, as the churn loop ends on nothing else. The flag is checked
    // after every thread has been joined, so a late failure still counts.
    churnStop = true;
    churn.join();
    EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace lyr::server

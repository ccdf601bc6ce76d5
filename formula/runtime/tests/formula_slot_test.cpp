// The slot cycle over the simulated server: conversion, build, block time, output, the
// worker loop's flags and clocks, and what each slot keeps to itself.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "formula/engine/Compiler.h"
#include "formula/runtime/BlockClock.h"
#include "formula/runtime/FormulaSlot.h"
#include "platform/server/SimServer.h"

namespace lyr::formula {
namespace {

using lyr::server::ChannelConfig;
using lyr::server::SimServer;
using lyr::server::SourceSpec;

// A ramp of amplitude 1 has the sample's time in seconds as its value, and a constant source has
// its amplitude, so the tests can work out expected outputs by hand.
ChannelConfig Channel(std::u16string name, float rate, SourceSpec::Kind kind, double amplitude = 1.0) {
    ChannelConfig c;
    c.name = std::move(name);
    c.rate = rate;
    c.source.kind = kind;
    c.source.amplitude = amplitude;
    c.source.frequency = 1.0;  // ramp: 1 per second
    return c;
}

// A simulated server with a connected control and its output channels already created. Slots keep
// a reference to `control`, so a test declares its Rig before its slots, which are then destroyed
// first.
struct Rig {
    explicit Rig(std::vector<ChannelConfig> channels, int outputs = 1,
                 SimServer::ClockMode mode = SimServer::ClockMode::Virtual) {
        SimServer::Options o;
        o.clock = mode;
        sim = std::make_unique<SimServer>(std::move(channels), o);
        control = sim->OpenControl();
        EXPECT_GE(control->Connect(), 0);
        EXPECT_EQ(control->CreateOutputChannels(outputs), 0);
    }
    // Fills the table, converts and builds, in the order the slot needs. Build also clears the
    // rebuild flag that Convert set, so the slot returned has no rebuild pending.
    std::unique_ptr<FormulaSlot> Slot(int index, std::u16string_view formula) {
        auto slot = std::make_unique<FormulaSlot>(index, *control, 1e9);
        slot->FillChannelTable();
        auto postfix = slot->Convert(formula);
        EXPECT_TRUE(postfix) << (postfix ? "" : postfix.error().reason);
        EXPECT_TRUE(slot->Build());
        return slot;
    }
    std::unique_ptr<SimServer> sim;
    std::unique_ptr<lyr::server::DataServer> control;
};

TEST(FormulaSlot, StepsComputeWriteAndDeriveTheBlockTimeFromTheBlockIndex) {
    Rig rig({Channel(u"A", 1000.0f, SourceSpec::Kind::Ramp)});
    auto slot = rig.Slot(0, u"<A> * 2 + 1");
    // 0.1 s at 1000 Hz is 100 samples, and the reported rate is ten blocks of them per second.
    ASSERT_EQ(slot->BlockSize(), 100);
    EXPECT_EQ(slot->OutputRate(), 1000);
    VirtualClock clock(*rig.sim);
    slot->StartAt(0.3);
    for (int b = 0; b < 1000; ++b) {
        ASSERT_EQ(clock.Poll(*slot, {}), BlockClock::Wait::Ready) << b;
        const double t = slot->BlockTime();
        const float* y = slot->Step();
        ASSERT_NEAR(y[0], 2.0 * t + 1.0, 1e-3) << b;
    }
    // 1000 steps of 0.1 s from 0.3: the time is computed, not accumulated.
    EXPECT_EQ(slot->BlocksDone(), 1000);
    // Exact equality holds because BlockTime does one multiplication and one addition, the same as
    // here; adding 0.1 a thousand times would gather rounding error.
    EXPECT_EQ(slot->BlockTime(), 0.3 + 0.1 * 1000.0);
    EXPECT_EQ(slot->Worker().blockTime, slot->BlockTime());
    // The last block is on the server as the slot's output (server channel after the inputs).
    std::vector<float> out(100, -1.0f);
    const int32_t outputChannel = rig.control->GetChannelCount() - 1;
    // The last of the 1000 blocks has index 999 and so starts at 0.3 + 99.9 = 100.2 s.
    EXPECT_EQ(rig.control->ReadChannelBlock(outputChannel, 0, 100.2, 100, out.data()), 100);
    // Sample 50 lies 50 / 1000 = 0.05 s into the block, so the ramp is at 100.25 and the output at
    // 201.5.
    EXPECT_NEAR(out[50], 2.0 * (100.2 + 0.05) + 1.0, 1e-3);
}

TEST(FormulaSlot, ConversionErrorsKeepTheTreeAndGiveThePosition) {
    Rig rig({Channel(u"A", 1000.0f, SourceSpec::Kind::Const, 3.0)});
    auto slot = rig.Slot(0, u"<A> + 1");
    auto refused = slot->Convert(u"<A> + <B>");
    ASSERT_FALSE(refused);
    // The position counts in the blank-free text "<A>+<B>", where the second "<" is at 4; in the
    // text as typed it is at 6.
    EXPECT_EQ(refused.error().position, 4);
    EXPECT_FALSE(slot->Worker().rebuild);
    VirtualClock clock(*rig.sim);
    slot->StartAt(0.0);
    ASSERT_EQ(clock.Poll(*slot, {}), BlockClock::Wait::Ready);
    // The old tree still runs: 3 + 1 = 4.
    EXPECT_EQ(slot->Step()[0], 4.0f);
}

TEST(FormulaSlot, EachSlotDrawsItsOwnNoiseSequenceOnOneThread) {
    Rig rig({Channel(u"A", 1000.0f, SourceSpec::Kind::Const)}, 2);
    // Stepped alternately on one thread, each slot draws the sequence a worker thread of its own
    // would: the two give equal blocks.
    auto c = rig.Slot(0, u"<whitenoise>");
    auto d = rig.Slot(1, u"<whitenoise>");
    // No clock is polled here, as the formula reads no channel and has no input to wait for.
    for (int k = 0; k < 3; ++k) {
        const float* yc = c->Step();
        // Copied because the samples Step returns are valid only until that slot's next step.
        const std::vector<float> vc(yc, yc + 100);
        const float* yd = d->Step();
        const std::vector<float> vd(yd, yd + 100);
        // With one generator shared between the slots, the second would continue where the first
        // left off and the blocks would differ.
        EXPECT_EQ(vc, vd) << k;
    }
}

TEST(FormulaSlot, BuildFailuresAndVanishedChannelsAreReportedNamingTheSlot) {
    Rig rig({Channel(u"A", 1000.0f, SourceSpec::Kind::Const), Channel(u"B", 1000.0f, SourceSpec::Kind::Const)}, 3);
    // Emptied first so that a message left by an earlier test cannot satisfy the search below.
    ClearMathErrorLog();
    auto slot = std::make_unique<FormulaSlot>(2, *rig.control, 1e9);
    slot->FillChannelTable();
    // Converted while <B> still exists, so the name is accepted here and the failure arises in
    // Build, after the channel is removed.
    ASSERT_TRUE(slot->Convert(u"<B> * 2"));
    int32_t idB = 0;
    rig.control->GetChannelId(2, &idB);
    ASSERT_TRUE(rig.sim->RemoveChannelById(idB));
    const Status built = slot->Build();
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().reason.find("<B>"), std::string::npos) << built.error().reason;
    const std::u16string log = MathErrorLog();
    // The log numbers slots from 1, so index 2 appears as 3.
    EXPECT_NE(log.find(u"формула 3: the formula does not run"), std::u16string::npos);
    EXPECT_EQ(slot->BlockSize(), 100);  // a COVoid runs instead
    ClearMathErrorLog();
}

TEST(SlotLoop, RebuildsOnTheFlagAndStopsOnTheTokenWithTheServerClock) {
    // Real time is needed because ServerClock only waits for the server's time and does not
    // advance it.
    Rig rig({Channel(u"A", 1000.0f, SourceSpec::Kind::Const, 2.0)}, 1, SimServer::ClockMode::RealTime);
    auto slot = rig.Slot(0, u"<A> + 1");
    slot->StartAt(0.0);
    ServerClock clock;
    int cycles = 0;
    bool changed = false;
    SlotLoopHooks hooks;
    hooks.onCycle = [&](FormulaSlot& s) {
        // Two blocks of the first formula must be done before the change, and `changed` keeps
        // later cycles from converting and rebuilding again.
        ++cycles;
        // The owner changes the formula while the worker waits in the cycle call.
        if (!changed && s.BlocksDone() >= 2) {
            changed = true;
            ASSERT_TRUE(s.Convert(u"<A> * 10"));
        }
    };
    // Declared after the slot, clock and hooks it uses, so that on an early exit the jthread is
    // stopped and joined before they are destroyed.
    std::jthread worker([&](std::stop_token stop) { RunSlotLoop(*slot, clock, stop, hooks); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<float> out(100, 0.0f);
    const int32_t outputChannel = rig.control->GetChannelCount() - 1;
    float last = 0.0f;
    while (std::chrono::steady_clock::now() < until) {
        const double t = rig.control->GetChannelTime(outputChannel);
        if (t > 0.0 && rig.control->ReadChannelBlock(outputChannel, 0, t, 100, out.data()) == 100) last = out[0];
        // The new formula gives 2 * 10 = 20 and the old one 2 + 1 = 3, so 20 can only come from
        // the rebuilt tree.
        if (last == 20.0f) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(last, 20.0f);
    const auto stopAt = std::chrono::steady_clock::now();
    worker.request_stop();
    // Joining also orders the worker's writes before the read of `cycles`, which is a plain int.
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::milliseconds(500));
    EXPECT_GT(cycles, 2);
}

TEST(SlotLoop, ResyncTakesTheBlockTimeFromTheServerClockAndTheStopFlagEndsTheLoop) {
    Rig rig({Channel(u"A", 1000.0f, SourceSpec::Kind::Ramp)});
    rig.sim->AdvanceTo(7.0);
    auto slot = rig.Slot(0, u"<A>");
    // Without the resync the loop would start at 0; the flag makes the first pass replace this
    // time with the server's.
    slot->StartAt(0.0);
    slot->Worker().resync = true;
    ServerClock clock;
    SlotLoopHooks hooks;
    double firstTime = -1.0;
    hooks.onCycle = [&](FormulaSlot& s) {
        // The hook runs after the pass, when a computed block has already moved the block time on
        // by 0.1 s; taking that off gives the time the block was computed for.
        if (firstTime < 0.0) firstTime = s.BlockTime() - kBlockSeconds;
        // Read at the top of the loop, so it ends after this one pass; the empty token passed
        // below can never request a stop.
        s.Worker().stop = true;
    };
    EXPECT_EQ(RunSlotLoop(*slot, clock, {}, hooks), FormulaSlot::Pass::Stopped);
    EXPECT_NEAR(firstTime, 6.9, 1e-6);
    EXPECT_FALSE(slot->Worker().resync);
}

}  // namespace
}  // namespace lyr::formula

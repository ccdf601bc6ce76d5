/*
 * Runs the two sample streams against an emulated USB module through the driver's control
 * requests. A test sets the transfer geometry, starts a direction, polls the parameter block until
 * a counter reaches its target, then compares the ring with values computed from packet number and
 * sample index. Packet numbers start at 1, so with no wrap or restart packet n begins at (n - 1)
 * times the samples per packet. A packet limit brings the counter to rest, which makes waiting for
 * an exact number possible. The block's adcRunning and the context's adcActive are checked
 * separately, because a request can outlive the running flag.
 */
#include <atomic>

#include "drivers/common/tests/DriverFixture.h"

namespace lyr::usbdaq::test {
namespace {

using usb::EmulatedModule;

class StreamTest : public DriverTest {
protected:
    void SetUp() override { Boot(); }

    // Call this before the start: a geometry change under a running stream ends it with result 8.
    void Geometry(std::uint16_t samples, std::uint16_t packets) {
        ASSERT_EQ(SetParams([&](DSP_PARAMS& p) {
                      p.adcSamplesPerPacket = samples;
                      p.adcPacketsPerTransfer = packets;
                  }),
                  0u);
    }
    // Expects packet number n's samples at ring position pos.
    void ExpectPacketAt(std::uint64_t n, std::uint32_t pos, std::uint32_t samples) {
        // The index is not wrapped at the ring's end, so pos must already be reduced to the ring
        // and the whole packet must fit behind it.
        for (std::uint32_t i = 0; i < samples; ++i)
            ASSERT_EQ(ctx->adc.ringAddress[pos + i], EmulatedModule::SampleValue(n, i))
                << "packet " << n << " sample " << i;
    }
};

TEST_F(StreamTest, SamplesLandInTheRingInPacketOrder) {
    Geometry(160, 4);
    module->SetPacketLimit(400);
    ASSERT_EQ(Start(0), 0u);
    EXPECT_TRUE(module->InputRunning());
    ASSERT_TRUE(WaitFor([](const DSP_PARAMS& p) { return p.adcPacketNumber == 400; }));
    DSP_PARAMS p = Get();
    EXPECT_EQ(p.adcWritePosition, 400u * 160);
    EXPECT_NE(p.adcCompletionTime, 0u);
    // Packet 200, for example, is expected at 199 * 160 = 31840; packets 1 and 2 check the origin
    // and the step, packet 400 the end.
    for (std::uint64_t n : {1, 2, 200, 400}) ExpectPacketAt(n, static_cast<std::uint32_t>((n - 1) * 160), 160);
    EXPECT_EQ(Start(0), 1u);  // already running
    EXPECT_EQ(Stop(0), 0u);
    EXPECT_EQ(Get().adcRunning, 0);
    EXPECT_FALSE(module->InputRunning());
    EXPECT_EQ(ctx->adcActive, 0);
}

TEST_F(StreamTest, LostPacketIsFilledWithZeros) {
    Geometry(160, 1);
    module->DropPackets({102});
    module->SetPacketLimit(110);
    ASSERT_EQ(Start(0), 0u);
    // The limit counts delivered packets, not numbers: 110 packets with 102 left out carry the
    // numbers 1 to 101 and 103 to 111.
    ASSERT_TRUE(WaitFor([](const DSP_PARAMS& p) { return p.adcPacketNumber == 111; }));
    EXPECT_EQ(Get().adcWritePosition, 111u * 160);
    ExpectPacketAt(101, 100 * 160, 160);
    // The gap keeps its 160 samples, 16160 to 16319, so packet 103 still lands at 102 * 160 =
    // 16320.
    for (std::uint32_t i = 0; i < 160; ++i) ASSERT_EQ(ctx->adc.ringAddress[101 * 160 + i], 0) << i;
    ExpectPacketAt(103, 102 * 160, 160);
    Stop(0);
}

TEST_F(StreamTest, FallingNumberResynchronisesWithoutFilling) {
    Geometry(100, 2);
    module->RestartAfter(100);  // the module restarts its count after packet 100
    module->SetPacketLimit(120);
    ASSERT_EQ(Start(0), 0u);
    // The wait uses the write position because the packet number passes 20 twice, once before the
    // restart and once after it. The position keeps growing to 120 * 100 = 12000.
    ASSERT_TRUE(WaitFor([](const DSP_PARAMS& p) { return p.adcWritePosition == 120u * 100; }));
    DSP_PARAMS p = Get();
    EXPECT_EQ(p.adcPacketNumber, 20u);
    ExpectPacketAt(100, 99 * 100, 100);
    ExpectPacketAt(1, 100 * 100, 100);
    ExpectPacketAt(20, 119 * 100, 100);
    Stop(0);
}

TEST_F(StreamTest, JumpOfMoreThan200EndsWith11) {
    Geometry(160, 1);
    module->JumpAfter(100, 400);
    ASSERT_EQ(Start(0), 0u);
    ASSERT_TRUE(WaitFor([](const DSP_PARAMS& p) { return p.result == 11; }));
    EXPECT_EQ(Get().adcRunning, 0);
    // The counter stays at the last accepted packet; the one that jumped is not counted. These
    // fields are read before the stop, which resets the result.
    EXPECT_EQ(Get().adcPacketNumber, 100u);
    EXPECT_EQ(ctx->adcActive, 0);
    EXPECT_EQ(Stop(0), 0u);
    EXPECT_EQ(Get().result, 0u);  // the stop clears the stop reason
}

struct RingCase {
    std::uint32_t ring, packetsSent, expectPos;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RingCase.
void PrintTo(const RingCase& c, std::ostream* os) { *os << "ring " << c.ring << ", " << c.packetsSent << " packets"; }

class SmallestRing : public StreamTest, public ::testing::WithParamInterface<RingCase> {};

TEST_P(SmallestRing, HoldsTwoFullTransfersAndWrapsToZero) {
    ASSERT_EQ(SetRing(0, GetParam().ring), 0u);
    // One transfer is 252 * 64 = 16128 samples (0x3F00), so the 0x7E00 ring holds exactly two, or
    // 128 whole packets, and no packet is split at the wrap.
    Geometry(252, 64);
    module->SetPacketLimit(GetParam().packetsSent);
    ASSERT_EQ(Start(0), 0u);
    ASSERT_TRUE(WaitFor([&](const DSP_PARAMS& p) { return p.adcPacketNumber == GetParam().packetsSent; }));
    EXPECT_EQ(Get().adcWritePosition, GetParam().expectPos);
    const std::uint64_t last = GetParam().packetsSent;
    // With 192 packets in the 0x7E00 ring, the last begins at 191 * 252 = 48132, which wraps to
    // 15876.
    const std::uint32_t pos = static_cast<std::uint32_t>(((last - 1) * 252) % GetParam().ring);
    ExpectPacketAt(last, pos, 252);
    Stop(0);
}

// The small ring is left half full, exactly full with the position back at 0, and half way through
// its second lap. The large ring takes the same 192 packets without wrapping.
INSTANTIATE_TEST_SUITE_P(Rings, SmallestRing,
                         ::testing::Values(RingCase{0x7E00, 64, 0x3F00}, RingCase{0x7E00, 128, 0},
                                           RingCase{0x7E00, 192, 0x3F00}, RingCase{0x100000, 192, 192 * 252}));

TEST_F(StreamTest, StartWithNoInputChannelPostsNothing) {
    ASSERT_EQ(SetParams([](DSP_PARAMS& p) { p.adcChannelMask = 0; }), 0u);
    EXPECT_EQ(Get().adcChannelCount, 0);
    // Counted after the parameters are set, so that the comparison below covers the start request
    // alone.
    const std::size_t cmds = module->Commands().size();
    EXPECT_EQ(Start(0), 1u);
    EXPECT_EQ(ctx->adcActive, 0);
    EXPECT_FALSE(module->InputRunning());
    EXPECT_EQ(module->Commands().size(), cmds);
}

TEST_F(StreamTest, StartWhileTheRequestIsInFlightIsRefused) {
    Geometry(160, 1);
    module->SetPacketLimit(10);  // the read after packet 10 stays in flight
    ASSERT_EQ(Start(0), 0u);
    ASSERT_TRUE(WaitFor([](const DSP_PARAMS& p) { return p.adcPacketNumber == 10; }));
    // The reset clears the running flag but leaves the read pending, so the flag alone cannot
    // decide whether a new start is possible.
    ASSERT_EQ(Call(IOCTL_DSP_RESET, DSP_PARAMS{}).result, 0u);
    EXPECT_EQ(Get().adcRunning, 0);
    EXPECT_EQ(Start(0), 1u);  // the old request still owns the bounce buffer
    EXPECT_EQ(Get().adcRunning, 0);
    EXPECT_EQ(Stop(0), 0u);  // aborts the pending read and returns once it completed
    EXPECT_EQ(ctx->adcActive, 0);
    // Zero lifts the limit, which lets the counter pass 100 below.
    module->SetPacketLimit(0);
    EXPECT_EQ(Start(0), 0u);
    EXPECT_TRUE(WaitFor([](const DSP_PARAMS& p) { return p.adcPacketNumber > 100; }));
    Stop(0);
}

TEST_F(StreamTest, ConcurrentStartsPostOneRequest) {
    Geometry(160, 8);
    module->SetPacketLimit(800);
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            // Each thread has its own block and request; the file handle and the device are what
            // they share.
            DSP_PARAMS p{};
            wdf::DeviceControlRequest r(file.get(), kPid, IOCTL_DSP_START,
                                        std::vector<std::uint8_t>(p.bytes(), p.bytes() + sizeof p), sizeof p);
            device->DeviceControl(r);
            // The 32-bit word at byte 896 of the returned block is the result, and 0 counts as a
            // successful start.
            if (wdf::LoadLe<std::uint32_t>(r.Output().data(), 896) == 0) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 1);
    // One request and one packet counter: every packet sits at its place.
    ASSERT_TRUE(WaitFor([](const DSP_PARAMS& p) { return p.adcPacketNumber == 800; }));
    EXPECT_EQ(Get().adcWritePosition, 800u * 160);
    // A step of 37 is coprime to the 8 packets of a transfer, so the 22 sampled packets cover
    // every slot of a transfer.
    for (std::uint64_t n = 1; n <= 800; n += 37) ExpectPacketAt(n, static_cast<std::uint32_t>((n - 1) * 160), 160);
    Stop(0);
}

TEST_F(StreamTest, BogusGeometryFromPutParametersIsRefused) {
    struct Case {
        // The 160 x 200 case has a packet size that other tests stream with, so its packet count
        // is what gets it refused; 253 is one above the 252 used by the ring test.
        std::uint16_t samples, packets;
    } cases[] = {{1000, 1}, {160, 200}, {160, 0}, {0, 1}, {253, 1}};
    for (const Case& c : cases) {
        DSP_PARAMS p = Get();
        p.adcSamplesPerPacket = c.samples;
        p.adcPacketsPerTransfer = c.packets;
        // Storing the block succeeds even with these values, so the refusal has to come from the
        // start.
        ASSERT_EQ(Call(IOCTL_DSP_PUT_PARAMS, p).result, 0u);
        EXPECT_EQ(Start(0), 17u) << c.samples << " x " << c.packets;
        EXPECT_EQ(Get().adcRunning, 0);
    }
}

TEST_F(StreamTest, GeometryChangedUnderARunningStreamStopsWith8) {
    Geometry(160, 16);
    ASSERT_EQ(Start(0), 0u);
    ASSERT_TRUE(WaitFor([](const DSP_PARAMS& p) { return p.adcPacketNumber > 100; }));
    // Alternating ring lengths, and a block installed with impossible sizes.
    for (int i = 0; i < 200 && Get().adcRunning; ++i) (void)SetRing(0, i % 2 ? 0x100000 : 0x7E00);
    // The block's result is the stop reason only until the next request writes its own, so
    // the impossible sizes are installed only while the stream still runs.
    if (Get().adcRunning) {
        DSP_PARAMS p = Get();
        p.adcSamplesPerPacket = 5000;
        // Sixteen more samples take this position past 32 bits to 0, so a bounds check on a plain
        // 32-bit sum would see a small, plausible number.
        p.adcWritePosition = 0xFFFFFFF0;
        (void)Call(IOCTL_DSP_PUT_PARAMS, p);
    }
    ASSERT_TRUE(WaitFor([](const DSP_PARAMS& q) { return q.adcRunning == 0; }));
    // Read before the stop, since a stop sets the result back to 0.
    EXPECT_EQ(Get().result, 8u);
    Stop(0);
}

TEST_F(StreamTest, OutputStreamSendsTheRingAndInputStopEndsBoth) {
    DSP_PARAMS m = Call(IOCTL_DSP_MAP_RING, [] {
        DSP_PARAMS p{};
        p.direction = 1;
        return p;
    }());
    ASSERT_EQ(m.result, 0u);
    auto* ring = reinterpret_cast<std::uint16_t*>(m.dacRingUserAddress.get());
    // The ring is filled through the mapped address before the start, because the stream reads it
    // from sample 0 at once. The factor 3 is odd, so no value repeats within 65536 samples.
    for (std::uint32_t i = 0; i < 0x100000; ++i) ring[i] = static_cast<std::uint16_t>(i * 3);
    EXPECT_EQ(Start(1), 0u);
    EXPECT_TRUE(module->OutputRunning());
    EXPECT_EQ(Start(1), 1u);
    ASSERT_TRUE(WaitFor([](const DSP_PARAMS& p) { return p.dacPacketsSent >= 400; }));
    module->SetPacketLimit(50);
    ASSERT_EQ(Start(0), 0u);
    // Only the input is stopped here, yet the checks below expect the output to have ended too.
    EXPECT_EQ(Stop(0), 0u);
    DSP_PARAMS p = Get();
    EXPECT_EQ(p.dacRunning, 0u);
    EXPECT_EQ(p.adcRunning, 0);
    EXPECT_EQ(ctx->dacActive, 0);
    EXPECT_FALSE(module->OutputRunning());
    // Packet k carries samples k*S .. k*S+S-1 of the ring (S = 250).
    auto out = module->OutputBytes();
    ASSERT_GE(out.size(), 3u * 512);
    for (std::size_t k : {0, 1, 2}) {
        // Sample 49 of packet 2, for example, is ring sample 549 and must read 1647. The 250
        // samples fill 500 of the packet's 512 bytes.
        for (std::size_t i = 0; i < 250; i += 49)
            EXPECT_EQ(wdf::LoadLe<std::uint16_t>(out.data(), 512 * k + 2 * i),
                      static_cast<std::uint16_t>((k * 250 + i) * 3));
    }
}

TEST_F(StreamTest, UnpluggedModuleEndsTheStreamAndFailsCommands) {
    Geometry(160, 4);
    ASSERT_EQ(Start(0), 0u);
    ASSERT_TRUE(WaitFor([](const DSP_PARAMS& p) { return p.adcPacketNumber > 40; }));
    module->Unplug();
    ASSERT_TRUE(WaitFor([](const DSP_PARAMS& p) { return p.adcRunning == 0; }));
    EXPECT_EQ(Get().result, 9u);
    EXPECT_EQ(Call(IOCTL_DSP_READ_STATE, DSP_PARAMS{}).result, 5u);
    EXPECT_EQ(Start(0), 37u);  // the request is posted, the module's start command fails with 5
    // Each start's request fails at once, racing the start's own command to the module: that a
    // failed request ended the stream meanwhile does not turn the module's failure into a refusal.
    for (int i = 0; i < 20; ++i) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The flag is read under the state lock because the request completes on another thread.
        // Starting while it is still set would give 1, as for any request in flight, and hide the
        // 37 expected here.
        auto inFlight = [&] {
            std::lock_guard sl(ctx->stateLock);
            return ctx->adcActive != 0;
        };
        while (inFlight() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_FALSE(inFlight());
        EXPECT_EQ(Start(0), 37u) << "start " << i;
    }
}

}  // namespace
}  // namespace lyr::usbdaq::test

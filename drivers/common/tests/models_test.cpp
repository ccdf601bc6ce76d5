// Table-driven tests over the nine drivers, each against a module of its own family.
#include <cmath>

#include "drivers/common/InterfaceClasses.h"
#include "drivers/common/tests/models_fixture.h"

namespace lyr::usbdaq::test {
namespace {

using usb::EmulatedModule;

// Runs the same checks on each of the nine drivers, taking the expected figures from the case
// table and not from the driver's own configuration. The fixture boots the row's driver before
// each test, so a test starts with a streaming-ready device and default parameters. The tests
// cover block sizes, the code table, ring bounds, a complete input stream, transfer limits and
// interface classes. The last test needs no device and compares configurations only.
class EveryModel : public ModelTest, public ::testing::WithParamInterface<ModelCase> {
protected:
    void SetUp() override { BootModel(GetParam().model(), FamilyModule(GetParam())); }
};

TEST_P(EveryModel, BlockSizeDecidesBetweenTooSmallAndServed) {
    const ModelCase& c = GetParam();
    struct Probe {
        std::uint32_t code;
        std::size_t length;
        wdf::NTSTATUS status;
    };
    // Each size is tried one byte short and exact, which pins the limit to the byte.
    const Probe probes[] = {
        {IOCTL_DSP_GET_PARAMS, c.block - 1, wdf::STATUS_BUFFER_TOO_SMALL},
        {IOCTL_DSP_GET_PARAMS, c.block, wdf::STATUS_SUCCESS},
        {Compact(IOCTL_DSP_GET_PARAMS), c.compact - 1, wdf::STATUS_BUFFER_TOO_SMALL},
        {Compact(IOCTL_DSP_GET_PARAMS), c.compact, wdf::STATUS_SUCCESS},
    };
    for (const Probe& p : probes) {
        DSP_PARAMS block{};
        IoResult x = Ioctl(p.code, &block, p.length, p.length);
        EXPECT_EQ(x.status, p.status) << std::hex << p.code << " with " << std::dec << p.length;
        // A refused request must report that nothing was returned.
        EXPECT_EQ(x.information, p.status == wdf::STATUS_SUCCESS ? p.length : 0u);
        // A compact reply is 24 bytes shorter than the wide block, so the fields of DSP_PARAMS are
        // not read from it.
        if (p.status == wdf::STATUS_SUCCESS && IsWide(p.code)) {
            EXPECT_STREQ(block.modelName, c.modelName);
            EXPECT_EQ(block.driverVersion, c.driverVersion);
        }
    }
}

TEST_P(EveryModel, CodeTableGivesPresentNopAndAbsentWithCompactTwins) {
    const ModelCase& c = GetParam();
    struct Row {
        unsigned first, last;
    };
    // The order must match the letters of the codes string, one letter per range. For usbdaqG,
    // "yn-" makes 0x00 to 0x0A present, 0x0B and 0x0C nop, and 0x0D to 0x0F absent.
    const Row rows[] = {{0x00, 0x0A}, {0x0B, 0x0C}, {0x0D, 0x0F}, {0x10, 0x11}, {0x12, 0x14}, {0x15, 0x15},
                        {0x16, 0x17}, {0x19, 0x19}, {0x20, 0x22}, {0x23, 0x24}, {0x25, 0x29}, {0x2A, 0x2E}};
    // A letter too few would make the loop read past the string's end.
    ASSERT_EQ(std::strlen(c.codes), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        for (unsigned n = rows[i].first; n <= rows[i].last; ++n) {
            // The wide and compact forms of a number must give the same answer, each measured
            // against its own block size.
            for (std::uint32_t code : {WideCode(n), CompactCode(n)}) {
                // A buffer one byte short: present codes reach the size check, nop codes
                // complete before it, absent codes are refused first.
                const std::size_t len = (IsWide(code) ? c.block : c.compact) - 1;
                DSP_PARAMS block{};
                IoResult x = Ioctl(code, &block, len, len);
                const wdf::NTSTATUS want = c.codes[i] == 'y'   ? wdf::STATUS_BUFFER_TOO_SMALL
                                           : c.codes[i] == 'n' ? wdf::STATUS_SUCCESS
                                                               : wdf::STATUS_INVALID_PARAMETER;
                EXPECT_EQ(x.status, want) << "code 0x" << std::hex << code;
            }
        }
    }
    // Codes beyond the table are absent everywhere.
    for (unsigned n : {0x18u, 0x1Au, 0x1Fu, 0x2Fu, 0x3Fu}) {
        // The full block is passed here, so the refusal can only be due to the code.
        DSP_PARAMS block{};
        EXPECT_EQ(Ioctl(WideCode(n), &block, c.block, c.block).status, wdf::STATUS_INVALID_PARAMETER) << n;
    }
}

TEST_P(EveryModel, RingLengthBounds) {
    const ModelCase& c = GetParam();
    // Both limits are inclusive: the value itself is accepted and its neighbour outside gets
    // result 3.
    EXPECT_EQ(Ring(0, c.adcRingMin - 1), 3u);
    EXPECT_EQ(Ring(0, c.adcRingMin), 0u);
    EXPECT_EQ(Ring(0, c.adcRingMax), 0u);
    EXPECT_EQ(Ring(0, c.adcRingMax + 1), 3u);
    // A driver without an output ring refuses even a length that another driver accepts.
    if (c.dacRingMax == 0) {
        EXPECT_EQ(Ring(1, 0x1000), 3u);
    } else {
        EXPECT_EQ(Ring(1, c.dacRingMin - 1), 3u);
        EXPECT_EQ(Ring(1, c.dacRingMin), 0u);
        EXPECT_EQ(Ring(1, c.dacRingMax), 0u);
        EXPECT_EQ(Ring(1, c.dacRingMax + 1), 3u);
    }
    // The last request, one above the maximum, was refused and must leave the length accepted
    // before it.
    EXPECT_EQ(GetModel().adcRingSamples, c.adcRingMax);
}

TEST_P(EveryModel, InputStreamCarriesTheModulesSamplesEndToEnd) {
    const DSP_PARAMS before = GetModel();
    const std::uint32_t S = before.adcSamplesPerPacket, P = before.adcPacketsPerTransfer;
    ASSERT_GT(S, 0u);
    ASSERT_GT(P, 0u);
    // Four whole transfers, so that no packets are left waiting in a part-filled one and the wait
    // below can end.
    const std::uint64_t packets = 4 * P;
    module->SetPacketLimit(packets);
    ASSERT_EQ(Direction(IOCTL_DSP_START, 0), 0u);
    EXPECT_TRUE(module->InputRunning());
    // Waits for the packet number, because the samples arrive after the start request has
    // returned.
    ASSERT_TRUE(WaitForModel([&](const DSP_PARAMS& p) { return p.adcPacketNumber == packets; }));
    EXPECT_EQ(GetModel().adcWritePosition, packets * S);
    // Packets are numbered from 1, so packet n starts at sample (n - 1) * S. The value depends on
    // packet and position, so a lost, doubled or shifted packet is noticed.
    for (std::uint64_t n = 1; n <= packets; ++n)
        for (std::uint32_t i = 0; i < S; ++i)
            ASSERT_EQ(ctx->adc.ringAddress[(n - 1) * S + i], EmulatedModule::SampleValue(n, i))
                << "packet " << n << " " << i;
    EXPECT_EQ(Direction(IOCTL_DSP_STOP, 0), 0u);
    // The stop has to reach both sides: the module ends its stream and the driver clears its own
    // state.
    EXPECT_FALSE(module->InputRunning());
    EXPECT_EQ(GetModel().adcRunning, 0);
    EXPECT_EQ(ctx->adcActive, 0);
}

TEST_P(EveryModel, PacketCountsNeverExceedTheBounceBuffers) {
    // 0xFFFF is the largest count the field can hold. The request must succeed, with the counts
    // cut down and not refused.
    ASSERT_EQ(SetModelParams([](DSP_PARAMS& p) {
                  p.adcPacketsPerTransfer = 0xFFFF;
                  p.dacPacketsPerTransfer = 0xFFFF;
                  p.adcChannelMask = 1;
                  p.dacChannelMask = 0;
              }),
              0u);
    const DSP_PARAMS p = GetModel();
    // Bounce buffers are measured in 16-bit samples, hence the factor 2 to compare bytes with
    // bytes.
    EXPECT_LE(std::size_t{p.adcPacketsPerTransfer} * kPacketBytes, std::size_t{ctx->adc.bounceSamples} * 2);
    // The floor of 512 bytes still allows a count of one packet where the driver has no output
    // bounce buffer.
    EXPECT_LE(std::size_t{p.dacPacketsPerTransfer} * kPacketBytes,
              std::max<std::size_t>(ctx->dac.bounceSamples * 2, 512));
    EXPECT_LE(p.adcPacketsPerTransfer, ctx->model->adcPacketsPerTransferMax);
}

TEST_P(EveryModel, InterfaceClassIsTheDriversOwn) {
    const ModelConfig& m = GetParam().model();
    EXPECT_EQ(device->InterfaceClass(), m.interfaceClass);
    // A driver is left out of its own comparison by the address of its configuration. The texts of
    // all others must differ, or a program looking for one driver would find another.
    for (const ModelCase& other : ModelCases())
        if (&other.model() != &m) {
            EXPECT_STRNE(other.model().interfaceClass, m.interfaceClass) << other.driver;
        }
}

// A new row in the case table is picked up here, and the driver name becomes the test's suffix.
INSTANTIATE_TEST_SUITE_P(Drivers, EveryModel, ::testing::ValuesIn(ModelCases()), CaseName);

TEST(InterfaceClasses, TheSharedHeaderNamesEveryDriversClass) {
    // Entries are matched by position, so this list and the case table must keep the same order
    // and grow together.
    const char* shared[] = {kInterfaceClassA, kInterfaceClassB, kInterfaceClassC, kInterfaceClassD, kInterfaceClassE,
                            kInterfaceClassF, kInterfaceClassG, kInterfaceClassH, kInterfaceClassI};
    const auto& cases = ModelCases();
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_STREQ(cases[i].model().interfaceClass, shared[i]) << cases[i].driver;
}

}  // namespace
}  // namespace lyr::usbdaq::test

/*
 * Follows a device from start through sleep and polling to release, and checks the conversions
 * between block formats on their own. The start tests vary the module's endpoints and identity
 * data and compare the start status or the parameters the driver derived. The power and poll tests
 * then watch the timer and the module's command log, which show whether the driver talked to the
 * module at a given moment. Parameterised tests keep inputs and expected values side by side in
 * their tables.
 */
#include <bit>

#include "drivers/common/tests/DriverFixture.h"
#include "platform/wdf/Level.h"

namespace lyr::usbdaq::test {
namespace {

using wdf::EndpointInfo;
using wdf::PipeType;

TEST(DspProtocol, CompactBlockMovesTheFieldsAfterTheAddresses) {
    DSP_PARAMS w{};
    w.adcChannelMask = 0x12345678;
    // Needs 33 bits, so narrowing drops the top one and 0x80000004 remains.
    w.adcRingUserAddress = 0x1'8000'0004ull;
    w.adcRingSamples = 0x7E00;
    w.result = 9;
    // The upper half only repeats bit 31, which makes this address recoverable by signed widening.
    w.userBuffer = 0xFFFF'FFFF'8000'0000ull;
    w.userLength = 600;
    w.moduleWord = 0x0102030405060708ull;
    DSP_PARAMS32 c{};
    NarrowParams(w, &c);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&c);
    EXPECT_EQ(wdf::LoadLe<std::uint32_t>(b, 12), 0x12345678u);
    EXPECT_EQ(wdf::LoadLe<std::uint32_t>(b, 768), 0x80000004u);
    EXPECT_EQ(wdf::LoadLe<std::uint32_t>(b, 776), 0x7E00u);  // 792 - 16
    EXPECT_EQ(wdf::LoadLe<std::uint32_t>(b, 880), 9u);       // 896 - 16
    EXPECT_EQ(wdf::LoadLe<std::uint32_t>(b, 892), 0x80000000u);
    EXPECT_EQ(wdf::LoadLe<std::uint32_t>(b, 896), 600u);                    // 920 - 24
    EXPECT_EQ(wdf::LoadLe<std::uint64_t>(b, 1488), 0x0102030405060708ull);  // 1512 - 24
    DSP_PARAMS back{};
    // Signed widening copies bit 31 upwards. That restores the user buffer address, while the ring
    // address becomes 0xFFFFFFFF80000004, since its original upper half is lost.
    WidenParams(c, &back, AddressWidening::Signed);
    EXPECT_EQ(back.userBuffer.get(), 0xFFFF'FFFF'8000'0000ull);
    EXPECT_EQ(back.adcRingUserAddress.get(), 0xFFFF'FFFF'8000'0004ull);
    // Unsigned widening fills the upper half with zero. The 64-bit module word is no address and
    // comes through whole in either mode.
    WidenParams(c, &back, AddressWidening::Unsigned);
    EXPECT_EQ(back.userBuffer.get(), 0x8000'0000ull);
    EXPECT_EQ(back.moduleWord.get(), 0x0102030405060708ull);
}

// WidenSingleBits works on bit patterns, and the language's float to double conversion serves as
// the reference. For example 1.0f is 0x3F800000 and must become 0x3FF0000000000000. Zero needs
// care: just adding the exponent difference of 896 would turn it into a tiny non-zero number.
TEST(DspProtocol, SingleWideningMatchesTheFloatingPointConversion) {
    for (float f : {1.0f, -2.5f, 0.00029583740234375f, 3.0e-5f, 1.0e30f, 0.0f}) {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
        EXPECT_EQ(WidenSingleBits(bits), std::bit_cast<std::uint64_t>(static_cast<double>(f))) << f;
    }
}

struct EndpointCase {
    const char* what;
    std::vector<EndpointInfo> endpoints;
    wdf::NTSTATUS expected;
};

// Found by the test framework when it prints a parameter, so a failing case is shown by its
// description and not as raw bytes.
void PrintTo(const EndpointCase& c, std::ostream* os) { *os << c.what; }

class PrepareHardware : public DriverTest, public ::testing::WithParamInterface<EndpointCase> {};

TEST_P(PrepareHardware, BindsTheFourBulkPipes) {
    usb::ModuleConfig c;
    c.endpoints = GetParam().endpoints;
    // Some cases are meant to fail, so Boot only records the start status.
    Boot(c, false);
    EXPECT_EQ(startStatus, GetParam().expected) << GetParam().what;
}

// Bit 7 of an endpoint address marks the IN direction: 0x02 and 0x86 carry data, 0x04 commands and
// 0x88 replies.
const EndpointInfo kOut2{0x02, PipeType::Bulk, 512}, kIn86{0x86, PipeType::Bulk, 512}, kOut4{0x04, PipeType::Bulk, 512},
    kIn88{0x88, PipeType::Bulk, 512};
// The address and the bulk type must both match for the four pipes. A further bulk endpoint is
// tolerated, but one with address 0 fails the start even when all four are present.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, PrepareHardware,
    ::testing::Values(EndpointCase{"all four", {kOut2, kIn86, kOut4, kIn88}, wdf::STATUS_SUCCESS},
                      EndpointCase{"extra endpoint ignored",
                                   {kOut2, kIn86, {0x81, PipeType::Bulk, 512}, kOut4, kIn88},
                                   wdf::STATUS_SUCCESS},
                      EndpointCase{"data IN missing", {kOut2, kOut4, kIn88}, wdf::STATUS_DEVICE_CONFIGURATION_ERROR},
                      EndpointCase{"reply IN interrupt",
                                   {kOut2, kIn86, kOut4, {0x88, PipeType::Interrupt, 512}},
                                   wdf::STATUS_DEVICE_CONFIGURATION_ERROR},
                      EndpointCase{"data OUT isochronous",
                                   {{0x02, PipeType::Isochronous, 512}, kIn86, kOut4, kIn88},
                                   wdf::STATUS_DEVICE_CONFIGURATION_ERROR},
                      EndpointCase{"endpoint address 0",
                                   {kOut2, kIn86, kOut4, kIn88, {0x00, PipeType::Bulk, 64}},
                                   wdf::STATUS_DEVICE_CONFIGURATION_ERROR}));

TEST_F(DriverTest, SilentModuleFailsPrepareHardware) {
    usb::ModuleConfig c;
    // Built by hand because the module must be silent before Start, and Boot would put a new one
    // in its place. No file is opened, so TearDown has none to close.
    module = std::make_unique<usb::EmulatedModule>(c);
    module->SetSilent(true);
    ASSERT_EQ(DriverEntry(usbdaqA::Model(), "", &driver), wdf::STATUS_SUCCESS);
    ASSERT_EQ(driver->AddDevice(module.get(), &device), wdf::STATUS_SUCCESS);
    GetDeviceContext(*device)->commandTimeoutMs = 50;
    EXPECT_EQ(device->Start(), wdf::STATUS_IO_DEVICE_ERROR);
}

TEST_F(DriverTest, InitialisationWritesTheModelDefaults) {
    usb::ModuleConfig c;
    c.adcChannels = 8;
    // 0.5f is 0x3F000000 and 0.25f is 0x3E800000. Both have 3 as their top four bits, so channel 1
    // keeps its own weight, while channel 2 starts with 0xC and falls back to the module's 0.5.
    c.adcWeightBits = std::bit_cast<std::uint32_t>(0.5f);
    c.adcChannelWeightBits[1] = std::bit_cast<std::uint32_t>(0.25f);
    c.adcChannelWeightBits[2] = 0xC0000000;  // top four bits differ from the module weight
    Boot(c);
    DSP_PARAMS p = Get();
    EXPECT_EQ(p.hasAdc, 1);
    EXPECT_EQ(p.hasDac, 0);
    EXPECT_EQ(p.adcChannels, 8);
    EXPECT_EQ(p.adcChannelMask, 0xFFu);
    EXPECT_EQ(p.adcChannelCount, 8);
    EXPECT_EQ(p.dacChannels, 0);
    EXPECT_DOUBLE_EQ(p.adcCountWeight, 0.5);
    EXPECT_DOUBLE_EQ(p.dacCountWeight, 0.000308990478515625);  // the module gives none
    EXPECT_EQ(p.adcChannelWeightBits[1], std::bit_cast<std::uint32_t>(0.25f));
    EXPECT_EQ(p.adcChannelWeightBits[2], std::bit_cast<std::uint32_t>(0.5f));
    // Index 8 is past the eight channels and gets no weight, not even the module's.
    EXPECT_EQ(p.adcChannelWeightBits[8], 0u);
    EXPECT_STREQ(p.modelName, "LYRD01");
    EXPECT_STREQ(p.driverVersionText, "Driver USB version 4.0.3 Mar 29 2012");
    EXPECT_EQ(p.driverVersion, 0x00040003u);
    EXPECT_EQ(p.adcRingSamples, 0x100000u);
    EXPECT_EQ(p.adcSamplesPerPacket, 160);
    EXPECT_EQ(p.adcTransferSamples, 160u);
    // The output transfer length is filled in although this module has no outputs.
    EXPECT_EQ(p.dacTransferSamples, 10000u);
    EXPECT_EQ(p.adcTransferSamplesMax, 0x3F00u);
    EXPECT_EQ(p.limitWords[0], 32);
    EXPECT_EQ(p.limitWords[3], 1);
    EXPECT_DOUBLE_EQ(p.adcClock, 14880000.0);
    EXPECT_DOUBLE_EQ(p.adcGainFactor[31], 1.0);
    EXPECT_EQ(p.word1340, 40000u);
    EXPECT_EQ(p.cmdParam3, 0x0005);  // low half of identity word 1
    EXPECT_EQ(p.moduleCount, 1);
    EXPECT_EQ(p.counterFrequency, 1'000'000'000u);
}

// What the module reports about itself, followed by what the driver should make of it. Values
// outside their range are replaced and do not fail the start.
struct IdentityCase {
    std::uint16_t channels;
    std::uint32_t weightBits;
    std::uint16_t count;
    std::string name;
    std::uint16_t expectChannels, expectHasAdc, expectCount;
    double expectWeight;
    const char* expectName;
};

void PrintTo(const IdentityCase& c, std::ostream* os) {
    *os << c.channels << " channels, count " << c.count << ", name \"" << c.name << "\"";
}

class ModuleIdentity : public DriverTest, public ::testing::WithParamInterface<IdentityCase> {};

// The identity is evaluated during the start, so the configuration must be complete before Boot.
TEST_P(ModuleIdentity, ChannelsWeightCountAndName) {
    const IdentityCase& k = GetParam();
    usb::ModuleConfig c;
    c.adcChannels = k.channels;
    c.adcWeightBits = k.weightBits;
    c.moduleCount = k.count;
    c.name = k.name;
    Boot(c);
    DSP_PARAMS p = Get();
    EXPECT_EQ(p.adcChannels, k.expectChannels);
    EXPECT_EQ(p.hasAdc, k.expectHasAdc);
    EXPECT_EQ(p.moduleCount, k.expectCount);
    EXPECT_DOUBLE_EQ(p.adcCountWeight, k.expectWeight);
    EXPECT_STREQ(p.modelName, k.expectName);
}

// Channel counts of 0 and 40 become 32, with hasAdc cleared only for 0. Weight bits of 0 or all
// ones give the default. Module counts of 0 and 1001 become 1. The module's name is used with a
// count of 2, but not with a count of 1 nor when it is 16 characters long.
INSTANTIATE_TEST_SUITE_P(Modules, ModuleIdentity,
                         ::testing::Values(IdentityCase{0, 0x3F800000, 1, "", 32, 0, 1, 1.0, "LYRD01"},
                                           IdentityCase{40, 0xFFFFFFFF, 1, "", 32, 1, 1, 0.00029583740234375, "LYRD01"},
                                           IdentityCase{4, 0, 2, "XYZ", 4, 1, 2, 0.00029583740234375, "XYZ"},
                                           IdentityCase{4, 0, 1, "XYZ", 4, 1, 1, 0.00029583740234375, "LYRD01"},
                                           IdentityCase{4, 0, 3, "ABCDEFGHIJKLMNOP", 4, 1, 3, 0.00029583740234375,
                                                        "LYRD01"},
                                           IdentityCase{4, 0, 0, "XYZ", 4, 1, 1, 0.00029583740234375, "LYRD01"},
                                           IdentityCase{4, 0, 1001, "XYZ", 4, 1, 1, 0.00029583740234375, "LYRD01"}));

struct PowerCase {
    wdf::SystemPowerAction action;
    bool restores;
};

void PrintTo(const PowerCase& c, std::ostream* os) { *os << "action " << static_cast<unsigned>(c.action); }

class PowerTransition : public DriverTest, public ::testing::WithParamInterface<PowerCase> {};

// The rate is changed between suspend and resume, so the value found afterwards tells whether the
// driver restored a saved state or kept the current one.
TEST_P(PowerTransition, SaveAndRestoreOnlyForSleepAndHibernate) {
    Boot();
    module->SetPacketRate(1000);
    ASSERT_EQ(SetParams([](DSP_PARAMS& p) { p.adcRate = 1234.0; }), 0u);
    ASSERT_EQ(Start(0), 0u);
    // Taken after the set and start requests, so that only changes from the suspend onwards are
    // measured.
    const std::uint16_t before = Get().changeCount;
    ASSERT_EQ(device->Suspend(GetParam().action), wdf::STATUS_SUCCESS);
    // The poll timer must be idle while suspended and armed again after the resume, for every
    // action.
    EXPECT_FALSE(ctx->pollTimer->Pending());
    ASSERT_EQ(SetParams([](DSP_PARAMS& p) { p.adcRate = 99.0; }), 0u);  // a change while suspended
    // Separates the commands of the resume itself from those of the set request just above.
    const std::size_t commandsBefore = module->Commands().size();
    ASSERT_EQ(device->Resume(GetParam().action), wdf::STATUS_SUCCESS);
    EXPECT_TRUE(ctx->pollTimer->Pending());
    DSP_PARAMS p = Get();
    if (GetParam().restores) {
        // The state saved at suspend replaces the 99.0 set in between.
        EXPECT_DOUBLE_EQ(p.adcRate, 1234.0);
        EXPECT_EQ(p.changeCount, before + 1);
        EXPECT_EQ(p.adcRunning, 0);  // the stream stays stopped
        EXPECT_FALSE(module->InputRunning());
        auto cmds = module->Commands();
        ASSERT_GT(cmds.size(), commandsBefore);
        // The last frame has code 18 with -1 in both direction words, where 1 at offset 4 starts
        // the input. The module thus ends with its input stopped, in line with adcRunning.
        const auto& last = cmds.back();
        EXPECT_EQ(wdf::LoadLe<std::uint16_t>(last.data(), 0), 18);
        EXPECT_EQ(wdf::LoadLe<std::int16_t>(last.data(), 4), -1);
        EXPECT_EQ(wdf::LoadLe<std::int16_t>(last.data(), 6), -1);
    } else {
        // Nothing was saved, so the change made while suspended survives and the resume sends no
        // command.
        EXPECT_DOUBLE_EQ(p.adcRate, 99.0);
        EXPECT_EQ(p.changeCount, before + 1);  // only the set request while suspended counted
        EXPECT_EQ(module->Commands().size(), commandsBefore);
    }
    // The result is ignored, because after a restore the stream is already stopped.
    Stop(0);
}

INSTANTIATE_TEST_SUITE_P(Actions, PowerTransition,
                         ::testing::Values(PowerCase{wdf::SystemPowerAction::Hibernate, true},
                                           PowerCase{wdf::SystemPowerAction::Sleep, true},
                                           PowerCase{wdf::SystemPowerAction::None, false}));

TEST_F(DriverTest, PollQueriesTheModuleAndStopsAfterReleaseHardware) {
    Boot();
    // Waits until the timer is set to its 60-second interval, so that no earlier poll can add a
    // command between the count and FireNow.
    ASSERT_TRUE(WaitFor([&](const DSP_PARAMS&) { return ctx->pollTimer->LastDue() == std::chrono::seconds(60); }));
    std::size_t n = module->Commands().size();
    ASSERT_TRUE(ctx->pollTimer->FireNow());
    auto cmds = module->Commands();
    // One poll is exactly one command, with code 0, and the callback arms the timer again.
    ASSERT_EQ(cmds.size(), n + 1);
    EXPECT_EQ(wdf::LoadLe<std::uint16_t>(cmds.back().data(), 0), 0);
    EXPECT_TRUE(ctx->pollTimer->Pending());
    device->Stop();
    EXPECT_FALSE(ctx->pollTimer->Pending());
    // The parameter query still works after the stop because it reads the driver's block and needs
    // no module.
    EXPECT_EQ(Get().released, 1u);
    n = module->Commands().size();
    PollTimerCallback(*ctx);  // a late callback after release does not talk to the module
    EXPECT_EQ(module->Commands().size(), n);
    // The late callback must not arm the timer again either, or polling would go on after the
    // release.
    EXPECT_FALSE(ctx->pollTimer->Pending());
}

TEST_F(DriverTest, CommandExchangeRefusesDispatchLevel) {
    Boot();
    // Taken before the level is raised, as the exchange expects its caller to hold it. The scope
    // declared after it ends first, so the level is back to normal when the lock is released.
    std::lock_guard cl(ctx->commandLock);
    wdf::LevelScope dispatch(wdf::Level::Dispatch);
    EXPECT_EQ(ExchangeCommand(*ctx), 1u);
}

}  // namespace
}  // namespace lyr::usbdaq::test

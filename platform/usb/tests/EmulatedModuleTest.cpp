/*
 * Drives the emulated module in process, with no libusb or kernel interface in between, so a
 * failure here lies in the module and not in the transport. Commands go out as 512-byte frames on
 * 0x04 and are answered on 0x88, input packets come from 0x86 and output packets go to 0x02. The
 * helpers build on each other: a frame is exchanged for its reply, a run request is such an
 * exchange, and the packets it starts are then read for their numbers. Faults are switched on
 * between transfers. The last test covers the configuration parser and needs no module.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/usb/EmulatedModule.h"
#include "platform/wdf/Endian.h"

namespace {

using namespace lyr::usb;
using lyr::wdf::LoadLe;
using lyr::wdf::StoreLe;

std::array<std::uint8_t, 512> Frame(std::uint16_t code) {
    std::array<std::uint8_t, 512> f{};
    StoreLe<std::uint16_t>(f.data(), 0, code);
    return f;
}

// The reply overwrites the command in f, so a test that wants to send a clean command again builds
// a new frame. A failed write is returned without reading a reply.
lyr::wdf::TransferResult Exchange(EmulatedModule& m, std::array<std::uint8_t, 512>& f) {
    auto w = m.Transfer(0x04, f.data(), 512, 100);
    if (w.status != lyr::wdf::STATUS_SUCCESS) return w;
    return m.Transfer(0x88, f.data(), 512, 100);
}

// The value at offset 4 is signed: 1 starts the input and -1 stops it. samples is the number of
// 16-bit samples in each packet.
void RunRequest(EmulatedModule& m, std::int16_t in, std::uint16_t samples) {
    auto f = Frame(18);
    StoreLe<std::int16_t>(f.data(), 4, in);
    StoreLe<std::uint16_t>(f.data(), 0xC0, samples);
    ASSERT_EQ(Exchange(m, f).status, lyr::wdf::STATUS_SUCCESS);
}

// Reads with a single transfer and returns one number per packet that arrived, so a short transfer
// gives a shorter list and fails the caller's comparison. The number of packet k is at 512 * k +
// 504, for example 1016 for k = 1.
std::vector<std::uint64_t> ReadNumbers(EmulatedModule& m, std::size_t packets) {
    std::vector<std::uint8_t> buf(packets * 512);
    auto r = m.Transfer(0x86, buf.data(), buf.size(), 1000);
    EXPECT_EQ(r.status, lyr::wdf::STATUS_SUCCESS);
    std::vector<std::uint64_t> out;
    for (std::size_t k = 0; k < r.bytes / 512; ++k) out.push_back(LoadLe<std::uint64_t>(buf.data(), 512 * k + 504));
    return out;
}

TEST(EmulatedModule, StateReplyCarriesConfiguration) {
    ModuleConfig c;
    c.adcChannels = 4;
    c.name = "ABC";
    c.moduleCount = 2;
    c.adcWeightBits = 0x3F800000;
    EmulatedModule m(c);
    auto f = Frame(0);
    auto r = Exchange(m, f);
    ASSERT_EQ(r.status, lyr::wdf::STATUS_SUCCESS);
    ASSERT_EQ(r.bytes, 512u);
    EXPECT_EQ(LoadLe<std::uint16_t>(f.data(), 0x0E), 4);
    EXPECT_EQ(LoadLe<std::uint32_t>(f.data(), 0x14), 0xFu);
    EXPECT_EQ(LoadLe<std::uint32_t>(f.data(), 0x140), 0x3F800000u);
    // 0x150 + 4 * 3 is the word of the fourth channel: the one configured weight has to reach the
    // last of the 4 channels too.
    EXPECT_EQ(LoadLe<std::uint32_t>(f.data(), 0x150 + 4 * 3), 0x3F800000u);
    EXPECT_EQ(LoadLe<std::uint16_t>(f.data(), 0x1F8), 2);
    EXPECT_STREQ(reinterpret_cast<const char*>(f.data() + 0x10C), "ABC");
}

// With 4 channels the weight of channel i is at 0x154 + 8 * i, so channel 3 is at 0x16C. With 8
// channels the same setting changes nothing and the weights follow each other from 0x150 in steps
// of 4.
TEST(EmulatedModule, SmallSpacedModulesKeepInputWeightsInEverySecondWord) {
    for (std::uint16_t channels : {4, 8}) {
        ModuleConfig c;
        c.adcChannels = channels;
        c.spacedInputWeights = true;
        // Each channel gets a different value, so a weight in the wrong word is noticed.
        for (unsigned i = 0; i < 8; ++i) c.adcChannelWeightBits[i] = 0x3A000010u + i;
        EmulatedModule m(c);
        auto f = Frame(0);
        ASSERT_EQ(Exchange(m, f).status, lyr::wdf::STATUS_SUCCESS);
        if (channels == 4) {
            EXPECT_EQ(LoadLe<std::uint32_t>(f.data(), 0x150), 0u);
            EXPECT_EQ(LoadLe<std::uint32_t>(f.data(), 0x154), 0x3A000010u);
            EXPECT_EQ(LoadLe<std::uint32_t>(f.data(), 0x15C), 0x3A000011u);
            EXPECT_EQ(LoadLe<std::uint32_t>(f.data(), 0x16C), 0x3A000013u);
        } else {
            EXPECT_EQ(LoadLe<std::uint32_t>(f.data(), 0x150), 0x3A000010u);
            EXPECT_EQ(LoadLe<std::uint32_t>(f.data(), 0x154), 0x3A000011u);
        }
    }
}

TEST(EmulatedModule, RunRequestStartsNumberedPacketsFromOne) {
    EmulatedModule m;
    std::uint8_t buf[512];
    EXPECT_EQ(m.Transfer(0x86, buf, 512, 10).status, lyr::wdf::STATUS_IO_TIMEOUT);  // not running
    RunRequest(m, 1, 4);
    EXPECT_TRUE(m.InputRunning());
    std::vector<std::uint8_t> data(2 * 512);
    ASSERT_EQ(m.Transfer(0x86, data.data(), data.size(), 100).bytes, 1024u);
    EXPECT_EQ(LoadLe<std::uint64_t>(data.data(), 504), 1u);
    EXPECT_EQ(LoadLe<std::uint64_t>(data.data(), 512 + 504), 2u);
    // Four samples fill bytes 0 to 7 of a packet: offset 6 is sample 3, the last one, and offset 8
    // is the first place behind them.
    EXPECT_EQ(LoadLe<std::uint16_t>(data.data(), 512 + 6), EmulatedModule::SampleValue(2, 3));
    EXPECT_EQ(LoadLe<std::uint16_t>(data.data(), 512 + 8), 0);  // beyond S samples
    RunRequest(m, 1, 4);                                        // a new run request restarts the numbering
    EXPECT_EQ(ReadNumbers(m, 1), (std::vector<std::uint64_t>{1}));
    RunRequest(m, -1, 4);
    EXPECT_FALSE(m.InputRunning());
}

TEST(EmulatedModule, NumberingFaults) {
    EmulatedModule m;
    RunRequest(m, 1, 4);
    m.DropPackets({3});
    m.JumpAfter(5, 300);
    // Packet 3 is left out and 5 is followed by 300. The read stops there, so 301 has not been
    // sent yet when the restart is set; it still goes out and 1 follows it.
    EXPECT_EQ(ReadNumbers(m, 5), (std::vector<std::uint64_t>{1, 2, 4, 5, 300}));
    m.RestartAfter(301);
    EXPECT_EQ(ReadNumbers(m, 3), (std::vector<std::uint64_t>{301, 1, 2}));
}

TEST(EmulatedModule, CommandFaultsAndUnplug) {
    EmulatedModule m;
    auto f = Frame(0);
    // Each fault stays on until it is switched off, so it is cleared before the next one is tried.
    m.SetShortReplies(true);
    EXPECT_EQ(Exchange(m, f).bytes, 100u);
    m.SetShortReplies(false);
    m.SetSilent(true);
    EXPECT_EQ(Exchange(m, f).status, lyr::wdf::STATUS_IO_TIMEOUT);
    m.SetSilent(false);
    m.StallPipe(0x04, true);
    EXPECT_EQ(m.Transfer(0x04, f.data(), 512, 10).status, lyr::wdf::STATUS_UNSUCCESSFUL);
    m.StallPipe(0x04, false);
    // A blocked read ends when the module goes away.
    std::thread t([&] { m.Unplug(); });
    std::uint8_t buf[512];
    // The input is not running and the read has no time limit, so only the unplug can end it. It
    // does not matter whether the thread unplugs before or during the read: the status must be the
    // same.
    auto r = m.Transfer(0x86, buf, 512, -1);
    t.join();
    EXPECT_EQ(r.status, lyr::wdf::STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Exchange(m, f).status, lyr::wdf::STATUS_DEVICE_NOT_CONNECTED);
}

TEST(EmulatedModule, BlockCommandsKeepData) {
    EmulatedModule m;
    auto f = Frame(772);
    StoreLe<std::int32_t>(f.data(), 4, 3);
    f[8] = 1, f[9] = 2, f[10] = 3;
    ASSERT_EQ(Exchange(m, f).status, lyr::wdf::STATUS_SUCCESS);
    EXPECT_EQ(LoadLe<std::int32_t>(f.data(), 4), 3);
    // A new frame clears the old data, so the 3 found at offset 10 below must come from what the
    // module kept.
    f = Frame(773);
    StoreLe<std::int32_t>(f.data(), 4, 3);
    ASSERT_EQ(Exchange(m, f).status, lyr::wdf::STATUS_SUCCESS);
    EXPECT_EQ(f[10], 3);
    // The reported length is taken as set, even though only 512 - 8 = 504 bytes fit behind the
    // header of the reply.
    m.SetBlockReplyLength(1000);
    f = Frame(773);
    ASSERT_EQ(Exchange(m, f).status, lyr::wdf::STATUS_SUCCESS);
    EXPECT_EQ(LoadLe<std::int32_t>(f.data(), 4), 1000);
    // Output packets are kept.
    std::vector<std::uint8_t> out(1024, 0x11);
    ASSERT_EQ(m.Transfer(0x02, out.data(), out.size(), 100).bytes, 1024u);
    EXPECT_EQ(m.OutputPacketCount(), 2u);
    EXPECT_EQ(m.OutputBytes().size(), 1024u);
}

TEST(ModuleConfig, ParsesKeysAndNamesTheBadLine) {
    ModuleConfig c;
    std::string err;
    // One text covers a comment line, decimal and hexadecimal numbers, a name and two lists.
    ASSERT_TRUE(
        ParseModuleConfig("# module\nadc_channels = 16\nname = XY\nendpoints = 0x02:bulk, 0x86:interrupt\n"
                          "packet_rate = 8000\nadc_channel_weight_bits = 1, 0x2\n",
                          &c, &err))
        << err;
    EXPECT_EQ(c.adcChannels, 16);
    EXPECT_EQ(c.name, "XY");
    ASSERT_EQ(c.endpoints.size(), 2u);
    EXPECT_EQ(c.endpoints[1].type, lyr::wdf::PipeType::Interrupt);
    EXPECT_DOUBLE_EQ(c.packetRate, 8000);
    EXPECT_EQ(c.adcChannelWeightBits[1], 2u);
    struct Bad {
        const char* text;
        const char* mentions;
    } bad[] = {{"adc_channels = -1", "adc_channels"},
               {"adc_channels = 70000", "70000"},
               {"colour = red", "colour"},
               {"endpoints = 0x86:bogus", "bogus"},
               {"no equals sign", "no equals"},
               {"packet_rate = fast", "packet_rate"}};
    // Each message has to name what was wrong: the key, the value or the text of the line. 70000,
    // for example, is more than 16 bits can hold and must be refused, not cut.
    for (const Bad& b : bad) {
        ModuleConfig d;
        EXPECT_FALSE(ParseModuleConfig(b.text, &d, &err)) << b.text;
        EXPECT_NE(err.find(b.mentions), std::string::npos) << err;
    }
}

}  // namespace

/*
 * Sends block, raw, user area and service requests through the whole driver and checks each from
 * three sides: the returned parameter block, the caller's buffer and the frame or stored bytes the
 * emulated module kept. A request block goes in by value, the driver turns it into a command
 * frame, and the module's log and memory show what arrived. Steps inside a test build on each
 * other, because later reads expect what earlier writes left in the module. Nothing carries over
 * between tests, since each one boots a new driver and module.
 */
#include <numeric>

#include "drivers/common/tests/DriverFixture.h"

namespace lyr::usbdaq::test {
namespace {

class CommandTest : public DriverTest {
protected:
    void SetUp() override { Boot(); }

    // A caller buffer of n bytes at a plausible user address, filled with a pattern.
    static wdf::CallerBuffer Buffer(std::size_t n, std::uint8_t seed = 1) {
        // Byte i holds seed + i modulo 256, so with seed 1 byte 503 is 504 - 256 = 248. Two
        // buffers with different seeds differ at every index, which lets a test tell copied bytes
        // from untouched ones.
        wdf::CallerBuffer b;
        b.address = 0x7F0000001000ull;
        b.bytes.resize(n);
        for (std::size_t i = 0; i < n; ++i) b.bytes[i] = static_cast<std::uint8_t>(seed + i);
        return b;
    }
    // The stated length is independent of the buffer's real size, so a test can claim more than it
    // supplies. The buffer goes both ways: Call replaces its content with what the driver left in
    // it.
    DSP_PARAMS Data(std::uint32_t code, std::uint32_t userLength, wdf::CallerBuffer& buffer) {
        DSP_PARAMS p{};
        p.userBuffer = buffer.address;
        p.userLength = userLength;
        return Call(code, p, &buffer);
    }
    // Returns a copy, so the frame stays usable while later requests extend the module's log. The
    // log must not be empty.
    std::array<std::uint8_t, 512> LastCommand() { return module->Commands().back(); }
};

TEST_F(CommandTest, WriteAndReadBlockLimitsOf504) {
    auto src = Buffer(600);
    DSP_PARAMS r = Data(IOCTL_DSP_WRITE_BLOCK, 600, src);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.userLength, 504u);  // the module's stated length
    // A frame is 512 bytes with the payload from offset 8, which leaves 504 bytes for data. The
    // last one sits at 8 + 503 = 511, the end of the frame.
    auto sent = LastCommand();
    EXPECT_EQ(wdf::LoadLe<std::uint16_t>(sent.data(), 0), 772);
    EXPECT_EQ(wdf::LoadLe<std::int32_t>(sent.data(), 4), 504);
    EXPECT_EQ(sent[8 + 503], src.bytes[503]);

    // The module now states more bytes than a frame can carry. The three cases show that the
    // copied length is held to the frame's 504 bytes and to the caller's request, with zero as a
    // valid request.
    module->SetBlockReplyLength(1000);
    struct Case {
        std::size_t buffer;
        std::uint32_t requested, copied;
    } cases[] = {{600, 600, 504}, {16, 16, 16}, {0, 0, 0}};
    for (const Case& c : cases) {
        // Seed 0xEE never matches the source pattern of seed 1 at the same index, so equal bytes
        // prove that the data came from the module.
        auto dst = Buffer(c.buffer, 0xEE);
        dst.bytes.resize(c.buffer);
        DSP_PARAMS q = Data(IOCTL_DSP_READ_BLOCK, c.requested, dst);
        EXPECT_EQ(q.result, 0u) << c.buffer;
        EXPECT_EQ(q.userLength, c.copied);
        ASSERT_EQ(dst.bytes.size(), c.buffer);
        for (std::uint32_t i = 0; i < c.copied; ++i) ASSERT_EQ(dst.bytes[i], src.bytes[i]) << i;
    }
    // A buffer shorter than the requested length fails the probe with 5.
    auto small = Buffer(8);
    EXPECT_EQ(Data(IOCTL_DSP_WRITE_BLOCK, 100, small).result, 5u);
    EXPECT_EQ(Data(IOCTL_DSP_READ_BLOCK_EX, 100, small).result, 5u);
}

TEST_F(CommandTest, RawTransfersMoveWholePackets) {
    // Tell the module to run through the raw command pipe, then read raw input packets.
    auto frame = Buffer(512, 0);
    // Clears the pattern so that fields not set below reach the module as zero.
    std::fill(frame.bytes.begin(), frame.bytes.end(), 0);
    // Code 18 with 1 at offset 4 starts the module's input. The frame goes out as built here,
    // without a start request to the driver, and InputRunning below confirms its effect.
    wdf::StoreLe<std::uint16_t>(frame.bytes.data(), 0, 18);
    wdf::StoreLe<std::int16_t>(frame.bytes.data(), 4, 1);
    wdf::StoreLe<std::uint16_t>(frame.bytes.data(), 0xC0, 10);
    DSP_PARAMS r = Data(IOCTL_DSP_RAW_COMMAND_OUT, 512, frame);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.userLength, 512u);
    auto reply = Buffer(1024);
    r = Data(IOCTL_DSP_RAW_COMMAND_IN, 1024, reply);
    EXPECT_EQ(r.result, 4u);  // 1024 asked, one 512-byte reply arrived
    EXPECT_EQ(r.userLength, 512u);
    EXPECT_TRUE(module->InputRunning());

    auto in = Buffer(1000);
    // Lengths are cut to whole 512-byte packets: 1000 bytes hold one packet, so 512 are
    // transferred.
    r = Data(IOCTL_DSP_RAW_DATA_IN, 1000, in);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.userLength, 512u);
    EXPECT_EQ(wdf::LoadLe<std::uint64_t>(in.bytes.data(), 504), 1u);
    EXPECT_EQ(in.bytes[600], static_cast<std::uint8_t>(1 + 600));  // beyond 512 untouched
    // Less than one packet is refused with 5, and the caller's length comes back unchanged.
    auto shortBuf = Buffer(500);
    r = Data(IOCTL_DSP_RAW_DATA_IN, 500, shortBuf);
    EXPECT_EQ(r.result, 5u);
    EXPECT_EQ(r.userLength, 500u);
    auto out = Buffer(2048);
    // 1100 / 512 gives two whole packets, 1024 bytes; the remaining 76 are not sent.
    r = Data(IOCTL_DSP_RAW_DATA_OUT, 1100, out);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.userLength, 1024u);
    EXPECT_EQ(module->OutputPacketCount(), 2u);
    auto lying = Buffer(512);
    EXPECT_EQ(Data(IOCTL_DSP_RAW_DATA_OUT, 4096, lying).result, 5u);  // length beyond the buffer
    // 0x02 is the data OUT endpoint. A stall there gives 3, distinct from the 5 of a refused
    // length.
    module->StallPipe(0x02, true);
    EXPECT_EQ(Data(IOCTL_DSP_RAW_DATA_OUT, 512, out).result, 3u);
}

TEST_F(CommandTest, UserAreaInformationAndValues) {
    auto area = Buffer(256, 9);
    // Taken before the write, because a user area write counts as a parameter change.
    const std::uint16_t count = Get().changeCount;
    // The stated length is 0, yet all 256 bytes move: the user area has a fixed size and the
    // request's length plays no part.
    EXPECT_EQ(Data(IOCTL_DSP_WRITE_USER_AREA, 0, area).result, 0u);
    EXPECT_EQ(Get().changeCount, count + 1);
    EXPECT_EQ(module->UserArea()[255], area.bytes[255]);
    auto back = Buffer(256, 0);
    DSP_PARAMS r = Data(IOCTL_DSP_READ_USER_AREA, 0, back);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.userLength, 256u);
    EXPECT_EQ(back.bytes, area.bytes);

    DSP_PARAMS info{};
    std::uint8_t* b = info.bytes();
    for (int i = 0; i < 20; ++i) b[1004 + i] = static_cast<std::uint8_t>(0xA0 + i);
    info.cmdParam0 = 0x1234;
    wdf::StoreLe<std::uint16_t>(b, 1024, 0xBEEF);
    EXPECT_EQ(Call(IOCTL_DSP_WRITE_INFO, info).result, 0u);
    // Starts from an empty block, so every value compared below must come from the earlier write
    // and not from the request.
    DSP_PARAMS got = Call(IOCTL_DSP_READ_INFO, DSP_PARAMS{});
    EXPECT_EQ(got.result, 0u);
    EXPECT_EQ(std::memcmp(got.bytes() + 1004, b + 1004, 20), 0);
    EXPECT_EQ(got.cmdParam0, 0x1234);
    EXPECT_EQ(wdf::LoadLe<std::uint16_t>(got.bytes(), 1024), 0xBEEF);

    DSP_PARAMS v{};
    v.moduleValue2 = 0xCAFE;
    EXPECT_EQ(Call(IOCTL_DSP_WRITE_VALUE2, v).result, 0u);
    // The written value must also show up in the driver's own block, which is what Get returns.
    EXPECT_EQ(Get().moduleValue2, 0xCAFEu);
    v.moduleValue3 = 0xF00D;
    EXPECT_EQ(Call(IOCTL_DSP_WRITE_VALUE3, v).result, 0u);
    EXPECT_EQ(Get().moduleValue3, 0xF00Du);
    DSP_PARAMS one = Call(IOCTL_DSP_READ_VALUE1, DSP_PARAMS{});
    EXPECT_EQ(one.result, 0u);
    EXPECT_EQ(one.moduleValue1, Get().moduleValue1);
}

TEST_F(CommandTest, ServiceCommandsBuildTheirFrames) {
    struct Case {
        std::uint32_t code;
        std::uint16_t p0, p1, p2, p3;
        std::uint32_t userLength;
        std::uint16_t expectCode;
        // Pairs of frame offset and expected 16-bit word. The first parameter can select the
        // frame: control sends 771 for 1 and 770 for 2. In the configure case 0x5F goes in and 0xF
        // is expected at offset 8.
        std::vector<std::pair<std::size_t, std::uint16_t>> words;
    } cases[] = {
        {IOCTL_DSP_CONTROL, 1, 1, 0, 0, 0, 771, {{4, 0}}},
        {IOCTL_DSP_CONTROL, 2, 7, 9, 0, 0, 770, {{4, 4}, {8, 7}, {10, 9}}},
        {IOCTL_DSP_CONFIGURE, 1, 0x5F, 3, 4, 0, 774, {{8, 0xF}, {10, 3}, {12, 4}, {14, 1}, {16, 0}, {18, 1}}},
        {IOCTL_DSP_COMMAND_520, 0, 0, 0, 0, 33, 520, {{4, 33}}},
        {IOCTL_DSP_COMMAND_664, 0, 0, 0, 0, 12, 664, {{4, 12}}},
        {IOCTL_DSP_PING, 0, 0, 0, 0, 0, 769, {{4, 0}}},
    };
    for (const Case& c : cases) {
        DSP_PARAMS p{};
        p.cmdParam0 = c.p0;
        p.cmdParam1 = c.p1;
        p.cmdParam2 = c.p2;
        p.cmdParam3 = c.p3;
        p.userLength = c.userLength;
        DSP_PARAMS r = Call(c.code, p);
        EXPECT_EQ(r.result, 0u) << std::hex << c.code;
        auto f = LastCommand();
        EXPECT_EQ(wdf::LoadLe<std::uint16_t>(f.data(), 0), c.expectCode);
        for (auto [off, v] : c.words)
            EXPECT_EQ(wdf::LoadLe<std::uint16_t>(f.data(), off), v) << c.expectCode << "@" << off;
        if (c.code == IOCTL_DSP_PING) {
            // The interval is the difference of the two time stamps, and a counter frequency of
            // 1,000,000,000 makes one tick a nanosecond.
            EXPECT_GE(r.adcCompletionTime, r.readTime);
            EXPECT_EQ(r.adcCompletionInterval, r.adcCompletionTime - r.readTime);
            EXPECT_EQ(r.counterFrequency, 1'000'000'000u);
        }
        if (c.code == IOCTL_DSP_COMMAND_520) {
            EXPECT_EQ(r.userLength, 33u);
        }
    }
    // Configure with another first parameter sends nothing.
    const std::size_t n = module->Commands().size();
    DSP_PARAMS p{};
    p.cmdParam0 = 2;
    // A marker: getting 77 back shows that the driver left the result field alone, so a zero
    // result cannot be taken for granted here.
    p.result = 77;
    EXPECT_EQ(Call(IOCTL_DSP_CONFIGURE, p).result, 77u);
    EXPECT_EQ(module->Commands().size(), n);
}

TEST_F(CommandTest, WriteWordsAndReadReply) {
    auto words = Buffer(600);
    // The length counts 16-bit words here, not bytes: 252 words fill the 504 payload bytes, so 300
    // is cut to 252.
    DSP_PARAMS r = Data(IOCTL_DSP_WRITE_WORDS, 300, words);  // at most 252 words
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.userLength, 252u);
    auto f = LastCommand();
    EXPECT_EQ(wdf::LoadLe<std::int32_t>(f.data(), 4), 252);
    EXPECT_EQ(f[8 + 503], words.bytes[503]);
    module->SetBlockReplyLength(1000);
    DSP_PARAMS q{};
    // The requested 10 does not limit the reply; the full 504 bytes come back, and the length
    // field then says so.
    q.userLength = 10;
    q = Call(IOCTL_DSP_READ_REPLY, q);
    EXPECT_EQ(q.result, 0u);
    EXPECT_EQ(q.userLength, 504u);
    EXPECT_EQ(q.bytes()[100], words.bytes[100]);  // the payload was copied over the block itself
}

TEST_F(CommandTest, StaleReplyIsDrainedBeforeTheNextCommand) {
    // Zeros apart from one word, so an exchange that took this reply for its own would return an
    // empty module text.
    std::vector<std::uint8_t> stale(512, 0);
    wdf::StoreLe<std::uint16_t>(stale.data(), 0x0E, 99);
    module->InjectReply(stale);
    DSP_PARAMS r = Call(IOCTL_DSP_READ_STATE, DSP_PARAMS{});
    EXPECT_EQ(r.result, 0u);
    EXPECT_STREQ(r.moduleText, "emulated module");  // the real reply, not the stale one
}

}  // namespace
}  // namespace lyr::usbdaq::test

/*
 * Drives the control requests of one booted driver: dispatch by code and size, parameter checks,
 * ring lengths, ring mappings, the blocked flag and the results of failed exchanges. Errors appear
 * on two levels: a wrong code or size fails the request's status, while a refusal by a handler
 * completes with success and puts its reason in the block's result field. Tests change driver
 * state step by step and compare it through a new parameter query, so the order of the steps
 * matters.
 */
#include "drivers/common/tests/DriverFixture.h"

namespace lyr::usbdaq::test {
namespace {

TEST_F(DriverTest, DispatchSizeTestsAndCodeSet) {
    Boot();
    std::vector<std::uint8_t> buf(4096, 0xAB);
    // The sizes are the input and output lengths of the request, and info is the byte count
    // reported back. A wide block takes 2072 bytes and a compact one 2048, and either length being
    // one short is enough to fail.
    struct Case {
        std::uint32_t code;
        std::size_t in, out;
        wdf::NTSTATUS status;
        std::size_t info;
    } cases[] = {
        {IOCTL_DSP_GET_PARAMS, 2048, 2048, wdf::STATUS_BUFFER_TOO_SMALL, 0},
        {IOCTL_DSP_GET_PARAMS, 2072, 2071, wdf::STATUS_BUFFER_TOO_SMALL, 0},
        {IOCTL_DSP_GET_PARAMS, 2072, 2072, wdf::STATUS_SUCCESS, 2072},
        {Compact(IOCTL_DSP_GET_PARAMS), 2048, 2048, wdf::STATUS_SUCCESS, 2048},
        {Compact(IOCTL_DSP_GET_PARAMS), 2047, 2048, wdf::STATUS_BUFFER_TOO_SMALL, 0},
        {0x22302C, 0, 0, wdf::STATUS_SUCCESS, 0},
        {0x223030, 0, 0, wdf::STATUS_SUCCESS, 0},
        {0x223040, 0, 0, wdf::STATUS_SUCCESS, 0},
        {0x223044, 0, 0, wdf::STATUS_SUCCESS, 0},
        {0x22202C, 0, 0, wdf::STATUS_SUCCESS, 0},
        {0x222044, 0, 0, wdf::STATUS_SUCCESS, 0},
        {IOCTL_DSP_NOP_BLOCK, 100, 100, wdf::STATUS_BUFFER_TOO_SMALL, 0},
        {0x223058, 2072, 2072, wdf::STATUS_INVALID_PARAMETER, 0},  // n = 0x16, not in this model
        {0x2230BC, 2072, 2072, wdf::STATUS_INVALID_PARAMETER, 0},  // n = 0x2F
        {0x22307C, 2072, 2072, wdf::STATUS_INVALID_PARAMETER, 0},  // n = 0x1F
        {0x220000, 2072, 2072, wdf::STATUS_INVALID_PARAMETER, 0},
        {0x223001, 2072, 2072, wdf::STATUS_INVALID_PARAMETER, 0},
    };
    // Codes step by four within a family: 0x223058 - 0x223000 = 0x58, and 0x58 / 4 = 0x16. The
    // block-less codes succeed with both sizes zero and return no bytes.
    for (const Case& c : cases) {
        IoResult r = Ioctl(c.code, buf.data(), c.in, c.out);
        EXPECT_EQ(r.status, c.status) << std::hex << c.code << " " << std::dec << c.in << "/" << c.out;
        EXPECT_EQ(r.information, c.info) << std::hex << c.code;
    }
    // The no-operation block comes back unchanged.
    DSP_PARAMS p{};
    // One value in every byte, so that memcmp reveals a change anywhere in the block, reserved
    // areas included.
    std::memset(&p, 0x5C, sizeof p);
    DSP_PARAMS q = Call(IOCTL_DSP_NOP_BLOCK, p);
    EXPECT_EQ(std::memcmp(&p, &q, sizeof p), 0);
}

TEST_F(DriverTest, CompactFamilyServesTheSameBlock) {
    Boot();
    DSP_PARAMS32 c{};
    ASSERT_EQ(Ioctl(Compact(IOCTL_DSP_GET_PARAMS), &c, sizeof c, sizeof c).status, wdf::STATUS_SUCCESS);
    // A view of c, so it shows each later answer without being taken again. Fields behind the
    // narrowed ring addresses sit 16 bytes lower than in the wide block, and those behind the user
    // buffer address 24 lower: the model name moves from 972 to 948.
    const auto* b = reinterpret_cast<const std::uint8_t*>(&c);
    EXPECT_EQ(wdf::LoadLe<std::uint32_t>(b, 776), 0x100000u);  // adcRingSamples
    EXPECT_EQ(wdf::LoadLe<std::uint16_t>(b, 848 - 16), 8);     // adcChannels
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 972 - 24), "LYRD01");
    // A compact mapping gets an address that survives the narrowing.
    std::memset(&c, 0, sizeof c);
    ASSERT_EQ(Ioctl(Compact(IOCTL_DSP_MAP_RING), &c, sizeof c, sizeof c).status, wdf::STATUS_SUCCESS);
    EXPECT_EQ(wdf::LoadLe<std::uint32_t>(b, 880), 0u);  // result
    const std::uint32_t addr = c.adcRingUserAddress;
    ASSERT_NE(addr, 0u);
    // With bit 31 clear, signed and unsigned widening give the same 64-bit address, so the caller
    // gets a pointer that is still valid after the round trip.
    EXPECT_LT(addr, 0x80000000u);
    // Sends back the block from the mapping call, so the unmap succeeds only if the widened
    // address matches the recorded one.
    ASSERT_EQ(Ioctl(Compact(IOCTL_DSP_UNMAP_RING), &c, sizeof c, sizeof c).status, wdf::STATUS_SUCCESS);
    EXPECT_EQ(wdf::LoadLe<std::uint32_t>(b, 880), 0u);
}

TEST_F(DriverTest, SetParametersValidatesMasksAndClampsPackets) {
    Boot();  // 8 input channels, no output channels
    // Reference for the change counter, which the refused requests must leave as it is and each
    // accepted one raises by one.
    const DSP_PARAMS before = Get();
    // Eight channels use mask bits 0 to 7; 0x100 is bit 8, the first without a channel. Both input
    // masks give 3, while an output bit on a module without outputs gives 4.
    EXPECT_EQ(SetParams([](DSP_PARAMS& p) { p.adcChannelMask = 0x100; }), 3u);
    EXPECT_EQ(SetParams([](DSP_PARAMS& p) { p.adcAuxMask = 0x100; }), 3u);
    EXPECT_EQ(SetParams([](DSP_PARAMS& p) { p.dacChannelMask = 1; }), 4u);
    EXPECT_EQ(Get().changeCount, before.changeCount);  // refused requests change nothing
    EXPECT_EQ(Get().adcChannelMask, 0xFFu);

    // The reply and the stored value can differ. 255 is limited to 252 in both, but 3 is returned
    // as 3 and stored as 2, the next lower even number. 0 is raised to 2.
    struct Clamp {
        std::uint16_t sent;
        std::uint16_t returned, stored;
    } samples[] = {{255, 252, 252}, {3, 3, 2}, {0, 2, 2}, {160, 160, 160}};
    for (const Clamp& c : samples) {
        DSP_PARAMS p = Get();
        p.adcSamplesPerPacket = c.sent;
        DSP_PARAMS r = Call(IOCTL_DSP_SET_PARAMS, p);
        EXPECT_EQ(r.result, 0u);
        EXPECT_EQ(r.adcSamplesPerPacket, c.returned) << c.sent;
        EXPECT_EQ(Get().adcSamplesPerPacket, c.stored) << c.sent;
    }
    DSP_PARAMS p = Get();
    // Bits 0 and 2 are set, so the channel count derived below is 2.
    p.adcChannelMask = 0x05;
    // The packet counts lie below and above their range and come back as the limits 1 and 128. The
    // output samples of 1 are raised to 2.
    p.adcPacketsPerTransfer = 0;
    p.dacPacketsPerTransfer = 500;
    p.dacSamplesPerPacket = 1;
    p.word1340 = 5;
    p.adcRate = 4000.0;
    p.adcGainCode[3] = 2;
    p.moduleMode = 7;
    DSP_PARAMS r = Call(IOCTL_DSP_SET_PARAMS, p);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.adcPacketsPerTransfer, 1);
    EXPECT_EQ(r.dacPacketsPerTransfer, 128);
    EXPECT_EQ(r.dacSamplesPerPacket, 2);
    EXPECT_EQ(r.word1340, 128u);
    DSP_PARAMS d = Get();
    EXPECT_EQ(d.adcChannelCount, 2);
    // Derived from the limited values, not the sent ones: 128 packets of 2 samples.
    EXPECT_EQ(d.dacTransferSamples, 256u);
    EXPECT_DOUBLE_EQ(d.adcRate, 4000.0);
    // Four accepted requests in the loop plus this one; the three refused requests added nothing.
    EXPECT_EQ(d.changeCount, before.changeCount + 5);
    // The module received the image.
    auto state = module->State();
    EXPECT_EQ(wdf::LoadLe<std::uint32_t>(state.data(), 0x14), 0x05u);
    // Gain codes are two bytes per channel from 0x28, so channel 3 is at 0x28 + 6.
    EXPECT_EQ(wdf::LoadLe<std::uint16_t>(state.data(), 0x28 + 6), 2);
    EXPECT_EQ(wdf::LoadLe<std::uint16_t>(state.data(), 0xBA), 7);
    EXPECT_EQ(wdf::LoadLe<std::uint32_t>(state.data(), 0xC4), 128u);
}

// Probes both ends of each range. The limits are inclusive, and the two directions share the upper
// one of 0x100000 but have different minima: 0x7E00 for input and 0x10000 for output.
TEST_F(DriverTest, RingLengthLimits) {
    Boot();
    struct Case {
        std::uint16_t direction;
        std::uint32_t length, result;
    } cases[] = {{0, 0x7DFF, 3}, {0, 0x7E00, 0},  {0, 0x100000, 0}, {0, 0x100001, 3},
                 {1, 0xFFFF, 3}, {1, 0x10000, 0}, {1, 0x100001, 3}};
    for (const Case& c : cases) {
        EXPECT_EQ(SetRing(c.direction, c.length), c.result) << c.direction << " " << std::hex << c.length;
        if (c.result == 0) {
            EXPECT_EQ(c.direction == 0 ? Get().adcRingSamples : Get().dacRingSamples, c.length);
        }
    }
}

TEST_F(DriverTest, MappingTableHoldsEightAndBelongsToItsProcess) {
    Boot();
    std::vector<std::uint64_t> addresses;
    // The same ring may be mapped repeatedly; each mapping has its own address and takes one of
    // the eight table entries.
    for (int i = 0; i < 8; ++i) {
        DSP_PARAMS r = Call(IOCTL_DSP_MAP_RING, DSP_PARAMS{});
        ASSERT_EQ(r.result, 0u);
        EXPECT_EQ(r.adcRingSamples, 0x100000u);
        addresses.push_back(r.adcRingUserAddress);
    }
    DSP_PARAMS ninth = Call(IOCTL_DSP_MAP_RING, DSP_PARAMS{});
    EXPECT_EQ(ninth.result, kResultBlocked);
    EXPECT_EQ(file->context.Get<DSP_FILE_CONTEXT>()->count, 8u);
    ASSERT_EQ(mapper.unmapped.size(), 1u);  // the ninth mapping was undone

    // Samples written by the driver are visible through the caller's mapping.
    ctx->adc.ringAddress[77] = 0x7777;
    EXPECT_EQ(reinterpret_cast<std::uint16_t*>(addresses[3])[77], 0x7777);

    // Another process cannot remove this process's mapping, even on the same handle.
    DSP_PARAMS u{};
    u.adcRingUserAddress = addresses[0];
    // The last argument makes another process the caller while the handle stays the same. The
    // request completes with success, and the refusal is in the block.
    IoResult x = Ioctl(IOCTL_DSP_UNMAP_RING, &u, sizeof u, sizeof u, {}, nullptr, kPid + 1);
    EXPECT_EQ(x.status, wdf::STATUS_SUCCESS);
    EXPECT_EQ(u.result, kResultBlocked);
    u.adcRingUserAddress = addresses[0] + 0x1000;  // an address nobody mapped
    EXPECT_EQ(Call(IOCTL_DSP_UNMAP_RING, u).result, kResultBlocked);
    // The owner can still remove the mapping, so the two refused attempts did not disturb its
    // entry.
    u.adcRingUserAddress = addresses[0];
    EXPECT_EQ(Call(IOCTL_DSP_UNMAP_RING, u).result, 0u);
    EXPECT_EQ(Get().adcRingUserAddress, 0u);
    u.direction = 1;  // the address does not belong to the output ring
    u.dacRingUserAddress = addresses[1];
    EXPECT_EQ(Call(IOCTL_DSP_UNMAP_RING, u).result, kResultBlocked);

    // A second handle's table is its own; closing a handle unmaps only the closing
    // process's entries.
    auto other = device->OpenFile(kPid + 1, &mapper, nullptr);
    DSP_PARAMS m{};
    ASSERT_EQ(Ioctl(IOCTL_DSP_MAP_RING, &m, sizeof m, sizeof m, {}, other.get(), kPid + 1).status, wdf::STATUS_SUCCESS);
    ASSERT_EQ(m.result, 0u);
    // Reuses the block, so it still carries the input address that the first mapping returned.
    // This second mapping, of the output ring, belongs to kPid although it goes through the same
    // handle.
    m.direction = 1;
    ASSERT_EQ(Ioctl(IOCTL_DSP_MAP_RING, &m, sizeof m, sizeof m, {}, other.get(), kPid).status, wdf::STATUS_SUCCESS);
    ASSERT_EQ(m.result, 0u);
    mapper.unmapped.clear();
    device->CloseFile(*other, kPid + 1);
    ASSERT_EQ(mapper.unmapped.size(), 1u);
    // The single unmap is the input mapping made by the closing process; the output mapping of
    // kPid was left alone.
    EXPECT_EQ(mapper.unmapped[0], m.adcRingUserAddress.get());
    mapper.unmapped.clear();
    device->CloseFile(*file, kPid);
    // Eight mappings less the one removed above.
    EXPECT_EQ(mapper.unmapped.size(), 7u);
    // Drops the closed handle, so that TearDown finds none and does not close it a second time.
    file.reset();
}

TEST_F(DriverTest, BlockedRefusesUntilReset) {
    Boot();
    DSP_PARAMS p = Get();
    p.blocked = 1;
    p.adcWritePosition = 5;
    DSP_PARAMS put = Call(IOCTL_DSP_PUT_PARAMS, p);
    EXPECT_EQ(put.result, 0u);
    EXPECT_EQ(put.adcRingSamples, 0x100000u);
    EXPECT_STREQ(put.driverVersionText, "Driver USB version 4.0.3 Mar 29 2012");
    // Each of these handlers must refuse while the flag is set, before it looks at its own
    // arguments.
    for (std::uint32_t code :
         {IOCTL_DSP_READ_STATE, IOCTL_DSP_SET_PARAMS, IOCTL_DSP_SET_RING_LENGTH, IOCTL_DSP_MAP_RING, IOCTL_DSP_START,
          IOCTL_DSP_STOP, IOCTL_DSP_READ_COUNTERS, IOCTL_DSP_READ_VALUE1, IOCTL_DSP_READ_BLOCK, IOCTL_DSP_PING}) {
        DSP_PARAMS r = Get();
        // A length within the input ring's limits, so the refusal of the ring length request comes
        // from the flag and not from the range check.
        r.adcRingSamples = 0x8000;
        EXPECT_EQ(Call(code, r).result, kResultBlocked) << std::hex << code;
    }
    DSP_PARAMS u{};
    EXPECT_EQ(Call(IOCTL_DSP_UNMAP_RING, u).result, kResultBlocked);  // not refused: nothing to unmap
    DSP_PARAMS raw{};
    raw.userLength = 100;
    // Result 5 and not kResultBlocked shows that the request got as far as its own checks.
    EXPECT_EQ(Call(IOCTL_DSP_RAW_DATA_IN, raw).result, 5u);  // raw transfers ignore the block
    // Reset clears the flag, and the state request refused above works again afterwards.
    EXPECT_EQ(Call(IOCTL_DSP_RESET, DSP_PARAMS{}).result, 0u);
    EXPECT_EQ(Get().blocked, 0);
    EXPECT_EQ(Call(IOCTL_DSP_READ_STATE, DSP_PARAMS{}).result, 0u);
}

TEST_F(DriverTest, ReadStateAndCounters) {
    Boot();
    DSP_PARAMS r = Call(IOCTL_DSP_READ_STATE, DSP_PARAMS{});
    EXPECT_EQ(r.result, 0u);
    EXPECT_STREQ(r.moduleText, "emulated module");
    EXPECT_NE(r.readTime, 0u);
    DSP_PARAMS c{};
    // A marker for a field that the counters request does not fill.
    c.adcRate = 77.0;
    c = Call(IOCTL_DSP_READ_COUNTERS, c);
    EXPECT_EQ(c.result, 0u);
    // The word at 856 must match the number of commands the module has logged since it was created
    // in Boot.
    EXPECT_EQ(wdf::LoadLe<std::uint32_t>(c.bytes(), 856), module->Commands().size());
    EXPECT_DOUBLE_EQ(c.adcRate, 77.0);  // the rest of the block is the caller's
    // A module that never answers: every exchange ends with 8.
    module->SetSilent(true);
    EXPECT_EQ(Call(IOCTL_DSP_READ_STATE, DSP_PARAMS{}).result, 8u);
    EXPECT_EQ(Call(IOCTL_DSP_READ_VALUE1, DSP_PARAMS{}).result, 8u);
    // The set request has a code of its own for the failed exchange: 24, which is 16 + 8, where
    // the direct requests give 8.
    EXPECT_EQ(SetParams([](DSP_PARAMS&) {}), 24u);
    module->SetSilent(false);
    module->SetShortReplies(true);
    EXPECT_EQ(Call(IOCTL_DSP_READ_STATE, DSP_PARAMS{}).result, 10u);
    module->SetShortReplies(false);
    // Stalls the command OUT pipe, so the failure is in sending and gives 5, unlike the 8 of a
    // missing and the 10 of a short reply.
    module->StallPipe(0x04, true);
    EXPECT_EQ(Call(IOCTL_DSP_READ_STATE, DSP_PARAMS{}).result, 5u);
    module->StallPipe(0x04, false);
    // The exchange works again once the stall is gone, so the failures above left nothing behind
    // that blocks later commands.
    EXPECT_EQ(Call(IOCTL_DSP_READ_STATE, DSP_PARAMS{}).result, 0u);
}

}  // namespace
}  // namespace lyr::usbdaq::test

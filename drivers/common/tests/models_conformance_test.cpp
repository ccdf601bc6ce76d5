// Model rows checked against the modules' documented behaviour: weight layout, the mode a
// dual-family module leaves in the block, the masks initialisation writes, mask rules of
// set-parameters and of the image, and the fixed stream transfers.
#include "drivers/common/tests/models_fixture.h"

namespace lyr::usbdaq::test {
namespace {

using Conformance = ModelTest;

// The position is a byte offset into the 512-byte frame, not a word index, and the value is
// little-endian.
std::uint32_t Word32(const std::array<std::uint8_t, 512>& f, std::size_t at) {
    return wdf::LoadLe<std::uint32_t>(f.data(), at);
}
std::uint16_t Word16(const std::array<std::uint8_t, 512>& f, std::size_t at) {
    return wdf::LoadLe<std::uint16_t>(f.data(), at);
}

// Each channel gets a different weight, so swapped or shifted channels show up. The weights are
// followed both ways: from the module into the block, and from a caller's block into the frame
// sent to the module.
TEST_F(Conformance, FourInputWeightsSitInEverySecondWordFrom0x154) {
    BootFamily("usbdaqE", [](usb::ModuleConfig& m) {
        m.adcChannels = 4;
        m.spacedInputWeights = true;
        m.adcWeightBits = 0x3A000000;
        for (unsigned i = 0; i < 4; ++i) m.adcChannelWeightBits[i] = 0x3A000010u + i;
    });
    const DSP_PARAMS p = GetModel();
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(p.adcChannelWeightBits[i], 0x3A000010u + i) << i;
    const DSP_PARAMS read = CallModel(WideCode(0x21), DSP_PARAMS{});
    EXPECT_EQ(read.result, 0u);
    EXPECT_EQ(read.adcChannelWeightBits[3], 0x3A000013u);

    DSP_PARAMS r{};
    for (unsigned i = 0; i < 4; ++i) r.adcChannelWeightBits[i] = 0x3B000000u + i;
    ASSERT_EQ(CallModel(WideCode(0x20), r).result, 0u);
    // This request carries an empty block, so the weights in the frame must be those the driver
    // kept from the request before.
    ASSERT_EQ(CallModel(WideCode(0x22), DSP_PARAMS{}).result, 0u);
    const auto sent = LastFrame(20);
    // Channel 1 sits at 0x15C and channel 3 at 0x16C. The word at 0x150, just before the first
    // weight, has to stay 0.
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(Word32(sent, 0x154 + 8 * i), 0x3B000000u + i) << i;
    EXPECT_EQ(Word32(sent, 0x150), 0u);
}

TEST_F(Conformance, ModeZeroModuleSelectsItsFamilyButKeepsTheDefaultMode) {
    // Zero makes the search begin with the first command, so the images sent during start-up are
    // checked together with the one from set-parameters.
    const std::size_t mark = 0;
    BootFamily("usbdaqD", [](usb::ModuleConfig& m) { m.moduleMode = 0; });
    EXPECT_STREQ(GetModel().modelName, "Q08U2");
    EXPECT_EQ(GetModel().adcSetting, 4u);
    EXPECT_EQ(GetModel().moduleMode, 1);
    ASSERT_EQ(SetModelParams([](DSP_PARAMS& p) { p.adcRate = 1000.0; }), 0u);
    const auto images = ImagesSince(mark);
    ASSERT_GE(images.size(), 2u);
    for (const auto& f : images) EXPECT_EQ(Word16(f, 0xBA), 1);
}

TEST_F(Conformance, FirstOutputIsEnabledOnlyWhenTheModuleReportsOutputs) {
    struct Row {
        const char* driver;
        std::uint16_t reported;
        std::uint16_t dacChannels;
        std::uint32_t mask;
    };
    // The channel count in the block is the driver's own, not the reported one: usbdaqF shows 2
    // outputs when the module reports none, and usbdaqA shows 0 when it reports 3.
    const Row rows[] = {{"usbdaqF", 0, 2, 0}, {"usbdaqI", 0, 2, 0}, {"usbdaqF", 2, 2, 1}, {"usbdaqA", 3, 0, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.driver) + " reporting " + std::to_string(row.reported));
        BootFamily(row.driver, [&](usb::ModuleConfig& m) { m.dacChannels = row.reported; });
        const DSP_PARAMS p = GetModel();
        EXPECT_EQ(p.dacChannels, row.dacChannels);
        EXPECT_EQ(p.dacChannelMask, row.mask);
        // The mask doubles as the expected count, which works because these rows use only masks 0
        // and 1.
        EXPECT_EQ(p.dacChannelCount, row.mask);
        const auto images = ImagesSince(0);
        ASSERT_FALSE(images.empty());
        EXPECT_EQ(Word32(images.front(), 0x18), row.mask);
        // The next row boots another driver in the same fixture, so this one has to be taken down
        // first.
        Shutdown();
    }
}

TEST_F(Conformance, MasksAreNotValidatedWhereTheModelCutsThem) {
    BootFamily("usbdaqC");
    // Output mask 4 selects a third output although usbdaqC has two, and it is still accepted. On
    // usbdaqA, which has no outputs, even mask 1 is refused with 4.
    EXPECT_EQ(SetModelParams([](DSP_PARAMS& p) {
                  p.dacChannelMask = 4;
                  p.adcAuxMask = 0x30000;
              }),
              0u);
    Shutdown();
    BootFamily("usbdaqA", [](usb::ModuleConfig& m) { m.adcChannels = 8; });
    EXPECT_EQ(SetModelParams([](DSP_PARAMS& p) { p.dacChannelMask = 1; }), 4u);
}

TEST_F(Conformance, FixedInputMasksDoNotFollowTheReportedChannels) {
    for (const char* driver : {"usbdaqH", "usbdaqD"}) {
        SCOPED_TRACE(driver);
        BootFamily(driver, [](usb::ModuleConfig& m) { m.adcChannels = 1; });
        const DSP_PARAMS p = GetModel();
        // The reported single channel does reach adcChannels, while mask 3 and count 2 stay fixed,
        // so code using these fields cannot assume that the count is at most adcChannels.
        EXPECT_EQ(p.adcChannels, 1);
        EXPECT_EQ(p.adcChannelMask, 3u);
        EXPECT_EQ(p.adcChannelCount, 2);
        Shutdown();
    }
}

TEST_F(Conformance, InputMaskIsCutWhenTheImageIsBuilt) {
    BootFamily("usbdaqC", [](usb::ModuleConfig& m) { m.adcChannels = 8; });
    DSP_PARAMS p = GetModel();
    // Sixteen channels are requested from a module with eight. Storing the block does not refuse
    // them; the cut shows in the image.
    p.adcChannelMask = 0xFFFF;
    p.adcChannelCount = 16;
    ASSERT_EQ(CallModel(IOCTL_DSP_PUT_PARAMS, p).result, 0u);
    // Taken after the block is stored, so that exactly one image, the one sent by the stop,
    // follows the mark.
    const std::size_t mark = module->Commands().size();
    ASSERT_EQ(Direction(IOCTL_DSP_STOP, 1), 0u);  // sends the image with the output stop request
    const auto images = ImagesSince(mark);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(Word32(images[0], 0x14), 0xFFu);
    // The count is cut along with the mask: eight set bits in 0xFF give 8, not the 16 stored in
    // the block.
    EXPECT_EQ(Word16(images[0], 0x24), 8);
}

TEST_F(Conformance, FixedInputTransferIgnoresTheBlocksPacketFields) {
    BootFamily("usbdaqG");
    DSP_PARAMS p = GetModel();
    p.adcPacketsPerTransfer = 100;
    p.adcSamplesPerPacket = 1;
    ASSERT_EQ(CallModel(IOCTL_DSP_PUT_PARAMS, p).result, 0u);
    module->SetPacketLimit(4);
    ASSERT_EQ(Direction(IOCTL_DSP_START, 0), 0u);
    ASSERT_TRUE(WaitForModel([](const DSP_PARAMS& b) { return b.adcPacketNumber == 4; }));
    // Four packets of 252 samples give position 1008. Had the block's single sample per packet
    // been used, the position would be 4.
    EXPECT_EQ(GetModel().adcWritePosition, 4u * 252);
    EXPECT_EQ(ctx->adc.ringAddress[252], usb::EmulatedModule::SampleValue(2, 0));
    // This is index 1007, the last sample of packet 4, so the data is contiguous up to the write
    // position.
    EXPECT_EQ(ctx->adc.ringAddress[3 * 252 + 251], usb::EmulatedModule::SampleValue(4, 251));
    EXPECT_EQ(Direction(IOCTL_DSP_STOP, 0), 0u);
}

TEST_F(Conformance, FixedOutputTransferIgnoresTheBlocksPacketFields) {
    BootFamily("usbdaqI");
    // The ring holds its own index, cut to 16 bits, so a sample's value tells where in the ring it
    // was read.
    for (std::uint32_t i = 0; i < ctx->dac.ringSamples; ++i) ctx->dac.ringAddress[i] = static_cast<std::uint16_t>(i);
    DSP_PARAMS p = GetModel();
    // Both layouts make 16384 samples, 64 * 256 or 128 * 128, so the transfer size cannot tell
    // them apart. The packet contents can: with the block's fields, packet 1 would start at sample
    // 128.
    p.dacPacketsPerTransfer = 128;  // the same transfer size, in other packets
    p.dacSamplesPerPacket = 128;
    ASSERT_EQ(CallModel(IOCTL_DSP_PUT_PARAMS, p).result, 0u);
    ASSERT_EQ(Direction(IOCTL_DSP_START, 1), 0u);
    ASSERT_TRUE(WaitForModel([](const DSP_PARAMS& b) { return b.dacPacketsSent >= 128; }));
    EXPECT_EQ(GetModel().dacPacketsSent % 64, 0u);
    const auto out = module->OutputBytes();
    ASSERT_GE(out.size(), 2 * kPacketBytes);
    EXPECT_EQ(wdf::LoadLe<std::uint16_t>(out.data(), kPacketBytes), 256);  // packet 1 starts at sample 256
    EXPECT_EQ(wdf::LoadLe<std::uint16_t>(out.data(), kPacketBytes + 2 * 255), 511);
    EXPECT_EQ(Direction(IOCTL_DSP_STOP, 1), 0u);
    ASSERT_TRUE(WaitForModel([](const DSP_PARAMS& b) { return b.dacRunning == 0; }));
}

}  // namespace
}  // namespace lyr::usbdaq::test

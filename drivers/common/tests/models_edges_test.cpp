// Behaviour that sets single drivers apart: owner tokens, mask cutting, calibration,
// the three-pipe plan, deferred parameters, the two-stage output stop and short blocks.
#include <bit>

#include "drivers/common/tests/models_fixture.h"

namespace lyr::usbdaq::test {
namespace {

using usb::EmulatedModule;

// Boots one driver per case against an emulated module of its family and checks behaviour in which
// the drivers differ. Each test drives the driver with requests and judges it by the result word,
// the frames the module received and the driver's own context. Counts or tables read before a step
// serve as the baseline for what that step sent or changed. A test that boots more than once shuts
// the device down in between, because a boot replaces the module the old device was added with.
class ModelEdges : public ModelTest {
protected:
    void Boot(const char* driver, const std::function<void(usb::ModuleConfig&)>& change = {}) {
        BootFamily(driver, change);
    }
    // The driver's blocked byte set through put-parameters.
    void SetOwnByte(std::uint8_t b) {
        // Starts from the current block, so the put changes nothing but the blocked byte.
        DSP_PARAMS p = GetModel();
        p.blocked = b;
        CallModel(IOCTL_DSP_PUT_PARAMS, p);
    }
    // Here the byte travels in the request, to be weighed against the one SetOwnByte left in the
    // driver. The other fields stay zero.
    std::uint32_t ReadStateWith(std::uint8_t b) {
        DSP_PARAMS p{};
        p.blocked = b;
        return CallModel(IOCTL_DSP_READ_STATE, p).result;
    }
};

TEST_F(ModelEdges, BlockedByteRefusesOrActsAsOwnerTokenOrIsIgnored) {
    struct Row {
        const char* driver;
        std::uint8_t own, request;
        std::uint32_t result;
    };
    // usbdaqA refuses once its own byte is set, even when the request carries the same 5. usbdaqF
    // and usbdaqH let a matching 5 through and refuse 7. An own byte of 0 lets 7 pass on A and F,
    // and usbdaqI serves the request whatever the two bytes are.
    const Row rows[] = {
        {"usbdaqA", 5, 5, kResultBlocked}, {"usbdaqA", 0, 7, 0}, {"usbdaqF", 5, 5, 0},
        {"usbdaqF", 5, 7, kResultBlocked}, {"usbdaqF", 0, 7, 0}, {"usbdaqH", 5, 5, 0},
        {"usbdaqH", 5, 7, kResultBlocked}, {"usbdaqI", 5, 7, 0}, {"usbdaqI", 5, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.driver) + " own " + std::to_string(r.own) + " request " + std::to_string(r.request));
        Boot(r.driver);
        SetOwnByte(r.own);
        EXPECT_EQ(ReadStateWith(r.request), r.result);
        Shutdown();
    }
}

TEST_F(ModelEdges, SixteenChannelMaskIsCutToTheModulesChannels) {
    Boot("usbdaqC");
    const std::size_t before = module->Commands().size();
    // 0x1FFFF asks for 17 channels and the module has 16, so bit 16 has to go and the count has to
    // come out as 16. Both are checked twice, in the image sent to the module and in the stored
    // parameters.
    ASSERT_EQ(SetModelParams([](DSP_PARAMS& p) { p.adcChannelMask = 0x1FFFF; }), 0u);
    auto images = ImagesSince(before);
    ASSERT_FALSE(images.empty());
    EXPECT_EQ(wdf::LoadLe<std::uint32_t>(images.back().data(), 0x14), 0xFFFFu);
    EXPECT_EQ(wdf::LoadLe<std::uint16_t>(images.back().data(), 0x24), 16);
    EXPECT_EQ(GetModel().adcChannelMask, 0xFFFFu);
    EXPECT_EQ(GetModel().adcChannelCount, 16);
}

TEST_F(ModelEdges, BlankStoredCalibrationFallsBackToTheBuiltInTable) {
    // The first word of all ones marks the table as blank. The second word is a decoy: channel 0
    // at gain step 1 would read word 3 * 0 + 1 = 1, so 0x12345678 would show up below if only the
    // first word were replaced.
    Boot("usbdaqD", [](usb::ModuleConfig& m) { m.calibration = {0xFFFFFFFFu, 0x12345678u}; });
    ASSERT_EQ(SetModelParams([](DSP_PARAMS& p) { p.adcGainCode[0] = 1; }), 0u);
    // The request is zeroed, so the gain step set above can reach this calculation only through
    // the driver's stored parameters.
    DSP_PARAMS p = CallModel(WideCode(0x21), DSP_PARAMS{});
    EXPECT_EQ(p.result, 0u);
    EXPECT_EQ(p.adcGainFactor[0].get(), 10.0);
    EXPECT_EQ(p.adcChannelWeightBits[0], std::bit_cast<std::uint32_t>(0.0003189086855854839f));
    EXPECT_EQ(p.adcChannelValue[0].get(), 1.0);
}

TEST_F(ModelEdges, CalibrationUpdateRefusesChannelsPastTheInputsAndLimitsTheGainStep) {
    Boot("usbdaqD");
    // Baseline for the two refusals: neither the module's table nor the number of code 20 frames
    // may change.
    const auto table = module->Calibration();
    const std::size_t writes = FramesOfCode(20);
    DSP_PARAMS r{};
    // For this code the mask field holds a channel index, not a set of bits. One index far out of
    // range and the first one past the end are both tried.
    r.adcChannelMask = 0x10000000;
    r.adcChannelWeightBits[0] = 0x41200000;
    EXPECT_EQ(CallModel(WideCode(0x20), r).result, 3u);
    r.adcChannelMask = 2;  // one past the two inputs
    EXPECT_EQ(CallModel(WideCode(0x20), r).result, 3u);
    EXPECT_EQ(FramesOfCode(20), writes);  // nothing sent
    EXPECT_EQ(module->Calibration(), table);

    // Index 1 is the second input, so its gain step is taken from adcGainCode[1].
    r.adcChannelMask = 1;
    r.adcGainCode[1] = 7;  // treated as step 2
    r.adcChannelWeightBits[0] = std::bit_cast<std::uint32_t>(99.0f);
    // The second value of the entry has its place at byte 1360 of the block.
    wdf::StoreLe<std::uint32_t>(r.bytes(), 1360, 0xABCD);
    EXPECT_EQ(CallModel(WideCode(0x20), r).result, 0u);
    const auto stored = module->Calibration();
    // Each input has three gain steps, so input 1 at step 2 is word 3 * 1 + 2 = 5. The second
    // values follow after the 2 * 3 = 6 weights, which puts this one in word 11. An unlimited step
    // of 7 would have given word 10 instead of 5.
    EXPECT_EQ(wdf::LoadLe<std::uint32_t>(stored.data(), 4 * (3 * 1 + 2)), std::bit_cast<std::uint32_t>(99.0f));
    EXPECT_EQ(wdf::LoadLe<std::uint32_t>(stored.data(), 4 * (6 + 3 * 1 + 2)), 0xABCDu);
    // Word 0 belongs to input 0 and shows that the update left the rest of the table's start
    // alone.
    EXPECT_EQ(wdf::LoadLe<std::uint32_t>(stored.data(), 0), std::bit_cast<std::uint32_t>(0.0003189086855854839f));
}

TEST_F(ModelEdges, CalibrationEntryOfAnInputOnlyModuleIsBounded) {
    // One input gives three weights in words 0 to 2 and three second values in words 3 to 5. Step
    // 1 therefore has to return word 1, 0x41200000, and word 4, which is 8.
    Boot("usbdaqG", [](usb::ModuleConfig& m) {
        m.moduleCount = 2;
        m.calibration = {0x3A000000u, 0x41200000u, 0x42C80000u, 7, 8, 9};
    });
    DSP_PARAMS r{};
    r.adcGainCode[0] = 1;
    DSP_PARAMS e = CallModel(WideCode(0x19), r);
    EXPECT_EQ(e.result, 0u);
    EXPECT_EQ(e.adcChannelWeightBits[0], 0x41200000u);
    EXPECT_EQ(wdf::LoadLe<std::uint32_t>(e.bytes(), 1360), 8u);
    // Index 1 is already one past the single input.
    r.adcChannelMask = 1;
    EXPECT_EQ(CallModel(WideCode(0x19), r).result, 3u);
}

TEST_F(ModelEdges, InputOnlyDriverServesItsCodesAndFallsBackToFourPipes) {
    Boot("usbdaqG");
    DSP_PARAMS b{};
    // The codes lie four apart, so these two are numbers 0x01 and 0x0D, which the case table lists
    // as present and absent for this driver.
    EXPECT_EQ(Ioctl(0x223004, &b, sizeof b, sizeof b).status, wdf::STATUS_SUCCESS);
    EXPECT_EQ(Ioctl(0x223034, &b, sizeof b, sizeof b).status, wdf::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ctx->dataOutPipe, nullptr);
    EXPECT_EQ(Direction(IOCTL_DSP_START, 1), 0u);  // no output stream: nothing to do
    Shutdown();
    usb::ModuleConfig four;  // the usual four pipes
    four.adcChannels = 1;
    // BootModel is called directly because the family configuration would put the three-pipe
    // endpoints back.
    BootModel(usbdaqG::Model(), four);
    ASSERT_NE(ctx->dataOutPipe, nullptr);
    // In the three-pipe plan the data input is 0x82; 0x86 shows that the other plan was chosen.
    EXPECT_EQ(ctx->dataInPipe->Information().address, 0x86);
    EXPECT_STREQ(GetModel().modelName, "LYRD05");
}

TEST_F(ModelEdges, OutputStopEndsWithOneTransferOfZeros) {
    Boot("usbdaqI");
    ASSERT_EQ(GetModel().dacTransferSamples, 0x4000u);
    // Setting the low bit makes every ring sample odd and so nonzero. Zeros found in the bounce
    // buffer at the end can then only come from the stop, not from ring data.
    for (std::uint32_t i = 0; i < ctx->dac.ringSamples; ++i)
        ctx->dac.ringAddress[i] = static_cast<std::uint16_t>(i | 1);
    const std::size_t commands = module->Commands().size();
    ASSERT_EQ(Direction(IOCTL_DSP_START, 1), 0u);
    EXPECT_EQ(module->Commands().size(), commands);  // the module is not told
    // 256 packets are four whole transfers of 64, so ring data has passed through the bounce
    // buffer before the stop.
    ASSERT_TRUE(WaitForModel([](const DSP_PARAMS& p) { return p.dacPacketsSent >= 256; }));
    EXPECT_EQ(Direction(IOCTL_DSP_STOP, 1), 0u);
    // The stop request returns before the output has ended, so dacRunning has to be polled until
    // the closing transfer is through.
    ASSERT_TRUE(WaitForModel([](const DSP_PARAMS& p) { return p.dacRunning == 0; }));
    EXPECT_EQ(ctx->dacActive, 0);
    EXPECT_EQ(module->OutputPacketCount() % 64, 20u);  // whole transfers of 64, then 20
    // 0x2800 bytes are 20 packets of 512 bytes, the same 20 that remain in the count above.
    for (std::size_t i = 0; i < 0x2800 / 2; ++i) ASSERT_EQ(ctx->dac.bounceAddress[i], 0) << i;
}

TEST_F(ModelEdges, InputStartWhileTheOutputRunsAsksForBothAndKeepsTheOutputGoing) {
    Boot("usbdaqI");
    module->SetPacketLimit(64);
    ASSERT_EQ(Direction(IOCTL_DSP_START, 1), 0u);
    const std::size_t mark = module->Commands().size();
    ASSERT_EQ(Direction(IOCTL_DSP_START, 0), 0u);
    auto images = ImagesSince(mark);
    // One image must do for the input start. Its words at offsets 4 and 6 are both 1, so the
    // running output is named again and not switched off by the new image.
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(wdf::LoadLe<std::int16_t>(images[0].data(), 4), 1);
    EXPECT_EQ(wdf::LoadLe<std::int16_t>(images[0].data(), 6), 1);
    // More than 128 further packets means at least two more transfers of 64 went out after the
    // input start.
    const std::uint64_t before = module->OutputPacketCount();
    ASSERT_TRUE(WaitForModel([&](const DSP_PARAMS&) { return module->OutputPacketCount() > before + 128; }));
    EXPECT_EQ(GetModel().dacRunning, 1u);
    // Stopping the input takes the output down with it: dacActive is 0 without a separate output
    // stop.
    EXPECT_EQ(Direction(IOCTL_DSP_STOP, 0), 0u);
    EXPECT_EQ(ctx->dacActive, 0);
}

TEST_F(ModelEdges, OutputStartRefusesAnyTransferButSixtyFourPackets) {
    Boot("usbdaqI");
    // Set-parameters accepts the 20 packets. It is the start that refuses them, with result 8.
    ASSERT_EQ(SetModelParams([](DSP_PARAMS& p) { p.dacPacketsPerTransfer = 20; }), 0u);
    EXPECT_EQ(Direction(IOCTL_DSP_START, 1), 8u);
    EXPECT_EQ(GetModel().dacRunning, 0u);
}

TEST_F(ModelEdges, ParametersWaitWhileStreamingAndGoFirstAtTheNextStart) {
    Boot("usbdaqE");  // identity word 1 of the module is above 3
    module->SetPacketLimit(64);
    ASSERT_EQ(Direction(IOCTL_DSP_START, 0), 0u);
    EXPECT_TRUE(ctx->streaming);
    // The mark is taken after the start, so the start's own image is not counted against the
    // parameters.
    std::size_t mark = module->Commands().size();
    ASSERT_EQ(SetModelParams([](DSP_PARAMS& p) { p.adcRate = 12345.0; }), 0u);
    EXPECT_TRUE(ImagesSince(mark).empty());
    EXPECT_TRUE(ctx->parametersPending);
    // A stop does not send the waiting parameters either; the flag has to survive it.
    EXPECT_EQ(Direction(IOCTL_DSP_STOP, 0), 0u);
    EXPECT_FALSE(ctx->streaming);
    EXPECT_TRUE(ctx->parametersPending);
    mark = module->Commands().size();
    ASSERT_EQ(Direction(IOCTL_DSP_START, 0), 0u);
    auto images = ImagesSince(mark);
    // Order matters here: the waiting parameters go out first with both run words 0, and only the
    // next image sets the input's run word.
    ASSERT_GE(images.size(), 2u);
    EXPECT_EQ(wdf::LoadLe<std::int16_t>(images[0].data(), 4), 0);
    EXPECT_EQ(wdf::LoadLe<std::int16_t>(images[0].data(), 6), 0);
    EXPECT_EQ(wdf::LoadLe<std::int16_t>(images[1].data(), 4), 1);
    EXPECT_FALSE(ctx->parametersPending);
    EXPECT_EQ(Direction(IOCTL_DSP_STOP, 0), 0u);
    // Not streaming: set-parameters sends at once.
    mark = module->Commands().size();
    ASSERT_EQ(SetModelParams([](DSP_PARAMS& p) { p.adcRate = 2000.0; }), 0u);
    EXPECT_EQ(ImagesSince(mark).size(), 1u);
    EXPECT_FALSE(ctx->parametersPending);
}

TEST_F(ModelEdges, PutParametersCannotMakeTheOutputStartOverrunItsBounceBuffer) {
    Boot("usbdaqE");
    // Set-parameters cuts 128 packets to 64, so an oversized count has to come in by another way
    // to reach the start.
    ASSERT_EQ(SetModelParams([](DSP_PARAMS& p) { p.dacPacketsPerTransfer = 128; }), 0u);
    EXPECT_EQ(GetModel().dacPacketsPerTransfer, 64);
    DSP_PARAMS p = GetModel();
    p.dacPacketsPerTransfer = 128;
    p.dacTransferSamples = 128 * 256;
    // Put-parameters leaves the count uncut, so the start needs a check of its own. It must refuse
    // with 17 before any output transfer is active.
    CallModel(IOCTL_DSP_PUT_PARAMS, p);
    EXPECT_EQ(Direction(IOCTL_DSP_START, 1), 17u);
    EXPECT_EQ(GetModel().dacRunning, 0u);
    EXPECT_EQ(ctx->dacActive, 0);
}

TEST_F(ModelEdges, ShortBlockStoresOnlyTheWeightsItHolds) {
    Boot("usbdaqF", [](usb::ModuleConfig& m) {
        m.adcChannels = 16;
        m.dacChannels = 2;
        m.adcWeightBits = 0x3A9B1000;
        m.dacWeightBits = 0x3A9B2000;
    });
    // The context is read directly. A request brings back only the driver's 1200 bytes, so the
    // rest would look zero in the reply even if the driver had stored something there.
    EXPECT_EQ(ctx->params.adcChannelWeightBits[0], 0x3A9B1000u);
    for (unsigned i = 1; i < 32; ++i) EXPECT_EQ(ctx->params.adcChannelWeightBits[i], 0u) << i;
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(ctx->params.dacChannelWeightBits[i], 0u) << i;
    // Bytes from 1200 to the end of the structure lie outside this driver's block and must stay
    // untouched.
    const std::uint8_t* tail = ctx->params.bytes() + 1200;
    EXPECT_TRUE(std::all_of(tail, tail + sizeof(DSP_PARAMS) - 1200, [](std::uint8_t b) { return b == 0; }));
}

TEST_F(ModelEdges, EveryCommandFrameCarriesTheFixedTrailer) {
    Boot("usbdaqD");
    (void)ReadStateWith(0);
    auto frames = module->Commands();
    // Keeps the loop from passing on an empty or nearly empty list.
    ASSERT_GE(frames.size(), 3u);
    for (const auto& f : frames) {
        // The three words fill the last six bytes of the 512-byte frame.
        EXPECT_EQ(wdf::LoadLe<std::uint16_t>(f.data(), 0x1FA), ctx->model->trailer[0]);
        EXPECT_EQ(wdf::LoadLe<std::uint16_t>(f.data(), 0x1FC), ctx->model->trailer[1]);
        EXPECT_EQ(wdf::LoadLe<std::uint16_t>(f.data(), 0x1FE), ctx->model->trailer[2]);
    }
}

TEST_F(ModelEdges, WeightsAreSetLocallyAndWrittenToTheModule) {
    Boot("usbdaqB");
    DSP_PARAMS r{};
    // Each element gets its own value, so a shifted or swapped entry shows up in the checks.
    for (unsigned i = 0; i < 32; ++i) r.adcChannelWeightBits[i] = 0x3A000000u + i;
    for (unsigned i = 0; i < 4; ++i) r.dacChannelWeightBits[i] = 0x3B000000u + i;
    EXPECT_EQ(CallModel(WideCode(0x20), r).result, 0u);
    const DSP_PARAMS p = GetModel();
    EXPECT_EQ(p.adcChannelWeightBits[3], 0x3A000003u);
    EXPECT_EQ(p.adcChannelWeightBits[4], 0u);  // past the module's four inputs
    EXPECT_EQ(p.dacChannelWeightBits[3], 0x3B000003u);
    // Code 0x20 only changed the driver's copy; 0x22 takes that copy to the module, which is why
    // its request can be blank.
    EXPECT_EQ(CallModel(WideCode(0x22), DSP_PARAMS{}).result, 0u);
    const auto sent = LastFrame(20);
    // Input weights start at 0x150. Room for 32 of them ends at 0x1D0, where the output weights
    // begin.
    EXPECT_EQ(wdf::LoadLe<std::uint32_t>(sent.data(), 0x150 + 4 * 2), 0x3A000002u);
    EXPECT_EQ(wdf::LoadLe<std::uint32_t>(sent.data(), 0x1D0 + 4 * 1), 0x3B000001u);
}

TEST_F(ModelEdges, EightWordsGoToTheModuleAndComeBack) {
    Boot("usbdaqF");
    DSP_PARAMS r{};
    // Eight words are the 16 bytes from 1164 on, numbered 0xA0 to 0xAF so that the first and last
    // show both ends of the copy.
    for (unsigned i = 0; i < 16; ++i) r.bytes()[1164 + i] = static_cast<std::uint8_t>(0xA0 + i);
    EXPECT_EQ(CallModel(WideCode(0x16), r).result, 0u);
    const auto sent = LastFrame(4);
    EXPECT_EQ(sent[0x1E8], 0xA0);
    EXPECT_EQ(sent[0x1F7], 0xAF);
    EXPECT_EQ(ctx->params.bytes()[1164 + 5], 0xA5);
}

TEST_F(ModelEdges, CommandFiveCarriesTheCallersBytesAndTheModulesResult) {
    Boot("usbdaqF");
    wdf::CallerBuffer buffer;
    buffer.address = 0x7F0000001000ull;
    buffer.bytes.assign(600, 0x5A);
    DSP_PARAMS r{};
    r.userBuffer = buffer.address;
    r.userLength = 600;
    // The caller's memory is passed beside the request, which holds only its address and length.
    IoResult x = Ioctl(WideCode(0x17), &r, 1200, 1200, buffer);
    EXPECT_EQ(x.status, wdf::STATUS_SUCCESS);
    EXPECT_EQ(r.result, 0u);  // the module echoes the frame: word 2 is 0
    // A frame has 512 bytes and the data starts at byte 8, so 600 is cut to 504 and the shortened
    // length is reported back.
    EXPECT_EQ(r.userLength, 504u);
    const auto sent = LastFrame(5);
    EXPECT_EQ(wdf::LoadLe<std::uint32_t>(sent.data(), 4), 504u);
    // The last caller byte lands in byte 511, the very end of the frame.
    EXPECT_EQ(sent[8 + 503], 0x5A);
}

TEST_F(ModelEdges, InformationLengthFollowsTheFamilyWord) {
    struct Row {
        std::uint16_t word130;
        std::uint32_t length;
        std::uint8_t word2E;
    };
    for (const Row& row : {Row{1, 38, 2}, Row{3, 42, 0}}) {
        SCOPED_TRACE(row.word130);
        Boot("usbdaqE", [&](usb::ModuleConfig& m) { m.word130 = row.word130; });
        DSP_PARAMS r = CallModel(WideCode(0x23), DSP_PARAMS{});
        EXPECT_EQ(r.result, 0u);
        const auto sent = LastFrame(21);
        EXPECT_EQ(wdf::LoadLe<std::uint32_t>(sent.data(), 4), row.length);
        // Words of the reply from 0x12 on are stored as one byte each from byte 1008. Word 0x2E
        // goes to 1008 + 14 = 1022 and word 0x30 to 1023.
        EXPECT_EQ(r.bytes()[1008 + (0x2E - 0x12) / 2], row.word2E);
        EXPECT_EQ(r.bytes()[1008 + (0x30 - 0x12) / 2], row.word2E);
        Shutdown();
    }
}

}  // namespace
}  // namespace lyr::usbdaq::test

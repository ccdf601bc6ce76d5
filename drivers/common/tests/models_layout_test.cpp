// Family differences of the parameter image and of the input stream's numbering rules.
#include "drivers/common/tests/models_fixture.h"

namespace lyr::usbdaq::test {
namespace {

// Checks two things in which the families differ: where set-parameters puts each value in the
// image sent to the module, and how the input stream reacts when packet numbers restart, jump or
// go missing. Both tests walk a table, boot the driver a row names and compare with figures
// written out by hand. Each driver is shut down before the next one boots.
class FamilyLayout : public ModelTest {
protected:
    void Boot(const char* driver) { BootModel(CaseOf(driver).model(), FamilyModule(CaseOf(driver))); }
};

TEST_F(FamilyLayout, ParameterImageFollowsTheFamily) {
    struct Word {
        const char* driver;
        std::size_t offset;
        unsigned bytes;
        std::uint32_t value;
    };
    // Set-parameters with word716 3, word1088 5, word1140 0x12345, requestWord 9, modeFlagA 1.
    const Word words[] = {
        {"usbdaqA", 0xB8, 2, 0x31},     {"usbdaqA", 0x138, 4, 0x2345}, {"usbdaqA", 0x48, 4, 9},
        {"usbdaqD", 0x48, 4, 0},        {"usbdaqD", 0x138, 4, 0},      {"usbdaqE", 0xB0, 2, 0x31},
        {"usbdaqE", 0xB8, 2, 0},        {"usbdaqE", 0xC0, 2, 8 * 252}, {"usbdaqE", 0xC2, 2, 64 * 256},
        {"usbdaqF", 0xB0, 2, 1},        {"usbdaqF", 0xB4, 2, 3},       {"usbdaqF", 0xB6, 2, 5},
        {"usbdaqF", 0x138, 4, 0x12345}, {"usbdaqF", 0x48, 4, 0},       {"usbdaqF", 0xC4, 4, 0},
        {"usbdaqG", 0xB4, 2, 3},        {"usbdaqG", 0xC0, 2, 504},     {"usbdaqG", 0x138, 4, 0},
        {"usbdaqG", 0xC4, 4, 0},        {"usbdaqH", 0xB4, 2, 3},       {"usbdaqH", 0x138, 4, 0x12345},
        {"usbdaqH", 0xBE, 2, 0},        {"usbdaqI", 0xB6, 2, 5},       {"usbdaqI", 0xC0, 2, 0x3F00},
        {"usbdaqI", 0x24, 2, 0},        {"usbdaqI", 0x138, 4, 0},
    };
    // Rows of one driver stand together, so its image is fetched once and reused until the name
    // changes.
    const char* booted = nullptr;
    std::array<std::uint8_t, 512> image{};
    for (const Word& w : words) {
        if (!booted || std::string(booted) != w.driver) {
            if (booted) Shutdown();
            Boot(w.driver);
            booted = w.driver;
            // Taken after the boot, so images sent while starting are not mistaken for this one.
            const std::size_t mark = module->Commands().size();
            ASSERT_EQ(SetModelParams([](DSP_PARAMS& p) {
                          p.word716 = 3;
                          p.word1088 = 5;
                          p.word1140 = 0x12345;
                          p.requestWord = 9;
                          p.modeFlagA = 1;
                          p.word1092 = 0;
                      }),
                      0u)
                << w.driver;
            auto images = ImagesSince(mark);
            ASSERT_EQ(images.size(), 1u) << w.driver;
            image = images[0];
        }
        // The width matters where fields adjoin: four bytes read at 0xC0 on usbdaqE would also
        // take in the size at 0xC2.
        const std::uint32_t got = w.bytes == 2 ? wdf::LoadLe<std::uint16_t>(image.data(), w.offset)
                                               : wdf::LoadLe<std::uint32_t>(image.data(), w.offset);
        EXPECT_EQ(got, w.value) << w.driver << " at 0x" << std::hex << w.offset;
    }
}

TEST_F(FamilyLayout, NumberingRulesOfTheInputStream) {
    struct Row {
        const char* driver;
        std::function<void(usb::EmulatedModule&)> fault;
        std::uint64_t packets;  // sent by the module
        std::uint64_t expectedNumber;
        std::uint32_t result;  // 0: still streaming
    };
    // With a restart after 10 of 20 packets, usbdaqA follows the new count and ends at 10, while
    // usbdaqF counts on to 20. With the jump, packets 101 to 110 carry 400 to 409, so usbdaqH ends
    // at 409 and usbdaqA stops at 100. With number 100 lost, 110 packets run up to 111; usbdaqA
    // fills the gap, but usbdaqB, below its 128, ends at 110.
    const Row rows[] = {
        // A restart of the count re-synchronises at once, or only past packet 64.
        {"usbdaqA", [](usb::EmulatedModule& m) { m.RestartAfter(10); }, 20, 10, 0},
        {"usbdaqF", [](usb::EmulatedModule& m) { m.RestartAfter(10); }, 20, 20, 0},
        {"usbdaqH", [](usb::EmulatedModule& m) { m.RestartAfter(10); }, 20, 20, 0},
        // A jump of 299 ends the stream, except where the largest gap is 1000.
        {"usbdaqA", [](usb::EmulatedModule& m) { m.JumpAfter(100, 400); }, 110, 100, 11},
        {"usbdaqH", [](usb::EmulatedModule& m) { m.JumpAfter(100, 400); }, 110, 409, 0},
        // A lost packet is filled from packet 64 on, or from 128 on.
        {"usbdaqA", [](usb::EmulatedModule& m) { m.DropPackets({100}); }, 110, 111, 0},
        {"usbdaqB", [](usb::EmulatedModule& m) { m.DropPackets({100}); }, 110, 110, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.driver);
        Boot(r.driver);
        // The rows rely on transfers of one packet, which a driver with a required transfer size
        // could not use.
        const bool fixedTransfer = ctx->model->requiredAdcTransferSamples != 0;
        ASSERT_FALSE(fixedTransfer);
        // With one packet per transfer, each packet is handled as it arrives; 20 or 110 packets
        // need not fill a larger transfer.
        ASSERT_EQ(SetModelParams([](DSP_PARAMS& p) {
                      p.adcPacketsPerTransfer = 1;
                      p.adcSamplesPerPacket = 252;
                  }),
                  0u);
        // Fault and limit must be in place before the start, since the module sends as soon as it
        // runs.
        r.fault(*module);
        module->SetPacketLimit(r.packets);
        ASSERT_EQ(Direction(IOCTL_DSP_START, 0), 0u);
        if (r.result != 0) {
            ASSERT_TRUE(WaitForModel([&](const DSP_PARAMS& p) { return p.result == r.result; }));
            EXPECT_EQ(GetModel().adcRunning, 0);
        } else {
            // Waiting for the number alone could end too early: in the first row it is 10 once
            // before the restart and again at the end.
            ASSERT_TRUE(WaitForModel([&](const DSP_PARAMS& p) {
                return module->PacketsSent() == r.packets && p.adcPacketNumber == r.expectedNumber;
            }));
        }
        EXPECT_EQ(GetModel().adcPacketNumber, r.expectedNumber);
        if (r.result == 0) {
            EXPECT_EQ(GetModel().adcRunning, 1);
        }
        // The stop must also succeed where the stream has already ended by itself.
        EXPECT_EQ(Direction(IOCTL_DSP_STOP, 0), 0u);
        Shutdown();
    }
}

}  // namespace
}  // namespace lyr::usbdaq::test

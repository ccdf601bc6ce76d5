// The acquisition driver on a module reached through libusb and usbdevfs (umockdev): the
// host's hook-up adds the module, prepare hardware checks the pipes the device describes,
// and the command exchange and the input stream run over libusb's URBs.
#include <unistd.h>

#include <fstream>
#include <string>

#include "drivers/common/tests/DriverFixture.h"
#include "platform/usb/libusb/UsbDevices.h"
#include "platform/usb/libusb/testbed/UmockdevModule.h"

namespace lyr::usbdaq::test {
namespace {

using wdf::EndpointInfo;
using wdf::PipeType;

class DriverOverLibusb : public DriverTest {
protected:
    void SetUp() override {
        const std::string why = usb::UmockdevModule::Unavailable();
        ASSERT_TRUE(why.empty()) << why;
    }
    void TearDown() override {
        DriverTest::TearDown();  // the device stops before its bus closes
        set.reset();
        umockdev.reset();
    }
    // Plugs the module in under the id 1209:0042, which only the driver's settings name,
    // and runs the host's hook-up.
    void Plug(usb::ModuleConfig config = {}) {
        module = std::make_unique<usb::EmulatedModule>(std::move(config));
        usb::UmockdevOptions o;
        o.product = 0x0042;
        umockdev = std::make_unique<usb::UmockdevModule>(module.get(), o);
        const std::string settings = ::testing::TempDir() + "/usbdaqA-usb." + std::to_string(getpid()) + ".conf";
        std::ofstream(settings) << "BreakOnEntry = 0\nUsbVendorId = 0x1209\nUsbProductId = 0x0042\n";
        ASSERT_EQ(DriverEntry(usbdaqA::Model(), settings, &driver), wdf::STATUS_SUCCESS);
        std::string error;
        set = usb::UsbDeviceSet::Create(&error);
        ASSERT_TRUE(set) << error;
        std::vector<usb::UsbDevice> devices;
        errors.clear();
        usb::UsbId used;
        ASSERT_TRUE(usb::AddUsbDevices(*driver, "", usb::kDefaultUsbId, set.get(), &devices, &errors, &used));
        EXPECT_EQ(used, (usb::UsbId{0x1209, 0x0042}));
        if (devices.empty()) return;
        ASSERT_EQ(devices.size(), 1u);
        bus = devices[0].bus;
        device = std::move(devices[0].device);
        ctx = GetDeviceContext(*device);
        ctx->commandTimeoutMs = 300;
        file = device->OpenFile(kPid, &mapper, nullptr);
        ASSERT_TRUE(file);
    }

    std::unique_ptr<usb::UmockdevModule> umockdev;
    std::unique_ptr<usb::UsbDeviceSet> set;
    usb::LibusbBus* bus = nullptr;
    std::vector<std::string> errors;
};

TEST_F(DriverOverLibusb, PrepareHardwareChecksTheDescribedPipes) {
    const EndpointInfo out2{0x02, PipeType::Bulk, 512}, in86{0x86, PipeType::Bulk, 512},
        out4{0x04, PipeType::Bulk, 512}, in88{0x88, PipeType::Bulk, 512};
    struct Case {
        const char* what;
        std::vector<EndpointInfo> endpoints;
        bool starts;
    } cases[] = {{"all four", {out2, in86, out4, in88}, true},
                 {"data IN missing", {out2, out4, in88}, false},
                 {"reply IN interrupt", {out2, in86, out4, {0x88, PipeType::Interrupt, 64}}, false}};
    for (const Case& c : cases) {
        usb::ModuleConfig config;
        config.endpoints = c.endpoints;
        Plug(config);
        EXPECT_EQ(device != nullptr, c.starts) << c.what;
        if (!c.starts) {
            ASSERT_EQ(errors.size(), 1u) << c.what;
            EXPECT_NE(errors[0].find("0xC0000182"), std::string::npos) << errors[0];  // configuration error
            EXPECT_NE(errors[0].find(umockdev->Node()), std::string::npos) << errors[0];
        }
        TearDown();
    }
}

TEST_F(DriverOverLibusb, CommandExchangeDrainsAStaleReplyAndTimesOut) {
    Plug();
    ASSERT_TRUE(device) << (errors.empty() ? "" : errors[0]);
    std::vector<std::uint8_t> stale(512, 0);
    wdf::StoreLe<std::uint16_t>(stale.data(), 0x0E, 99);
    module->InjectReply(stale);
    // Through umockdev a reply travels over several socket hops; on a loaded machine that can
    // take longer than the drain wait a real module needs.
    ctx->drainTimeoutMs = 500;
    DSP_PARAMS r = Call(IOCTL_DSP_READ_STATE, DSP_PARAMS{});
    EXPECT_EQ(r.result, 0u);
    EXPECT_STREQ(r.moduleText, "emulated module");
    EXPECT_EQ(Get().adcChannels, 8);
    module->SetSilent(true);
    EXPECT_NE(Call(IOCTL_DSP_READ_STATE, DSP_PARAMS{}).result, 0u);
    module->SetSilent(false);
    EXPECT_EQ(Call(IOCTL_DSP_READ_STATE, DSP_PARAMS{}).result, 0u);
}

TEST_F(DriverOverLibusb, InputStreamFillsTheLostPacketAndStops) {
    Plug();
    ASSERT_TRUE(device) << (errors.empty() ? "" : errors[0]);
    ASSERT_EQ(SetParams([](DSP_PARAMS& p) {
                  p.adcSamplesPerPacket = 160;
                  p.adcPacketsPerTransfer = 4;
              }),
              0u);
    module->DropPackets({102});
    module->SetPacketLimit(120);
    const std::uint64_t urbs = umockdev->UrbsSubmitted();
    ASSERT_EQ(Start(0), 0u);
    ASSERT_TRUE(WaitFor([](const DSP_PARAMS& p) { return p.adcPacketNumber >= 121; }));
    EXPECT_GT(umockdev->UrbsSubmitted(), urbs + 30);  // the packets really came as URBs
    auto at = [&](std::uint32_t pos) { return ctx->adc.ringAddress[pos]; };
    EXPECT_EQ(at(100 * 160), usb::EmulatedModule::SampleValue(101, 0));
    for (std::uint32_t i = 0; i < 160; ++i) ASSERT_EQ(at(101 * 160 + i), 0) << i;
    EXPECT_EQ(at(102 * 160 + 5), usb::EmulatedModule::SampleValue(103, 5));
    // The stop aborts the read still waiting for packets the module no longer sends.
    EXPECT_EQ(Stop(0), 0u);
    EXPECT_EQ(Get().adcRunning, 0);
    EXPECT_EQ(ctx->adcActive, 0);
    EXPECT_FALSE(module->InputRunning());
}

TEST_F(DriverOverLibusb, UnpluggedModuleEndsTheStreamAndFailsCommands) {
    Plug();
    ASSERT_TRUE(device) << (errors.empty() ? "" : errors[0]);
    ASSERT_EQ(Start(0), 0u);
    ASSERT_TRUE(WaitFor([](const DSP_PARAMS& p) { return p.adcPacketNumber > 10; }));
    module->Unplug();
    umockdev->Unplug();
    ASSERT_TRUE(WaitFor([](const DSP_PARAMS& p) { return p.adcRunning == 0; }));
    EXPECT_EQ(Get().result, 9u);  // the failed transfer is the stop reason
    EXPECT_TRUE(bus->Removed());
    EXPECT_NE(Call(IOCTL_DSP_READ_STATE, DSP_PARAMS{}).result, 0u);
}

// The host's hot-plug hook-up: a module plugged in while the host runs is added and
// started; its removal reaches the host, which stops the device and releases the bus.
TEST_F(DriverOverLibusb, HotPluggedModuleIsStartedAndItsRemovalReported) {
    const std::string settings = ::testing::TempDir() + "/usbdaqA-hotplug." + std::to_string(getpid()) + ".conf";
    std::ofstream(settings) << "UsbProductId = 0x0043\n";
    ASSERT_EQ(DriverEntry(usbdaqA::Model(), settings, &driver), wdf::STATUS_SUCCESS);
    std::string error;
    set = usb::UsbDeviceSet::Create(&error);
    ASSERT_TRUE(set) << error;
    std::mutex m;
    usb::UsbDevice arrived;
    usb::LibusbBus* removed = nullptr;
    ASSERT_TRUE(set->Watch(
        *driver, {0x1209, 0x0043},
        [&](usb::UsbDevice d) {
            std::lock_guard lk(m);
            arrived = std::move(d);
        },
        [&](usb::LibusbBus* b) {
            std::lock_guard lk(m);
            removed = b;
        },
        [&](const std::string& e) {
            std::lock_guard lk(m);
            error = e;
        },
        &error))
        << error;
    module = std::make_unique<usb::EmulatedModule>();
    usb::UmockdevOptions o;
    o.product = 0x0043;
    o.address = 9;
    umockdev = std::make_unique<usb::UmockdevModule>(module.get(), o);
    // Waits (bounded) for what the notification thread delivers.
    auto eventually = [&](auto condition) {
        for (int i = 0; i < 4000; ++i) {
            {
                std::lock_guard lk(m);
                if (condition()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    ASSERT_TRUE(eventually([&] { return arrived.device != nullptr; })) << error;
    {
        std::lock_guard lk(m);
        device = std::move(arrived.device);
        bus = arrived.bus;
    }
    ctx = GetDeviceContext(*device);
    file = device->OpenFile(kPid, &mapper, nullptr);
    ASSERT_TRUE(file);
    ASSERT_EQ(Start(0), 0u);
    ASSERT_TRUE(WaitFor([](const DSP_PARAMS& p) { return p.adcPacketNumber > 10; }));
    module->Unplug();
    umockdev->Unplug();
    ASSERT_TRUE(eventually([&] { return removed != nullptr; }));
    EXPECT_EQ(removed, bus);
    EXPECT_TRUE(bus->Removed());
    ASSERT_TRUE(WaitFor([](const DSP_PARAMS& p) { return p.adcRunning == 0; }));
    EXPECT_EQ(Get().result, 9u);
    device->CloseFile(*file, kPid);
    file.reset();
    device->Stop();
    device.reset();
    set->Release(bus);
    EXPECT_FALSE(set->Context().IsOpen({1, 9, {0x1209, 0x0043}}));
}

}  // namespace
}  // namespace lyr::usbdaq::test

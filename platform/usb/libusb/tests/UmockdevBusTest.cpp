// The libusb bus against modules served at the kernel's usbdevfs interface by umockdev:
// every transfer here goes through libusb's Linux backend, its URBs and its event loop.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/usb/EmulatedModule.h"
#include "platform/usb/libusb/LibusbBus.h"
#include "platform/usb/libusb/testbed/UmockdevModule.h"
#include "platform/wdf/Endian.h"

namespace {

using namespace std::chrono_literals;
using lyr::wdf::EndpointInfo;
using lyr::wdf::PipeType;

// The frame is zero except for the little-endian command code in its first two bytes, so a
// parameter that a caller does not store afterwards is sent as 0.
std::array<std::uint8_t, 512> Frame(std::uint16_t code) {
    std::array<std::uint8_t, 512> f{};
    lyr::wdf::StoreLe<std::uint16_t>(f.data(), 0, code);
    return f;
}

// Waits for a condition another thread brings about; the bound only ends a broken run.
template <class F>
bool Eventually(F f) {
    // 2000 polls with 5 ms between them allow at least 10 seconds. The condition runs on the
    // calling thread while another thread changes what it reads, so it has to use atomics or take
    // the lock itself.
    for (int i = 0; i < 2000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One more look after the last sleep, so that a condition which came true during it still
    // counts.
    return f();
}

// Holds one emulated module, the umockdev device that serves it, and the libusb context and bus
// that reach it. Plug stores the outcome of the open in openStatus and openError instead of
// asserting it, so a test that expects a failing open can use it as well; the other tests check
// openStatus before they touch bus.
class OverUsbdevfs : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = lyr::usb::UmockdevModule::Unavailable();
        // Where umockdev cannot be used the test fails with the reason; it is not skipped.
        ASSERT_TRUE(why.empty()) << why;
    }
    void TearDown() override {
        // The bus closes first, while the device and the context behind it still exist. module
        // stays, because device was given a raw pointer to it; the next Plug replaces it when
        // device is already gone.
        bus.reset();
        device.reset();
        context.reset();
    }
    // Plugs the module in, starts libusb and opens it.
    void Plug(lyr::usb::ModuleConfig config = {}, lyr::usb::UmockdevOptions options = {}) {
        module = std::make_unique<lyr::usb::EmulatedModule>(config);
        device = std::make_unique<lyr::usb::UmockdevModule>(module.get(), options);
        std::string error;
        // The module is plugged in before libusb starts, so Find has to see it by enumeration. The
        // hot-plug test at the end uses the opposite order.
        context = lyr::usb::LibusbContext::Create(&error);
        ASSERT_TRUE(context) << error;
        auto found = context->Find({options.vendor, options.product});
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].Node(), device->Node());
        openStatus = context->Open(found[0], &bus, &openError);
    }
    // Writes the command to 0x04 and reads the answer from 0x88. A failed write is returned at
    // once and reply stays untouched, so the status alone does not tell which half failed.
    lyr::wdf::TransferResult Command(std::uint16_t code, std::array<std::uint8_t, 512>* reply) {
        auto f = Frame(code);
        lyr::wdf::TransferResult w = bus->Transfer(0x04, f.data(), f.size(), 1000);
        if (w.status != lyr::wdf::STATUS_SUCCESS) return w;
        return bus->Transfer(0x88, reply->data(), reply->size(), 1000);
    }
    // Starts the input stream: command 18 with 1 at offset 4 and 160 samples per packet at 0xC0.
    // The reply is read here too; left on 0x88 it would be taken for the answer to the next
    // command.
    void RunInput() {
        auto f = Frame(18);
        lyr::wdf::StoreLe<std::int16_t>(f.data(), 4, 1);
        lyr::wdf::StoreLe<std::uint16_t>(f.data(), 0xC0, 160);
        ASSERT_EQ(bus->Transfer(0x04, f.data(), f.size(), 1000).status, lyr::wdf::STATUS_SUCCESS);
        std::array<std::uint8_t, 512> reply{};
        ASSERT_EQ(bus->Transfer(0x88, reply.data(), reply.size(), 1000).status, lyr::wdf::STATUS_SUCCESS);
    }

    // Declared before device, which gets a raw pointer to it, so it is also destroyed after it.
    std::unique_ptr<lyr::usb::EmulatedModule> module;
    std::unique_ptr<lyr::usb::UmockdevModule> device;
    std::shared_ptr<lyr::usb::LibusbContext> context;
    std::unique_ptr<lyr::usb::LibusbBus> bus;
    // Starts as a failure, so that when the first Plug leaves early on one of its own assertions,
    // the test's check of openStatus fails too.
    lyr::wdf::NTSTATUS openStatus = lyr::wdf::STATUS_UNSUCCESSFUL;
    std::string openError;
};

// The endpoints come from the descriptors libusb reads, so a module that lacks a pipe or
// offers an interrupt pipe shows exactly that to the driver's pipe checks.
TEST_F(OverUsbdevfs, EndpointsAreThoseTheDeviceDescribes) {
    // The full set, 0x88 missing, 0x88 as an interrupt pipe, and one unrelated IN pipe. All four
    // must open: the bus reports the layout and leaves the judgement to its user.
    const std::vector<std::vector<EndpointInfo>> plans = {
        {{0x02, PipeType::Bulk, 512},
         {0x86, PipeType::Bulk, 512},
         {0x04, PipeType::Bulk, 512},
         {0x88, PipeType::Bulk, 512}},
        {{0x02, PipeType::Bulk, 512}, {0x86, PipeType::Bulk, 512}, {0x04, PipeType::Bulk, 512}},
        {{0x02, PipeType::Bulk, 512},
         {0x86, PipeType::Bulk, 512},
         {0x04, PipeType::Bulk, 512},
         {0x88, PipeType::Interrupt, 64}},
        {{0x81, PipeType::Bulk, 64}}};
    for (const auto& plan : plans) {
        lyr::usb::ModuleConfig config;
        config.endpoints = plan;
        Plug(config);
        ASSERT_EQ(openStatus, lyr::wdf::STATUS_SUCCESS) << openError;
        std::vector<EndpointInfo> got = bus->Endpoints();
        ASSERT_EQ(got.size(), plan.size());
        // Comparing by index also fixes the order: pipes come in the order of the descriptors, and
        // callers that pick a pipe by index depend on it.
        for (std::size_t i = 0; i < plan.size(); ++i) {
            EXPECT_EQ(got[i].address, plan[i].address);
            EXPECT_EQ(got[i].type, plan[i].type);
            EXPECT_EQ(got[i].maxPacketSize, plan[i].maxPacketSize);
        }
        std::unique_ptr<lyr::wdf::UsbTargetDevice> target;
        ASSERT_EQ(lyr::wdf::UsbTargetDevice::Create(bus.get(), &target), lyr::wdf::STATUS_SUCCESS);
        ASSERT_EQ(target->SelectConfigSingleInterface(), lyr::wdf::STATUS_SUCCESS);
        EXPECT_EQ(target->ConfiguredPipeCount(), plan.size());
        // target was built on the raw bus pointer, so it goes before TearDown destroys the bus.
        target.reset();
        // Takes this plan's module away, since the next Plug expects to find exactly one. The test
        // framework calls TearDown again at the end, which then only resets empty pointers.
        TearDown();
    }
}

TEST_F(OverUsbdevfs, CommandFramesAreAnsweredAndSilenceTimesOut) {
    lyr::usb::ModuleConfig config;
    config.adcChannels = 16;
    Plug(config);
    ASSERT_EQ(openStatus, lyr::wdf::STATUS_SUCCESS) << openError;
    std::array<std::uint8_t, 512> reply{};
    lyr::wdf::TransferResult r = Command(0, &reply);
    ASSERT_EQ(r.status, lyr::wdf::STATUS_SUCCESS);
    EXPECT_EQ(r.bytes, 512u);
    EXPECT_EQ(lyr::wdf::LoadLe<std::uint16_t>(reply.data(), 0x0E), 16);
    EXPECT_EQ(lyr::wdf::LoadLe<std::uint32_t>(reply.data(), 0xCC), 1u);  // commands the module received
    // One exchange needs at least one URB for the write and one for the read.
    EXPECT_GE(device->UrbsSubmitted(), 2u);

    // A stale reply is drained by a short read before the next command, as the driver does.
    module->InjectReply(std::vector<std::uint8_t>(512, 0xEE));
    r = bus->Transfer(0x88, reply.data(), reply.size(), 50);
    EXPECT_EQ(r.status, lyr::wdf::STATUS_SUCCESS);
    EXPECT_EQ(reply[0], 0xEE);
    // This timeout shows that the injected reply was the only one waiting, so the commands below
    // start with an empty reply pipe.
    EXPECT_EQ(bus->Transfer(0x88, reply.data(), reply.size(), 50).status, lyr::wdf::STATUS_IO_TIMEOUT);

    module->SetSilent(true);
    EXPECT_EQ(Command(2, &reply).status, lyr::wdf::STATUS_IO_TIMEOUT);
    module->SetShortReplies(true);
    module->SetSilent(false);
    r = Command(3, &reply);
    EXPECT_EQ(r.status, lyr::wdf::STATUS_SUCCESS);
    EXPECT_EQ(r.bytes, 100u);  // a short reply arrives as a short transfer
    // The 3 in the first two bytes ties this reply to the latest command; a late answer to the
    // unanswered command 2 would show here.
    EXPECT_EQ(lyr::wdf::LoadLe<std::uint16_t>(reply.data(), 0), 3);
}

TEST_F(OverUsbdevfs, InputStreamCarriesNumberedPacketsWithTheDroppedOneMissing) {
    Plug();
    ASSERT_EQ(openStatus, lyr::wdf::STATUS_SUCCESS) << openError;
    module->DropPackets({5, 6});
    RunInput();
    std::vector<std::uint64_t> numbers;
    std::vector<std::uint8_t> buf(4 * 512);
    // A read may bring one to four packets, so the loop counts packets and not transfers. It can
    // end with up to 15 numbers: 11 before the last read and 4 from it.
    while (numbers.size() < 12) {
        lyr::wdf::TransferResult r = bus->Transfer(0x86, buf.data(), buf.size(), 1000);
        ASSERT_EQ(r.status, lyr::wdf::STATUS_SUCCESS);
        ASSERT_EQ(r.bytes % 512, 0u);
        for (std::size_t p = 0; p < r.bytes / 512; ++p) {
            const std::uint8_t* packet = buf.data() + 512 * p;
            // The last eight bytes of a packet hold its number: 504 + 8 = 512.
            const std::uint64_t n = lyr::wdf::LoadLe<std::uint64_t>(packet, 504);
            numbers.push_back(n);
            // First, second and last of the 160 samples, at byte offsets 0, 2 and 318. Their
            // values depend on the packet number, so samples that belong to another packet are
            // noticed.
            for (unsigned i : {0u, 1u, 159u})
                ASSERT_EQ(lyr::wdf::LoadLe<std::uint16_t>(packet, 2 * i), module->SampleValue(n, i));
        }
    }
    // A dropped packet leaves a gap and the later ones keep their numbers: the fifth packet to
    // arrive is number 7.
    EXPECT_EQ(std::vector<std::uint64_t>(numbers.begin(), numbers.begin() + 10),
              (std::vector<std::uint64_t>{1, 2, 3, 4, 7, 8, 9, 10, 11, 12}));
}

TEST_F(OverUsbdevfs, OutputStreamArrivesByteExact) {
    Plug();
    ASSERT_EQ(openStatus, lyr::wdf::STATUS_SUCCESS) << openError;
    std::vector<std::uint8_t> out(6 * 512);
    // i * 7 alone repeats every 256 bytes and would make all six packets equal. Adding i >> 9
    // shifts each packet by one more, so byte 0 is 0 and byte 512 is 1, and swapped packets are
    // noticed.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
    for (std::size_t off = 0; off < out.size(); off += 3 * 512) {
        lyr::wdf::TransferResult r = bus->Transfer(0x02, out.data() + off, 3 * 512, 1000);
        ASSERT_EQ(r.status, lyr::wdf::STATUS_SUCCESS);
        EXPECT_EQ(r.bytes, 3 * 512u);
    }
    EXPECT_EQ(module->OutputBytes(), out);
    EXPECT_EQ(module->OutputPacketCount(), 6u);
}

// A read the module never answers ends when its pipe is aborted, through the framework's
// pipe as well as directly; the pipe serves again afterwards.
TEST_F(OverUsbdevfs, AbortEndsTheTransferInFlight) {
    Plug();
    ASSERT_EQ(openStatus, lyr::wdf::STATUS_SUCCESS) << openError;
    for (bool throughPipe : {false, true}) {
        std::unique_ptr<lyr::wdf::UsbTargetDevice> target;
        ASSERT_EQ(lyr::wdf::UsbTargetDevice::Create(bus.get(), &target), lyr::wdf::STATUS_SUCCESS);
        ASSERT_EQ(target->SelectConfigSingleInterface(), lyr::wdf::STATUS_SUCCESS);
        lyr::wdf::UsbPipe* in = target->GetConfiguredPipe(1);
        ASSERT_EQ(in->Information().address, 0x86);
        // Taken before the read starts, so that a higher count proves the read's URB has been
        // submitted.
        const std::uint64_t before = device->UrbsSubmitted();
        auto read = std::async(std::launch::async, [&] {
            std::vector<std::uint8_t> b(512);
            std::size_t got = 0;
            return in->TransferSync(b.data(), b.size(), -1, &got);
        });
        // An abort that came before the URB could find nothing to cancel, and the read, which has
        // no time limit, would then keep read.get() waiting.
        ASSERT_TRUE(Eventually([&] { return device->UrbsSubmitted() > before; }));
        if (throughPipe)
            in->Abort();
        else
            bus->Abort(0x86);
        EXPECT_EQ(read.get(), lyr::wdf::STATUS_CANCELLED) << throughPipe;
    }
    RunInput();
    std::vector<std::uint8_t> b(512);
    EXPECT_EQ(bus->Transfer(0x86, b.data(), b.size(), 1000).status, lyr::wdf::STATUS_SUCCESS);
}

TEST_F(OverUsbdevfs, UnpluggedModuleFailsEveryTransfer) {
    Plug();
    ASSERT_EQ(openStatus, lyr::wdf::STATUS_SUCCESS) << openError;
    // Atomic because the callback may run on a thread other than the test's.
    std::atomic<int> removals{0};
    bus->SetRemovalCallback([&] { ++removals; });
    const std::uint64_t before = device->UrbsSubmitted();
    auto read = std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> b(512);
        return bus->Transfer(0x86, b.data(), b.size(), -1).status;
    });
    ASSERT_TRUE(Eventually([&] { return device->UrbsSubmitted() > before; }));
    // The two are unplugged separately: the first makes the emulated module refuse transfers, the
    // second takes its device away from libusb.
    module->Unplug();
    device->Unplug();
    EXPECT_EQ(read.get(), lyr::wdf::STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(bus->Removed());
    std::array<std::uint8_t, 512> reply{};
    EXPECT_EQ(Command(0, &reply).status, lyr::wdf::STATUS_DEVICE_NOT_CONNECTED);
    // One removal gives one callback, although both the pending read and the later command ran
    // into it.
    EXPECT_EQ(removals.load(), 1);
}

TEST_F(OverUsbdevfs, ClaimedInterfaceIsAClearOpenError) {
    lyr::usb::UmockdevOptions options;
    // The device is still listed, so the checks inside Plug pass and only the claim during the
    // open fails.
    options.interfaceBusy = true;
    Plug({}, options);
    EXPECT_NE(openStatus, lyr::wdf::STATUS_SUCCESS);
    EXPECT_FALSE(bus);
    EXPECT_NE(openError.find(device->Node()), std::string::npos) << openError;
    EXPECT_NE(openError.find("claim interface 0"), std::string::npos) << openError;
    EXPECT_NE(openError.find("another program"), std::string::npos) << openError;
}

}  // namespace

namespace {

// Modules plugged in while libusb runs are announced to the watch, removals too; a removal
// marks the bus opened on the arrival as removed before the watch hears of it.
TEST(UsbHotplug, ArrivalsAndRemovalsReachTheWatch) {
    const std::string why = lyr::usb::UmockdevModule::Unavailable();
    ASSERT_TRUE(why.empty()) << why;
    std::string error;
    auto context = lyr::usb::LibusbContext::Create(&error);
    ASSERT_TRUE(context) << error;
    const lyr::usb::UsbId id{0x1209, 0x0002};
    std::mutex m;
    std::vector<std::pair<lyr::usb::UsbLocation, bool>> events;
    std::unique_ptr<lyr::usb::LibusbBus> bus;
    bool removedFirst = false;
    // The watch starts before a module is plugged in. Its callback can run on another thread, so
    // what it shares with the test is guarded by m; the arrival opens the bus from inside the
    // callback.
    ASSERT_TRUE(context->WatchHotplug(
        id,
        [&](const lyr::usb::UsbLocation& where, bool arrived) {
            std::lock_guard lk(m);
            events.emplace_back(where, arrived);
            // On removal the state of the bus is recorded at this moment, because a look after the
            // callback could not tell which came first. Without an open bus the result is false.
            if (arrived)
                (void)context->Open(where, &bus, &error);
            else
                removedFirst = bus && bus->Removed();
        },
        &error))
        << error;
    lyr::usb::EmulatedModule other, module;
    lyr::usb::UmockdevOptions o;
    o.vendor = 0x1209;
    o.product = 0x0003;  // another id: not announced
    o.address = 5;
    // Plugged in first on purpose: if the watch let this id through, the first two events would
    // both be arrivals and the check of events[1] would fail.
    lyr::usb::UmockdevModule foreign(&other, o);
    o.product = 0x0002;
    o.address = 6;
    auto device = std::make_unique<lyr::usb::UmockdevModule>(&module, o);
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard lk(m);
        return bus != nullptr;
    })) << error;
    EXPECT_TRUE(context->IsOpen(bus->Location()));
    EXPECT_EQ(bus->Location().Node(), device->Node());
    // Two modules are plugged in by now, so a count of 1 shows that Find filters by id.
    EXPECT_EQ(context->Find(id).size(), 1u);
    device->Unplug();
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard lk(m);
        return events.size() == 2;
    }));
    std::lock_guard lk(m);
    EXPECT_TRUE(events[0].second);
    EXPECT_FALSE(events[1].second);
    EXPECT_EQ(events[1].first.address, 6);
    EXPECT_TRUE(removedFirst);
    std::vector<std::uint8_t> b(512);
    EXPECT_EQ(bus->Transfer(0x86, b.data(), b.size(), 100).status, lyr::wdf::STATUS_DEVICE_NOT_CONNECTED);
    // Closes the bus while the devices and modules are still there. Left to the end of the scope
    // it would go after them, since it is declared before them.
    bus.reset();
}

}  // namespace

/*
 * Tests the framework's parts inside one process, without USB hardware. Timers are armed far ahead
 * and fired by hand, or restarted with no delay, so the tests need no long sleeps. The USB test
 * drives real pipes and their worker threads against FakeBus, whose IN transfers block until they
 * are released, cancelled or timed out. Results from those threads reach the test through atomics
 * in Completion, on which the test spins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/wdf/Device.h"
#include "platform/wdf/Endian.h"
#include "platform/wdf/Level.h"
#include "platform/wdf/Memory.h"
#include "platform/wdf/Timer.h"
#include "platform/wdf/Usb.h"

namespace {

using namespace lyr::wdf;

TEST(Endian, StoresLittleEndianWhateverTheValueType) {
    struct Frame {
        le16 a;
        le32 b;
        lef64 c;
    };
    // 2 + 4 + 8 bytes without padding, which puts a at offset 0, b at 2 and c at 6.
    static_assert(sizeof(Frame) == 14);
    Frame f{};
    f.a = 0x1234;
    f.b = 0xA1B2C3D4u;
    f.c = 1.0;
    const auto* p = reinterpret_cast<const unsigned char*>(&f);
    EXPECT_EQ(p[0], 0x34);
    EXPECT_EQ(p[1], 0x12);
    EXPECT_EQ(p[2], 0xD4);
    EXPECT_EQ(p[5], 0xA1);
    EXPECT_EQ(p[13], 0x3F);  // 1.0 = 0x3FF0000000000000
    EXPECT_EQ(p[12], 0xF0);
    // Offset 2 is not a multiple of 4, so this also covers a load from an unaligned position.
    EXPECT_EQ(LoadLe<std::uint32_t>(p, 2), 0xA1B2C3D4u);
    EXPECT_DOUBLE_EQ(f.c.get(), 1.0);
}

TEST(Timer, FiresOnceAndStopCancels) {
    std::atomic<int> fired{0};
    std::atomic<bool> passive{false};
    Timer t([&] {
        passive = CurrentLevel() == Level::Passive;
        ++fired;
    });
    EXPECT_FALSE(t.FireNow());  // nothing pending
    // An hour is far beyond the test's run time, so a callback seen here can only come from
    // FireNow.
    t.Start(std::chrono::hours(1));
    EXPECT_TRUE(t.Pending());
    EXPECT_EQ(t.LastDue(), std::chrono::hours(1));
    EXPECT_TRUE(t.FireNow());
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(passive);
    EXPECT_FALSE(t.Pending());  // one-shot
    t.Start(std::chrono::hours(1));
    EXPECT_TRUE(t.Stop(true));
    EXPECT_FALSE(t.FireNow());
    EXPECT_EQ(fired, 1);
}

TEST(Timer, CallbackMayRestartItself) {
    std::atomic<int> fired{0};
    // The callback needs the timer's address before the timer exists, so it goes through this
    // pointer, which is set before the first Start.
    Timer* self = nullptr;
    Timer t([&] {
        if (++fired < 3) self->Start(std::chrono::milliseconds(0));
    });
    self = &t;
    t.Start(std::chrono::milliseconds(0));
    while (fired < 3) std::this_thread::yield();
    // The count reaches 3 inside the callback, so this waits for that last callback to return; a
    // fourth run would show in the check below.
    t.Stop(true);
    EXPECT_EQ(fired, 3);
}

TEST(RingMemory, CallerMappingSharesPagesAndOutlivesTheRing) {
    std::unique_ptr<RingMemory> ring;
    ASSERT_EQ(RingMemory::Create(1 << 20, "test-ring", &ring), STATUS_SUCCESS);
    LocalMapper mapper;
    std::uint64_t addr = 0;
    ASSERT_EQ(mapper.Map(*ring, false, &addr), STATUS_SUCCESS);
    auto* view = reinterpret_cast<std::uint16_t*>(addr);
    // Two separate mappings are needed for the sharing check to mean anything; with equal
    // addresses it would pass trivially.
    ASSERT_NE(static_cast<void*>(view), ring->data());
    // Element 12345 lies at byte 24690, well past the first 4096-byte page.
    static_cast<std::uint16_t*>(ring->data())[12345] = 0xBEEF;
    EXPECT_EQ(view[12345], 0xBEEF);
    ring.reset();  // the device's memory goes; the caller's view stays valid
    EXPECT_EQ(view[12345], 0xBEEF);
    mapper.Unmap(addr, 1 << 20);
}

TEST(RingMemory, LowAddressMappingFitsIn31Bits) {
    std::unique_ptr<RingMemory> ring;
    ASSERT_EQ(RingMemory::Create(1 << 16, "low", &ring), STATUS_SUCCESS);
    void* p = MapRingFd(ring->fd(), ring->size(), true);
    ASSERT_NE(p, nullptr);
    // 0x80000000 is 2^31, so a smaller address leaves bit 31 clear.
    EXPECT_LT(reinterpret_cast<std::uintptr_t>(p), 0x80000000u);
    LocalMapper().Unmap(reinterpret_cast<std::uintptr_t>(p), ring->size());
}

// A bus whose IN endpoint 0x81 answers after Release() and whose OUT endpoint 0x01 accepts.
class FakeBus : public UsbBus {
public:
    std::vector<EndpointInfo> Endpoints() override {
        return {{0x81, PipeType::Bulk, 512}, {0x01, PipeType::Bulk, 512}};
    }
    TransferResult Transfer(std::uint8_t ep, void* buf, std::size_t len, int timeoutMs,
                            const std::atomic<bool>* cancel) override {
        std::unique_lock lk(m);
        if (!(ep & 0x80)) return {STATUS_SUCCESS, len};
        // UsbPipe::Abort sets the cancel flag before it calls the bus, and Abort below notifies
        // under the mutex held here, so a waiting transfer cannot miss the wake-up.
        auto done = [&] { return go || (cancel && *cancel); };
        bool ok =
            timeoutMs < 0 ? (cv.wait(lk, done), true) : cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), done);
        // Checked before the success path, so a cancelled transfer ends as cancelled even after
        // Release.
        if (cancel && *cancel) return {STATUS_CANCELLED, 0};
        if (!ok) return {STATUS_IO_TIMEOUT, 0};
        std::memset(buf, 0x5A, len);
        return {STATUS_SUCCESS, len};
    }
    void Abort(std::uint8_t) override {
        std::lock_guard lk(m);
        ++gen;
        cv.notify_all();
    }
    void Release() {
        std::lock_guard lk(m);
        // Stays set, so later IN transfers complete without waiting.
        go = true;
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    unsigned long gen = 0;
};

// Atomic fields, because completion routines write them on a pipe's worker thread while the test
// thread reads them.
struct Completion {
    std::atomic<int> calls{0};
    std::atomic<bool> atDispatch{false};
    std::atomic<NTSTATUS> status{0};
    std::atomic<std::size_t> bytes{0};
};

void OnComplete(Request* r, UsbPipe*, void* ctx) {
    auto* c = static_cast<Completion*>(ctx);
    c->atDispatch = CurrentLevel() == Level::Dispatch;
    c->status = r->Status();
    c->bytes = r->Information();
    // The status and byte count are copied first, since the request is gone after this call.
    r->Delete();
    // Counted last: the test spins on calls, and once it moves on the other fields must already be
    // filled in.
    ++c->calls;
}

TEST(UsbTarget, SyncTimeoutAsyncCompletionAndAbort) {
    // Declared before target so that it outlives the pipes, whose shutdown still calls the bus.
    FakeBus bus;
    std::unique_ptr<UsbTargetDevice> target;
    ASSERT_EQ(UsbTargetDevice::Create(&bus, &target), STATUS_SUCCESS);
    ASSERT_EQ(target->SelectConfigSingleInterface(), STATUS_SUCCESS);
    ASSERT_EQ(target->ConfiguredPipeCount(), 2u);
    UsbPipe* in = target->GetConfiguredPipe(0);
    EXPECT_EQ(target->GetConfiguredPipe(2), nullptr);
    ASSERT_TRUE(in->IsIn());
    std::uint8_t buf[512];
    // A nonzero start value shows that the timeout path really writes 0.
    std::size_t n = 99;
    EXPECT_EQ(in->TransferSync(buf, sizeof buf, 10, &n), STATUS_IO_TIMEOUT);
    EXPECT_EQ(n, 0u);

    std::unique_ptr<MemoryObject> mem;
    ASSERT_EQ(MemoryObject::Create(1024, &mem), STATUS_SUCCESS);
    Request* r = nullptr;
    ASSERT_EQ(Request::Create(&r), STATUS_SUCCESS);
    EXPECT_EQ(r->FormatRead(in, mem.get(), 2048), STATUS_INVALID_PARAMETER);  // beyond the memory
    EXPECT_EQ(r->FormatWrite(in, mem.get(), 512), STATUS_INVALID_PARAMETER);  // write to an IN pipe
    ASSERT_EQ(r->FormatRead(in, mem.get(), 1024), STATUS_SUCCESS);
    Completion c;
    r->SetCompletionRoutine(OnComplete, &c);
    ASSERT_TRUE(r->Send());
    Request* abort = nullptr;
    ASSERT_EQ(Request::Create(&abort), STATUS_SUCCESS);
    ASSERT_EQ(abort->FormatAbort(in), STATUS_SUCCESS);
    Completion ca;
    abort->SetCompletionRoutine(OnComplete, &ca);
    // The read may be in transfer or still queued at this moment; the cancel flag covers the first
    // case and the abort count the second, so both end as cancelled.
    ASSERT_TRUE(abort->Send());
    while (c.calls == 0) std::this_thread::yield();
    EXPECT_EQ(c.status, STATUS_CANCELLED);
    EXPECT_TRUE(c.atDispatch);
    // Needs no waiting loop, as an abort completes on the sender's thread before Send returns.
    EXPECT_EQ(ca.calls, 1);

    bus.Release();
    ASSERT_EQ(Request::Create(&r), STATUS_SUCCESS);
    ASSERT_EQ(r->FormatRead(in, mem.get(), 1024), STATUS_SUCCESS);
    Completion c2;
    r->SetCompletionRoutine(OnComplete, &c2);
    ASSERT_TRUE(r->Send());
    while (c2.calls == 0) std::this_thread::yield();
    EXPECT_EQ(c2.status, STATUS_SUCCESS);
    EXPECT_EQ(c2.bytes, 1024u);
    // Index 1023 is the last of the 1024 bytes, so the whole length was filled.
    EXPECT_EQ(static_cast<std::uint8_t*>(mem->data())[1023], 0x5A);
}

TEST(DeviceControlRequest, ProbeAcceptsOnlyRangesInsideTheCallerBuffer) {
    CallerBuffer cb;
    cb.address = 0x10000;
    cb.bytes.assign(1000, 7);
    DeviceControlRequest r(nullptr, 1, 0, std::vector<std::uint8_t>(16), 16, cb);
    struct Case {
        std::uint64_t addr;
        std::size_t len;
        bool ok;
    } cases[] = {{0x10000, 1000, true},     {0x10000, 1001, false},     {0x10100, 744, true},
                 {0x10100, 745, false},     {0xFFFF, 10, false},        {0, 0, false},
                 {0x10000 + 1000, 0, true}, {0x10000 + 1001, 0, false}, {0x10010, ~std::size_t{0}, false}};
    for (const Case& c : cases) {
        std::span<std::uint8_t> s;
        EXPECT_EQ(r.ProbeCallerBuffer(c.addr, c.len, false, &s) == STATUS_SUCCESS, c.ok)
            << std::hex << c.addr << " " << c.len;
    }
    EXPECT_FALSE(r.CallerWritten());
    void* buf;
    std::size_t len;
    // The request carries 16 input bytes, so asking for at least 17 must fail.
    EXPECT_EQ(r.RetrieveInputBuffer(17, &buf, &len), STATUS_BUFFER_TOO_SMALL);
}

TEST(Driver, ParametersKeyReadsDwordsAndToleratesMissingFile) {
    static NTSTATUS (*add)(Driver&, DeviceInit&) = [](Driver&, DeviceInit&) { return STATUS_SUCCESS; };
    std::unique_ptr<Driver> d;
    std::string path = ::testing::TempDir() + "/params.conf";
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the driver reads it.
    std::ofstream(path) << "# service\nBreakOnEntry = 0x1\nOther=abc\n";
    ASSERT_EQ(Driver::Create({add}, path, &d), STATUS_SUCCESS);
    std::unique_ptr<ParametersKey> key;
    ASSERT_EQ(d->OpenParametersKey(&key), STATUS_SUCCESS);
    std::uint32_t v = 0;
    EXPECT_EQ(key->QueryDword("BreakOnEntry", &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 1u);
    // The entry exists, but "abc" is not a number; like a missing name, it must give an error.
    EXPECT_NE(key->QueryDword("Other", &v), STATUS_SUCCESS);
    EXPECT_NE(key->QueryDword("Missing", &v), STATUS_SUCCESS);
    // Creating a driver succeeds without the file; the absence shows only when the key is opened.
    ASSERT_EQ(Driver::Create({add}, path + ".none", &d), STATUS_SUCCESS);
    EXPECT_NE(d->OpenParametersKey(&key), STATUS_SUCCESS);
    // A device-add that creates no device is an error of the driver, reported by AddDevice.
    std::unique_ptr<Device> dev;
    EXPECT_NE(d->AddDevice(nullptr, &dev), STATUS_SUCCESS);
}

}  // namespace

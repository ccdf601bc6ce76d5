// Input stream throughput: the emulated module called in process, the same module behind
// libusb and usbdevfs (umockdev), and the driver's stream into its mapped ring over both.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstring>
#include <thread>

#include "drivers/common/Driver.h"
#include "drivers/usbdaqA/ModelA.h"
#include "platform/usb/EmulatedModule.h"
#include "platform/usb/libusb/LibusbBus.h"
#include "platform/usb/libusb/testbed/UmockdevModule.h"
#include "platform/wdf/Endian.h"

namespace {

// DriverLoop multiplies published packets by this size and ReadLoop sizes its buffer with it, so
// both MB/s figures depend on it: 256 packets count as 131072 bytes.
constexpr std::size_t kPacket = 512;

// Gets the module streaming before a reader starts: one 512-byte frame goes out on endpoint 0x04,
// and its answer is read from 0x88 into the same buffer. The answer has to be collected here
// because ReadLoop reads only endpoint 0x86.
void RunInput(lyr::wdf::UsbBus& bus) {
    std::array<std::uint8_t, 512> f{};
    lyr::wdf::StoreLe<std::uint16_t>(f.data(), 0, 18);
    lyr::wdf::StoreLe<std::int16_t>(f.data(), 4, 1);
    lyr::wdf::StoreLe<std::uint16_t>(f.data(), 0xC0, 160);
    (void)bus.Transfer(0x04, f.data(), f.size(), 1000);
    (void)bus.Transfer(0x88, f.data(), f.size(), 1000);
}

// Sums user and system time of the whole process, so work done by other threads, such as an
// emulator running beside the reader, is counted too. 2 s plus 500000 us gives 2.5.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Reads transfers of `packets` packets until the benchmark ends.
void ReadLoop(benchmark::State& state, lyr::wdf::UsbBus& bus) {
    const std::size_t packets = static_cast<std::size_t>(state.range(0));
    // Allocated once, outside the timed loop. An argument of 8 gives 4096 bytes per transfer.
    std::vector<std::uint8_t> buf(packets * kPacket);
    std::size_t bytes = 0;
    const double cpu0 = CpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        lyr::wdf::TransferResult r = bus.Transfer(0x86, buf.data(), buf.size(), 1000);
        // A failed transfer has to leave the loop explicitly, since SkipWithError only marks the
        // run and does not end it.
        if (r.status != lyr::wdf::STATUS_SUCCESS) {
            state.SkipWithError("input transfer failed");
            break;
        }
        // Counts the bytes reported, not the buffer size, so a short but successful transfer does
        // not inflate the rate.
        bytes += r.bytes;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["MB/s"] = benchmark::Counter(bytes / 1e6 / wall);
    // Can exceed 1 when several threads are busy at once.
    state.counters["cpu/wall"] = benchmark::Counter((CpuSeconds() - cpu0) / wall);
}

// The baseline: the same ReadLoop as BM_LibusbInput with no USB stack in between, so the
// difference between the two is the cost of the transport.
void BM_ModuleInProcess(benchmark::State& state) {
    lyr::usb::EmulatedModule module;
    RunInput(module);
    ReadLoop(state, module);
}
// Real time drives the iteration count because a transfer may wait without using CPU.
BENCHMARK(BM_ModuleInProcess)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

// The emulated module behind the umockdev test bed, opened through libusb. Members are
// destroyed in reverse order: the bus, then its context, then the test bed.
struct LibusbModule {
    // Declared first and so destroyed last: the test bed is built on a pointer to it.
    lyr::usb::EmulatedModule module;
    std::unique_ptr<lyr::usb::UmockdevModule> device;
    std::shared_ptr<lyr::usb::LibusbContext> context;
    std::unique_ptr<lyr::usb::LibusbBus> bus;

    // False, with the reason given to the benchmark, when the test bed or the bus cannot be had.
    bool Open(benchmark::State& state) {
        if (const std::string why = lyr::usb::UmockdevModule::Unavailable(); !why.empty()) {
            state.SkipWithError(why.c_str());
            return false;
        }
        lyr::usb::UmockdevOptions plain;
        plain.idleReapWaitMicroseconds = 0;  // measure the transport as it is
        device = std::make_unique<lyr::usb::UmockdevModule>(&module, plain);
        std::string error;
        context = lyr::usb::LibusbContext::Create(&error);
        // A context that could not be created gives an empty list, so the single empty() test
        // below covers both failures and the null context is never dereferenced.
        auto found = context ? context->Find({0x1209, 0x0001}) : std::vector<lyr::usb::UsbLocation>{};
        if (found.empty() || context->Open(found[0], &bus, &error) != lyr::wdf::STATUS_SUCCESS) {
            state.SkipWithError(("cannot open the umockdev module: " + error).c_str());
            return false;
        }
        return true;
    }
};

void BM_LibusbInput(benchmark::State& state) {
    LibusbModule m;
    if (!m.Open(state)) return;
    lyr::usb::LibusbBus* bus = m.bus.get();
    lyr::usb::UmockdevModule& device = *m.device;
    RunInput(*bus);
    // Taken after RunInput, so that the command exchange does not enter the per-URB ratios.
    const std::uint64_t ioctls0 = device.Ioctls(), empty0 = device.EmptyReaps(), urbs0 = device.UrbsSubmitted();
    ReadLoop(state, *bus);
    // Held as a double to keep the divisions below fractional: 150 ioctls over 100 URBs gives 1.5.
    const double urbs = static_cast<double>(device.UrbsSubmitted() - urbs0);
    state.counters["ioctl/URB"] = benchmark::Counter((device.Ioctls() - ioctls0) / urbs);
    state.counters["idle reaps/URB"] = benchmark::Counter((device.EmptyReaps() - empty0) / urbs);
}
BENCHMARK(BM_LibusbInput)->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

// The driver's input stream into its mapped ring, `packets` per transfer, measured by the
// packet number the driver publishes.
struct DriverRig {
    static constexpr std::uint32_t kPid = 1;
    std::unique_ptr<lyr::wdf::Driver> driver;
    std::unique_ptr<lyr::wdf::Device> device;
    // Declared before the file opened with its address, so it outlives that file.
    lyr::wdf::LocalMapper mapper;
    std::shared_ptr<lyr::wdf::FileObject> file;

    // Each step needs the one before it. On failure whatever was created stays in the members, and
    // the destructor copes with a missing device or file.
    bool Boot(lyr::wdf::UsbBus* bus) {
        if (lyr::usbdaq::DriverEntry(lyr::usbdaqA::Model(), "", &driver) != lyr::wdf::STATUS_SUCCESS) return false;
        if (driver->AddDevice(bus, &device) != lyr::wdf::STATUS_SUCCESS || device->Start() != lyr::wdf::STATUS_SUCCESS)
            return false;
        file = device->OpenFile(kPid, &mapper, nullptr);
        return file != nullptr;
    }
    // The file is closed while the device still runs, then the device is stopped. The members go
    // afterwards in reverse order, so the driver outlives its device.
    ~DriverRig() {
        if (device) {
            if (file) device->CloseFile(*file, kPid);
            device->Stop();
        }
    }
    // Sends the block as input and copies the answer over it. If the output is shorter than the
    // block, the remaining fields keep the values that were sent. Callers judge success by the
    // result field.
    lyr::usbdaq::DSP_PARAMS Call(std::uint32_t code, lyr::usbdaq::DSP_PARAMS r) {
        std::vector<std::uint8_t> in(sizeof r);
        std::memcpy(in.data(), &r, sizeof r);
        lyr::wdf::DeviceControlRequest q(file.get(), kPid, code, std::move(in), sizeof r, {});
        device->DeviceControl(q);
        std::memcpy(&r, q.Output().data(), std::min(sizeof r, q.Output().size()));
        return r;
    }
    lyr::usbdaq::DSP_PARAMS Get() { return Call(lyr::usbdaq::IOCTL_DSP_GET_PARAMS, {}); }
};

void DriverLoop(benchmark::State& state, lyr::wdf::UsbBus* bus) {
    DriverRig rig;
    if (!rig.Boot(bus)) {
        state.SkipWithError("driver did not start");
        return;
    }
    // Starts from the driver's current block, so that only the two geometry fields change.
    lyr::usbdaq::DSP_PARAMS p = rig.Get();
    p.adcSamplesPerPacket = 160;
    p.adcPacketsPerTransfer = static_cast<std::uint16_t>(state.range(0));
    if (rig.Call(lyr::usbdaq::IOCTL_DSP_SET_PARAMS, p).result != 0) {
        state.SkipWithError("geometry refused");
        return;
    }
    lyr::usbdaq::DSP_PARAMS start{};
    start.direction = 0;
    if (rig.Call(lyr::usbdaq::IOCTL_DSP_START, start).result != 0) {
        state.SkipWithError("start refused");
        return;
    }
    // The baseline is read after the start, so packets published earlier are not counted.
    const std::uint64_t first = rig.Get().adcPacketNumber;
    const auto wall0 = std::chrono::steady_clock::now();
    std::uint64_t last = first;
    for (auto _ : state) {
        // One iteration: the driver publishes at least 256 more packets.
        const std::uint64_t target = last + 256;
        // The number may jump past the target, and the next target is counted from where it
        // landed: from 1000 the target is 1256, and if 1264 is seen the next is 1520. No packet is
        // lost or counted twice.
        while ((last = rig.Get().adcPacketNumber) < target) {
            // Without this test a stopped stream would leave the loop spinning forever.
            if (!rig.Get().adcRunning) {
                state.SkipWithError("stream stopped");
                return;
            }
            std::this_thread::yield();
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double bytes = static_cast<double>(last - first) * kPacket;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["MB/s"] = benchmark::Counter(bytes / 1e6 / wall);
    // Stops the stream once the figures are taken. The early returns above leave that to the rig's
    // destructor.
    lyr::usbdaq::DSP_PARAMS stop{};
    (void)rig.Call(lyr::usbdaq::IOCTL_DSP_STOP, stop);
}

void BM_DriverRingInProcess(benchmark::State& state) {
    // Declared outside DriverLoop, so the bus outlives the rig that uses it.
    lyr::usb::EmulatedModule module;
    DriverLoop(state, &module);
}
BENCHMARK(BM_DriverRingInProcess)->Arg(8)->Arg(64)->UseRealTime();

void BM_DriverRingLibusb(benchmark::State& state) {
    LibusbModule m;
    if (!m.Open(state)) return;
    DriverLoop(state, m.bus.get());
}
BENCHMARK(BM_DriverRingLibusb)->Arg(8)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

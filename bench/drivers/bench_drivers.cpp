// Megabytes per second of input samples reaching the ring: in process (driver over the
// framework and the emulated module) and end to end (usbdaqA host process, client
// following the mapped ring). Counters: MBps, x_usb (multiples of the 53 MB/s USB 2.0
// high-speed bulk payload limit), pct_memcpy (share of this machine's memcpy bandwidth,
// measured in the same run), lost_packets (in process) or lost_samples (end to end: samples
// the driver overwrote before the reader copied them, counted and never delivered) and
// bad_samples (must always be 0). Loss is expected whenever the module is faster than the
// reader: with an unpaced module (rate 0) nearly everything is lapped by design. Only the
// paced rates can claim none, and only while the reader keeps up: on the shared development
// machine at a load average of 13, 600000 packets/s lost nothing in one run and 0.17 % in
// another, 1200000 lost 7 to 8 % (the 2 MiB ring is lapped every 3.5 ms there, less than a
// scheduling delay of a busy machine).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "drivers/common/Driver.h"
#include "drivers/usbdaqA/ModelA.h"
#include "platform/usb/EmulatedModule.h"
#include "platform/wdf/client/DeviceClient.h"
#include "tools/usbdaqctl/RingReader.h"

namespace {

using namespace lyr::usbdaq;
using clock_type = std::chrono::steady_clock;

constexpr double kUsbLimit = 53e6;
constexpr std::uint32_t kSamples = 252, kPackets = 64;

// Page-aligned buffer. Copies between buffers at unrelated alignments can hit a slow path
// of the processor's string moves on some machines; the baseline is the machine's best.
struct Aligned {
    explicit Aligned(std::size_t n) : p(static_cast<std::uint8_t*>(std::aligned_alloc(4096, n))), size(n) {
        std::memset(p, 1, n);
    }
    ~Aligned() { std::free(p); }
    std::uint8_t* data() const { return p; }
    std::uint8_t* p;
    std::size_t size;
};

// memcpy bandwidth of 32 KiB blocks into a 2 MiB ring: the shape of the driver's copies.
double MemcpyBandwidth() {
    static const double bw = [] {
        Aligned src(32768), ring(2 << 20);
        std::size_t off = 0, bytes = 0;
        const auto t0 = clock_type::now();
        while (clock_type::now() - t0 < std::chrono::milliseconds(300)) {
            for (int i = 0; i < 64; ++i) {
                std::memcpy(ring.data() + off, src.data(), src.size);
                off = (off + src.size) % ring.size;
                bytes += src.size;
            }
            benchmark::DoNotOptimize(ring.data());
        }
        return bytes / std::chrono::duration<double>(clock_type::now() - t0).count();
    }();
    return bw;
}

void Report(benchmark::State& state, double bytes, double seconds, std::uint64_t lost, std::uint64_t bad) {
    const double rate = bytes / seconds;
    state.counters["MBps"] = rate / 1e6;
    state.counters["x_usb"] = rate / kUsbLimit;
    state.counters["memcpy_MBps"] = MemcpyBandwidth() / 1e6;
    state.counters["pct_memcpy"] = 100.0 * rate / MemcpyBandwidth();
    state.counters["lost_packets"] = static_cast<double>(lost);
    state.counters["bad_samples"] = static_cast<double>(bad);
}

void BM_Memcpy(benchmark::State& state) {
    Aligned src(32768), ring(2 << 20);
    std::size_t off = 0;
    for (auto _ : state) {
        std::memcpy(ring.data() + off, src.data(), src.size);
        off = (off + src.size) % ring.size;
        benchmark::DoNotOptimize(ring.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size));
}
BENCHMARK(BM_Memcpy);

void BM_InputStreamInProcess(benchmark::State& state) {
    lyr::usb::EmulatedModule module;  // as fast as the reader takes the packets
    std::unique_ptr<lyr::wdf::Driver> driver;
    std::unique_ptr<lyr::wdf::Device> device;
    if (DriverEntry(lyr::usbdaqA::Model(), "", &driver) != 0 || driver->AddDevice(&module, &device) != 0 ||
        device->Start() != 0) {
        state.SkipWithError("device did not start");
        return;
    }
    DEVICE_CONTEXT& ctx = *GetDeviceContext(*device);
    lyr::wdf::LocalMapper mapper;
    auto file = device->OpenFile(1, &mapper, nullptr);
    auto call = [&](std::uint32_t code, DSP_PARAMS p) {
        lyr::wdf::DeviceControlRequest r(file.get(), 1, code,
                                         std::vector<std::uint8_t>(p.bytes(), p.bytes() + sizeof p), sizeof p);
        device->DeviceControl(r);
        std::memcpy(&p, r.Output().data(), sizeof p);
        return p;
    };
    DSP_PARAMS p = call(IOCTL_DSP_GET_PARAMS, DSP_PARAMS{});
    p.adcSamplesPerPacket = kSamples;
    p.adcPacketsPerTransfer = kPackets;
    call(IOCTL_DSP_SET_PARAMS, p);
    auto number = [&] {
        std::lock_guard sl(ctx.stateLock);
        return ctx.params.adcPacketNumber.get();
    };
    if (call(IOCTL_DSP_START, DSP_PARAMS{}).result != 0) {
        state.SkipWithError("start failed");
        return;
    }
    while (number() < 4096) std::this_thread::sleep_for(std::chrono::microseconds(50));
    const std::uint64_t first = number();
    std::uint64_t target = first;
    const auto t0 = clock_type::now();
    for (auto _ : state) {
        target += 4096;
        while (number() < target) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    const std::uint64_t last = number();
    DSP_PARAMS stop = call(IOCTL_DSP_STOP, DSP_PARAMS{});
    (void)stop;
    // Every packet behind the final write position holds its own samples.
    DSP_PARAMS g = call(IOCTL_DSP_GET_PARAMS, DSP_PARAMS{});
    std::uint64_t bad = 0;
    const std::uint32_t R = g.adcRingSamples, pos = g.adcWritePosition;
    for (std::uint64_t k = 0; k < 4000; ++k) {
        const std::uint32_t at = static_cast<std::uint32_t>((pos + std::uint64_t{R} * 4 - (k + 1) * kSamples) % R);
        for (std::uint32_t i = 0; i < kSamples; i += 31)
            bad += ctx.adc.ringAddress[(at + i) % R] != lyr::usb::EmulatedModule::SampleValue(g.adcPacketNumber - k, i);
    }
    device->CloseFile(*file, 1);
    device->Stop();
    Report(state, static_cast<double>(last - first) * kSamples * 2, seconds, 0, bad);
}
BENCHMARK(BM_InputStreamInProcess)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The host in its own process; the client follows the ring for two seconds with the ring
// reader of usbdaqctl, copying every new sample out of the shared pages and checking, after
// each copy, that the driver has not lapped what it copied.
void BM_InputStreamEndToEnd(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    char tmpl[] = "/tmp/usbdaq-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string base = tmpl, runDir = base + "/run", moduleFile = base + "/module.conf";
    std::ofstream(moduleFile) << "adc_channels = 8\npacket_rate = " << rate << "\n";
    pid_t pid = fork();
    if (pid == 0) {
        setenv("USBDAQ_RUN_DIR", runDir.c_str(), 1);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        execl(USBDAQA_PATH, USBDAQA_PATH, "--emulate", moduleFile.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    auto finish = [&] {
        kill(pid, SIGTERM);
        int status;
        waitpid(pid, &status, 0);
        (void)std::system(("rm -rf '" + base + "'").c_str());
    };
    const std::string path = runDir + "/" + lyr::usbdaqA::Model().interfaceClass + "/usbdaqA-0";
    struct stat st;
    const auto deadline = clock_type::now() + std::chrono::seconds(20);
    while (stat(path.c_str(), &st) != 0 && clock_type::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string error;
    auto h = lyr::wdf::client::DeviceHandle::Open(path, &error);
    if (!h) {
        finish();
        state.SkipWithError(error.c_str());
        return;
    }
    auto call = [&](std::uint32_t code, DSP_PARAMS p) {
        std::uint32_t bytes = 0;
        lyr::wdf::NTSTATUS status = 0;
        if (!h->DeviceIoControl(code, &p, sizeof p, &p, sizeof p, &bytes, &status)) p.result = 0xFFFFFFFF;
        return p;
    };
    DSP_PARAMS p = call(IOCTL_DSP_GET_PARAMS, DSP_PARAMS{});
    p.adcSamplesPerPacket = kSamples;
    p.adcPacketsPerTransfer = kPackets;
    call(IOCTL_DSP_SET_PARAMS, p);
    DSP_PARAMS m = call(IOCTL_DSP_MAP_RING, DSP_PARAMS{});
    const auto* ring = reinterpret_cast<const std::uint16_t*>(m.adcRingUserAddress.get());
    const std::uint32_t R = m.adcRingSamples;
    lyr::usbdaqctl::RingReader reader(ring, R, kSamples, kSamples * kPackets);
    std::vector<std::uint16_t> copied;
    std::uint64_t bad = 0, lastNum = 0, index = 0, firstIndex = 0;
    double seconds = 0;
    if (call(IOCTL_DSP_START, DSP_PARAMS{}).result != 0) {
        finish();
        state.SkipWithError("start failed");
        return;
    }
    auto head = [&] {
        DSP_PARAMS g = call(IOCTL_DSP_GET_PARAMS, DSP_PARAMS{});
        return std::optional<lyr::usbdaqctl::RingHead>({g.adcWritePosition, g.adcPacketNumber});
    };
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        while (clock_type::now() - t0 < std::chrono::seconds(2)) {
            const lyr::usbdaqctl::RingHead now = *head();
            if (now.packet == lastNum) {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
                continue;
            }
            if (lastNum == 0) {
                // Count from the first look on: what the stream wrote before it is not read.
                lastNum = now.packet;
                index = firstIndex = reader.StartAt(now);
                continue;
            }
            lastNum = now.packet;
            copied.clear();
            reader.Step(now, head, &copied);
            // Every sample handed out is the module's; lost ones are zero.
            for (std::size_t k = 0; k < copied.size(); k += 13) {
                const std::uint64_t a = index + k;
                if (copied[k] != 0 &&
                    copied[k] != lyr::usb::EmulatedModule::SampleValue(a / kSamples + 1, a % kSamples))
                    ++bad;
            }
            index += copied.size();
        }
        seconds += std::chrono::duration<double>(clock_type::now() - t0).count();
    }
    benchmark::DoNotOptimize(copied.data());
    call(IOCTL_DSP_STOP, DSP_PARAMS{});
    h.reset();
    finish();
    const std::uint64_t samples = index - firstIndex;
    Report(state, static_cast<double>(samples) * 2, seconds, 0, bad);
    state.counters.erase("lost_packets");
    state.counters["lost_samples"] = static_cast<double>(reader.Lost());
    state.counters["delivered_samples"] = static_cast<double>(reader.Delivered());
    state.counters["delivered_MBps"] = static_cast<double>(reader.Delivered()) * 2 / seconds / 1e6;
}
// Packets per second sent by the emulated module: 0 = as fast as the driver takes them (the
// reader falls behind and loses samples, counted in lost_samples); 600000 and 1200000
// packets are about 300 and 600 MB/s of samples.
BENCHMARK(BM_InputStreamEndToEnd)->Arg(600000)->Arg(1200000)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Load generator and meter of the DDS bridge across a network path.
//   dds_bench export CHANNELS RATE SECONDS   publishes CHANNELS channels at RATE samples/s in
//                                            blocks of 0.1 s, paced by the wall clock
//   dds_bench import CHANNELS SECONDS        receives them; prints blocks, lost samples,
//                                            latency median and 99th percentile, CPU
//   dds_bench udp-send ADDRESS PORT SECONDS  sends 8 KiB datagrams as fast as it can
//   dds_bench udp-recv PORT SECONDS          prints the payload rate received
// The exporter stamps every block with its publication time (CLOCK_REALTIME) in `start`, so
// the importer measures publication-to-delivery latency; both ends must share a clock (one
// machine, or clocks synchronised by PTP).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/server/dds/DdsBridge.h"

namespace {

// Wall time, because the importer subtracts it from its own reading in another process. A double
// near 1.7e9 s resolves about 0.24 µs, far finer than the millisecond figures printed.
double Now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Covers every thread of the process, so work on threads the DDS library starts is included and
// the result can exceed elapsed time.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

int Export(int channels, double rate, double seconds) {
    auto exporter = lyr::dds::Exporter::Create("bench-exporter", 32);
    if (!exporter.ok()) {
        std::fprintf(stderr, "dds_bench: %s\n", exporter.error().reason.c_str());
        return 1;
    }
    for (int c = 0; c < channels; ++c)
        (void)(*exporter)->Describe({"", c, "bench" + std::to_string(c), "V", rate, -1, 1, 0});
    if (!(*exporter)->WaitForSubscribers(1, 30000)) {
        std::fprintf(stderr, "dds_bench: no importer subscribed\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Samples per 0.1 s block: 50000 Hz gives 5000. The cast drops any fraction, so only rates
    // that are multiples of 10 are sent exactly.
    const int n = static_cast<int>(rate / 10.0);
    std::vector<lyr::dds::SampleBlock> blocks(channels);
    for (int c = 0; c < channels; ++c) {
        blocks[c].id = c;
        blocks[c].samples.resize(n);
    }
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const int total = static_cast<int>(seconds * 10.0);
    for (int k = 0; k < total; ++k) {
        // Deadlines count from t0, not from the previous wake-up, so one late block does not delay
        // those after it. The steady clock keeps the pace even if the wall clock is stepped.
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(100 * k));
        for (int c = 0; c < channels; ++c) {
            auto& b = blocks[c];
            // Widened before the multiplication so that long runs do not overflow int. With n =
            // 5000, block 3 starts at index 15000.
            b.firstIndex = static_cast<std::int64_t>(k) * n;
            // The value follows from the absolute index alone, so Import can recompute it: sample
            // 15007 is 7. Whole numbers below 1000 are exact in a float, which permits comparison
            // with !=.
            for (int i = 0; i < n; ++i) b.samples[i] = static_cast<float>((b.firstIndex + i) % 1000);
            // Stamped per channel after the samples are filled, so latency excludes generating
            // them but includes the time spent in Publish.
            b.start = Now();
            (void)(*exporter)->Publish(b);
        }
    }
    std::printf("export: %d channels x %.0f Hz for %.1f s, CPU %.1f %% of one core\n", channels, rate, seconds,
                100.0 * (CpuSeconds() - cpu0) / seconds);
    // The exporter is destroyed on return; the wait gives the last blocks time to reach the
    // importer first.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return 0;
}

int Import(int channels, double seconds) {
    // The callback holds references to these locals. The importer is declared after them and so
    // destroyed before them; keep that order.
    std::mutex m;
    std::vector<double> latencies;
    std::atomic<long> samples{0};
    std::atomic<long> wrong{0};
    double first = 0.0, last = 0.0;  // guarded by m
    lyr::dds::Importer::Events e;
    e.block = [&](const lyr::dds::SampleBlock& b, std::int64_t) {
        // Read before the samples are checked, so the check does not add to this block's latency.
        const double now = Now();
        const double lat = now - b.start;
        for (std::size_t i = 0; i < b.samples.size(); ++i)
            if (b.samples[i] != static_cast<float>((b.firstIndex + static_cast<std::int64_t>(i)) % 1000)) ++wrong;
        samples += static_cast<long>(b.samples.size());
        std::lock_guard lk(m);
        if (first == 0.0) first = now;
        last = now;
        latencies.push_back(lat);
    };
    auto importer = lyr::dds::Importer::Create({"bench*"}, "bench-importer", e);
    if (!importer.ok()) {
        std::fprintf(stderr, "dds_bench: %s\n", importer.error().reason.c_str());
        return 1;
    }
    const double cpu0 = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = CpuSeconds() - cpu0;
    // Held until return, so no callback can append while the latencies are sorted and read. The
    // atomic counters are updated before the callback takes the lock and may run one block ahead.
    std::lock_guard lk(m);
    std::sort(latencies.begin(), latencies.end());
    // Needs sorted input and rounds the rank down: of 100 latencies, p = 0.99 gives 98.01, hence
    // element 98. The empty test also keeps size() - 1 from wrapping.
    auto pct = [&](double p) {
        return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(p * (latencies.size() - 1))] * 1e3;
    };
    // Fifty blocks arriving 0.1 s apart span only 4.9 s between first and last; adding one block
    // length gives the 5 s of signal they carry.
    std::printf(
        "import: %zu blocks, %ld samples (%.2f Msamples/s while blocks arrived), lost %lld, wrong %ld, "
        "latency median %.2f ms, p99 %.2f ms, CPU %.1f s in all (%d channels expected)\n",
        latencies.size(), samples.load(), samples.load() / std::max(last - first + 0.1, 0.1) / 1e6,
        static_cast<long long>((*importer)->lostSamples()), wrong.load(), pct(0.5), pct(0.99), cpu, channels);
    return 0;
}

int UdpSend(const char* address, int port, double seconds) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address, &to.sin_addr);
    std::vector<char> payload(8192, 'x');
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Counts datagrams the local stack accepted, not those that arrived; compare with udp-recv for
    // the path's real rate.
    long sent = 0;
    while (std::chrono::steady_clock::now() < end)
        if (sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) ++sent;
    std::printf("udp-send: %ld datagrams of 8192 bytes\n", sent);
    close(fd);
    return 0;
}

int UdpRecv(int port, double seconds) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    // A large buffer absorbs bursts while this thread is not reading; the kernel may cap the size
    // granted.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    // Wakes recv after 0.2 s without data, so the loop still notices the end time when nothing is
    // sent.
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<char> buf(65536);
    double bytes = 0;
    double first = 0, last = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        const ssize_t r = recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0) continue;
        if (first == 0) first = Now();
        last = Now();
        bytes += static_cast<double>(r);
    }
    // Measured between first and last arrival, so starting the receiver early does not lower the
    // rate. With fewer than two distinct arrival times, 1 s avoids a division by zero.
    const double span = last > first ? last - first : 1.0;
    std::printf("udp-recv: %.1f MB/s payload (%.2f Mfloat32/s)\n", bytes / span / 1e6, bytes / span / 4e6);
    close(fd);
    return 0;
}

}  // namespace

// argc counts the program name and the mode, so export with its three values needs 5. Bad usage
// exits with 2, a failed DDS setup with 1.
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "export" && argc == 5) return Export(std::atoi(argv[2]), std::atof(argv[3]), std::atof(argv[4]));
    if (mode == "import" && argc == 4) return Import(std::atoi(argv[2]), std::atof(argv[3]));
    if (mode == "udp-send" && argc == 5) return UdpSend(argv[2], std::atoi(argv[3]), std::atof(argv[4]));
    if (mode == "udp-recv" && argc == 4) return UdpRecv(std::atoi(argv[2]), std::atof(argv[3]));
    std::fprintf(stderr,
                 "usage: dds_bench export CHANNELS RATE SECONDS | import CHANNELS SECONDS |\n"
                 "                 udp-send ADDRESS PORT SECONDS | udp-recv PORT SECONDS\n");
    return 2;
}

// The shared data server's figures:
// (a) BM_FourHundredChannelsToThreeClients: the lyrserver program serving 400 inputs at 50 kHz
//     (20 million samples a second), read whole by 3 client processes for a few seconds: the
//     CPU share of the server and of each client, and samples late or lost.
// (b) BM_PushToClientLatency: from a block entering the store (what the acquisition bridge
//     does) to a client process seeing it in the shared ring, median and 99th percentile.
// (c) BM_RingReadVsMemcpy: the client's read path against memcpy of the same bytes from the
//     same kind of memory, measured in the same run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/server/ChannelStore.h"
#include "platform/server/Ring.h"
#include "platform/server/shm/ShmIo.h"
#include "platform/server/shm/ShmServer.h"

namespace {

using namespace lyr::server;

double MonotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds (user + system) a process has used, from /proc.
double ProcessCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::vector<std::string> f;
    size_t at = close + 2;
    while (at < text.size()) {
        const size_t sp = text.find(' ', at);
        f.push_back(text.substr(at, sp - at));
        if (sp == std::string::npos) break;
        at = sp + 1;
    }
    if (f.size() < 13) return 0.0;
    return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct ClientReport {
    double cpu = 0.0;
    int64_t samples = 0;
    int64_t lost = 0;      // samples that had left the server's buffer when asked for
    int64_t late = 0;      // reads that found a channel more than two blocks behind the clock
    int64_t wrong = 0;     // samples that were not the ramp's value
    int64_t channels = 0;  // channels seen
};

// A client process: follows every input channel from its newest block for `seconds`.
void RunClient(const std::string& socket, double seconds, ClientReport* out) {
    shm::ShmServer s(socket);
    if (s.Connect() != 0) _exit(3);
    const int32_t n = s.GetChannelCount();
    std::vector<int64_t> next(static_cast<size_t>(n), -1);
    std::vector<float> rates(static_cast<size_t>(n));
    for (int32_t c = 1; c < n; ++c) rates[static_cast<size_t>(c)] = s.GetChannelRate(c);
    std::vector<float> buf(1 << 16);
    ClientReport r;
    r.channels = n - 1;
    const double end = MonotonicNow() + seconds;
    while (MonotonicNow() < end) {
        const double clock = s.GetChannelTime(0);
        for (int32_t c = 1; c < n; ++c) {
            const double rate = rates[static_cast<size_t>(c)];
            const double t = s.GetChannelTime(c);
            if (t < 0.0) continue;
            if (clock - t > 0.2 + 1e-6) ++r.late;
            const auto avail = static_cast<int64_t>(std::llround((t + 0.1) * rate));  // end of the newest block
            int64_t& k = next[static_cast<size_t>(c)];
            if (k < 0) k = static_cast<int64_t>(std::llround(t * rate));
            while (k < avail) {
                const auto want = static_cast<int32_t>(std::min<int64_t>(avail - k, static_cast<int64_t>(buf.size())));
                const int32_t got = s.ReadChannelBlock(c, 0, static_cast<double>(k) / rate, want, buf.data());
                if (got <= 0) break;
                const int32_t skipped = got < want ? want - got : 0;
                // The ramp's value at sample k is k / rate; spot-check the first and the last.
                const int64_t first = k + skipped;
                const float expect0 = static_cast<float>(static_cast<double>(first) / rate);
                const float expect1 = static_cast<float>(static_cast<double>(first + got - 1) / rate);
                if (buf[static_cast<size_t>(skipped)] != expect0 ||
                    buf[static_cast<size_t>(skipped + got - 1)] != expect1)
                    ++r.wrong;
                r.lost += skipped;
                r.samples += got;
                k += want;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    *out = r;
}

void BM_FourHundredChannelsToThreeClients(benchmark::State& state) {
    const double seconds = 6.0;
    char tmpl[] = "/tmp/bench-lyrserver-XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("no temp folder");
        return;
    }
    const std::string dir = tmpl;
    const std::string socket = dir + "/run/s";
    std::string config;
    for (int i = 0; i < 400; ++i) config += "c" + std::to_string(i) + " rate=50000 source=ramp(1);";
    for (auto _ : state) {
        const pid_t server = fork();
        if (server == 0) {
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            execl(LYRSERVER_PATH, LYRSERVER_PATH, "--socket", socket.c_str(), "--buffer", "2", "-c", config.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        struct stat st {};
        for (int i = 0; i < 2000 && stat(socket.c_str(), &st) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto* reports = static_cast<ClientReport*>(
            mmap(nullptr, 3 * sizeof(ClientReport), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        const double cpu0 = ProcessCpuSeconds(server);
        const double t0 = MonotonicNow();
        pid_t clients[3];
        for (int i = 0; i < 3; ++i) {
            clients[i] = fork();
            if (clients[i] == 0) {
                RunClient(socket, seconds, &reports[i]);
                _exit(0);
            }
        }
        for (pid_t c : clients) waitpid(c, nullptr, 0);
        const double wall = MonotonicNow() - t0;
        const double serverCpu = ProcessCpuSeconds(server) - cpu0;
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
        state.counters["server_cpu_share"] = serverCpu / wall;
        double worstClient = 0.0;
        int64_t lost = 0, late = 0, wrong = 0, samples = 0, channels = 0;
        for (int i = 0; i < 3; ++i) {
            worstClient = std::max(worstClient, reports[i].cpu / seconds);
            lost += reports[i].lost;
            late += reports[i].late;
            wrong += reports[i].wrong;
            samples += reports[i].samples;
            channels = reports[i].channels;
        }
        state.counters["client_cpu_share_max"] = worstClient;
        state.counters["client_cpu_share_0"] = reports[0].cpu / seconds;
        state.counters["client_cpu_share_1"] = reports[1].cpu / seconds;
        state.counters["client_cpu_share_2"] = reports[2].cpu / seconds;
        state.counters["samples_read_per_client_per_s"] = static_cast<double>(samples) / 3.0 / seconds;
        state.counters["lost_samples"] = static_cast<double>(lost);
        state.counters["late_reads"] = static_cast<double>(late);
        state.counters["wrong_blocks"] = static_cast<double>(wrong);
        state.counters["channels"] = static_cast<double>(channels);
        munmap(reports, 3 * sizeof(ClientReport));
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FourHundredChannelsToThreeClients)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Push side in this process, reader in a forked process polling the shared ring's write
// position; both stamp CLOCK_MONOTONIC into shared memory.
void BM_PushToClientLatency(benchmark::State& state) {
    const int blocks = 2000;
    const int64_t block = state.range(0);
    std::vector<ChannelConfig> inputs(1);
    inputs[0].name = u"acq";
    inputs[0].rate = 50000.0f;
    inputs[0].source.kind = SourceSpec::Kind::Pushed;
    ChannelStore::Options o;
    o.clock = ChannelStore::ClockMode::RealTime;
    o.bufferSeconds = 2.0;
    o.allocator = [](int64_t capacity) { return shm::CreateSharedMemory("bench-ring", RingBytes(capacity)); };
    auto store = ChannelStore::Make(inputs, o);
    const auto snap = store->Snapshot();
    const ChannelStore::Entry& acq = snap[1];
    auto* stamps = static_cast<double*>(
        mmap(nullptr, 2 * blocks * sizeof(double), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    auto* ready = static_cast<std::atomic<int>*>(
        mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ready->store(0);
    for (auto _ : state) {
        const pid_t reader = fork();
        if (reader == 0) {
            auto mem = shm::MapDescriptor(shm::ReadOnlyDescriptor(acq.memory->fd), RingBytes(acq.capacity), false);
            RingReader r(mem->base, acq.capacity);
            ready->store(1);
            int seen = 0;
            while (seen < blocks) {
                int64_t lo = 0, hi = 0;
                if (r.Held(lo, hi)) {
                    const double now = MonotonicNow();
                    while (seen < blocks && hi >= (seen + 1) * block) stamps[blocks + seen++] = now;
                }
                // A client that looks every 100 microseconds (it may also wait on the channel time).
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            _exit(0);
        }
        while (ready->load() == 0) std::this_thread::yield();
        std::vector<float> samples(static_cast<size_t>(block), 1.0f);
        const double period = static_cast<double>(block) / 50000.0;
        const double start = MonotonicNow();
        for (int b = 0; b < blocks; ++b) {
            while (MonotonicNow() < start + b * period) std::this_thread::sleep_for(std::chrono::microseconds(50));
            stamps[b] = MonotonicNow();
            store->PushInput(acq.id, samples.data(), block);
        }
        waitpid(reader, nullptr, 0);
    }
    std::vector<double> lat(blocks);
    for (int b = 0; b < blocks; ++b) lat[static_cast<size_t>(b)] = (stamps[blocks + b] - stamps[b]) * 1e6;
    std::sort(lat.begin(), lat.end());
    state.counters["latency_median_us"] = lat[blocks / 2];
    state.counters["latency_p99_us"] = lat[blocks * 99 / 100];
    state.counters["block_length_us"] = static_cast<double>(block) / 50000.0 * 1e6;
    munmap(stamps, 2 * blocks * sizeof(double));
    munmap(ready, sizeof(std::atomic<int>));
}
BENCHMARK(BM_PushToClientLatency)->Arg(50)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads 10 s of a 50 kHz ring (2 MB) in blocks of the given size, through the reader's checks,
// and copies the same bytes with memcpy; both from a shared mapping of the same memfd.
void BM_RingReadVsMemcpy(benchmark::State& state) {
    const auto count = static_cast<int32_t>(state.range(0));
    const int64_t cap = 500000;
    auto mem = shm::CreateSharedMemory("bench-read", RingBytes(cap));
    RingWriter w(mem, cap);
    std::vector<float> fill(static_cast<size_t>(cap));
    for (size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<float>(i);
    w.Write(0, fill.data(), cap);
    auto ro = shm::MapDescriptor(shm::ReadOnlyDescriptor(mem->fd), RingBytes(cap), false);
    RingReader r(ro->base, cap);
    const float* data = reinterpret_cast<const float*>(static_cast<const char*>(ro->base) + kRingDataOffset);
    std::vector<float> out(static_cast<size_t>(count));
    double readSeconds = 0.0, copySeconds = 0.0;
    int64_t bytes = 0;
    for (auto _ : state) {
        double t = MonotonicNow();
        for (int64_t k = 0; k + count <= cap; k += count) {
            if (r.Read(k, count, out.data()) != count) state.SkipWithError("short read");
            benchmark::DoNotOptimize(out.data());
        }
        readSeconds += MonotonicNow() - t;
        t = MonotonicNow();
        for (int64_t k = 0; k + count <= cap; k += count) {
            std::memcpy(out.data(), data + k, static_cast<size_t>(count) * sizeof(float));
            benchmark::DoNotOptimize(out.data());
        }
        copySeconds += MonotonicNow() - t;
        bytes += (cap / count) * count * static_cast<int64_t>(sizeof(float));
    }
    state.counters["read_GBps"] = static_cast<double>(bytes) / readSeconds / 1e9;
    state.counters["memcpy_GBps"] = static_cast<double>(bytes) / copySeconds / 1e9;
    state.counters["read_vs_memcpy"] = copySeconds / readSeconds;
}
BENCHMARK(BM_RingReadVsMemcpy)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

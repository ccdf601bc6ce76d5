// The filter program's core over a real-time server: 100 filters (mode 4 with a 10 Hz
// high-pass, a 12 kHz low-pass of 10 poles and a 100 ms envelope) on four inputs at 50 kHz, for
// a few seconds of real time, against two servers:
// - BM_CoreRealTime: the simulated server in this process (the program's embedded default);
//   its production of the four inputs counts in the process's CPU time (the run with 1 filter
//   shows that fixed part);
// - BM_CoreOverLyrserver: the lyrserver daemon in its own process, read through shared memory
//   as the deployed program reads it; the process's CPU time is the core's alone.
// Reported per run:
// - core_share: process CPU time per second of signal;
// - latency_median_ms, latency_p99_ms: from the moment a block is complete on the server (its
//   end, t + 0.1 s of server time) to the moment its filtered block is written, over every
//   block after the warm-up.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/server/SimServer.h"
#include "platform/server/shm/ShmServer.h"
#include "sigfilter/app/core/FilterCore.h"
#include "sigfilter/app/core/tests/recording_server.h"
#include "suite/Srvctrl1.h"

namespace {

using namespace lyr;
using namespace lyr::sigfilter::app;

double MonotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// Runs the core with `filters` filters over `inner` and fills the state's counters; `now` is
// the server's current time.
void RunCore(benchmark::State& state, int filters, std::unique_ptr<server::DataServer> inner,
             const std::function<double()>& now) {
    // The server's buffers (10 s) are filled for the first time during the warm-up, so the
    // measured seconds see the steady state.
    const double seconds = 16.0, warmUp = 11.0;
    auto recorder = std::make_unique<testing::RecordingServer>(std::move(inner));
    std::mutex mutex;
    std::vector<double> latencies;  // guarded by mutex
    recorder->onWrite = [&](int, double t) {
        const double late = now() - (t + 0.1);
        if (t < warmUp) return;
        std::lock_guard lock(mutex);
        latencies.push_back(late);
    };
    suite::CSrvctrl1 control(std::move(recorder));
    NoHostPort host;
    std::mutex tasksMutex;
    std::vector<std::function<void()>> tasks;
    FilterCore core(control, host, [&](std::function<void()> t) {
        std::lock_guard lock(tasksMutex);
        tasks.push_back(std::move(t));
    });
    CoreOptions options;
    options.noFile = true;
    core.Start(options);
    core.ApplyCount(filters);
    for (int i = 0; i < filters; ++i) {
        core.SelectInput(i, 1 + i % 4);
        core.SetMode(i, 4);
        core.SetSwitch(i, Switch::HighPass, true);
        core.SetCutoff(i, Switch::HighPass, 10);
        core.SetSwitch(i, Switch::LowPass, true);
        core.SetCutoff(i, Switch::LowPass, 12000);
        core.SetSwitch(i, Switch::Envelope, true);
        core.SetEnvelopeTime(i, 100);
    }
    // Server time, not this process's clock: the daemon's time starts when it does.
    const double begin = now();
    while (now() - begin < warmUp) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double cpu0 = ProcessCpuSeconds(), wall0 = now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds - warmUp));
    const double cpu = ProcessCpuSeconds() - cpu0, wall = now() - wall0;
    (void)core.Close();
    std::lock_guard lock(mutex);
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
        return latencies.empty() ? 0.0
                                 : latencies[std::min(latencies.size() - 1, std::size_t(q * double(latencies.size())))];
    };
    state.counters["core_share"] = cpu / wall;
    state.counters["latency_median_ms"] = 1e3 * at(0.5);
    state.counters["latency_p99_ms"] = 1e3 * at(0.99);
    state.counters["blocks"] = double(latencies.size());
}

void BM_CoreRealTime(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<server::ChannelConfig> channels(4);
        for (int c = 0; c < 4; ++c) {
            server::ChannelConfig& ch = channels[std::size_t(c)];
            ch.name = u"A" + std::u16string(1, char16_t(u'1' + c));
            ch.units = u"м/с^2";
            ch.rate = 50000.0f;
            ch.minLevel = -10.0f;
            ch.maxLevel = 10.0f;
            ch.reference = 0.0003f;
            ch.source.kind = server::SourceSpec::Kind::Sine;
            ch.source.frequency = 50.0 + 10 * c;
            ch.source.amplitude = 1.0;
        }
        server::SimServer::Options o;
        o.clock = server::SimServer::ClockMode::RealTime;
        server::SimServer sim(channels, o);
        RunCore(state, int(state.range(0)), sim.OpenControl(), [&sim] { return sim.Now(); });
    }
}

void BM_CoreOverLyrserver(benchmark::State& state) {
    char folder[] = "/tmp/bench-sigfilter-XXXXXX";
    if (!::mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string socket = std::string(folder) + "/run/s";
    std::string config;
    for (int c = 0; c < 4; ++c)
        config += "A" + std::to_string(c + 1) + " rate=50000 units=м/с^2 min=-10 max=10 ref=0.0003 source=sine(" +
                  std::to_string(50 + 10 * c) + ",1,0);";
    for (auto _ : state) {
        const pid_t daemon = ::fork();
        if (daemon == 0) {
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 1);
            ::execl(LYRSERVER_PATH, LYRSERVER_PATH, "--socket", socket.c_str(), "-c", config.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        auto shm = std::make_unique<server::shm::ShmServer>(socket);
        server::shm::ShmServer* client = shm.get();
        if (!client->WaitConnected(10.0)) {
            state.SkipWithError("lyrserver did not start");
        } else {
            // The server's clock is its monotonic clock since it started; a client sees it in
            // steps of a block (the clock channel's time is the start of its newest complete
            // block). The moment that time steps is the end of that block: from there the
            // server's time is this machine's monotonic clock less the offset, to within the
            // 0.2 ms polls.
            const double first = client->GetChannelTime(0);
            double t = first;
            while (t == first) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                t = client->GetChannelTime(0);
            }
            const double offset = MonotonicSeconds() - (t + 0.1);
            RunCore(state, int(state.range(0)), std::move(shm), [offset] { return MonotonicSeconds() - offset; });
        }
        ::kill(daemon, SIGTERM);
        ::waitpid(daemon, nullptr, 0);
    }
    std::filesystem::remove_all(folder);
}

BENCHMARK(BM_CoreRealTime)->Arg(100)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_CoreOverLyrserver)->Arg(100)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

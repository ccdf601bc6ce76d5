// 50 formula slotCount at 50 kHz, formulas of 5 to 10 nodes, over a simulated server on a
// real-time clock, as LYRFormula runs them: one worker per slot, its cycle through the main
// thread's event loop. Each run lasts `seconds` of signal and reports:
//   cpu_per_signal_s  CPU time of the whole process (user + system) per second of signal;
//                     below 1 means all slotCount keep up using less than one core
//   lat_median_ms, lat_p99_ms  from the moment a block's input is complete on the server
//                     (server time t + 0.1 for the block at t) to its output being written
//   rss_MB            resident memory of the process at the end, max_rss_MB its peak;
//                     server_buffers_MB of it are the simulated server's channel buffers
//   blocks            output blocks written by all slotCount

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "formula/app/core/FormulaConfig.h"
#include "formula/app/core/FormulaCore.h"
#include "platform/server/ForwardingServer.h"
#include "platform/server/SimServer.h"
#include "suite/Srvctrl1.h"

namespace lyr::formula::app {
namespace {

// A connection that notes, for every output block written, how long after its input became
// complete it arrived. Everything else is passed through.
class TimedConnection final : public server::ForwardingServer {
public:
    TimedConnection(std::unique_ptr<server::DataServer> inner, server::SimServer& sim)
        : ForwardingServer(std::move(inner)), m_sim(sim) {}

    int32_t WriteOutputBlock(int32_t output, double time, int32_t count, const float* buffer) override {
        const double late = m_sim.Now() - (time + server::SimServer::kBlockSeconds);
        {
            std::lock_guard lock(m_mutex);
            m_latencies.push_back(late);
        }
        return ForwardingServer::WriteOutputBlock(output, time, count, buffer);
    }
    std::vector<double> TakeLatencies() {
        std::lock_guard lock(m_mutex);
        return std::move(m_latencies);
    }

private:
    server::SimServer& m_sim;
    std::mutex m_mutex;
    std::vector<double> m_latencies;  // guarded by m_mutex
};

// Formulas of 5 to 10 nodes over the four 50 kHz inputs.
const char16_t* const kFormulas[] = {
    u"<A>*2+<B>",               // 5 nodes
    u"sin(<A>)*<B>+<C>",        // 7
    u"(<A>-<B>)*(<C>+<D>)",     // 7
    u"sqrt(|<A>)+<B>*0.5-<C>",  // 9
    u"<A>*<A>+<B>*<B>+<C>",     // 9
    u"cos(<B>)+sin(<A>)*3",     // 7
    u"(<A>+<B>+<C>+<D>)/4",     // 9
    u"atan(<A>)*<D>+1",         // 6
    u"exp(<C>*0.1)-<A>",        // 6
    u"<A>*<B>*<C>*<D>+2",       // 9
};

double CpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

double RssMegabytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double MaxRssMegabytes() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void RunEventLoop(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void BM_FiftySlotsAt50kHz(benchmark::State& state) {
    const int slotCount = static_cast<int>(state.range(0));
    const int seconds = static_cast<int>(state.range(1));
    for (auto _ : state) {
        std::vector<server::ChannelConfig> inputs;
        const char16_t* names[] = {u"A", u"B", u"C", u"D"};
        for (int i = 0; i < 4; ++i) {
            server::ChannelConfig c;
            c.name = names[i];
            c.rate = 50000.0f;
            c.source.kind = i == 3 ? server::SourceSpec::Kind::Noise : server::SourceSpec::Kind::Sine;
            c.source.frequency = 50.0 * (i + 1);
            c.deviceNumber = 1;
            inputs.push_back(c);
        }
        server::SimServer::Options o;
        o.clock = server::SimServer::ClockMode::RealTime;
        std::string error;
        auto sim = server::SimServer::Create(std::move(inputs), o, &error);
        auto timed = std::make_unique<TimedConnection>(sim->OpenControl(), *sim);
        TimedConnection* probe = timed.get();
        suite::CSrvctrl1 control(std::move(timed));

        // The slotCount' configuration as LYRFormula would read it from its file.
        const std::string folder = "/tmp/lyr_bench_formula_app_" + std::to_string(::getpid()) + "/";
        ::mkdir(folder.c_str(), 0700);
        auto image = DefaultConfig();
        image->channelCount = slotCount;
        for (int s = 0; s < slotCount; ++s) {
            SlotTexts t = TextsOf(*image, s);
            t.formula = kFormulas[s % std::size(kFormulas)];
            SetTexts(*image, s, t);
        }
        if (!SaveConfigFile(folder + "LYRFormula.cfg", *image).ok()) {
            state.SkipWithError("cannot write the configuration");
            return;
        }
        FormulaCoreOptions options;
        options.configFolder = folder;
        options.tickRate = 1e9;
        auto core = std::make_unique<FormulaCore>(control, nullptr, options);
        RunEventLoop(300);  // a few blocks on the server before the start
        if (!core->StartProcessing()) {
            state.SkipWithError("the core did not start");
            return;
        }
        RunEventLoop(500);  // formulas accepted, trees built, first blocks caught up
        probe->TakeLatencies();
        const double cpu0 = CpuSeconds();
        const double t0 = sim->Now();
        RunEventLoop(seconds * 1000);
        const double signal = sim->Now() - t0;
        const double cpu = CpuSeconds() - cpu0;
        const std::vector<double> latencies = probe->TakeLatencies();
        const double rss = RssMegabytes();
        // What the in-process server holds: every input and output keeps its newest
        // GetBufferLength() samples.
        const double serverBuffers =
            static_cast<double>(4 + slotCount) * control.GetBufferLength() * 4.0 / (1024.0 * 1024.0);
        int accepted = 0;
        for (int s = 0; s < slotCount; ++s) accepted += core->Channel(s).error ? 0 : 1;
        core->Close();
        core.reset();
        std::remove((folder + "LYRFormula.cfg").c_str());
        ::rmdir(folder.c_str());

        state.counters["cpu_per_signal_s"] = cpu / signal;
        state.counters["lat_median_ms"] = 1000.0 * Percentile(latencies, 0.5);
        state.counters["lat_p99_ms"] = 1000.0 * Percentile(latencies, 0.99);
        state.counters["lat_max_ms"] = 1000.0 * Percentile(latencies, 1.0);
        state.counters["blocks"] = static_cast<double>(latencies.size());
        state.counters["blocks_expected"] = slotCount * signal * 10.0;
        state.counters["accepted"] = accepted;
        state.counters["rss_MB"] = rss;
        state.counters["server_buffers_MB"] = serverBuffers;
        state.counters["max_rss_MB"] = MaxRssMegabytes();
    }
}
BENCHMARK(BM_FiftySlotsAt50kHz)->Args({50, 5})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace lyr::formula::app

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Throughput of the filter chain at Fs = 50 kHz in 0.1 s blocks (5000 samples), the way the
// processing thread runs it. The longest chain is mode 4 (DC blockers, two integrators) with a
// low-pass, a 10 Hz high-pass (2 poles) and a 100 ms envelope: the heaviest with a 10 kHz
// low-pass (10 poles), a typical one with a 1 kHz low-pass (4 poles). compare_scipy_iir.py runs
// the same stages with the same taps through scipy.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "sigfilter/FilterChain.h"
#include "sigfilter/FilterCycle.h"

namespace {

using namespace lyr::sigfilter;

constexpr float kFs = 50000.0f;
constexpr std::size_t kBlock = 5000;

FilterSettings Longest(float lowPass = 10000.0f) {
    FilterSettings s;
    s.mode = 4;
    s.lowPassState = s.highPassState = s.envelopeState = kStagePending;
    s.lowPassCutoff = lowPass;
    s.highPassCutoff = 10.0f;
    s.envelopeTime = 100.0f;
    return s;
}

std::vector<float> Signal() {
    std::mt19937 rng(1);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> x(kBlock);
    for (std::size_t k = 0; k < kBlock; ++k) x[k] = 0.2f + std::sin(0.01f * float(k)) + 0.1f * d(rng);
    return x;
}

void RunChains(benchmark::State& state, FilterSettings settings, int filters) {
    FilterChain chain;
    const InputChannel input{kFs, {u"м/с^2", 10.0f, -10.0f, 0.0003f}};
    std::vector<FilterSettings> rows(std::size_t(filters), settings);
    for (int i = 0; i < filters; ++i)
        if (!chain.SetupFilterChain(i, rows[std::size_t(i)], input)) state.SkipWithError("setup failed");
    const auto x = Signal();
    float sink = 0.0f;
    for (auto _ : state) {
        for (int i = 0; i < filters; ++i) {
            std::copy(x.begin(), x.end(), chain.InputBuffer().begin());
            const auto y = chain.ProcessFilterBlock(i, rows[std::size_t(i)], kBlock);
            sink += y[kBlock - 1];
        }
        benchmark::DoNotOptimize(sink);
    }
    const double samples = double(state.iterations()) * double(filters) * double(kBlock);
    state.SetItemsProcessed(std::int64_t(samples));
    // Share of one core that `filters` chains at 50 kHz take in real time: CPU time per second
    // of signal (each iteration filters one 0.1 s block of every filter).
    state.counters["core_share_at_50kHz"] = benchmark::Counter(
        double(state.iterations()) * double(kBlock) / kFs, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Every filter reads the same block and its output is dropped, as if the server took it.
struct SameBlockPort : BlockPort {
    const std::vector<float>* block = nullptr;
    float sink = 0.0f;
    std::size_t Read(int, double, std::span<float> dst) override {
        std::copy_n(block->begin(), dst.size(), dst.begin());
        return dst.size();
    }
    void Write(int, double, std::span<const float> y) override { sink += y.back(); }
};

// The processing thread's pass over one block of each of 100 filters through the filter cycle:
// the 100 chains of one shape run side by side in vector lanes (argument 1) or, for
// comparison, each through the one-channel chain (argument 0: each filter is set up and grouped
// alone before the next one is set up, so no group forms).
void BM_Cycle100Longest(benchmark::State& state) {
    const bool lanes = state.range(0) != 0;
    FilterCycle cycle;
    const InputChannel input{kFs, {u"м/с^2", 10.0f, -10.0f, 0.0003f}};
    std::vector<FilterSettings> rows(kMaxFilters, Longest());
    const auto x = Signal();
    SameBlockPort port;
    port.block = &x;
    for (int i = 0; i < kMaxFilters; ++i) {
        if (!cycle.Setup(i, rows[std::size_t(i)], input, kBlock)) state.SkipWithError("setup failed");
        if (!lanes) (void)cycle.Pass(std::span(rows.data(), std::size_t(i) + 1), port);
    }
    for (auto _ : state) benchmark::DoNotOptimize(cycle.Pass(rows, port));
    benchmark::DoNotOptimize(port.sink);
    state.SetLabel(lanes ? std::string("lanes ") + LanesVersion() : "one-channel chain");
    const double samples = double(state.iterations()) * double(kMaxFilters) * double(kBlock);
    state.SetItemsProcessed(std::int64_t(samples));
    state.counters["core_share_at_50kHz"] = benchmark::Counter(
        double(state.iterations()) * double(kBlock) / kFs, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Cycle100Longest)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_ChainMode0Nothing(benchmark::State& state) { RunChains(state, FilterSettings{}, 1); }
void BM_ChainLongest(benchmark::State& state) { RunChains(state, Longest(), 1); }
void BM_Chain100Longest(benchmark::State& state) { RunChains(state, Longest(), kMaxFilters); }
void BM_ChainLongestTypical(benchmark::State& state) { RunChains(state, Longest(1000.0f), 1); }
void BM_Chain100LongestTypical(benchmark::State& state) { RunChains(state, Longest(1000.0f), kMaxFilters); }

BENCHMARK(BM_ChainMode0Nothing);
BENCHMARK(BM_ChainLongest);
BENCHMARK(BM_Chain100Longest);
BENCHMARK(BM_ChainLongestTypical);
BENCHMARK(BM_Chain100LongestTypical);

}  // namespace

BENCHMARK_MAIN();

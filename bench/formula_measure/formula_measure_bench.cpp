// max/mean/stddev(<U1>, T) at n = 5000 for windows from 0.05 s to 100 s, maxfreq(<U1>) and
// noised(100, 1000) per block. The signal leaf holds a fixed random block. Windows are run
// until their summaries are filled before timing, so the figures are the steady state.
// Counters: ns_per_sample (wall time per output sample) and us_per_block; they are inverted
// rates, which the console prints with an "s" suffix although the figures are ns and us.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "formula/engine/Generators.h"
#include "formula/engine/Measurement.h"
#include "formula/engine/NodeRegistry.h"

namespace lyr::formula {
namespace {

constexpr int kN = 5000;
using Node = std::unique_ptr<COperation>;

class MemoryLeaf final : public COperation {
public:
    explicit MemoryLeaf(const NodeContext& ctx) : COperation(ctx) {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> d(-3.0f, 3.0f);
        for (int i = 0; i < m_n; ++i) Out()[i] = d(rng);
    }

protected:
    void Compute(double, float*) override {}
};

class ConstLeaf final : public COperation {
public:
    ConstLeaf(const NodeContext& ctx, float v) : COperation(ctx) {
        for (int i = 0; i < m_n; ++i) Out()[i] = v;
    }

protected:
    void Compute(double, float*) override {}
};

Node Make(std::u16string_view key, const NodeContext& ctx, std::vector<Node> ops) {
    return Nodes().Find(key)(ctx, std::move(ops));
}

// Inverted rates: wall seconds divided by (samples x 1e-9) is nanoseconds per sample.
void Report(benchmark::State& state, int n) {
    const double blocks = static_cast<double>(state.iterations());
    state.counters["ns_per_sample"] =
        benchmark::Counter(blocks * n * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["us_per_block"] =
        benchmark::Counter(blocks * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Window(benchmark::State& state, std::u16string_view key) {
    NodeContext ctx;
    ctx.n = kN;
    const double T = static_cast<double>(state.range(0)) / 100.0;
    std::vector<Node> ops;
    ops.push_back(std::make_unique<MemoryLeaf>(ctx));
    ops.push_back(std::make_unique<ConstLeaf>(ctx, static_cast<float>(T)));
    Node node = Make(key, ctx, std::move(ops));
    double t = 0.0;
    const int warm = static_cast<int>(T / 0.1) + 2;
    for (int b = 0; b < warm; ++b, t += 0.1) benchmark::DoNotOptimize(node->Calculate(t));
    for (auto _ : state) {
        benchmark::DoNotOptimize(node->Calculate(t));
        t += 0.1;
    }
    state.SetLabel("T=" + std::to_string(T).substr(0, 5) + " s");
    Report(state, kN);
}

void BM_Max(benchmark::State& s) { Window(s, u"max"); }
void BM_Mean(benchmark::State& s) { Window(s, u"mean"); }
void BM_StdDev(benchmark::State& s) { Window(s, u"stddev"); }
// T in hundredths of a second.
BENCHMARK(BM_Max)->Arg(5)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_Mean)->Arg(5)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_StdDev)->Arg(5)->Arg(100)->Arg(1000)->Arg(10000);

void BM_MaxFreq(benchmark::State& state) {
    NodeContext ctx;
    ctx.n = static_cast<int>(state.range(0));
    std::vector<Node> ops;
    ops.push_back(std::make_unique<MemoryLeaf>(ctx));
    Node node = Make(u"maxfreq", ctx, std::move(ops));
    double t = 0.0;
    for (int b = 0; b < 21; ++b, t += 0.1) benchmark::DoNotOptimize(node->Calculate(t));  // history full
    for (auto _ : state) {
        benchmark::DoNotOptimize(node->Calculate(t));
        t += 0.1;
    }
    Report(state, ctx.n);
}
BENCHMARK(BM_MaxFreq)->Arg(1000)->Arg(5000);

void BM_NoiseD(benchmark::State& state) {
    NodeContext ctx;
    ctx.n = static_cast<int>(state.range(0));
    std::vector<Node> ops;
    ops.push_back(std::make_unique<ConstLeaf>(ctx, 100.0f));
    ops.push_back(std::make_unique<ConstLeaf>(ctx, 1000.0f));
    Node node = Make(u"noised", ctx, std::move(ops));
    double t = 0.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(node->Calculate(t));
        t += 0.1;
    }
    Report(state, ctx.n);
}
BENCHMARK(BM_NoiseD)->Arg(1000)->Arg(5000);

}  // namespace
}  // namespace lyr::formula

BENCHMARK_MAIN();

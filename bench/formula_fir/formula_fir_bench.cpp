// FIR filtering speed. Items are input samples, so items_per_second is samples per second.
//
// FirState/<mode>/<taps>: a single-precision state over blocks of 5000 (a 50 kHz formula);
// mode 0 automatic, 1 direct form, 2 FFT with the model's partition. FirPartition/<taps>/<B>
// forces the FFT partition, for fitting the cost model. The node benchmarks run whole
// formula nodes over a leaf that hands out precomputed blocks.
//
// FirStateFile filters the files named by LYR_FIR_TAPS and LYR_FIR_DATA (raw float32) in
// blocks of LYR_FIR_BLOCK (default 5000) and writes the result to LYR_FIR_OUT; it is what
// bench/compare_scipy.py runs against scipy.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

#include "formula/engine/FirFilters.h"
#include "formula/engine/Vibration.h"
#include "platform/dsp/FirDesign.h"
#include "platform/dsp/FirFilter.h"

namespace {

using lyr::formula::COperation;
using lyr::formula::NodeContext;

std::vector<float> Noise(std::size_t count) {
    std::mt19937 gen(1);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(count);
    for (float& x : v) x = d(gen);
    return v;
}

std::vector<float> Lowpass(int taps) {
    std::vector<double> h = lyr::dsp::FirLowpass(2.0 / taps, taps);
    return std::vector<float>(h.begin(), h.end());
}

constexpr std::size_t kBlock = 5000;

// Filters blocks of noise (eight different ones in turn) for as long as the benchmark runs.
void FilterBlocks(benchmark::State& state, lyr::dsp::FirStateF& fir) {
    std::vector<float> x = Noise(kBlock * 8), y(kBlock);
    std::size_t b = 0;
    for (auto _ : state) {
        fir.Process(std::span<const float>(x.data() + (b++ % 8) * kBlock, kBlock), y);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void FirState(benchmark::State& state) {
    const auto mode = static_cast<lyr::dsp::FirMode>(state.range(0));
    const int taps = static_cast<int>(state.range(1));
    lyr::dsp::FirOptions o;
    o.blockHint = kBlock;
    o.mode = mode;
    lyr::dsp::FirStateF fir(Lowpass(taps), o);
    FilterBlocks(state, fir);
    state.counters["partition"] = static_cast<double>(fir.Partition());
}
BENCHMARK(FirState)
    ->ArgsProduct({{0}, {16, 32, 64, 128, 256, 720, 2000, 5120, 20000, 100000}})
    ->ArgsProduct({{1}, {16, 32, 64, 128, 256, 720, 2000, 5120}})
    ->ArgsProduct({{2}, {16, 32, 64, 128, 256, 720, 2000, 5120, 20000, 100000}});

void FirPartition(benchmark::State& state) {
    const int taps = static_cast<int>(state.range(0));
    lyr::dsp::FirOptions o;
    o.blockHint = kBlock;
    o.mode = lyr::dsp::FirMode::kFft;
    o.partition = static_cast<std::size_t>(state.range(1));
    lyr::dsp::FirStateF fir(Lowpass(taps), o);
    FilterBlocks(state, fir);
}
BENCHMARK(FirPartition)->ArgsProduct({{2000, 20000}, {256, 512, 1000, 1024, 1250, 2048, 2500, 4096, 5000, 8192}});

// A leaf that hands out consecutive blocks of a precomputed signal.
class BufferLeaf final : public COperation {
public:
    BufferLeaf(const NodeContext& ctx, std::vector<float> data) : COperation(ctx), m_data(std::move(data)) {}

protected:
    void Compute(double, float* out) override {
        const std::size_t n = static_cast<std::size_t>(m_n);
        if (m_pos + n > m_data.size()) m_pos = 0;
        std::copy_n(m_data.begin() + static_cast<std::ptrdiff_t>(m_pos), n, out);
        m_pos += n;
    }

private:
    std::vector<float> m_data;
    std::size_t m_pos = 0;
};

class ConstLeaf final : public COperation {
public:
    ConstLeaf(const NodeContext& ctx, float v) : COperation(ctx), m_v(v) {}

protected:
    void Compute(double, float* out) override { std::fill_n(out, m_n, m_v); }

private:
    float m_v;
};

template <class Node>
void RunNode(benchmark::State& state, int n, double tick, std::vector<float> params) {
    NodeContext ctx;
    ctx.n = n;
    ctx.tickRate = tick;
    std::vector<std::unique_ptr<COperation>> ops;
    ops.push_back(std::make_unique<BufferLeaf>(ctx, Noise(static_cast<std::size_t>(n) * 8)));
    for (float p : params) ops.push_back(std::make_unique<ConstLeaf>(ctx, p));
    Node node(ctx);
    node.SetOperands(std::move(ops));
    double t = 0;
    node.Calculate(t);  // designs happen on the first block
    for (auto _ : state) {
        t += 0.1;
        benchmark::DoNotOptimize(node.Calculate(t));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    if constexpr (requires { node.TapCount(); }) state.counters["taps"] = node.TapCount();
}

// firl(<U1>, F) at 50 kHz; the tick rate and F give the tap counts 720, 2000, 5120, 20000.
void Firl(benchmark::State& state) {
    struct Setting {
        double tick;
        float F;
    };
    static const Setting settings[] = {{2.4e9, 5000.0f}, {1e10, 50.0f}, {1e10, 19.53f}, {1e10, 5.0f}};
    const Setting& s = settings[state.range(0)];
    RunNode<lyr::formula::COFirl>(state, 5000, s.tick, {s.F});
}
BENCHMARK(Firl)->DenseRange(0, 3);

void Firbp2000(benchmark::State& state) { RunNode<lyr::formula::COFirbp>(state, 5000, 1e10, {50.0f, 500.0f}); }
BENCHMARK(Firbp2000);

void Firwk64k(benchmark::State& state) { RunNode<lyr::formula::COFirwk>(state, 6400, 2.4e9, {}); }
BENCHMARK(Firwk64k);

void Firwh50k(benchmark::State& state) { RunNode<lyr::formula::COFirwh>(state, 5000, 2.4e9, {}); }
BENCHMARK(Firwh50k);

std::vector<float> ReadF32(const char* path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<float> v;
    float x;
    while (f.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
    return v;
}

void FirStateFile(benchmark::State& state) {
    const char* tapsPath = std::getenv("LYR_FIR_TAPS");
    const char* dataPath = std::getenv("LYR_FIR_DATA");
    if (!tapsPath || !dataPath) {
        state.SkipWithError("LYR_FIR_TAPS and LYR_FIR_DATA not set");
        return;
    }
    const char* blockText = std::getenv("LYR_FIR_BLOCK");
    const std::size_t block = blockText ? std::strtoul(blockText, nullptr, 10) : kBlock;
    const std::vector<float> taps = ReadF32(tapsPath), x = ReadF32(dataPath);
    std::vector<float> y(x.size());
    for (auto _ : state) {
        lyr::dsp::FirOptions o;
        o.blockHint = block;
        lyr::dsp::FirStateF fir(taps, o);
        for (std::size_t i = 0; i < x.size(); i += block) {
            const std::size_t m = std::min(block, x.size() - i);
            fir.Process(std::span<const float>(x.data() + i, m), std::span<float>(y.data() + i, m));
        }
        benchmark::DoNotOptimize(y.data());
        state.counters["partition"] = static_cast<double>(fir.Partition());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * x.size()));
    if (const char* out = std::getenv("LYR_FIR_OUT")) {
        std::ofstream(out, std::ios::binary)
            .write(reinterpret_cast<const char*>(y.data()), static_cast<std::streamsize>(y.size() * sizeof(float)));
    }
}
BENCHMARK(FirStateFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

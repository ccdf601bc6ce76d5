// The division kernel of the formula's "/" (MulReciprocalLimited) against the floor a divide
// loop sets, over the same operands: n = 5000 (one block of a 50 kHz formula, in L1) and
// n = 1,000,000 (the largest block, from memory). The kernel's target is 1.15x the floor.
//
// The floor is built with the same clones as the kernel (baseline and AVX2), so both run the
// widest divide the machine has. On a shared machine compare interleaved medians:
//   bench_formula_div --benchmark_enable_random_interleaving=true --benchmark_repetitions=15
//                     --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "platform/dsp/TargetClones.h"
#include "platform/dsp/Vector.h"

namespace {

constexpr float kLimit = 0.11627197265625f;

// Divisors of every kind: most above the limit, some below it, negative and positive, zeros.
struct Operands {
    explicit Operands(std::size_t n) : a(n), b(n), out(n) {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(-4.0f, 4.0f);
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = u(rng);
            b[i] = i % 17 == 0 ? 0.0f : u(rng);
        }
    }
    std::vector<float> a, b, out;
};

LYR_TARGET_CLONES void Divide(const float* a, const float* b, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = a[i] / b[i];
}

void BM_PureDivide(benchmark::State& state) {
    Operands d(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        Divide(d.a.data(), d.b.data(), d.out.data(), d.a.size());
        benchmark::DoNotOptimize(d.out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_DivisionKernel(benchmark::State& state) {
    Operands d(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        lyr::dsp::MulReciprocalLimited(d.a, d.b, kLimit, d.out);
        benchmark::DoNotOptimize(d.out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_PureDivide)->Arg(5000)->Arg(1000000);
BENCHMARK(BM_DivisionKernel)->Arg(5000)->Arg(1000000);

}  // namespace

BENCHMARK_MAIN();

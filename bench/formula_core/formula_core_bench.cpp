// Whole-tree Calculate at n = 5000. "Memory" trees have leaves that hold fixed blocks (the
// same work an array library does on three arrays); "Server" trees read their channels from
// the simulated server through channel nodes (read, stretch, delay correction). Each reports
// per_sample: wall time per output sample.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "formula/engine/Channel.h"
#include "formula/engine/Leaves.h"
#include "formula/engine/NodeRegistry.h"
#include "platform/server/SimServer.h"

namespace lyr::formula {
namespace {

constexpr int kN = 5000;
using Node = std::unique_ptr<COperation>;

// A leaf whose block was filled once: what a preloaded array is to an array library.
class MemoryLeaf final : public COperation {
public:
    MemoryLeaf(const NodeContext& ctx, unsigned seed) : COperation(ctx) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> d(-3.0f, 3.0f);
        for (int i = 0; i < m_n; ++i) Out()[i] = d(rng);
    }

protected:
    void Compute(double, float*) override {}
};

Node Op(const NodeContext& ctx, std::u16string_view key, std::vector<Node> operands) {
    return Nodes().Find(key)(ctx, std::move(operands));
}
template <class... Nodes>
std::vector<Node> Args(Nodes... nodes) {
    std::vector<Node> v;
    (v.push_back(std::move(nodes)), ...);
    return v;
}

enum class Formula { MulAdd, SinAbs, Div, HalfRate };

// <U1>*<U2>+<U3>, sin(<U1>)*2+|<U2>, <U1>/<U2>, <U1> with U1 at half the formula's rate.
Node Tree(Formula f, const NodeContext& ctx, const std::function<Node(int)>& leaf) {
    switch (f) {
        case Formula::MulAdd: return Op(ctx, u"+", Args(Op(ctx, u"*", Args(leaf(1), leaf(2))), leaf(3)));
        case Formula::SinAbs:
            return Op(ctx, u"+",
                      Args(Op(ctx, u"*", Args(Op(ctx, u"sin", Args(leaf(1))), std::make_unique<CODig>(ctx, 2.0f))),
                           Op(ctx, u"|", Args(leaf(2)))));
        case Formula::Div: return Op(ctx, u"/", Args(leaf(1), leaf(2)));
        case Formula::HalfRate: return leaf(4);
    }
    return nullptr;
}

void Report(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kN);
    // Wall time per output sample, shown in seconds with an SI prefix (for example 147p).
    state.counters["per_sample"] = benchmark::Counter(static_cast<double>(state.iterations()) * kN,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Memory(benchmark::State& state, Formula f) {
    const NodeContext ctx{kN, nullptr, 0.0};
    Node root = Tree(f, ctx, [&](int i) -> Node { return std::make_unique<MemoryLeaf>(ctx, i); });
    double t = 0.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(root->Calculate(t));
        t += 0.1;
    }
    Report(state);
}

lyr::server::ChannelConfig Channel(std::u16string name, float rate, int group, double frequency) {
    lyr::server::ChannelConfig c;
    c.name = std::move(name);
    c.rate = rate;
    c.deviceNumber = group;
    c.source.kind = lyr::server::SourceSpec::Kind::Sine;
    c.source.frequency = frequency;
    c.source.amplitude = 2.0;
    return c;
}

void Server(benchmark::State& state, Formula f) {
    // U1..U3 at the formula's rate in one group of three; U4 at half the rate in a group of two.
    lyr::server::SimServer sim({Channel(u"U1", 50000.0f, 1, 50.0), Channel(u"U2", 50000.0f, 1, 120.0),
                                Channel(u"U3", 50000.0f, 1, 7.0), Channel(u"U4", 25000.0f, 2, 50.0),
                                Channel(u"U5", 25000.0f, 2, 60.0)});
    auto server = sim.OpenControl();
    server->Connect();
    sim.AdvanceTo(10.0);
    const NodeContext ctx{kN, server.get(), 0.0};
    Node root = Tree(f, ctx, [&](int i) -> Node { return std::make_unique<COText>(ctx, i, u"<U>"); });
    // Cycle over data the server already holds, so that only the tree's work is timed.
    int block = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(root->Calculate(0.1 * block));
        block = (block + 1) % 90;
    }
    Report(state);
}

BENCHMARK_CAPTURE(Memory, MulAdd, Formula::MulAdd);
BENCHMARK_CAPTURE(Memory, SinAbs, Formula::SinAbs);
BENCHMARK_CAPTURE(Memory, Div, Formula::Div);
BENCHMARK_CAPTURE(Server, MulAdd, Formula::MulAdd);
BENCHMARK_CAPTURE(Server, SinAbs, Formula::SinAbs);
BENCHMARK_CAPTURE(Server, Div, Formula::Div);
BENCHMARK_CAPTURE(Server, HalfRate, Formula::HalfRate);

}  // namespace
}  // namespace lyr::formula

BENCHMARK_MAIN();

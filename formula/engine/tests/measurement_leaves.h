#pragma once
// Leaves for unit tests of the measurement, generator and radio nodes: a node whose block is
// a constant or a function of the sample time, plus helpers that build a node over them and
// run it block after block.

#include <functional>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "formula/engine/Operation.h"

namespace lyr::formula::nodetest {

// Sample k of the block at t is fn(t + 0.1 k / n) (time in double precision).
class FnLeaf : public COperation {
public:
    FnLeaf(const NodeContext& ctx, std::function<double(double)> fn) : COperation(ctx), m_fn(std::move(fn)) {}
    std::vector<double> requested;  // block times this leaf was asked for

protected:
    void Compute(double t, float* out) override {
        requested.push_back(t);
        for (int k = 0; k < m_n; ++k) out[k] = static_cast<float>(m_fn(t + 0.1 * k / m_n));
    }

private:
    std::function<double(double)> m_fn;
};

inline std::unique_ptr<COperation> Const(const NodeContext& ctx, double v) {
    return std::make_unique<FnLeaf>(ctx, [v](double) { return v; });
}
inline std::unique_ptr<COperation> Fn(const NodeContext& ctx, std::function<double(double)> fn) {
    return std::make_unique<FnLeaf>(ctx, std::move(fn));
}

inline NodeContext Ctx(int n) {
    NodeContext c;
    c.n = n;
    return c;
}

// A node of class Node over the given operands.
template <class Node, class... Ops>
std::unique_ptr<COperation> Build(const NodeContext& ctx, Ops&&... ops) {
    std::vector<std::unique_ptr<COperation>> v;
    (v.push_back(std::forward<Ops>(ops)), ...);
    auto node = std::make_unique<Node>(ctx);
    node->SetOperands(std::move(v));
    return node;
}

// A node of class Node whose operands are constant leaves of the given values, in order.
template <class Node>
std::unique_ptr<COperation> BuildOverConstants(const NodeContext& ctx, std::initializer_list<double> args) {
    std::vector<std::unique_ptr<COperation>> v;
    for (double a : args) v.push_back(Const(ctx, a));
    auto node = std::make_unique<Node>(ctx);
    node->SetOperands(std::move(v));
    return node;
}

// Runs `blocks` consecutive blocks from t0 and returns every output sample in order.
inline std::vector<float> RunBlocks(COperation& node, double t0, int blocks) {
    std::vector<float> all;
    const int n = node.BlockSize();
    all.reserve(static_cast<std::size_t>(n) * blocks);
    for (int b = 0; b < blocks; ++b) {
        const float* out = node.Calculate(t0 + 0.1 * b);
        all.insert(all.end(), out, out + n);
    }
    return all;
}

}  // namespace lyr::formula::nodetest

#pragma once
// Base of every node of a compiled formula. A tree is evaluated block by block: the root's
// Calculate(t) asks its operands for the block at server time t, combines their n samples and
// returns its own buffer. Sample k of the block at t belongs to t + 0.1 * k / n.
//
// Threads: a tree is built, evaluated and destroyed on its formula's own processing thread
// only; trees share no nodes.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace lyr::server {
class DataServer;
}

namespace lyr::formula {

class ErrorSink;

// Largest block size a formula may have; a larger one is refused when the tree is built.
inline constexpr int kMaxBlockSize = 1'000'000;

// What every node receives when it is built; fixed for the life of the tree.
struct NodeContext {
    int n = 0;                                  // block size in samples, 1..kMaxBlockSize
    lyr::server::DataServer* server = nullptr;  // read by the channel nodes only
    double tickRate = 0.0;                      // processor ticks per second, for filters that size themselves
    const ErrorSink* errors = nullptr;          // the slot's sink; null: reports carry no slot
};

class COperation {
public:
    // Allocates the n-sample output buffer (zeroed); the first node of the process installs the
    // math error hook.
    // Throws std::bad_alloc when memory is short; the tree builder then abandons the build.
    explicit COperation(const NodeContext& ctx);
    virtual ~COperation();
    COperation(const COperation&) = delete;
    COperation& operator=(const COperation&) = delete;

    // Computes the block that starts at server time t and returns the node's n samples, valid
    // until the next call. An exception while computing leaves the buffer as it was and is
    // reported through the math error log, naming the slot.
    const float* Calculate(double t) noexcept;

    // Clears the history the node keeps and forwards to the operands.
    virtual void Restart();

    int BlockSize() const { return m_n; }
    std::size_t OperandCount() const { return m_operands.size(); }
    COperation* Operand(std::size_t i) const { return i < m_operands.size() ? m_operands[i].get() : nullptr; }

    // Hands the node its operands in source order (first argument first). Called once by the
    // tree builder right after construction; the node owns them from then on.
    void SetOperands(std::vector<std::unique_ptr<COperation>> operands);

protected:
    // Fills out[0..n) for the block at t; operands are evaluated with Operand(i)->Calculate(t).
    virtual void Compute(double t, float* out) = 0;
    // Called after SetOperands, so a node can check or prepare what depends on its operands.
    virtual void OnOperandsSet() {}

    float* Out() { return m_out.get(); }
    const NodeContext& Context() const { return m_ctx; }

    // Reports through the tree's error sink (naming the slot), or through the signal processing
    // layer's hook when the tree has none. `context` begins with the two characters the log
    // leaves out.
    void ReportError(int status, const char* routine, std::string_view context) const;

    NodeContext m_ctx;
    int m_n;
    lyr::server::DataServer* m_server;

private:
    // The block is 64-byte aligned so that whole-block vector loops never split a load
    // across cache lines.
    struct AlignedFree {
        void operator()(float* p) const;
    };
    std::vector<std::unique_ptr<COperation>> m_operands;
    std::unique_ptr<float[], AlignedFree> m_out;  // max(n, 1) floats
};

// The first sample of `op`'s block at t, as function parameters are read; 0 for a missing operand.
inline float FirstSample(COperation* op, double t) { return op ? op->Calculate(t)[0] : 0.0f; }

// Destroys a tree: the root and every operand below it. Null is allowed.
void DeleteTree(std::unique_ptr<COperation>& root);

}  // namespace lyr::formula

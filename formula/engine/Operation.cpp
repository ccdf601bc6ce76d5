#include "formula/engine/Operation.h"

#include "formula/engine/Compiler.h"
#include "platform/dsp/MathError.h"

namespace lyr::formula {

COperation::COperation(const NodeContext& ctx)
    : m_ctx(ctx), m_n(ctx.n), m_server(ctx.server), m_out(static_cast<std::size_t>(ctx.n > 0 ? ctx.n : 0), 0.0f) {
    lyr::dsp::SetMathErrorHook(&OnMathError);
}

COperation::~COperation() = default;

const float* COperation::Calculate(double t) noexcept {
    try {
        Compute(t, m_out.data());
    } catch (...) {
        // The block stays as it was; the formula goes on with the next block.
    }
    return m_out.data();
}

void COperation::Restart() {
    for (auto& op : m_operands)
        if (op) op->Restart();
}

void COperation::SetOperands(std::vector<std::unique_ptr<COperation>> operands) {
    m_operands = std::move(operands);
    OnOperandsSet();
}

void DeleteTree(std::unique_ptr<COperation>& root) { root.reset(); }

}  // namespace lyr::formula

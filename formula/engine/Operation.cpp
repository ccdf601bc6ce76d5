#include "formula/engine/Operation.h"

#include <algorithm>
#include <new>

#include "formula/engine/Compiler.h"
#include "platform/dsp/MathError.h"

namespace lyr::formula {

namespace {
constexpr std::align_val_t kBlockAlignment{64};
}

void COperation::AlignedFree::operator()(float* p) const { ::operator delete[](p, kBlockAlignment); }

COperation::COperation(const NodeContext& ctx) : m_ctx(ctx), m_n(ctx.n), m_server(ctx.server) {
    const std::size_t size = static_cast<std::size_t>(ctx.n > 0 ? ctx.n : 1);
    m_out.reset(static_cast<float*>(::operator new[](size * sizeof(float), kBlockAlignment)));
    std::fill_n(m_out.get(), size, 0.0f);
    lyr::dsp::SetMathErrorHook(&OnMathError);
}

COperation::~COperation() = default;

const float* COperation::Calculate(double t) noexcept {
    try {
        Compute(t, m_out.get());
    } catch (...) {
        // The block stays as it was; the formula goes on with the next block.
    }
    return m_out.get();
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

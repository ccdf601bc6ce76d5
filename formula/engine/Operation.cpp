/*
 * Gives every node its output block and its operands, turns exceptions thrown by Compute into
 * reports, and sends those to the tree's sink or, without one, to the math error hook.
 */
#include "formula/engine/Operation.h"

#include <algorithm>
#include <exception>
#include <new>
#include <string>

#include "formula/engine/Compiler.h"
#include "formula/engine/ErrorSink.h"
#include "platform/dsp/MathError.h"

namespace lyr::formula {

namespace {
constexpr std::align_val_t kBlockAlignment{64};
}

// The alignment must match the one the constructor passes to operator new[]; a plain delete[]
// would not fit that allocation.
void COperation::AlignedFree::operator()(float* p) const { ::operator delete[](p, kBlockAlignment); }

COperation::COperation(const NodeContext& ctx) : m_ctx(ctx), m_n(ctx.n), m_server(ctx.server) {
    // A block size of 0 or less still gets one float, so FirstSample can read index 0.
    const std::size_t size = static_cast<std::size_t>(ctx.n > 0 ? ctx.n : 1);
    m_out.reset(static_cast<float*>(::operator new[](size * sizeof(float), kBlockAlignment)));
    std::fill_n(m_out.get(), size, 0.0f);
    InstallMathErrorHook();
}

COperation::~COperation() = default;

const float* COperation::Calculate(double t) noexcept {
    // The block stays as it was and the formula goes on with the next block; the failure is
    // reported so that it does not pass unseen.
    try {
        Compute(t, m_out.get());
    } catch (const std::bad_alloc&) {
        ReportError(lyr::dsp::kStsMemory, "Calculate", "  out of memory while computing a block ");
    } catch (const std::exception& e) {
        ReportError(lyr::dsp::kStsFailure, "Calculate", std::string("  ") + e.what() + " ");
    } catch (...) {
        ReportError(lyr::dsp::kStsFailure, "Calculate", "  a block could not be computed ");
    }
    return m_out.get();
}

void COperation::ReportError(int status, const char* routine, std::string_view context) const {
    if (m_ctx.errors) {
        m_ctx.errors->Report(status, routine, context);
    } else {
        // A string_view need not end in a null character, which c_str() guarantees.
        const std::string text(context);
        lyr::dsp::ReportMathError(status, routine, text.c_str());
    }
}

void COperation::Restart() {
    // Clears nothing of the node itself: an override with its own history must also call this to
    // reach the operands.
    for (auto& op : m_operands)
        if (op) op->Restart();
}

void COperation::SetOperands(std::vector<std::unique_ptr<COperation>> operands) {
    // Stored before the hook runs, so OnOperandsSet can already use Operand(i).
    m_operands = std::move(operands);
    OnOperandsSet();
}

void DeleteTree(std::unique_ptr<COperation>& root) { root.reset(); }

}  // namespace lyr::formula

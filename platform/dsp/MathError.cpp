#include "platform/dsp/MathError.h"

namespace lyr::dsp {
namespace {
std::atomic<MathErrorHook> g_hook{nullptr};
}

MathErrorHook SetMathErrorHook(MathErrorHook hook) { return g_hook.exchange(hook, std::memory_order_acq_rel); }

void ReportMathError(int status, const char* routine, const char* context) {
    if (MathErrorHook hook = g_hook.load(std::memory_order_acquire))
        hook(status, routine, context, __FILE__, __LINE__, nullptr);
}

}  // namespace lyr::dsp

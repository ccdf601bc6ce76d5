/*
 * Routes numeric errors to one process-wide hook, attaching a per-thread user pointer that nested
 * scopes set and put back.
 */
#include "platform/dsp/MathError.h"

#include <atomic>

namespace lyr::dsp {
namespace {
std::atomic<MathErrorHook> g_hook{nullptr};
thread_local const void* t_user = nullptr;
}  // namespace

MathErrorHook SetMathErrorHook(MathErrorHook hook) { return g_hook.exchange(hook, std::memory_order_acq_rel); }

void ReportMathError(int status, const char* routine, const char* context) {
    // Loaded once into a local, so a concurrent change to null cannot slip between the test and
    // the call.
    if (MathErrorHook hook = g_hook.load(std::memory_order_acquire))
        hook(status, routine, context, __FILE__, __LINE__, const_cast<void*>(t_user));  // the hook's classic shape
}

const void* CurrentMathErrorUser() { return t_user; }

ScopedMathErrorUser::ScopedMathErrorUser(const void* user) : m_previous(t_user) { t_user = user; }

ScopedMathErrorUser::~ScopedMathErrorUser() { t_user = m_previous; }

}  // namespace lyr::dsp

#include "platform/dsp/Random.h"

namespace lyr::dsp {
namespace {
thread_local RandomState t_own;
// The generator Rand() draws from on this thread: the thread's own or a bound one.
thread_local RandomState* t_current = nullptr;
}  // namespace

// state = state * 1103515245 + 12345 modulo 2^32; the draw is bits 16..30 of the new state.
int Rand() {
    RandomState& s = t_current ? *t_current : t_own;
    s.value = s.value * 1103515245u + 12345u;
    return static_cast<int>((s.value >> 16) & 0x7fffu);
}

ScopedRandomState::ScopedRandomState(RandomState& state) : m_previous(t_current) { t_current = &state; }

ScopedRandomState::~ScopedRandomState() { t_current = m_previous; }

}  // namespace lyr::dsp

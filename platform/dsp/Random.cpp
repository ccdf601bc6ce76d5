#include "platform/dsp/Random.h"

#include <cstdint>

namespace lyr::dsp {
namespace {
// state = state * 1103515245 + 12345 modulo 2^32; the draw is bits 16..30 of the new state.
thread_local std::uint32_t t_state = 1;
}  // namespace

int Rand() {
    t_state = t_state * 1103515245u + 12345u;
    return static_cast<int>((t_state >> 16) & 0x7fffu);
}

}  // namespace lyr::dsp

#pragma once
// The pseudo-random generator of the noise generators: a linear congruential generator whose
// state belongs to the calling thread. Every thread starts from seed 1 and nothing re-seeds
// it, so a thread that draws the same way always gets the same sequence.
//
// A caller that runs several independent sequences on one thread (one formula slot each, as
// a command-line run does) gives each its own RandomState and binds it with a
// ScopedRandomState while that sequence draws.

#include <cstdint>

namespace lyr::dsp {

inline constexpr int kRandMax = 32767;

// Next draw of the calling thread's generator, uniform over 0..kRandMax.
int Rand();

// One generator's state; a new one starts from seed 1.
struct RandomState {
    std::uint32_t value = 1;
};

// While it lives, Rand() on the constructing thread draws from `state`; the thread's previous
// generator (its own or an outer scope's) is bound again when it ends. Scopes nest and must end
// in reverse order on the thread that made them.
class ScopedRandomState {
public:
    explicit ScopedRandomState(RandomState& state);
    ~ScopedRandomState();
    ScopedRandomState(const ScopedRandomState&) = delete;
    ScopedRandomState& operator=(const ScopedRandomState&) = delete;

private:
    RandomState* m_previous;
};

}  // namespace lyr::dsp

#pragma once
// The pseudo-random generator of the noise generators: a linear congruential generator whose
// state belongs to the calling thread. Every thread starts from seed 1 and nothing re-seeds
// it, so a thread that draws the same way always gets the same sequence.

namespace lyr::dsp {

inline constexpr int kRandMax = 32767;

// Next draw of the calling thread's generator, uniform over 0..kRandMax.
int Rand();

}  // namespace lyr::dsp

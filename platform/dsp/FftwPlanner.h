#pragma once
// FFTW's planner is not thread-safe: every plan creation and destruction in the process,
// single or double precision, happens under this one mutex. Executing a plan on arrays of
// the caller's (fftw_execute_dft and friends) needs no lock.

#include "platform/dsp/ThreadAnnotations.h"

namespace lyr::dsp {

Mutex& FftwPlannerMutex();

}  // namespace lyr::dsp

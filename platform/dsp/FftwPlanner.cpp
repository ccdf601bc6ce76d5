/*
 * Keeps the planner mutex in a function-local static, initialised thread-safely on first call.
 */
#include "platform/dsp/FftwPlanner.h"

namespace lyr::dsp {

Mutex& FftwPlannerMutex() {
    static Mutex m;
    return m;
}

}  // namespace lyr::dsp

#include "platform/dsp/FftwPlanner.h"

namespace lyr::dsp {

std::mutex& FftwPlannerMutex() {
    static std::mutex m;
    return m;
}

}  // namespace lyr::dsp

#include "formula/runtime/BlockClock.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "formula/runtime/FormulaSlot.h"
#include "platform/server/SimServer.h"

namespace lyr::formula {

BlockClock::Wait VirtualClock::Poll(const FormulaSlot& slot, std::stop_token stop) {
    if (stop.stop_requested()) return Wait::Stopped;
    // Input block b covers [0.1 b, 0.1 (b + 1)); the blocks up to the one holding the last
    // sample before t + 0.1 must be complete, i.e. the clock must pass the next block's start.
    const double t = slot.BlockTime();
    const double lastBlock = std::floor(10.0 * (t + kBlockSeconds) - 1e-9);
    m_sim.AdvanceTo((lastBlock + 1.0) / 10.0 + lyr::server::SimServer::kTimeSlack);
    return slot.InputsReady() ? Wait::Ready : Wait::Starved;
}

BlockClock::Wait ServerClock::Poll(const FormulaSlot& slot, std::stop_token stop) {
    if (stop.stop_requested()) return Wait::Stopped;
    const double t = slot.BlockTime();
    if (slot.Server().GetChannelTime(0) >= t && slot.InputsReady()) return Wait::Ready;
    // Sleep one poll period; a stop request wakes the sleeper at once.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, std::chrono::milliseconds(kPollMilliseconds), [] { return false; });
    return stop.stop_requested() ? Wait::Stopped : Wait::NotYet;
}

}  // namespace lyr::formula

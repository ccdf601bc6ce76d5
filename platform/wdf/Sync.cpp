/*
 * Keeps an execution level per thread and supplies a monotonic clock and a delay that a
 * process-wide hook can replace.
 */
#include "platform/wdf/Counter.h"
#include "platform/wdf/Level.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace lyr::wdf {

namespace {
thread_local Level tlsLevel = Level::Passive;
std::atomic<void (*)(unsigned)> delayFunction{nullptr};
}  // namespace

Level CurrentLevel() { return tlsLevel; }

LevelScope::LevelScope(Level level) : m_previous(tlsLevel) { tlsLevel = level; }
// Restores the saved level, not Passive, so nested scopes unwind correctly.
LevelScope::~LevelScope() { tlsLevel = m_previous; }

std::int64_t QueryPerformanceCounter(std::int64_t* frequency) {
    // Ticks are nanoseconds: a difference of 5,000,000 is 5 ms.
    if (frequency) *frequency = 1'000'000'000;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void DelayMilliseconds(unsigned ms) {
    // An installed hook replaces the sleep entirely; storing null brings the sleep back.
    if (auto* f = delayFunction.load(std::memory_order_acquire)) return f(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void SetDelayFunction(void (*delay)(unsigned ms)) { delayFunction.store(delay, std::memory_order_release); }

}  // namespace lyr::wdf

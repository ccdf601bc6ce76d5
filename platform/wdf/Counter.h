#pragma once
#include <cstdint>

namespace lyr::wdf {

// Monotonic high-resolution counter and its frequency in ticks per second.
[[nodiscard]] std::int64_t QueryPerformanceCounter(std::int64_t* frequency = nullptr);

// Sleeps the calling (passive-level) thread for the given milliseconds.
void DelayMilliseconds(unsigned ms);

// Replaces the wait of DelayMilliseconds for the whole process (nullptr: sleep again). For
// fuzzing, where every delay is a polling interval whose length changes no outcome but the
// speed: set it before any device exists, never while delays are running.
void SetDelayFunction(void (*delay)(unsigned ms));

}  // namespace lyr::wdf

#pragma once
#include <cstdint>

namespace lyr::wdf {

// Monotonic high-resolution counter and its frequency in ticks per second.
[[nodiscard]] std::int64_t QueryPerformanceCounter(std::int64_t* frequency = nullptr);

// Sleeps the calling (passive-level) thread for the given milliseconds.
void DelayMilliseconds(unsigned ms);

}  // namespace lyr::wdf

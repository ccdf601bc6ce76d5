#pragma once
// Several filters' chains side by side: filters whose chains have the same shape (the same
// steps in the same buffers) run one filter per lane of the processor's double vectors. Every
// lane does exactly what the one-channel chain does for that filter: the same taps, the same
// order of operations (no fused multiply-add), the same rounding to single precision between
// stages, so the output is the one-channel chain's bit for bit. The loops exist in an AVX-512,
// an AVX2 and a baseline version, chosen at load time.
//
// Threads: the caller owns every LaneChain it passes and the block buffers.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "sigfilter/FilterChain.h"

namespace lyr::sigfilter {

// Lanes of one interleaved block: sample k of lane l is at buffer[k * kLanes + l].
inline constexpr std::size_t kLanes = 16;
// Highest stage order the lanes run; chains with longer stages run on their own.
inline constexpr int kMaxLaneOrder = 10;

// One filter's stages with their delay lines, in the form the lanes read and write.
struct LaneStage {
    int order = 0;
    bool initialised = false;
    std::array<double, kMaxLaneOrder + 1> b{}, a{};
    std::array<double, kMaxLaneOrder> xh{}, yh{};  // xh[i] = x[k-1-i], yh[i] = y[k-1-i] for the next sample k
};
struct LaneChain {
    std::array<LaneStage, kStageCount> stages;
    float scale = 1.0f;
};

// Whether every recursive step of `plan` has an order the lanes run.
[[nodiscard]] bool LanesRun(const StagePlan& plan);

// Copies the taps and scale of `filter` as `chain` set it up, with empty delay lines.
void LoadLaneChain(const FilterChain& chain, int filter, LaneChain& out);

// Runs `plan` for lanes.size() chains (1..kLanes) over n samples of the interleaved buffers
// (each n * kLanes floats; buffers[0] holds the input) and returns the index of the buffer that
// holds the output. Every chain must have been loaded for a plan of this shape; lanes beyond
// lanes.size() are computed on zero taps and their values are meaningless.
std::size_t RunLanes(const StagePlan& plan, std::span<LaneChain* const> lanes, std::array<float*, 2> buffers,
                     std::size_t n);

// Which version of the loops runs: "avx512", "avx2" or "baseline"; the best the processor has
// unless SelectLanesVersion chose another. SelectLanesVersion (for tests and benchmarks, before
// any lanes run) returns false, changing nothing, for a version the processor cannot run.
[[nodiscard]] const char* LanesVersion();
bool SelectLanesVersion(std::string_view name);

}  // namespace lyr::sigfilter

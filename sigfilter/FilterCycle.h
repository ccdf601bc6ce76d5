#pragma once
// The filter cycle: the pass that brings every filter up to date by one block, shared by the
// filter program's processing thread and `lyrfilt run`. A block of filter i at block time t
// holds n_i samples of its input, where n_i is fixed at the filter's setup; block times are
// kept as an origin plus an integer block index, t = origin + 0.1 * index, so that they do not
// drift by repeated additions.
//
// Filters set up together whose blocks have the same length and whose chains have the same
// shape form a group; a group of two or more runs its chains side by side in vector lanes
// (Lanes.h), a filter alone runs the one-channel chain. Both give the same bits. A group is
// fixed until its filters are set up again, which also restarts their delay lines.
//
// Threads: one thread (the processing thread) calls everything here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sigfilter/FilterChain.h"
#include "sigfilter/Lanes.h"

namespace lyr::sigfilter {

inline constexpr double kBlockSeconds = 0.1;

// Where the cycle's blocks come from and where they go.
class BlockPort {
public:
    virtual ~BlockPort() = default;
    // Fills `dst` with the input block of `filter` at block time t and returns the number of
    // samples to filter (at most dst.size()); 0 when the block is not there yet.
    virtual std::size_t Read(int filter, double t, std::span<float> dst) = 0;
    virtual void Write(int filter, double t, std::span<const float> samples) = 0;
};

class FilterCycle {
public:
    FilterCycle();
    FilterCycle(const FilterCycle&) = delete;
    FilterCycle& operator=(const FilterCycle&) = delete;

    // Sets up the chain of `filter` (FilterChain::SetupFilterChain) with blocks of
    // `blockLength` samples (clamped into 1..400000); the filter joins a group at the next pass.
    [[nodiscard]] std::optional<ChannelRange> Setup(int filter, FilterSettings& settings, const InputChannel& input,
                                                    std::size_t blockLength);

    // Block times: the next block of `filter` is at BlockTime; SetBlockTime starts from t.
    void SetBlockTime(int filter, double t);
    [[nodiscard]] double BlockTime(int filter) const;
    [[nodiscard]] std::size_t BlockLength(int filter) const { return m_filters[std::size_t(filter)].length; }

    // One pass over filters 0 .. settings.size()-1 (their current settings: a stage switched
    // since the setup is skipped): each filter whose next block the port delivers is filtered,
    // written and advanced by one block. Returns the number of blocks done.
    int Pass(std::span<const FilterSettings> settings, BlockPort& port);

    // Whether `filter` runs in lanes with others (after the pass that grouped it).
    [[nodiscard]] bool InLanes(int filter) const { return m_filters[std::size_t(filter)].group >= 0; }

    [[nodiscard]] FilterChain& Chain() { return m_chain; }

private:
    struct Filter {
        std::size_t length = 1;
        double origin = 0.0;
        std::int64_t index = 0;
        bool fresh = false;  // set up since the last pass: not grouped yet
        int group = -1;      // -1: the one-channel chain
    };
    struct Group {
        StagePlan plan;  // shape at the setup
        std::size_t length = 0;
        std::vector<int> members;
    };

    void FormGroups(std::span<const FilterSettings> settings);
    // Runs the filters of `batch` (at most kLanes, all ready with `n` samples read into the
    // interleaved input) through `plan` and writes their outputs.
    void RunBatch(const StagePlan& plan, std::span<const int> batch, std::size_t n, BlockPort& port);
    void Advance(int filter) { ++m_filters[std::size_t(filter)].index; }

    FilterChain m_chain;
    std::array<Filter, kMaxFilters> m_filters{};
    std::vector<Group> m_groups;
    std::unique_ptr<std::array<LaneChain, kMaxFilters>> m_lanes;
    // Interleaved block buffers of the lanes, grown at grouping to the longest group block.
    std::array<std::vector<float>, 2> m_interleaved;
    std::vector<float> m_read;  // the input block of a group member that runs alone
    std::vector<float> m_rows;  // a batch's blocks one after another: inputs, then outputs
};

}  // namespace lyr::sigfilter

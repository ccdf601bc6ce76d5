/*
 * Runs one pass of blocks over the filters, with filters of equal plan and block length processed
 * side by side in interleaved lanes. Setup rebuilds a filter's chain, takes it out of its group
 * and marks it fresh; the next Pass groups the fresh filters and then runs the ungrouped ones
 * singly and the groups in batches. Samples come from the port, pass through either the
 * one-channel chain or the staging rows and lanes, and go back to the port with their block time.
 * A filter's time moves on only when its block has been written.
 */
#include "sigfilter/FilterCycle.h"

#include <algorithm>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace lyr::sigfilter {

namespace {

// Moves a block of `lanes` x n samples between the rows of a staging block (sample k of lane l
// at rows[l * stride + k]) and an interleaved block (at lanes[k * kLanes + l]), in 4 x 4 tiles
// where whole tiles fit.
void Move(float* rows, std::size_t stride, float* interleaved, std::size_t lanes, std::size_t n, bool toLanes) {
    // These two helpers define both layouts: a lane is contiguous in the rows, while its
    // neighbouring samples lie kLanes apart in the interleaved block, even if fewer lanes are in
    // use.
    const auto row = [&](std::size_t l, std::size_t k) { return rows + l * stride + k; };
    const auto lane = [&](std::size_t l, std::size_t k) { return interleaved + k * kLanes + l; };
    std::size_t l0 = 0, n4 = 0;
#if defined(__SSE2__)
    n4 = n & ~std::size_t(3);
    for (; l0 + 4 <= lanes; l0 += 4)
        for (std::size_t k = 0; k < n4; k += 4) {
            // The tile's source runs along its contiguous axis, the destination along its own.
            const float* src = toLanes ? row(l0, k) : lane(l0, k);
            float* dst = toLanes ? lane(l0, k) : row(l0, k);
            const std::size_t srcStep = toLanes ? stride : kLanes, dstStep = toLanes ? kLanes : stride;
            __m128 a = _mm_loadu_ps(src), b = _mm_loadu_ps(src + srcStep);
            __m128 c = _mm_loadu_ps(src + 2 * srcStep), d = _mm_loadu_ps(src + 3 * srcStep);
            // Four samples from each of four lanes become four lanes at each of four samples, or
            // the reverse; the same transpose serves both directions.
            _MM_TRANSPOSE4_PS(a, b, c, d);
            _mm_storeu_ps(dst, a);
            _mm_storeu_ps(dst + dstStep, b);
            _mm_storeu_ps(dst + 2 * dstStep, c);
            _mm_storeu_ps(dst + 3 * dstStep, d);
        }
#endif
    // Finishes what the tiles left. With 6 lanes of 10 samples, lanes 0 to 3 still need samples 8
    // and 9, and lanes 4 and 5 need all ten. Without SSE2 this loop moves everything.
    for (std::size_t l = 0; l < lanes; ++l)
        for (std::size_t k = l < l0 ? n4 : 0; k < n; ++k) {
            if (toLanes)
                *lane(l, k) = *row(l, k);
            else
                *row(l, k) = *lane(l, k);
        }
}

}  // namespace

FilterCycle::FilterCycle() : m_lanes(std::make_unique<std::array<LaneChain, kMaxFilters>>()) {
    // Sized for the longest block, so a member's samples fit whatever its group's length.
    m_read.resize(kMaxBlockSamples);
}

std::optional<ChannelRange> FilterCycle::Setup(int filter, FilterSettings& settings, const InputChannel& input,
                                               std::size_t blockLength) {
    auto out = m_chain.SetupFilterChain(filter, settings, input);
    if (!out) return out;
    Filter& f = m_filters[std::size_t(filter)];
    // A length of 0 becomes 1, and one above the buffer size is cut to it.
    f.length = std::clamp<std::size_t>(blockLength, 1, kMaxBlockSamples);
    f.fresh = true;
    // The new plan or length may no longer match the group, so the filter leaves it and waits for
    // FormGroups.
    if (f.group >= 0) {
        auto& members = m_groups[std::size_t(f.group)].members;
        members.erase(std::remove(members.begin(), members.end(), filter), members.end());
        f.group = -1;
    }
    // Comes after the chain's setup because the lane chain is loaded from the stages just built.
    LoadLaneChain(m_chain, filter, (*m_lanes)[std::size_t(filter)]);
    return out;
}

void FilterCycle::SetBlockTime(int filter, double t) {
    Filter& f = m_filters[std::size_t(filter)];
    f.origin = t;
    f.index = 0;
}

double FilterCycle::BlockTime(int filter) const {
    const Filter& f = m_filters[std::size_t(filter)];
    // Multiplying the block index, instead of adding up block lengths, keeps rounding errors from
    // accumulating.
    return f.origin + kBlockSeconds * double(f.index);
}

void FilterCycle::FormGroups(std::span<const FilterSettings> settings) {
    // Removing empty groups shifts the later ones, so the members' group indices are written
    // again: if group 1 of 0 to 2 goes, the members of group 2 now point to 1.
    std::erase_if(m_groups, [](const Group& g) { return g.members.empty(); });
    for (std::size_t g = 0; g < m_groups.size(); ++g)
        for (int i : m_groups[g].members) m_filters[std::size_t(i)].group = int(g);

    std::vector<Group> formed;
    for (std::size_t i = 0; i < settings.size(); ++i) {
        Filter& f = m_filters[i];
        // Only filters set up since the last pass are grouped. They match among themselves and do
        // not join an existing group.
        if (!f.fresh) continue;
        f.fresh = false;
        const StagePlan& plan = m_chain.Plan(int(i), settings[i]);
        if (!LanesRun(plan)) continue;
        auto it = std::find_if(formed.begin(), formed.end(),
                               [&](const Group& g) { return g.length == f.length && g.plan.SameShape(plan); });
        if (it == formed.end()) {
            formed.push_back({plan, f.length, {}});
            // The insertion may move the vector's storage, so the iterator is taken again.
            it = formed.end() - 1;
        }
        it->members.push_back(int(i));
    }
    std::size_t longest = 0;
    for (Group& g : formed) {
        if (g.members.size() < 2) continue;  // alone: the one-channel chain
        // The group's future index is the current size, so this must run before the push_back.
        for (int i : g.members) m_filters[std::size_t(i)].group = int(m_groups.size());
        longest = std::max(longest, g.length);
        m_groups.push_back(std::move(g));
    }
    // Blocks grow but never shrink, so groups formed earlier still fit.
    for (auto& b : m_interleaved)
        if (b.size() < longest * kLanes) b.resize(longest * kLanes);
    if (m_rows.size() < longest * kLanes) m_rows.resize(longest * kLanes);
}

// The batch must already be interleaved in block 0, in the order of `batch`. The results overwrite
// the staging rows from row 0, packed n apart.
void FilterCycle::RunBatch(const StagePlan& plan, std::span<const int> batch, std::size_t n, BlockPort& port) {
    std::array<LaneChain*, kLanes> lanes{};
    for (std::size_t l = 0; l < batch.size(); ++l) lanes[l] = &(*m_lanes)[std::size_t(batch[l])];
    const std::size_t out =
        RunLanes(plan, std::span(lanes.data(), batch.size()), {m_interleaved[0].data(), m_interleaved[1].data()}, n);
    Move(m_rows.data(), n, m_interleaved[out].data(), batch.size(), n, false);
    for (std::size_t l = 0; l < batch.size(); ++l) {
        const int i = batch[l];
        // The time is taken before Advance, so the output carries the time its input was read
        // with.
        port.Write(i, BlockTime(i), std::span<const float>(m_rows.data() + l * n, n));
        Advance(i);
    }
}

int FilterCycle::Pass(std::span<const FilterSettings> settings, BlockPort& port) {
    settings = settings.first(std::min<std::size_t>(settings.size(), kMaxFilters));
    FormGroups(settings);
    int done = 0;

    // Filters alone: the one-channel chain.
    for (std::size_t i = 0; i < settings.size(); ++i) {
        if (m_filters[i].group >= 0) continue;
        // The port's count is capped at the length of the span it was given.
        const std::size_t n =
            std::min(port.Read(int(i), BlockTime(int(i)), m_chain.InputBuffer().first(m_filters[i].length)),
                     m_filters[i].length);
        // No data yet: nothing is written and the time stays, so the next pass asks for the same
        // block unless the time is set anew.
        if (n == 0) continue;
        const auto y = m_chain.ProcessFilterBlock(int(i), settings[i], n);
        port.Write(int(i), BlockTime(int(i)), y);
        Advance(int(i));
        ++done;
    }

    // Groups: the ready members of the group's shape in batches of up to kLanes; a member with
    // a short block or whose settings changed since the setup runs in a batch of its own.
    for (Group& g : m_groups) {
        std::array<int, kLanes> batch;
        std::size_t used = 0;
        float* const in = m_interleaved[0].data();
        // Interleaves the rows gathered so far, runs them and starts the batch over; it does
        // nothing on an empty batch, so the last call after the loop needs no test.
        const auto flush = [&] {
            if (used == 0) return;
            Move(m_rows.data(), g.length, in, used, g.length, true);
            RunBatch(g.plan, std::span(batch.data(), used), g.length, port);
            done += int(used);
            used = 0;
        };
        for (int i : g.members) {
            // A member of the batch reads straight into its row of the staging block.
            float* row = m_rows.data() + used * g.length;
            const std::size_t n = std::min(port.Read(i, BlockTime(i), std::span(row, g.length)), g.length);
            if (n == 0) continue;
            const StagePlan& plan = m_chain.Plan(i, settings[std::size_t(i)]);
            // The odd member still runs through its lane chain, not the one-channel chain, because
            // the two are separate objects and its earlier blocks went through the lanes.
            if (n != g.length || !plan.SameShape(g.plan)) {
                std::copy_n(row, n, m_read.data());
                // The waiting batch must go first: the lone run fills the same input block and
                // writes its results over the staging rows where the batch's input lies.
                flush();
                // The lone filter takes lane 0, so its samples are spaced kLanes apart.
                for (std::size_t k = 0; k < n; ++k) in[k * kLanes] = m_read[k];
                const int alone[1] = {i};
                RunBatch(plan, alone, n, port);
                ++done;
                continue;
            }
            batch[used++] = i;
            // Flushing at a full batch keeps `used` below kLanes, so the next row always lies
            // inside the staging block.
            if (used == kLanes) flush();
        }
        flush();
    }
    // Number of blocks written in this pass; 0 means that no filter had data.
    return done;
}

}  // namespace lyr::sigfilter

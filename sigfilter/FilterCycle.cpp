#include "sigfilter/FilterCycle.h"

#include <algorithm>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace lyr::sigfilter {

namespace {

// rows[l * stride + k] -> out[k * kLanes + l] for lanes l < lanes and samples k < n, in 4 x 4
// tiles where whole tiles fit.
void Interleave(const float* rows, std::size_t stride, std::size_t lanes, std::size_t n, float* out) {
    std::size_t l0 = 0, k0 = 0;
#if defined(__SSE2__)
    const std::size_t n4 = n & ~std::size_t(3);
    for (; l0 + 4 <= lanes; l0 += 4) {
        const float* r = rows + l0 * stride;
        for (std::size_t k = 0; k < n4; k += 4) {
            __m128 a = _mm_loadu_ps(r + k), b = _mm_loadu_ps(r + stride + k);
            __m128 c = _mm_loadu_ps(r + 2 * stride + k), d = _mm_loadu_ps(r + 3 * stride + k);
            _MM_TRANSPOSE4_PS(a, b, c, d);
            _mm_storeu_ps(out + k * kLanes + l0, a);
            _mm_storeu_ps(out + (k + 1) * kLanes + l0, b);
            _mm_storeu_ps(out + (k + 2) * kLanes + l0, c);
            _mm_storeu_ps(out + (k + 3) * kLanes + l0, d);
        }
    }
    k0 = n4;
    for (std::size_t l = 0; l < l0; ++l)
        for (std::size_t k = k0; k < n; ++k) out[k * kLanes + l] = rows[l * stride + k];
#endif
    for (std::size_t l = l0; l < lanes; ++l)
        for (std::size_t k = 0; k < n; ++k) out[k * kLanes + l] = rows[l * stride + k];
}

// The inverse: in[k * kLanes + l] -> rows[l * stride + k].
void Deinterleave(const float* in, std::size_t lanes, std::size_t n, float* rows, std::size_t stride) {
    std::size_t l0 = 0, k0 = 0;
#if defined(__SSE2__)
    const std::size_t n4 = n & ~std::size_t(3);
    for (; l0 + 4 <= lanes; l0 += 4) {
        float* r = rows + l0 * stride;
        for (std::size_t k = 0; k < n4; k += 4) {
            __m128 a = _mm_loadu_ps(in + k * kLanes + l0), b = _mm_loadu_ps(in + (k + 1) * kLanes + l0);
            __m128 c = _mm_loadu_ps(in + (k + 2) * kLanes + l0), d = _mm_loadu_ps(in + (k + 3) * kLanes + l0);
            _MM_TRANSPOSE4_PS(a, b, c, d);
            _mm_storeu_ps(r + k, a);
            _mm_storeu_ps(r + stride + k, b);
            _mm_storeu_ps(r + 2 * stride + k, c);
            _mm_storeu_ps(r + 3 * stride + k, d);
        }
    }
    k0 = n4;
    for (std::size_t l = 0; l < l0; ++l)
        for (std::size_t k = k0; k < n; ++k) rows[l * stride + k] = in[k * kLanes + l];
#endif
    for (std::size_t l = l0; l < lanes; ++l)
        for (std::size_t k = 0; k < n; ++k) rows[l * stride + k] = in[k * kLanes + l];
}

}  // namespace

FilterCycle::FilterCycle() : m_lanes(std::make_unique<std::array<LaneChain, kMaxFilters>>()) {
    m_read.resize(kMaxBlockSamples);
}

std::optional<ChannelRange> FilterCycle::Setup(int filter, FilterSettings& settings, const InputChannel& input,
                                               std::size_t blockLength) {
    auto out = m_chain.SetupFilterChain(filter, settings, input);
    if (!out) return out;
    Filter& f = m_filters[std::size_t(filter)];
    f.length = std::clamp<std::size_t>(blockLength, 1, kMaxBlockSamples);
    f.fresh = true;
    if (f.group >= 0) {
        auto& members = m_groups[std::size_t(f.group)].members;
        members.erase(std::remove(members.begin(), members.end(), filter), members.end());
        f.group = -1;
    }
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
    return f.origin + kBlockSeconds * double(f.index);
}

void FilterCycle::FormGroups(std::span<const FilterSettings> settings) {
    std::erase_if(m_groups, [](const Group& g) { return g.members.empty(); });
    for (std::size_t g = 0; g < m_groups.size(); ++g)
        for (int i : m_groups[g].members) m_filters[std::size_t(i)].group = int(g);

    std::vector<Group> formed;
    for (std::size_t i = 0; i < settings.size(); ++i) {
        Filter& f = m_filters[i];
        if (!f.fresh) continue;
        f.fresh = false;
        const StagePlan& plan = m_chain.Plan(int(i), settings[i]);
        if (!LanesRun(plan)) continue;
        auto it = std::find_if(formed.begin(), formed.end(),
                               [&](const Group& g) { return g.length == f.length && g.plan.SameShape(plan); });
        if (it == formed.end()) {
            formed.push_back({plan, f.length, {}});
            it = formed.end() - 1;
        }
        it->members.push_back(int(i));
    }
    std::size_t longest = 0;
    for (Group& g : formed) {
        if (g.members.size() < 2) continue;  // alone: the one-channel chain
        for (int i : g.members) m_filters[std::size_t(i)].group = int(m_groups.size());
        longest = std::max(longest, g.length);
        m_groups.push_back(std::move(g));
    }
    for (auto& b : m_interleaved)
        if (b.size() < longest * kLanes) b.resize(longest * kLanes);
    if (m_rows.size() < longest * kLanes) m_rows.resize(longest * kLanes);
}

void FilterCycle::RunBatch(const StagePlan& plan, std::span<const int> batch, std::size_t n, BlockPort& port) {
    std::array<LaneChain*, kLanes> lanes{};
    for (std::size_t l = 0; l < batch.size(); ++l) lanes[l] = &(*m_lanes)[std::size_t(batch[l])];
    const std::size_t out =
        RunLanes(plan, std::span(lanes.data(), batch.size()), {m_interleaved[0].data(), m_interleaved[1].data()}, n);
    Deinterleave(m_interleaved[out].data(), batch.size(), n, m_rows.data(), n);
    for (std::size_t l = 0; l < batch.size(); ++l) {
        const int i = batch[l];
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
        const std::size_t n =
            std::min(port.Read(int(i), BlockTime(int(i)), m_chain.InputBuffer().first(m_filters[i].length)),
                     m_filters[i].length);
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
        const auto flush = [&] {
            if (used == 0) return;
            Interleave(m_rows.data(), g.length, used, g.length, in);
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
            if (n != g.length || !plan.SameShape(g.plan)) {
                std::copy_n(row, n, m_read.data());
                flush();
                for (std::size_t k = 0; k < n; ++k) in[k * kLanes] = m_read[k];
                const int alone[1] = {i};
                RunBatch(plan, alone, n, port);
                ++done;
                continue;
            }
            batch[used++] = i;
            if (used == kLanes) flush();
        }
        flush();
    }
    return done;
}

}  // namespace lyr::sigfilter

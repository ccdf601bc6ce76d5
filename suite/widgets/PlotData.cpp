/*
 * Stores a channel's recent samples in a ring buffer and reduces them to what a plot can draw.
 * Append places each block by its start time, filling gaps with NaN or starting over, and the ring
 * overwrites its oldest samples when full. ComputeEnvelope and ComputeSpectrum read the history
 * without changing it: the first walks the stored runs column by column, the second averages
 * windowed transforms of the newest samples. Nothing here locks, so appending and reading have to
 * be kept from overlapping by the caller.
 */
#include "suite/widgets/PlotData.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include "platform/dsp/Fft.h"
#include "platform/dsp/Window.h"

namespace lyr::suite {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// A block that starts within half a sample of the history's end continues it.
constexpr double kJoinTolerance = 0.5;

}  // namespace

SampleHistory::SampleHistory(double rate, std::size_t capacity)
    : m_rate(rate > 0.0 && std::isfinite(rate) ? rate : 1.0), m_samples(std::max<std::size_t>(capacity, 1)) {}

// The capacity is added before the count is taken off so that the unsigned sum cannot drop below
// zero. With capacity 8, head 2 and count 5, sample 0 is at (2 + 8 - 5) mod 8 = 5 and sample 4 at
// 9 mod 8 = 1.
std::size_t SampleHistory::Index(std::size_t k) const {
    const std::size_t capacity = m_samples.size();
    return (m_head + capacity - m_count + k) % capacity;
}

// The end time is left as it was; it has no meaning until Append sets it again after its next
// Push.
void SampleHistory::Clear() {
    m_head = 0;
    m_count = 0;
}

// Writes at the head and wraps at most once, since an overlong block is first cut to its newest
// samples. With capacity 8 and head 6, a block of five puts two samples at 6 and 7, three at 0 to
// 2, and leaves the head at 3. The end time is left to Append.
void SampleHistory::Push(std::span<const float> block) {
    const std::size_t capacity = m_samples.size();
    if (block.size() >= capacity) {
        block = block.subspan(block.size() - capacity);
    }
    const std::size_t firstPart = std::min(block.size(), capacity - m_head);
    std::copy_n(block.begin(), firstPart, m_samples.begin() + static_cast<std::ptrdiff_t>(m_head));
    std::copy(block.begin() + static_cast<std::ptrdiff_t>(firstPart), block.end(), m_samples.begin());
    m_head = (m_head + block.size()) % capacity;
    m_count = std::min(m_count + block.size(), capacity);
}

void SampleHistory::Append(double start, std::span<const float> block) {
    if (block.empty() || !std::isfinite(start)) {
        return;
    }
    // Measured in samples: at 100 Hz with the history ending at 2.0 s, a block starting at 2.03 s
    // leaves three to fill with NaN, while one at 2.004 s is 0.4 samples off and simply joins on.
    const double gapSamples = (start - m_endTime) * m_rate;
    if (m_count == 0 || gapSamples < -kJoinTolerance) {
        Clear();
    } else if (gapSamples > kJoinTolerance) {
        // Missing data: NaN for the gap, never more than the history holds.
        const auto missing =
            static_cast<std::size_t>(std::min(std::llround(gapSamples), static_cast<long long>(m_samples.size())));
        const std::vector<float> gap(missing, kNaN);
        Push(gap);
    }
    Push(block);
    // Taken from this block's own start instead of added to the old end, so small timing offsets
    // do not pile up. The full block size is right even when Push kept just the tail, because the
    // tail ends at the same time.
    m_endTime = start + static_cast<double>(block.size()) / m_rate;
}

SampleHistory::Runs SampleHistory::Range(std::size_t from, std::size_t to) const {
    to = std::min(to, m_count);
    if (from >= to) {
        return {};
    }
    const std::size_t begin = Index(from);
    const std::size_t length = to - from;
    // The first run stops at the end of the storage and the rest continues at index 0. With
    // capacity 8, begin 6 and length 5 the runs hold two and three samples; without a wrap the
    // second is empty.
    const std::size_t firstLength = std::min(length, m_samples.size() - begin);
    return {std::span<const float>(m_samples).subspan(begin, firstLength),
            std::span<const float>(m_samples).subspan(0, length - firstLength)};
}

void ComputeEnvelope(const SampleHistory& history, double start, double end, std::span<ColumnEnvelope> columns) {
    std::fill(columns.begin(), columns.end(), ColumnEnvelope{});
    // Written as a negation so that a NaN limit also ends here, with the columns already reset to
    // empty.
    if (columns.empty() || history.Empty() || !(end > start)) {
        return;
    }
    const double rate = history.Rate();
    const double oldest = history.StartTime();
    const double width = (end - start) / static_cast<double>(columns.size());
    const auto count = static_cast<double>(history.Count());
    // First sample index at or after time t, within [0, count].
    const auto boundary = [&](double t) {
        // The small slack keeps a sample that lies exactly on a boundary in place: a product of
        // 10.0000000000001 would otherwise round up to 11 and push sample 10 into the column
        // before.
        const double k = std::ceil((t - oldest) * rate - 1e-9);
        return static_cast<std::size_t>(std::clamp(k, 0.0, count));
    };
    std::size_t from = boundary(start);
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const std::size_t to = boundary(start + static_cast<double>(c + 1) * width);
        ColumnEnvelope& column = columns[c];
        float lo = std::numeric_limits<float>::infinity();
        float hi = -std::numeric_limits<float>::infinity();
        bool any = false;
        const SampleHistory::Runs runs = history.Range(from, to);
        for (const std::span<const float> run : {runs.first, runs.second}) {
            for (const float v : run) {
                if (std::isnan(v)) {
                    continue;
                }
                if (!any) {
                    column.first = v;
                    any = true;
                }
                lo = std::min(lo, v);
                hi = std::max(hi, v);
                column.last = v;
            }
        }
        if (any) {
            column.min = lo;
            column.max = hi;
            column.empty = false;
        }
        // Neighbouring columns share the same computed boundary, so rounding can neither drop a
        // sample between them nor count it twice.
        from = to;
    }
}

Spectrum ComputeSpectrum(const SampleHistory& history, std::size_t fftSize, int maxSegments) {
    Spectrum spectrum;
    std::size_t n = 16;
    // Finds the largest power of two within both limits, starting from 16: 3000 samples and a size
    // of 4096 give 2048.
    while (n * 2 <= std::min(fftSize, history.Count())) {
        n *= 2;
    }
    // Has to come before the segment count below, where Count() - n would wrap round if fewer than
    // n samples were held.
    if (history.Count() < 16 || maxSegments < 1) {
        return spectrum;
    }
    std::vector<double> window(n);
    dsp::HannWindow(window);
    double windowSum = 0.0;
    for (const double w : window) {
        windowSum += w;
    }
    const dsp::RealFft<double> fft(n);
    std::vector<double> segment(n);
    std::vector<std::complex<double>> bins(n / 2 + 1);
    std::vector<double> power(n / 2 + 1, 0.0);

    const std::size_t hop = n / 2;
    // With 10000 samples, n = 4096 and hop 2048 this is 5904 / 2048 + 1 = 3 segments, which start
    // at 1808, 3856 and 5904, so the last one ends at the newest sample.
    const std::size_t available = (history.Count() - n) / hop + 1;
    const std::size_t segments = std::min(available, static_cast<std::size_t>(maxSegments));
    std::size_t used = 0;
    for (std::size_t s = 0; s < segments; ++s) {
        // The newest segments, newest last.
        const std::size_t from = history.Count() - n - (segments - 1 - s) * hop;
        bool gap = false;
        for (std::size_t j = 0; j < n; ++j) {
            const float v = history.At(from + j);
            gap = gap || std::isnan(v);
            segment[j] = std::isnan(v) ? 0.0 : static_cast<double>(v) * window[j];
        }
        // A segment with a gap is left out when there are several; a single one is used with zeros
        // in place of the missing samples, so that a short history still gives a curve.
        if (gap && segments > 1) {
            continue;
        }
        fft.Forward(segment, bins);
        for (std::size_t k = 0; k < bins.size(); ++k) {
            power[k] += std::norm(bins[k]);
        }
        ++used;
    }
    spectrum.binWidth = history.Rate() / static_cast<double>(n);
    spectrum.decibels.resize(power.size());
    // A sine of amplitude A gives |X| = A * windowSum / 2 at its bin.
    const double scale = 2.0 / windowSum;
    for (std::size_t k = 0; k < power.size(); ++k) {
        const double amplitude = std::sqrt(power[k] / static_cast<double>(std::max<std::size_t>(used, 1))) * scale;
        // The floor of 1e-12 keeps the logarithm finite for silent bins, and also when no segment
        // was used; they come out as -240 dB.
        spectrum.decibels[k] = 20.0 * std::log10(std::max(amplitude, 1e-12));
    }
    return spectrum;
}

}  // namespace lyr::suite

#pragma once
// The data side of the signal plot, without Qt: each channel's recent samples, their min/max
// envelope per pixel column, and an averaged spectrum. The plot window copies samples out of
// the server on its own timer; nothing here waits for anyone.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lyr::suite {

// The last `capacity` samples of one channel with the server time they end at.
//
// Invariants: m_count <= m_samples.size(); the samples, oldest first, are
// m_samples[(m_head - m_count + k) mod capacity] for k = 0 .. m_count - 1; sample k belongs to
// server time EndTime() - (m_count - k) / rate. A gap in the data (a block that starts later
// than the last one ended) is kept as NaN samples, which the envelope skips.
class SampleHistory {
public:
    // A rate that is not positive becomes 1 Hz; the capacity is at least one sample.
    SampleHistory(double rate, std::size_t capacity);

    double Rate() const { return m_rate; }
    std::size_t Capacity() const { return m_samples.size(); }
    std::size_t Count() const { return m_count; }
    bool Empty() const { return m_count == 0; }
    double EndTime() const { return m_endTime; }
    double StartTime() const { return m_endTime - static_cast<double>(m_count) / m_rate; }

    // Appends a block whose first sample belongs to server time `start`. A block that begins
    // before the end of the history (a server restart, a clock jump back) starts it anew.
    void Append(double start, std::span<const float> block);
    void Clear();

    // Sample k, oldest first (k < Count()).
    float At(std::size_t k) const { return m_samples[Index(k)]; }
    // The stored samples [from, to) (oldest first) as at most two contiguous runs.
    struct Runs {
        std::span<const float> first, second;
    };
    Runs Range(std::size_t from, std::size_t to) const;

private:
    std::size_t Index(std::size_t k) const;
    void Push(std::span<const float> block);

    double m_rate;
    std::vector<float> m_samples;
    std::size_t m_head = 0;   // next write position
    std::size_t m_count = 0;  // samples held
    double m_endTime = 0.0;   // server time just after the newest sample
};

// One pixel column: the extremes of its samples and its first and last sample (to join it to
// its neighbours). `empty` when no sample (or only NaN) falls into it.
struct ColumnEnvelope {
    float min = 0.0f;
    float max = 0.0f;
    float first = 0.0f;
    float last = 0.0f;
    bool empty = true;
};

// Column c covers server times [start + c w, start + (c + 1) w), w = (end - start) / columns;
// every sample of the history in [start, end) lands in exactly one column, so no peak is lost
// between pixels whatever the zoom.
void ComputeEnvelope(const SampleHistory& history, double start, double end, std::span<ColumnEnvelope> columns);

// Averaged magnitude spectrum of the newest samples: Hann-windowed segments of `fftSize` (a
// power of two; smaller when fewer samples are held) with half overlap, at most
// `maxSegments` of them, power averaged. bins[k] is at k * rate / fftSize, in dB of the
// amplitude of a sine (a sine of amplitude A peaks near 20 lg A). Empty when fewer than 16
// samples are held.
struct Spectrum {
    double binWidth = 0.0;  // Hz
    std::vector<double> decibels;
};
Spectrum ComputeSpectrum(const SampleHistory& history, std::size_t fftSize = 4096, int maxSegments = 32);

}  // namespace lyr::suite

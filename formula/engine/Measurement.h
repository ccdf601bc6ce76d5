#pragma once
// Measurements over time: running statistics over a window, level limits, a time shift, edge
// counters, pulse widths and the dominant frequency. Each node keeps its state between
// blocks and starts afresh when the tree is rebuilt.
//
// Threads: like every node, built, evaluated and destroyed on its formula's own thread.

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "formula/engine/Operation.h"

namespace lyr::dsp {
template <class T>
class RealFft;
}

namespace lyr::formula {

enum class WindowStat { kMax, kMin, kMean, kStdDev, kCrest };

// max/min/mean/stddev/crestfactor(x, T). T is read once, from the first sample of the second
// operand at the first block's time; below one sample period it becomes two samples, above
// 1000 s it becomes 1000 s.
//
// Short window (T up to 0.1001 s): W = n T / 0.1 samples (min rounds up, crestfactor takes at
// least 2), padded with the first sample at the start; every output is the statistic of the
// last W samples. Crest factor: samples 0 and 1 of a block repeat sample 2.
//
// Long window (T above 0.1001 s): g = T / 0.1 whole blocks. Each block has a summary (its
// statistic) and a slot of n samples in a ring of g n samples, so a summary covers exactly the
// samples of its block. While fewer than g blocks have been seen the output is the statistic
// since the start (mean and deviations: the block summaries weighted by their samples); then
// it is the maximum or minimum of the last g n samples, or for mean, stddev and crestfactor
// the mean of g summaries, the current one covering the block so far plus what remains of
// the block it replaces.
//
// Standard deviations divide by count - 1 (0 for a single sample); a crest factor of a
// constant signal (deviation 0) is 0. A long window whose ring would exceed
// kMaxWindowSamples is shortened to fit, and the cut is reported through the math error hook.
class COWindowStat : public COperation {
public:
    static constexpr std::int64_t kMaxWindowSamples = 50'000'000;

    void Restart() override;

    // After the first block: samples in the window (W, or g n), summaries g (0 when short).
    std::int64_t WindowSamples() const { return m_long ? m_g * m_n : m_w; }
    std::int64_t SummaryCount() const { return m_long ? m_g : 0; }

protected:
    COWindowStat(const NodeContext& ctx, WindowStat stat) : COperation(ctx), m_stat(stat) {}
    void Compute(double t, float* out) override;

private:
    struct Agg;
    void SetUp(double t);
    void ShortBlock(const float* x, float* out);
    void LongBlock(const float* x, float* out);
    double Combine(std::int64_t from, std::int64_t count, std::int64_t skip) const;

    WindowStat m_stat;
    bool m_first = true;
    bool m_long = false;
    std::int64_t m_w = 0;       // short window length; invariant 1 <= m_w <= m_ring.size()
    std::int64_t m_g = 0;       // long window block count
    std::vector<float> m_ring;  // short: m_w samples, write position m_pos; long: slot k at [k n, k n + n)
    std::int64_t m_pos = 0;
    // Short-window running state: sums of (x - m_ref) over the ring, redone exactly after every
    // block; monotonic queues of (value, sample number) for the extremes.
    double m_ref = 0.0, m_sum = 0.0, m_sq = 0.0;
    std::int64_t m_pushed = 0;
    struct Entry {
        float v;
        std::int64_t at;
    };
    std::vector<Entry> m_maxQ, m_minQ;
    std::int64_t m_maxHead = 0, m_maxTail = 0, m_minHead = 0, m_minTail = 0;  // tail - head <= m_w
    // Long-window state: summaries (statistic per block) and the current slot.
    std::vector<double> m_summary;
    std::int64_t m_k = 0;
    bool m_filled = false;
    std::vector<double> m_sufSum, m_sufSq;  // n + 1 suffix aggregates of the slot being replaced
    std::vector<float> m_sufMax, m_sufMin;
};

class COMax : public COWindowStat {
public:
    explicit COMax(const NodeContext& ctx) : COWindowStat(ctx, WindowStat::kMax) {}
};
class COMin : public COWindowStat {
public:
    explicit COMin(const NodeContext& ctx) : COWindowStat(ctx, WindowStat::kMin) {}
};
class COMean : public COWindowStat {
public:
    explicit COMean(const NodeContext& ctx) : COWindowStat(ctx, WindowStat::kMean) {}
};
class COStdDev : public COWindowStat {
public:
    explicit COStdDev(const NodeContext& ctx) : COWindowStat(ctx, WindowStat::kStdDev) {}
};
class COCrestFactor : public COWindowStat {
public:
    explicit COCrestFactor(const NodeContext& ctx) : COWindowStat(ctx, WindowStat::kCrest) {}
};

// timeshift(x, d): x as it was d seconds earlier (the first operand evaluated at t - d); d is
// read every block at t, a non-finite d counts as 0.
class COTimeShift : public COperation {
public:
    explicit COTimeShift(const NodeContext& ctx) : COperation(ctx) {}

protected:
    void Compute(double t, float* out) override;
};

// threshd(x, L) = max(x, L) and threshu(x, L) = min(x, L); L read every block at t.
class COThreshD : public COperation {
public:
    explicit COThreshD(const NodeContext& ctx) : COperation(ctx) {}

protected:
    void Compute(double t, float* out) override;
};
class COThreshU : public COperation {
public:
    explicit COThreshU(const NodeContext& ctx) : COperation(ctx) {}

protected:
    void Compute(double t, float* out) override;
};

// incrise(x) / incfall(x): count of steps of at least +0.999 (-0.999) between consecutive
// samples since the tree was built. The counter is 64 bits wide: a signal toggling every
// sample at 50 kHz would wrap 32 bits within a day.
class COIncRise : public COperation {
public:
    explicit COIncRise(const NodeContext& ctx, bool falling = false) : COperation(ctx), m_falling(falling) {}

protected:
    void Compute(double t, float* out) override;

private:
    bool m_falling;
    bool m_first = true;
    float m_previous = 0.0f;
    std::int64_t m_count = 0;
};
class COIncFall : public COIncRise {
public:
    explicit COIncFall(const NodeContext& ctx) : COIncRise(ctx, true) {}
};

// impwidth(x, a, b): duration in seconds of the last run of equal samples whose length lay
// strictly between min(a, b) (at least 0.001 s) and max(a, b) (at most 10 s); a and b are
// read every block at t.
class COImpWidth : public COperation {
public:
    explicit COImpWidth(const NodeContext& ctx) : COperation(ctx) {}

protected:
    void Compute(double t, float* out) override;

private:
    float m_last = 0.0f;
    float m_width = 0.0f;
    float m_running = 0.0f;
};

// maxfreq(x): frequency of the strongest line of the last up to 20 n samples: the largest
// power of two N below the samples held, Hamming-windowed, transformed; the bin of the largest
// real part among the first N / 2 gives kmax 10 n / N Hz. Below N = 2 the output is 0.
class COMaxFreq : public COperation {
public:
    explicit COMaxFreq(const NodeContext& ctx);
    ~COMaxFreq() override;
    int TransformSize() const { return m_N; }

protected:
    void Compute(double t, float* out) override;

private:
    bool m_first = true;
    std::vector<float> m_history;  // ring of 20 n samples; the newest ends before m_head
    std::int64_t m_head = 0;
    std::int64_t m_held = 0;  // samples held, at most m_history.size()
    int m_N = 1;
    std::vector<float> m_window;  // Hamming window of length m_N
    std::vector<float> m_frame;
    std::vector<std::complex<float>> m_spectrum;
    std::unique_ptr<lyr::dsp::RealFft<float>> m_fft;
};

}  // namespace lyr::formula

/*
 * Nodes that measure or reshape the signal of their first operand: sliding-window statistics, a
 * time shift, two limiters, step counters, a pulse width and a spectral peak. Each Compute pulls a
 * block with Calculate and takes its parameters from the first sample of the other operands.
 * COWindowStat picks its method when it is set up: windows of up to about one 0.1 s block slide
 * sample by sample, longer ones are kept as whole blocks with one summary value each. Apart from
 * the time shift and the limiters, the nodes carry state from block to block, so their results
 * depend on the order in which blocks are evaluated.
 */
#include "formula/engine/Measurement.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>

#include "formula/engine/Generators.h"
#include "formula/engine/NodeRegistry.h"
#include "platform/dsp/Fft.h"
#include "platform/dsp/MathError.h"
#include "platform/dsp/Window.h"

namespace lyr::formula {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Smallest whole number not below x, where x within 1e-3 above an integer counts as that
// integer (n T / 0.1 from a float T lands a hair off the count it stands for).
std::int64_t CeilSamples(double x, std::int64_t limit) {
    // The negated test also turns a value that is not a number into 0. The limit is tested before
    // the cast, so the conversion stays in range even for infinity. Then 4.0004 gives 4 and 4.2
    // gives 5.
    if (!(x > 0.0)) return 0;
    if (x >= static_cast<double>(limit)) return limit;
    const double r = std::nearbyint(x);
    return static_cast<std::int64_t>(std::fabs(x - r) < 1e-3 ? r : std::ceil(x));
}

// The statistic of `count` samples given their sums of (x - ref) and (x - ref)^2 and their
// extremes. Deviations divide by count - 1; fewer than two samples, or a deviation that
// rounding drove to or below 0, give a deviation of 0, and a crest factor of 0 with it.
double StatOf(WindowStat stat, double count, double sum, double sq, float mx, float mn, double ref) {
    switch (stat) {
        case WindowStat::kMax: return mx;
        case WindowStat::kMin: return mn;
        case WindowStat::kMean: return ref + sum / count;
        case WindowStat::kStdDev:
        case WindowStat::kCrest: {
            // The variance does not depend on ref as long as both sums use the same one; a ref
            // near the data keeps the squares small. Samples 1 and 3 with ref 1 give sum 2 and sq
            // 4, so the variance is (4 - 4 / 2) / 1 = 2 and the mean is 1 + 2 / 2 = 2.
            double var = count >= 2.0 ? (sq - sum * sum / count) / (count - 1.0) : 0.0;
            double sd = var > 0.0 ? std::sqrt(var) : 0.0;
            if (stat == WindowStat::kStdDev) return sd;
            if (!(sd > 0.0)) return 0.0;
            const double mean = ref + sum / count;
            // The peak is the larger distance from the mean to either extreme, so the mean level
            // does not count towards it.
            return std::max(mx - mean, mean - mn) / sd;
        }
    }
    return 0.0;
}

bool IsExtreme(WindowStat s) { return s == WindowStat::kMax || s == WindowStat::kMin; }

// The texts equal the function names registered at the end of the file, so an error report shows
// the name used in the formula.
const char* StatName(WindowStat s) {
    switch (s) {
        case WindowStat::kMax: return "max";
        case WindowStat::kMin: return "min";
        case WindowStat::kMean: return "mean";
        case WindowStat::kStdDev: return "stddev";
        case WindowStat::kCrest: return "crestfactor";
    }
    return "window";
}

}  // namespace

// Running aggregate of samples: count, sums of (x - ref) and its square, extremes.
struct COWindowStat::Agg {
    double count = 0.0, sum = 0.0, sq = 0.0;
    // The extremes start at the opposite infinities, so the first ordinary sample replaces both.
    float mx = -kInf, mn = kInf;
    void Add(float v, double ref) {
        const double d = static_cast<double>(v) - ref;
        count += 1.0;
        sum += d;
        sq += d * d;
        if (v > mx) mx = v;
        if (v < mn) mn = v;
    }
};

void COWindowStat::Restart() {
    COperation::Restart();
    // max keeps its window set-up across Restart; the other four set it up again.
    if (m_stat != WindowStat::kMax) m_first = true;
}

// Reads the window length once, at time t, chooses between the short and the long method and sizes
// the buffers for it. Later changes of the length operand have no effect until m_first is set
// again.
void COWindowStat::SetUp(double t) {
    const float n = static_cast<float>(m_n);
    float T = FirstSample(Operand(1), t);
    // A length below one sample period is replaced by two sample periods, not one.
    if (!(T >= 0.1f / n)) T = 2.0f * 0.1f / n;  // also a T that is not a number
    if (T > 1000.0f) T = 1000.0f;
    // The margin above 0.1 keeps a window of exactly one block on the short path in spite of float
    // rounding.
    m_long = T > 0.1001f;
    const double x = static_cast<double>(m_n) * T / 0.1;
    m_pos = 0;
    m_pushed = 0;
    if (!m_long) {
        // The minimum rounds a fractional count up and the others round it down: 50.4 samples
        // become 51 for min and 50 for the rest.
        m_w = m_stat == WindowStat::kMin ? CeilSamples(x, 2 * static_cast<std::int64_t>(m_n) + 2)
                                         : WholeSamples(x, 2 * static_cast<std::int64_t>(m_n) + 2);
        // A crest factor needs a deviation, and that takes at least two samples.
        m_w = std::max<std::int64_t>(m_w, m_stat == WindowStat::kCrest ? 2 : 1);
        m_ring.assign(static_cast<std::size_t>(m_w), 0.0f);
        // One entry more than the window, because a new entry is pushed before the expired one is
        // dropped, so w + 1 entries can be queued for a moment.
        m_maxQ.assign(static_cast<std::size_t>(m_w + 1), Entry{});
        m_minQ.assign(static_cast<std::size_t>(m_w + 1), Entry{});
        m_g = 0;
        return;
    }
    // Only whole blocks count: 0.35 s gives 3 blocks. At least one is kept, so the divisions by
    // m_g are defined.
    m_g = std::max<std::int64_t>(WholeSamples(T / 0.1, 100000), 1);
    if (m_g * m_n > kMaxWindowSamples) {
        m_g = std::max<std::int64_t>(kMaxWindowSamples / m_n, 1);
        const std::string why = "window of " + std::to_string(T) + " s needs more than " +
                                std::to_string(kMaxWindowSamples) + " samples at this rate; cut to " +
                                std::to_string(0.1 * static_cast<double>(m_g)) + " s";
        // The log's Append drops the first two characters of a context, so the leading blanks
        // protect the message when it goes there.
        ReportError(lyr::dsp::kStsBadArg, StatName(m_stat), "  " + why + " ");
    }
    m_ring.assign(static_cast<std::size_t>(m_g * m_n), 0.0f);
    m_summary.assign(static_cast<std::size_t>(m_g), 0.0);
    m_k = 0;
    m_filled = false;
    // The extra last entry stands for an empty remainder. LongBlock never writes it, and its 0 or
    // infinity leaves the sums and extremes unchanged at the last sample of a block.
    const std::size_t n1 = static_cast<std::size_t>(m_n) + 1;
    m_sufSum.assign(n1, 0.0);
    m_sufSq.assign(n1, 0.0);
    m_sufMax.assign(n1, -kInf);
    m_sufMin.assign(n1, kInf);
}

// The signal is evaluated before the window is set up. Without a signal the block is zero and the
// set-up waits for a later call.
void COWindowStat::Compute(double t, float* out) {
    COperation* signal = Operand(0);
    if (!signal) {
        std::fill(out, out + m_n, 0.0f);
        return;
    }
    const float* x = signal->Calculate(t);
    if (m_first) {
        SetUp(t);
        m_first = false;
    }
    if (m_long)
        LongBlock(x, out);
    else
        ShortBlock(x, out);
}

// Slides a window of w samples over the block. The ring holds the window's samples, two queues
// give its extremes and running sums give the rest; all of them persist, so the window reaches
// back across the block boundary.
void COWindowStat::ShortBlock(const float* x, float* out) {
    const std::int64_t w = m_w;
    const std::int64_t cap = w + 1;
    const bool needMax = m_stat == WindowStat::kMax || m_stat == WindowStat::kCrest;
    const bool needMin = m_stat == WindowStat::kMin || m_stat == WindowStat::kCrest;
    const bool needSums = !IsExtreme(m_stat);
    if (m_pushed == 0) {
        // The ring starts as W copies of the first sample; in the queues only the latest copy
        // matters.
        std::fill(m_ring.begin(), m_ring.end(), x[0]);
        m_ref = x[0];
        m_sum = m_sq = 0.0;
        // The filler samples count as numbers 0 to w - 1, so the first real sample gets number w
        // and the expiry test below needs no special case.
        m_maxQ[0] = m_minQ[0] = Entry{x[0], w - 1};
        m_maxHead = m_minHead = 0;
        m_maxTail = m_minTail = 1;
        m_pushed = w;
    }
    for (int i = 0; i < m_n; ++i) {
        const float v = x[i];
        const float old = m_ring[static_cast<std::size_t>(m_pos)];
        m_ring[static_cast<std::size_t>(m_pos)] = v;
        if (++m_pos == w) m_pos = 0;
        const std::int64_t at = m_pushed++;
        const std::int64_t oldest = at - w + 1;  // first sample number still in the window
        float mx = 0.0f, mn = 0.0f;
        // The queue holds falling values with the maximum at its head. A new sample removes queued
        // values not above it, as they expire earlier and can no longer win. With w = 3, the
        // samples 5, 2, 4 leave 5, then 5 and 2, then 5 and 4. The expiry loop must follow the
        // push: the new entry is always inside the window, so the loop finds an end. Head and tail
        // only count up; the remainder by cap gives the slot.
        if (needMax) {
            while (m_maxTail > m_maxHead && m_maxQ[static_cast<std::size_t>((m_maxTail - 1) % cap)].v <= v) --m_maxTail;
            m_maxQ[static_cast<std::size_t>(m_maxTail++ % cap)] = Entry{v, at};
            while (m_maxQ[static_cast<std::size_t>(m_maxHead % cap)].at < oldest) ++m_maxHead;
            mx = m_maxQ[static_cast<std::size_t>(m_maxHead % cap)].v;
        }
        // The same queue with the comparison reversed: values rise from head to tail, and the head
        // is the minimum.
        if (needMin) {
            while (m_minTail > m_minHead && m_minQ[static_cast<std::size_t>((m_minTail - 1) % cap)].v >= v) --m_minTail;
            m_minQ[static_cast<std::size_t>(m_minTail++ % cap)] = Entry{v, at};
            while (m_minQ[static_cast<std::size_t>(m_minHead % cap)].at < oldest) ++m_minHead;
            mn = m_minQ[static_cast<std::size_t>(m_minHead % cap)].v;
        }
        if (needSums) {
            // The leaving sample is measured from the same ref as the entering one, otherwise its
            // earlier contribution would not cancel.
            const double d = static_cast<double>(v) - m_ref, od = static_cast<double>(old) - m_ref;
            m_sum += d - od;
            m_sq += d * d - od * od;
        }
        out[i] = static_cast<float>(StatOf(m_stat, static_cast<double>(w), m_sum, m_sq, mx, mn, m_ref));
    }
    if (needSums) {
        // Redo the sums exactly around the ring's mean, so that rounding never accumulates.
        double mean = 0.0;
        for (float v : m_ring) mean += v;
        mean /= static_cast<double>(w);
        double s = 0.0, q = 0.0;
        for (float v : m_ring) {
            const double d = static_cast<double>(v) - mean;
            s += d;
            q += d * d;
        }
        // The reference and both sums must change together, since the sums have meaning only
        // relative to m_ref.
        m_ref = mean;
        m_sum = s;
        m_sq = q;
    }
    // This happens in every block, not just the first: its first two outputs repeat the third.
    if (m_stat == WindowStat::kCrest && m_n >= 3) out[0] = out[1] = out[2];
}

// Handles windows of m_g whole blocks. While they fill, the result covers what has arrived;
// afterwards each block overwrites the oldest slot. For mean, stddev and crestfactor the result is
// the average of the blocks' own values, so two blocks with deviations 1 and 3 give 2, whatever
// the deviation of all their samples together.
void COWindowStat::LongBlock(const float* x, float* out) {
    const std::int64_t n = m_n;
    float* slot = m_ring.data() + m_k * n;
    const double ref = x[0];
    Agg now;  // the block so far
    if (!m_filled) {
        const double k = static_cast<double>(m_k);
        if (IsExtreme(m_stat)) {
            const bool isMax = m_stat == WindowStat::kMax;
            double c = x[0];
            for (std::int64_t j = 0; j < m_k; ++j) c = isMax ? std::max(c, m_summary[j]) : std::min(c, m_summary[j]);
            for (std::int64_t i = 0; i < n; ++i) {
                now.Add(x[i], ref);
                slot[i] = x[i];
                out[i] = static_cast<float>(isMax ? std::max<double>(c, now.mx) : std::min<double>(c, now.mn));
            }
        } else {
            double c = 0.0;
            for (std::int64_t j = 0; j < m_k; ++j) c += m_summary[j];
            // The first block has no finished blocks before it, so c stays 0 and the division is
            // skipped.
            if (m_k > 0) c /= k;
            for (std::int64_t i = 0; i < n; ++i) {
                now.Add(x[i], ref);
                slot[i] = x[i];
                if (m_stat == WindowStat::kMean && m_k == 0) {
                    out[i] = x[0];  // the mean starts at the first sample for the first block
                    continue;
                }
                const double f = StatOf(m_stat, now.count, now.sum, now.sq, now.mx, now.mn, ref);
                // Weights the finished blocks and the current one by their sample counts. With n =
                // 100, one finished block at 2 and 50 new samples at 4, this is (200 + 200) / 150
                // = 2.67.
                out[i] = static_cast<float>((k * n * c + now.count * f) / (k * n + now.count));
            }
        }
        // The summary takes the block's true statistic, also for the first block of a mean, whose
        // output was held at x[0].
        m_summary[m_k] = StatOf(m_stat, now.count, now.sum, now.sq, now.mx, now.mn, ref);
        if (++m_k == m_g) {
            m_filled = true;
            m_k = 0;
        }
        return;
    }
    // Filled: slot k holds the oldest block, which this block replaces sample by sample. The
    // statistic of the slot at sample i covers the new samples 0..i and the old i+1..n-1, so
    // the window is always exactly the last g n samples.
    for (std::int64_t i = n - 1; i >= 0; --i) {
        const float v = slot[i];
        const double d = static_cast<double>(v) - ref;
        m_sufSum[i] = m_sufSum[i + 1] + d;
        m_sufSq[i] = m_sufSq[i + 1] + d * d;
        m_sufMax[i] = std::max(m_sufMax[i + 1], v);
        m_sufMin[i] = std::min(m_sufMin[i + 1], v);
    }
    // Combines the summaries of the other slots afresh for each block, so no rounding builds up.
    // With a single slot the starting value remains, which is neutral for each statistic.
    double others = 0.0;
    if (m_stat == WindowStat::kMax) others = -kInf;
    if (m_stat == WindowStat::kMin) others = kInf;
    for (std::int64_t j = 0; j < m_g; ++j) {
        if (j == m_k) continue;
        if (m_stat == WindowStat::kMax)
            others = std::max(others, m_summary[j]);
        else if (m_stat == WindowStat::kMin)
            others = std::min(others, m_summary[j]);
        else
            others += m_summary[j];
    }
    const double g = static_cast<double>(m_g);
    double s = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        now.Add(x[i], ref);
        slot[i] = x[i];
        const std::size_t r = static_cast<std::size_t>(i + 1);
        switch (m_stat) {
            case WindowStat::kMax:
                s = std::max(now.mx, m_sufMax[r]);
                out[i] = static_cast<float>(std::max(others, s));
                break;
            case WindowStat::kMin:
                s = std::min(now.mn, m_sufMin[r]);
                out[i] = static_cast<float>(std::min(others, s));
                break;
            default:
                s = StatOf(m_stat, static_cast<double>(n), now.sum + m_sufSum[r], now.sq + m_sufSq[r],
                           std::max(now.mx, m_sufMax[r]), std::min(now.mn, m_sufMin[r]), ref);
                out[i] = static_cast<float>((others + s) / g);
                break;
        }
    }
    // After the last sample s covers exactly the new block, so it becomes the slot's summary.
    m_summary[m_k] = s;
    if (++m_k == m_g) m_k = 0;
}

void COTimeShift::Compute(double t, float* out) {
    float d = FirstSample(Operand(1), t);
    if (!std::isfinite(d)) d = 0.0f;
    COperation* signal = Operand(0);
    if (!signal) {
        std::fill(out, out + m_n, 0.0f);
        return;
    }
    // A positive shift fetches an earlier block: at t = 2.0 a shift of 0.25 evaluates the signal
    // at 1.75. The shift itself is read at the unshifted t, and one value applies to the whole
    // block.
    const float* x = signal->Calculate(t - static_cast<double>(d));
    std::copy(x, x + m_n, out);
}

// Raises samples below the level to the level. Without a signal the buffer is left as it is; a
// level that is not a number lets the signal through, since the comparison is then false.
void COThreshD::Compute(double t, float* out) {
    COperation* signal = Operand(0);
    if (!signal) return;
    const float* x = signal->Calculate(t);
    const float level = FirstSample(Operand(1), t);
    for (int i = 0; i < m_n; ++i) out[i] = x[i] < level ? level : x[i];
}

// The counterpart of COThreshD: samples above the level are lowered to it.
void COThreshU::Compute(double t, float* out) {
    COperation* signal = Operand(0);
    if (!signal) return;
    const float* x = signal->Calculate(t);
    const float level = FirstSample(Operand(1), t);
    for (int i = 0; i < m_n; ++i) out[i] = x[i] > level ? level : x[i];
}

void COIncRise::Compute(double t, float* out) {
    COperation* signal = Operand(0);
    if (!signal) return;
    const float* x = signal->Calculate(t);
    if (m_first) {
        m_first = false;
        // Starting from the first sample makes the first difference 0, so the initial level is not
        // counted as a step.
        m_previous = x[0];
    }
    for (int i = 0; i < m_n; ++i) {
        const float d = x[i] - m_previous;
        // The margin accepts a step of 1 that rounding has made slightly smaller. Each difference
        // is judged alone, so a slow rise spread over several samples is not counted. The samples
        // 0, 1, 0, 1 give the rising counts 0, 1, 1, 2.
        if (m_falling ? d <= -0.999f : d >= 0.999f) ++m_count;
        out[i] = static_cast<float>(m_count);
        m_previous = x[i];
    }
}

// Times runs of equal samples, whatever their value, and outputs the length in seconds of the last
// completed run that lies strictly between the two limits. The limits may come in either order.
void COImpWidth::Compute(double t, float* out) {
    COperation* signal = Operand(0);
    if (!signal) return;
    const float* x = signal->Calculate(t);
    const float a = FirstSample(Operand(1), t), b = FirstSample(Operand(2), t);
    float lower = a < b ? a : b, upper = a < b ? b : a;
    if (lower < 0.001f) lower = 0.001f;
    if (upper > 10.0f) upper = 10.0f;
    const float step = 0.1f / static_cast<float>(m_n);
    for (int i = 0; i < m_n; ++i) {
        // A run is measured only when the value changes, so one still in progress does not show.
        // At n = 100 a step is 0.001 s, and 25 equal samples give about 0.025 s.
        if (x[i] != m_last) {
            m_last = x[i];
            if (lower < m_running && m_running < upper) m_width = m_running;
            m_running = 0.0f;
        }
        m_running += step;
    }
    // The whole block gets the latest width, even the samples before the change that ended the
    // run.
    std::fill(out, out + m_n, m_width);
}

COMaxFreq::COMaxFreq(const NodeContext& ctx) : COperation(ctx) {}
COMaxFreq::~COMaxFreq() = default;

// Keeps the last 20 blocks in a ring, transforms the newest N samples through a Hamming window and
// turns the chosen bin into a frequency that fills the block.
void COMaxFreq::Compute(double t, float* out) {
    COperation* signal = Operand(0);
    if (!signal) return;
    const float* x = signal->Calculate(t);
    const std::int64_t cap = 20 * static_cast<std::int64_t>(m_n);
    if (m_first) {
        m_first = false;
        m_history.assign(static_cast<std::size_t>(cap), 0.0f);
        m_head = 0;
        m_held = 0;
        m_N = 1;
        // The frame and spectrum buffers are sized once for the longest transform. At n = 100 the
        // ring holds 2000 samples and the longest transform is 1024.
        std::int64_t largest = 1;
        while (largest * 2 < cap) largest *= 2;
        m_frame.assign(static_cast<std::size_t>(largest), 0.0f);
        m_spectrum.assign(static_cast<std::size_t>(largest / 2 + 1), {});
    }
    for (int i = 0; i < m_n; ++i) {
        m_history[static_cast<std::size_t>(m_head)] = x[i];
        if (++m_head == cap) m_head = 0;
    }
    m_held = std::min(m_held + m_n, cap);
    // The largest power of two below the samples held (half of them when that is one).
    std::int64_t N = 1;
    while (N * 2 < m_held) N *= 2;
    if (N < 2) {
        m_N = static_cast<int>(N);
        std::fill(out, out + m_n, 0.0f);
        return;
    }
    // N grows while the ring fills, for example 64, then 128 at n = 100, and then stays. The
    // window and the transform are rebuilt only when it changes.
    if (N != m_N || !m_fft) {
        m_N = static_cast<int>(N);
        m_window.assign(static_cast<std::size_t>(N), 0.0f);
        lyr::dsp::HammingWindow(std::span<float>(m_window));
        m_fft = std::make_unique<lyr::dsp::RealFft<float>>(static_cast<std::size_t>(N));
    }
    // m_head is the next slot to write, so the newest N samples start N slots behind it. With cap
    // 2000, head 100 and N 1024 the start is -924, which wraps to 1076.
    std::int64_t from = m_head - N;
    if (from < 0) from += cap;
    for (std::int64_t j = 0; j < N; ++j) {
        m_frame[static_cast<std::size_t>(j)] =
            m_history[static_cast<std::size_t>(from)] * m_window[static_cast<std::size_t>(j)];
        if (++from == cap) from = 0;
    }
    const std::size_t half = static_cast<std::size_t>(N / 2);
    m_fft->Forward(std::span<const float>(m_frame.data(), static_cast<std::size_t>(N)),
                   std::span<std::complex<float>>(m_spectrum.data(), half + 1));
    // The comparison is strict, so a tie stays with the lower bin. The last bin, at index half, is
    // not searched.
    std::size_t kmax = 0;
    float best = m_spectrum[0].real();
    for (std::size_t k = 1; k < half; ++k)
        if (m_spectrum[k].real() > best) {
            best = m_spectrum[k].real();
            kmax = k;
        }
    // Bin k stands for k * 10 n / N Hz: at n = 100 and N = 1024, bin 50 gives 48.8 Hz.
    std::fill(out, out + m_n, static_cast<float>(static_cast<double>(kmax) * 10.0 * m_n / static_cast<double>(N)));
}

// Only the addresses of the factory functions are handed over, so no node is built here.
void RegisterMeasurementNodes(NodeRegistry& registry) {
    registry.Add(u"max", &MakeNode<COMax>);
    registry.Add(u"min", &MakeNode<COMin>);
    registry.Add(u"mean", &MakeNode<COMean>);
    registry.Add(u"stddev", &MakeNode<COStdDev>);
    registry.Add(u"crestfactor", &MakeNode<COCrestFactor>);
    registry.Add(u"timeshift", &MakeNode<COTimeShift>);
    registry.Add(u"threshd", &MakeNode<COThreshD>);
    registry.Add(u"threshu", &MakeNode<COThreshU>);
    registry.Add(u"incrise", &MakeNode<COIncRise>);
    registry.Add(u"incfall", &MakeNode<COIncFall>);
    registry.Add(u"maxfreq", &MakeNode<COMaxFreq>);
    registry.Add(u"impwidth", &MakeNode<COImpWidth>);
}

}  // namespace lyr::formula

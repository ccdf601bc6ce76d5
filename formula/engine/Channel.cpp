#include "formula/engine/Channel.h"

#include <cmath>

#include "platform/dsp/Vector.h"
#include "platform/server/DataServer.h"

namespace lyr::formula {

namespace {
bool IsMultipleOfTen(float rate) { return rate == std::floor(rate) && std::fmod(rate, 10.0f) == 0.0f; }
}  // namespace

COText::COText(const NodeContext& ctx, int32_t serverIndex, std::u16string reference)
    : COperation(ctx),
      m_index(serverIndex),
      m_reference(std::move(reference)),
      m_raw(static_cast<std::size_t>(m_n) + 2, 0.0f),
      m_run(static_cast<std::size_t>(m_n) + 3 + 2, 0.0f) {
    if (m_server) m_server->GetChannelId(m_index, &m_id);
}

bool COText::DelayFraction(lyr::server::DataServer& server, int32_t serverIndex, float* h) {
    const int32_t group = server.GetChannelDeviceNumber(serverIndex);
    if (group < 1) return false;
    int count = 0, p = 0;
    const int32_t channels = server.GetChannelCount();
    for (int32_t i = 0; i < channels; ++i) {
        if (server.GetChannelDeviceNumber(i) != group) continue;
        ++count;
        if (i <= serverIndex) ++p;
    }
    // Alone in its group (or not found in it): no neighbour to align with.
    if (count < 2 || p < 1) return false;
    *h = static_cast<float>(count - 1 - p) / static_cast<float>(count - 1);
    return true;
}

void COText::Read(double time, int count, float* into) {
    if (count <= 0) return;
    const int capacity = static_cast<int>(m_raw.size());
    if (count > capacity) count = capacity;
    // A short read leaves the rest of the buffer as it was.
    m_server->ReadChannelBlock(m_index, 0, time, count, into);
    m_server->GetChannelState(m_index);  // asked after every read; the answer is not used
}

void COText::StretchAligned(double t, float rate, float* out) {
    const int capacity = static_cast<int>(m_raw.size());
    const float* raw = m_raw.data();
    const float q = 10.0f * static_cast<float>(m_n) / rate;
    float slope = (raw[0] - m_lastRaw) / q;
    out[0] = m_lastRaw;
    int k = 1;
    for (int j = 1; j < m_n; ++j) {
        const float fj = static_cast<float>(j);
        if (fj > static_cast<float>(k) * q && k < capacity) {
            slope = (raw[k] - raw[k - 1]) / q;
            ++k;
        }
        out[j] = out[j - 1] + slope;
        if (std::fabs(fj - static_cast<float>(k) * q) < 0.05f) out[j] = raw[k - 1];
    }
    m_lastRaw = raw[k - 1];
    (void)t;
}

void COText::StretchCarried(double t, float rate, float* out) {
    const double step = static_cast<double>(rate) / (10.0 * m_n);  // samples per output sample, < 1
    // The time read from: t, or 0 when t is not above 0. The position is carried while the
    // asked times follow block by block (within half a sample); any other time (a time shift,
    // a parameter read at time 0) is sought afresh, so the node reads the time it is asked for.
    const double from = t > 0.0 ? t : 0.0;
    const bool follows = m_next >= 0 && std::fabs(from - m_nextTime) * static_cast<double>(rate) < 0.5;
    if (!follows) {
        // The first position is the time's own place in the sample stream, between two samples
        // in general. Rounding it to the nearest sample could move the block's last positions
        // onto a sample at or after the block's end, which the server does not hold yet.
        const bool started = m_next >= 0;
        const double start = from * static_cast<double>(rate);
        m_next = static_cast<int64_t>(std::floor(start));
        m_frac = start - static_cast<double>(m_next);
        // After a seek the sample before the first position is the stream's own (the start
        // value 0 before the stream's first sample); the first block after a build keeps the
        // cleared state it starts from.
        if (started) {
            m_lastRaw = 0.0f;
            if (m_next >= 1) Read((static_cast<double>(m_next - 1) + 1e-3) / rate, 1, &m_lastRaw);
        }
    }
    m_nextTime = from + 0.1;
    const int count = static_cast<int>(std::floor(m_frac + (m_n - 1) * step)) + 1;  // 1..n
    // The time of sample k is k / rate; asking a little after it keeps rounding from
    // landing on the sample before.
    Read((static_cast<double>(m_next) + 1e-3) / rate, count, m_raw.data());
    const float* raw = m_raw.data();
    for (int j = 0; j < m_n; ++j) {
        const double p = m_frac + j * step;
        const int i = static_cast<int>(p);
        const float f = static_cast<float>(p - i);
        const float a = i == 0 ? m_lastRaw : raw[i - 1];
        const float b = raw[i];
        out[j] = a + (b - a) * f;
    }
    const double end = m_frac + m_n * step;
    const int advance = static_cast<int>(std::floor(end));
    if (advance > 0) m_lastRaw = raw[advance - 1];
    m_next += advance;
    m_frac = end - advance;
}

void COText::Compute(double t, float* out) {
    const int n = m_n;
    if (m_reset != 0.0f) {
        m_reset = 0.0f;
        m_lastRaw = 0.0f;
        m_history[0] = m_history[1] = m_history[2] = 0.0f;
        m_next = -1;
        m_frac = 0.0;
    }
    if (!m_server) return;
    lyr::server::DataServer& server = *m_server;

    // The block as read and stretched goes straight into the run, after the three samples
    // of history; the delay correction then writes the output from the run.
    float* run = m_run.data();
    float* work = run + 3;
    run[0] = m_history[0];
    run[1] = m_history[1];
    run[2] = m_history[2];
    const std::span<float> block(work, static_cast<std::size_t>(n));

    const float rate = server.GetChannelRate(m_index);
    const float formulaRate = 10.0f * static_cast<float>(n);
    if (!(rate > 0.0f) || !std::isfinite(rate)) {
        // No data rate (the channel is gone): hold the last sample.
        lyr::dsp::Set(block, m_lastRaw);
    } else if (rate < formulaRate && !IsMultipleOfTen(rate)) {
        StretchCarried(t, rate, work);
    } else {
        const double m = std::floor(std::floor(static_cast<double>(rate)) * 0.1);
        const int count = m > static_cast<double>(m_raw.size()) ? static_cast<int>(m_raw.size()) : static_cast<int>(m);
        const double from = t > 0.0 ? t : 0.0;
        if (rate < formulaRate) {
            Read(from, count, m_raw.data());
            StretchAligned(t, rate, work);
        } else {
            // At the formula's rate the raw samples are the block: read them in place (the
            // run has room for the two samples more that a read may bring).
            Read(from, count, work);
            m_lastRaw = work[0];
        }
    }

    float h = 0.0f;
    if (DelayFraction(server, m_index, &h))
        lyr::dsp::CubicShift({run, static_cast<std::size_t>(n) + 3}, h, {out, static_cast<std::size_t>(n)});
    else
        lyr::dsp::Copy(block, {out, static_cast<std::size_t>(n)});
    // The history is the uncorrected run's last three samples, so the next block's cubic
    // runs over one contiguous stretch of input (a shift register when n < 3).
    m_history[0] = run[n];
    m_history[1] = run[n + 1];
    m_history[2] = run[n + 2];
}

}  // namespace lyr::formula

/*
 * Moves new samples from the data server into the plot each time the timer fires. Every source
 * remembers the server time of its next unread sample, and Poll reads from there up to the
 * channel's data time and hands the block to the view under the trace index that AddTrace
 * returned. Server and view are held by reference and must outlive the feed.
 */
#include "suite/widgets/PlotFeed.h"

#include <QString>
#include <algorithm>
#include <cmath>

#include "suite/Srvctrl1.h"
#include "suite/widgets/PlotView.h"

namespace lyr::suite {
namespace {

QString FromUtf16(const std::u16string& text) { return QString::fromStdU16String(text); }

// At most this much is read in one pass, so a feed that was stopped starts at the newest data.
constexpr double kMaxReadSeconds = CPlotView::kMaxSpanSeconds;

}  // namespace

CPlotFeed::CPlotFeed(CSrvctrl1& server, CPlotView& view, QObject* parent)
    : QObject(parent), m_server(server), m_view(view) {
    m_timer.setInterval(kPeriodMs);
    connect(&m_timer, &QTimer::timeout, this, &CPlotFeed::Poll);
}

int CPlotFeed::AddChannel(int32_t channel, const QColor& colour) {
    const double rate = m_server.GetChannelRate(channel);
    const int trace = m_view.AddTrace(FromUtf16(m_server.GetChannelName(channel)),
                                      FromUtf16(m_server.GetChannelUnits(channel)), rate, colour);
    // The -1 marks a source not read yet. The fallback rate of 1 matches the one SampleHistory
    // uses, so both count time alike.
    m_sources.push_back({channel, trace, rate > 0.0 ? rate : 1.0, -1.0});
    return trace;
}

void CPlotFeed::ClearChannels() {
    // The sources hold trace indexes of the view, so both lists are emptied together.
    m_sources.clear();
    m_view.ClearTraces();
}

void CPlotFeed::SetRunning(bool running) {
    if (running && !m_timer.isActive()) {
        m_timer.start();
        // Reads at once, so the plot need not wait a period for its first data.
        Poll();
    } else if (!running) {
        m_timer.stop();
    }
}

void CPlotFeed::Poll() {
    for (Source& source : m_sources) {
        const double dataTime = m_server.GetChannelTime(source.channel);
        if (!std::isfinite(dataTime)) {
            continue;
        }
        double from = source.next;
        // The start is chosen anew on the first read, when the server time has gone back, and
        // after a pause longer than one read may cover. In the second case the block begins before
        // the end of the history, which makes the history start over.
        if (from < 0.0 || from > dataTime || dataTime - from > kMaxReadSeconds) {
            from = std::max(dataTime - kMaxReadSeconds, 0.0);
        }
        // Whole samples only; a remainder waits for the next pass, as next moves by what was read.
        // The slack saves a product such as 49.9999999999 from losing its fiftieth sample.
        const auto count = static_cast<int32_t>(std::floor((dataTime - from) * source.rate + 1e-9));
        if (count <= 0) {
            continue;
        }
        m_buffer.resize(static_cast<std::size_t>(count));
        const int32_t got = m_server.ReadChannelBlock(source.channel, 0, from, count, m_buffer.data());
        if (got <= 0) {
            continue;
        }
        m_view.Append(source.trace, from, std::span<const float>(m_buffer.data(), static_cast<std::size_t>(got)));
        // Advances by the samples received, not those asked for, so a short read is carried on in
        // the next pass.
        source.next = from + static_cast<double>(got) / source.rate;
    }
}

}  // namespace lyr::suite

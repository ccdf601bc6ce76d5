/*
 * Draws the traces as stacked time lanes or as overlaid spectra, and wraps that drawing in a
 * widget and a panel with controls. New blocks go into a trace's history and request a repaint;
 * paintEvent passes the histories, the settings and the right edge of the view to PaintPlot, which
 * reduces them to one envelope per pixel column and strokes it. The value ranges painted last in
 * time mode are kept, because switching automatic scaling off freezes them.
 */
#include "suite/widgets/PlotView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <limits>

namespace lyr::suite {
namespace {

// The margins carry text: value numbers on the left, the legend on top, time or frequency numbers
// below. The drawing functions place their text boxes by these constants, so a margin and its text
// change together.
constexpr int kLeftMargin = 54;
constexpr int kRightMargin = 18;
constexpr int kTopMargin = 18;
constexpr int kBottomMargin = 20;
constexpr int kLaneGap = 6;
constexpr double kSpectrumRangeDb = 100.0;
const QColor kBackground(255, 255, 255);
const QColor kGrid(225, 225, 225);
const QColor kFrame(150, 150, 150);
const QColor kLabel(60, 60, 60);

QString AxisNumber(double value, double step) {
    // As many decimals as the step needs: 0.05 gives ceil(1.3) = 2, while 20 gives -1 and is
    // raised to 0. The slack stops a step of 0.1 from getting a second decimal through rounding in
    // the logarithm.
    const int decimals = std::clamp(static_cast<int>(std::ceil(-std::log10(step) - 1e-9)), 0, 6);
    // Adding up steps can leave a tiny remainder where zero is meant, which would print as "-0.0".
    if (std::fabs(value) < step * 1e-6) {
        value = 0.0;
    }
    return QString::number(value, 'f', decimals);
}

// Maps values to pixel rows of the plot area: lo at the bottom row, hi at the top row.
struct ValueMap {
    // hi must be greater than lo, as Y divides by their difference; PaintPlot sees to that before
    // it builds a map.
    double lo, hi;
    QRect area;
    int Y(double v) const {
        const double share = (v - lo) / (hi - lo);
        const double y = area.bottom() - share * (area.height() - 1);
        // Values outside the range land one row beyond the area, which keeps the coordinates small
        // however large the value is. That row is cut off by the clip in time mode and covered by
        // the frame in the spectrum.
        return static_cast<int>(std::lround(std::clamp(y, area.top() - 1.0, area.bottom() + 1.0)));
    }
};

void DrawValueAxis(QPainter& painter, const ValueMap& map, const QString& units) {
    // Roughly one line per 40 rows and at least two intervals. A height of 200 and a range of -1.1
    // to 1.1 ask for five, the raw step 0.44 becomes 0.5, and the lines fall at -1, -0.5, 0, 0.5
    // and 1.
    const double step = NiceStep(map.hi - map.lo, std::max(map.area.height() / 40, 2));
    // A size of -1 selects Qt's default size. The font stays set on the painter, so the horizontal
    // axis, the unit tags and the legend are drawn and measured with it too.
    painter.setFont(QFont(QStringLiteral("DejaVu Sans"), -1));
    // Starts at the first multiple of the step inside the range; the slack at the end keeps a line
    // that falls on hi from being lost to summing errors.
    for (double v = std::ceil(map.lo / step) * step; v <= map.hi + step * 1e-9; v += step) {
        const int y = map.Y(v);
        painter.setPen(kGrid);
        painter.drawLine(map.area.left(), y, map.area.right(), y);
        painter.setPen(kLabel);
        painter.drawText(QRect(0, y - 8, kLeftMargin - 4, 16), Qt::AlignRight | Qt::AlignVCenter, AxisNumber(v, step));
    }
    if (!units.isEmpty()) {
        painter.drawText(QRect(0, map.area.top() - kTopMargin, kLeftMargin - 4, kTopMargin),
                         Qt::AlignRight | Qt::AlignVCenter, units);
    }
}

// Grid lines over `area`; the numbers under it when `labels` is set.
void DrawHorizontalAxis(QPainter& painter, const QRect& area, double from, double to, bool labels) {
    // The 90 pixels match the width of the label boxes below. NiceStep does not go under the raw
    // step, so on an area at least 180 wide the numbers keep about that distance: 450 pixels and
    // 10 s give a step of 2 s.
    const double step = NiceStep(to - from, std::max(area.width() / 90, 2));
    for (double t = std::ceil(from / step) * step; t <= to + step * 1e-9; t += step) {
        const int x = area.left() + static_cast<int>(std::lround((t - from) / (to - from) * (area.width() - 1)));
        painter.setPen(kGrid);
        painter.drawLine(x, area.top(), x, area.bottom());
        if (labels) {
            painter.setPen(kLabel);
            painter.drawText(QRect(x - 45, area.bottom() + 3, 90, kBottomMargin - 3), Qt::AlignHCenter | Qt::AlignTop,
                             AxisNumber(t, step));
        }
    }
}

// The horizontal axis's unit, left of its numbers, where no number can run into it.
void DrawAxisUnit(QPainter& painter, const QRect& area, const QString& unit) {
    painter.setPen(kLabel);
    painter.drawText(QRect(4, area.bottom() + 3, kLeftMargin - 4, kBottomMargin - 3), Qt::AlignLeft | Qt::AlignTop,
                     unit);
}

void DrawLegend(QPainter& painter, const QRect& area, const std::vector<const PlotTrace*>& traces) {
    int x = area.left();
    for (const PlotTrace* trace : traces) {
        painter.fillRect(QRect(x, area.top() - kTopMargin + 6, 12, 4), trace->colour);
        x += 16;
        const QString text = trace->units.isEmpty() ? trace->name : trace->name + QStringLiteral(", ") + trace->units;
        painter.setPen(kLabel);
        // The box is as wide as the whole area so that it does not cut a long name; the next entry
        // is placed by the measured text width instead.
        painter.drawText(QRect(x, area.top() - kTopMargin, area.width(), kTopMargin), Qt::AlignLeft | Qt::AlignVCenter,
                         text);
        x += painter.fontMetrics().horizontalAdvance(text) + 14;
    }
}

// The envelope as vertical strokes per column, each joined to the column before, so that a
// channel slower than the pixels still draws as a line and a lone peak as a full stroke.
void DrawEnvelope(QPainter& painter, const ValueMap& map, std::span<const ColumnEnvelope> columns,
                  const QColor& colour) {
    std::vector<QLine> lines;
    // A column adds two lines at most.
    lines.reserve(columns.size() * 2);
    // Below zero until the first column with data, which has nothing to its left to join.
    int previousX = -1;
    float previousLast = 0.0f;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const ColumnEnvelope& column = columns[c];
        if (column.empty) {
            continue;
        }
        const int x = map.area.left() + static_cast<int>(c);
        if (previousX >= 0) {
            if (previousX == x - 1) {
                // The stroke is stretched to the previous column's last value so that the two
                // touch: after a last value of 5, a column spanning 1 to 3 is drawn from 1 to 5.
                const float lo = std::min(column.min, previousLast);
                const float hi = std::max(column.max, previousLast);
                lines.emplace_back(x, map.Y(hi), x, map.Y(lo));
            } else {
                // Empty columns lie in between, so a slanting line leads from the last sample
                // before them to the first one here, and the column's own extremes follow as a
                // separate stroke. Columns that are empty because of NaN samples look the same at
                // this point and are bridged too.
                lines.emplace_back(previousX, map.Y(previousLast), x, map.Y(column.first));
                lines.emplace_back(x, map.Y(column.max), x, map.Y(column.min));
            }
        } else {
            lines.emplace_back(x, map.Y(column.max), x, map.Y(column.min));
        }
        previousX = x;
        previousLast = column.last;
    }
    // Width 0 is a cosmetic pen, one pixel wide under any painter scaling.
    painter.setPen(QPen(colour, 0));
    painter.drawLines(lines.data(), static_cast<int>(lines.size()));
}

}  // namespace

QRect PlotArea(const QRect& whole) { return whole.adjusted(kLeftMargin, kTopMargin, -kRightMargin, -kBottomMargin); }

double NiceStep(double range, int count) {
    // The negated test also catches NaN; the callers divide by the step and loop on it, so it must
    // be above zero.
    if (!(range > 0.0) || !std::isfinite(range)) {
        return 1.0;
    }
    const double raw = range / std::max(count, 1);
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    // Takes the smallest of 1, 2 and 5 times a power of ten that is not below the raw step. A
    // range of 60 in 5 parts gives raw 12 and power 10, so 10 is too small and 20 is returned; raw
    // 7 passes 5 and ends at 10 below.
    for (const double m : {1.0, 2.0, 5.0}) {
        if (m * power >= raw) {
            return m * power;
        }
    }
    return 10.0 * power;
}

// Fills result.ranges with one entry per lane in time mode; in spectrum mode, or when the area is
// too small to draw in, it comes back empty. The columns are the caller's scratch buffer, resized
// here to one entry per pixel and overwritten trace by trace, so their content means nothing
// between calls.
PlotPaintResult PaintPlot(QPainter& painter, const QRect& whole, const std::vector<const PlotTrace*>& traces,
                          const PlotSettings& settings, double viewEnd, std::vector<ColumnEnvelope>& columns) {
    PlotPaintResult result;
    painter.fillRect(whole, kBackground);
    const QRect area = PlotArea(whole);
    if (area.width() < 4 || area.height() < 4) {
        return result;
    }
    painter.setRenderHint(QPainter::Antialiasing, false);
    const QString units = traces.empty() ? QString() : traces.front()->units;

    if (settings.mode == PlotMode::Spectrum) {
        std::vector<Spectrum> spectra;
        double nyquist = 0.0;
        double top = -std::numeric_limits<double>::infinity();
        for (const PlotTrace* trace : traces) {
            spectra.push_back(ComputeSpectrum(trace->history));
            // The axis runs to the highest Nyquist frequency of the traces. A 200 Hz channel
            // beside a 1000 Hz one therefore ends at a fifth of the width.
            nyquist = std::max(nyquist, trace->history.Rate() / 2.0);
            for (const double db : spectra.back().decibels) {
                top = std::max(top, db);
            }
        }
        if (!std::isfinite(top)) {
            top = 0.0;
        }
        // Rounds the common peak up to a full ten and leaves ten more above it: a peak of 23 dB
        // gives a top of 40 and a bottom of -60. Rounding also keeps the scale still while the
        // peak moves within the same ten.
        top = std::ceil(top / 10.0) * 10.0 + 10.0;
        const ValueMap map{top - kSpectrumRangeDb, top, area};
        DrawValueAxis(painter, map, QStringLiteral("dB"));
        DrawHorizontalAxis(painter, area, 0.0, nyquist > 0.0 ? nyquist : 1.0, true);
        columns.assign(static_cast<std::size_t>(area.width()), ColumnEnvelope{});
        for (std::size_t t = 0; t < traces.size(); ++t) {
            // Per pixel column the highest bin, so a narrow peak is never skipped.
            std::fill(columns.begin(), columns.end(), ColumnEnvelope{});
            const Spectrum& spectrum = spectra[t];
            for (std::size_t k = 0; k < spectrum.decibels.size(); ++k) {
                const double f = static_cast<double>(k) * spectrum.binWidth;
                // The last bin sits at half the trace's rate and maps to the last column at most;
                // the min keeps rounding from indexing past the buffer. The rate of a history is
                // above zero, so with a trace present nyquist is too.
                const auto c = static_cast<std::size_t>(std::min(f / nyquist * (area.width() - 1), area.width() - 1.0));
                ColumnEnvelope& column = columns[c];
                const auto db = static_cast<float>(spectrum.decibels[k]);
                if (column.empty) {
                    column = {db, db, db, db, false};
                } else {
                    column.max = std::max(column.max, db);
                    // The minimum follows the maximum, so a column is a single point and
                    // DrawEnvelope connects the tops instead of filling a band down to the weaker
                    // bins.
                    column.min = column.max;
                    column.first = column.last = column.max;
                }
            }
            DrawEnvelope(painter, map, columns, traces[t]->colour);
        }
        DrawAxisUnit(painter, area, QStringLiteral("Hz"));
        painter.setPen(kFrame);
        painter.drawRect(area.adjusted(-1, -1, 0, 0));
    } else {
        const double start = viewEnd - settings.spanSeconds;
        columns.resize(static_cast<std::size_t>(area.width()));
        // One lane is drawn even without traces, so an empty plot still shows its axes and frame.
        const int lanes = std::max<int>(static_cast<int>(traces.size()), 1);
        // An area 212 high with three lanes gives (212 - 12) / 3 = 66 each, starting at offsets 0,
        // 72 and 144; the two rows left over stay blank at the bottom.
        const int laneHeight = (area.height() - kLaneGap * (lanes - 1)) / lanes;
        for (int t = 0; t < lanes; ++t) {
            const QRect lane(area.left(), area.top() + t * (laneHeight + kLaneGap), area.width(), laneHeight);
            const PlotTrace* trace =
                t < static_cast<int>(traces.size()) ? traces[static_cast<std::size_t>(t)] : nullptr;
            double lo = std::numeric_limits<double>::infinity();
            double hi = -std::numeric_limits<double>::infinity();
            if (trace != nullptr) {
                ComputeEnvelope(trace->history, start, viewEnd, columns);
                // The range comes from the envelope, so automatic scaling follows the samples in
                // view and not the whole history.
                for (const ColumnEnvelope& column : columns) {
                    if (!column.empty) {
                        lo = std::min<double>(lo, column.min);
                        hi = std::max<double>(hi, column.max);
                    }
                }
            } else {
                std::fill(columns.begin(), columns.end(), ColumnEnvelope{});
            }
            if (settings.autoScale) {
                // lo is still infinite when no column had data, and the lane then shows -1 to 1
                // before the margin.
                if (!std::isfinite(lo)) {
                    lo = -1.0;
                    // A constant signal has no height to divide by, so it gets one unit on either
                    // side: a steady 5 gives 4 to 6, and 3.9 to 6.1 with the margin.
                    hi = 1.0;
                } else if (hi - lo < 1e-12 * std::max(1.0, std::fabs(hi))) {
                    lo -= 1.0;
                    hi += 1.0;
                }
                const double margin = (hi - lo) * 0.05;
                lo -= margin;
                hi += margin;
            } else {
                // When there are fewer ranges than lanes the last one serves the rest, which is
                // how the single range from SetFixedScale applies to all of them.
                const ValueRange fixed = settings.fixedRanges.empty()
                                             ? ValueRange{}
                                             : settings.fixedRanges[std::min<std::size_t>(
                                                   static_cast<std::size_t>(t), settings.fixedRanges.size() - 1)];
                lo = fixed.min;
                // Guards the division in ValueMap::Y against an empty or reversed range.
                hi = fixed.max > fixed.min ? fixed.max : fixed.min + 1.0;
            }
            // Stored with the margin included, and fixed ranges get no margin of their own, so
            // freezing the scale leaves the picture unchanged.
            result.ranges.push_back({lo, hi});
            const ValueMap map{lo, hi, lane};
            DrawValueAxis(painter, map, QString());
            // The lanes share one time axis, so the grid is drawn in each but the numbers go under
            // the lowest.
            DrawHorizontalAxis(painter, lane, start, viewEnd, t == lanes - 1);
            if (trace != nullptr) {
                painter.setClipRect(lane);
                DrawEnvelope(painter, map, columns, trace->colour);
                // Clipping has to end before the frame, which lies one pixel outside the lane, and
                // before the next lane's axis.
                painter.setClipping(false);
                if (!trace->units.isEmpty()) {
                    const QRect tag(lane.left() + 3, lane.top() + 2,
                                    painter.fontMetrics().horizontalAdvance(trace->units) + 6,
                                    painter.fontMetrics().height());
                    // The nearly opaque white keeps the unit readable where the trace runs behind
                    // it.
                    painter.fillRect(tag, QColor(255, 255, 255, 220));
                    painter.setPen(trace->colour);
                    painter.drawText(tag, Qt::AlignCenter, trace->units);
                }
            }
            painter.setPen(kFrame);
            painter.drawRect(lane.adjusted(-1, -1, 0, 0));
        }
        DrawAxisUnit(painter, area, QStringLiteral("s"));
    }
    DrawLegend(painter, area, traces);
    return result;
}

CPlotView::CPlotView(QWidget* parent) : QWidget(parent) {
    // PaintPlot fills the whole rectangle before anything else, even when the area is too small to
    // plot, so Qt need not clear it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(160, 100);
}

int CPlotView::AddTrace(const QString& name, const QString& units, double rate, const QColor& colour) {
    // Room for the longest span SetSpan allows plus one sample, so zooming out finds the data
    // already stored. Rates below 1 Hz are sized as 1 Hz.
    const auto capacity = static_cast<std::size_t>(std::ceil(std::max(rate, 1.0) * kMaxSpanSeconds)) + 1;
    m_traces.push_back(std::make_unique<PlotTrace>(PlotTrace{name, units, colour, SampleHistory(rate, capacity)}));
    update();
    // The index is the position in the list and stays valid until ClearTraces; Append takes it
    // back.
    return static_cast<int>(m_traces.size()) - 1;
}

void CPlotView::ClearTraces() {
    m_traces.clear();
    update();
}

void CPlotView::Append(int trace, double start, std::span<const float> block) {
    if (trace < 0 || trace >= TraceCount()) {
        return;
    }
    m_traces[static_cast<std::size_t>(trace)]->history.Append(start, block);
    // While paused the samples are still stored, so resuming shows what arrived meanwhile, as far
    // as the history reaches back.
    if (!m_paused) {
        update();
    }
}

void CPlotView::SetSpan(double seconds) {
    m_settings.spanSeconds = std::clamp(seconds, 0.001, kMaxSpanSeconds);
    update();
}

void CPlotView::SetMode(PlotMode mode) {
    m_settings.mode = mode;
    update();
}

void CPlotView::SetAutoScale(bool on) {
    // Going from automatic to fixed takes over the ranges last painted, so the scale stays where
    // the user saw it. If nothing was painted yet, the earlier fixed ranges remain in use.
    if (!on && m_settings.autoScale && !m_lastPaint.ranges.empty()) {
        m_settings.fixedRanges = m_lastPaint.ranges;
    }
    m_settings.autoScale = on;
    update();
}

void CPlotView::SetFixedScale(double min, double max) {
    // The negated comparison also rejects NaN; a refused call leaves scale and mode of scaling as
    // they were.
    if (!(max > min) || !std::isfinite(min) || !std::isfinite(max)) {
        return;
    }
    m_settings.autoScale = false;
    m_settings.fixedRanges = {ValueRange{min, max}};
    update();
}

void CPlotView::SetPaused(bool paused) {
    if (paused && !m_paused) {
        // Must be read before m_paused is set, because ViewEnd returns the stored time from then
        // on. Pausing a second time keeps the first edge.
        m_pausedEnd = ViewEnd();
    }
    m_paused = paused;
    update();
}

double CPlotView::ViewEnd() const {
    if (m_paused) {
        return m_pausedEnd;
    }
    double end = 0.0;
    bool any = false;
    for (const auto& trace : m_traces) {
        if (!trace->history.Empty()) {
            // The newest end among the traces is the right edge, so a channel that lags leaves
            // blank columns there. Empty histories are passed over, since their end time says
            // nothing about the data.
            end = any ? std::max(end, trace->history.EndTime()) : trace->history.EndTime();
            any = true;
        }
    }
    return end;
}

void CPlotView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    std::vector<const PlotTrace*> traces;
    for (const auto& trace : m_traces) {
        traces.push_back(trace.get());
    }
    PlotPaintResult painted = PaintPlot(painter, rect(), traces, m_settings, ViewEnd(), m_columns);
    // A spectrum returns no ranges; keeping its result would wipe the ones SetAutoScale needs
    // after a return to time mode.
    if (m_settings.mode == PlotMode::Time) {
        m_lastPaint = std::move(painted);
    }
}

CPlotPanel::CPlotPanel(QWidget* parent) : QWidget(parent), m_view(new CPlotView(this)) {
    m_span = new QComboBox(this);
    for (const int seconds : {1, 10, 60}) {
        m_span->addItem(QStringLiteral("%1 с").arg(seconds), seconds);
    }
    // This and the check mark below are set before the signals are connected, so the view is not
    // told of them and starts from its own settings.
    m_span->setCurrentIndex(1);
    m_mode = new QComboBox(this);
    m_mode->addItem(QStringLiteral("Сигнал"));
    m_mode->addItem(QStringLiteral("Спектр"));
    m_auto = new QCheckBox(QStringLiteral("Автомасштаб"), this);
    m_auto->setChecked(true);
    m_pause = new QPushButton(QStringLiteral("Пауза"), this);
    m_pause->setCheckable(true);
    // Inside a dialog a push button is auto-default, and Enter could otherwise toggle the pause.
    m_pause->setAutoDefault(false);

    auto* controls = new QHBoxLayout;
    controls->setContentsMargins(0, 0, 0, 0);
    controls->addWidget(m_mode);
    controls->addWidget(m_span);
    controls->addWidget(m_auto);
    controls->addStretch(1);
    controls->addWidget(m_pause);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addLayout(controls);
    layout->addWidget(m_view, 1);

    connect(m_span, &QComboBox::currentIndexChanged, this,
            [this](int index) { m_view->SetSpan(m_span->itemData(index).toDouble()); });
    connect(m_mode, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Depends on the order in which the items were added above: index 1 is the spectrum. Span
        // and automatic scale act on the time lanes alone, so their controls are disabled with it.
        m_view->SetMode(index == 1 ? PlotMode::Spectrum : PlotMode::Time);
        m_span->setEnabled(index == 0);
        m_auto->setEnabled(index == 0);
    });
    connect(m_auto, &QCheckBox::toggled, m_view, &CPlotView::SetAutoScale);
    connect(m_pause, &QPushButton::toggled, m_view, &CPlotView::SetPaused);
}

void CPlotPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Lets an owner run the feed just while the plot can be seen; CPlotFeed::SetRunning ignores a
    // repeated true, so several show events in a row do not restart its timer.
    emit visibilityChanged(true);
}

void CPlotPanel::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    emit visibilityChanged(false);
}

}  // namespace lyr::suite

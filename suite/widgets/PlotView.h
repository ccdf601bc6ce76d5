#pragma once
// The signal plot: the last T seconds of one or more channels as min/max envelopes per pixel
// column over server time, or their averaged spectra in dB; value axis in the channels' units,
// autoscaled or fixed; paused or following the data.
//
// PaintPlot draws into any painter (the widget, an image for files and benchmarks).
// CPlotView is the canvas widget; CPlotPanel adds the controls (span 1/10/60 s, time or
// spectrum, autoscale, pause). Data are appended by the owner (see PlotFeed.h); drawing never
// blocks the appender, and a hidden plot costs nothing.

#include <QColor>
#include <QString>
#include <QWidget>
#include <memory>
#include <vector>

#include "suite/widgets/PlotData.h"

class QCheckBox;
class QComboBox;
class QPainter;
class QPushButton;

namespace lyr::suite {

struct PlotTrace {
    QString name;
    QString units;
    QColor colour;
    SampleHistory history;
};

enum class PlotMode { Time, Spectrum };

struct ValueRange {
    double min = -1.0;
    double max = 1.0;
};

struct PlotSettings {
    double spanSeconds = 10.0;
    PlotMode mode = PlotMode::Time;
    bool autoScale = true;
    // Value axes when not autoscaled (time view): per trace; traces beyond the list use the
    // last entry, or -1..1 when the list is empty.
    std::vector<ValueRange> fixedRanges;
};

// What a paint found: each trace's value range, kept as the fixed scale when autoscale is
// switched off.
struct PlotPaintResult {
    std::vector<ValueRange> ranges;
};

// Draws frame, grid, axis labels, legend and the traces into `area`; the time view ends at
// server time `viewEnd`. In the time view every trace has a lane of its own with its value axis
// in its units (an input in V and an output in mV side by side); the spectra share one dB axis.
// `columns` is scratch space reused between frames.
PlotPaintResult PaintPlot(QPainter& painter, const QRect& area, const std::vector<const PlotTrace*>& traces,
                          const PlotSettings& settings, double viewEnd, std::vector<ColumnEnvelope>& columns);

// Where the traces go inside a plot of size `whole` (the rest holds axes and legend).
QRect PlotArea(const QRect& whole);

// Steps of a readable axis: 1, 2 or 5 times a power of ten, about `count` of them over the range.
double NiceStep(double range, int count);

class CPlotView : public QWidget {
    Q_OBJECT

public:
    static constexpr double kMaxSpanSeconds = 60.0;

    explicit CPlotView(QWidget* parent = nullptr);

    // A trace keeps kMaxSpanSeconds of samples at its rate. Returns its number.
    int AddTrace(const QString& name, const QString& units, double rate, const QColor& colour);
    void ClearTraces();
    int TraceCount() const { return static_cast<int>(m_traces.size()); }
    const PlotTrace& Trace(int trace) const { return *m_traces[static_cast<std::size_t>(trace)]; }
    void Append(int trace, double start, std::span<const float> block);

    const PlotSettings& Settings() const { return m_settings; }
    void SetSpan(double seconds);
    void SetMode(PlotMode mode);
    // Switching autoscale off keeps the ranges last shown as the fixed scale.
    void SetAutoScale(bool on);
    // One fixed range for every trace.
    void SetFixedScale(double min, double max);
    // While paused the view stays where it is; samples still arrive.
    void SetPaused(bool paused);
    bool Paused() const { return m_paused; }
    // Server time at the right edge: the newest sample (or where the pause froze it).
    double ViewEnd() const;

    QSize sizeHint() const override { return QSize(480, 240); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<std::unique_ptr<PlotTrace>> m_traces;
    PlotSettings m_settings;
    bool m_paused = false;
    double m_pausedEnd = 0.0;
    PlotPaintResult m_lastPaint;
    std::vector<ColumnEnvelope> m_columns;
};

class CPlotPanel : public QWidget {
    Q_OBJECT

public:
    explicit CPlotPanel(QWidget* parent = nullptr);
    CPlotView* View() const { return m_view; }
    QComboBox* SpanBox() const { return m_span; }
    QComboBox* ModeBox() const { return m_mode; }
    QCheckBox* AutoScaleBox() const { return m_auto; }
    QPushButton* PauseButton() const { return m_pause; }

signals:
    // The panel was shown or hidden: a feed runs only while its plot is seen.
    void visibilityChanged(bool visible);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    CPlotView* m_view;
    QComboBox* m_span;
    QComboBox* m_mode;
    QCheckBox* m_auto;
    QPushButton* m_pause;
};

}  // namespace lyr::suite

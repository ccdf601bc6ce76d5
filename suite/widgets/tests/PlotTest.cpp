// The signal plot: history ring at its wrap point, the envelope that loses no peak, the
// rendering of an impulse and of a slow channel, the spectrum's peak, the server feed.
#include <QImage>
#include <QPainter>
#include <QtTest>
#include <cmath>
#include <numbers>

#include "platform/server/SimServer.h"
#include "suite/Srvctrl1.h"
#include "suite/widgets/PlotFeed.h"
#include "suite/widgets/PlotView.h"

using namespace lyr::suite;

namespace {

// The pixel tests count a pixel as part of a trace only when it equals this colour exactly, so a
// stroke blended with its background would not be counted.
const QColor kTraceColour(20, 60, 200);

// An impulse of 1 among zeros: `seconds` at `rate`, the impulse at sample `at`.
SampleHistory Impulse(double rate, double seconds, std::size_t at) {
    // The product is cut to a whole count: 60 s at 50 kHz gives 3,000,000 samples. `at` must stay
    // below that count, because the write into `samples` is not checked.
    const auto n = static_cast<std::size_t>(rate * seconds);
    // The capacity equals the block's length, so the append drops nothing and sample k keeps the
    // time k / rate.
    SampleHistory history(rate, n);
    std::vector<float> samples(n, 0.0f);
    samples[at] = 1.0f;
    history.Append(0.0, samples);
    return history;
}

QImage Render(const std::vector<const PlotTrace*>& traces, const PlotSettings& settings, double viewEnd, QSize size,
              QRect* area) {
    // QImage leaves new pixels uninitialised, so whatever the tests read from the image has to be
    // painted by PaintPlot. RGB32 carries no alpha, which lets colours be compared for equality.
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    std::vector<ColumnEnvelope> columns;
    PaintPlot(painter, image.rect(), traces, settings, viewEnd, columns);
    *area = PlotArea(image.rect());
    return image;
}

}  // namespace

class PlotTest : public QObject {
    Q_OBJECT

private slots:
    void historyWrapsAndKeepsOrder();
    void historyGapsAndRestarts();
    void impulseLandsInOneColumn_data();
    void impulseLandsInOneColumn();
    void impulseDrawsFullHeight_data();
    void impulseDrawsFullHeight();
    void slowChannelDrawsAsALine();
    void sineSpectrumPeaksAtItsFrequency_data();
    void sineSpectrumPeaksAtItsFrequency();
    void niceSteps();
    void pauseAndFixedScale();
    void feedCopiesTheServersSamples();
};

// Four blocks of 7 samples overfill a history of 10, so the values 0..27 leave only 18..27. At 10
// Hz the 28 samples end at 2.8 s, and the 10 that remain start one second earlier, at 1.8 s.
void PlotTest::historyWrapsAndKeepsOrder() {
    SampleHistory history(10.0, 10);
    float next = 0.0f;
    for (int block = 0; block < 4; ++block) {
        std::vector<float> samples(7);
        for (float& v : samples) {
            v = next++;
        }
        // Each block starts where the last one ended (0, 0.7, 1.4, 2.1 s), so the history sees
        // neither a gap nor a step back in time.
        history.Append(block * 0.7, samples);
    }
    QCOMPARE(history.Count(), std::size_t(10));
    QCOMPARE(history.EndTime(), 2.8);
    QCOMPARE(history.StartTime(), 1.8);
    for (std::size_t k = 0; k < 10; ++k) {
        QCOMPARE(history.At(k), 18.0f + static_cast<float>(k));
    }
    // 28 samples written into 10 places: the head is at 8, so [0, 10) is split 2 + 8.
    const SampleHistory::Runs runs = history.Range(0, 10);
    QCOMPARE(runs.first.size() + runs.second.size(), std::size_t(10));
    QVERIFY(!runs.second.empty());
    QCOMPARE(runs.first.front(), 18.0f);
    QCOMPARE(runs.second.back(), 27.0f);
    // A block longer than the history keeps its newest samples.
    std::vector<float> big(25);
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<float>(100 + i);
    }
    // The 25 values run from 100 to 124 and only 10 fit, so position 0 must hold 100 + 15 = 115.
    history.Append(2.8, big);
    QCOMPARE(history.At(0), 115.0f);
    QCOMPARE(history.At(9), 124.0f);
}

void PlotTest::historyGapsAndRestarts() {
    SampleHistory history(10.0, 100);
    const std::vector<float> ones(5, 1.0f);
    history.Append(0.0, ones);
    // The first block ends at 0.5 s. The missing half second is 5 samples at 10 Hz, stored as NaN
    // at positions 5 to 9, so the count becomes 5 + 5 + 5 = 15 and time still follows from
    // position.
    history.Append(1.0, ones);  // 0.5 s missing
    QCOMPARE(history.Count(), std::size_t(15));
    QVERIFY(std::isnan(history.At(5)));
    QVERIFY(std::isnan(history.At(9)));
    QCOMPARE(history.At(10), 1.0f);
    std::vector<ColumnEnvelope> columns(3);
    // Three columns over 1.5 s cover 0.5 s each, so the middle one holds nothing but the NaN
    // samples of the gap.
    ComputeEnvelope(history, 0.0, 1.5, columns);
    QVERIFY(!columns[0].empty);
    QVERIFY(columns[1].empty);  // the gap draws nothing
    QVERIFY(!columns[2].empty);

    history.Append(0.2, ones);  // the server's clock went back: a new history
    QCOMPARE(history.Count(), std::size_t(5));
    QCOMPARE(history.StartTime(), 0.2);
}

// Eighteen rows. The width 97 does not divide the sample counts, so column borders fall between
// samples; the shares 0 and 0.999999 put the impulse at or near the ends of the span.
void PlotTest::impulseLandsInOneColumn_data() {
    QTest::addColumn<double>("span");
    QTest::addColumn<int>("width");
    QTest::addColumn<double>("at");  // share of the span
    for (const double span : {1.0, 10.0, 60.0}) {
        for (const int width : {97, 1000}) {
            for (const double at : {0.0, 0.37, 0.999999}) {
                QTest::addRow("%gs %dpx at %g", span, width, at) << span << width << at;
            }
        }
    }
}

// Whatever the zoom, the one nonzero sample of a 50 kHz channel is the maximum of exactly the
// column that covers its time.
void PlotTest::impulseLandsInOneColumn() {
    QFETCH(double, span);
    QFETCH(int, width);
    QFETCH(double, at);
    constexpr double kRate = 50000.0;
    // The share has to stay below 1: with 1 s, 0.999999 gives 49999.95, cut to 49999, the last
    // valid index, while 1.0 would give 50000, one past the end.
    const auto index = static_cast<std::size_t>(at * span * kRate);
    const SampleHistory history = Impulse(kRate, span, index);
    std::vector<ColumnEnvelope> columns(static_cast<std::size_t>(width));
    ComputeEnvelope(history, 0.0, span, columns);
    const double time = static_cast<double>(index) / kRate;
    // The same mapping from time to column, worked out independently: index 49999 is 0.99998 s,
    // and at 1 ms a column (1 s over 1000 px) that is 999.98, so column 999.
    const auto expected = static_cast<std::size_t>(std::floor(time / (span / width)));
    int peaks = 0;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        // Even the tightest row, 1 s over 1000 px, puts 50 samples in a column, so none may be
        // empty. For the same reason the impulse's own column still has the minimum 0.
        QVERIFY(!columns[c].empty);
        if (columns[c].max == 1.0f) {
            ++peaks;
            QCOMPARE(c, expected);
        } else {
            QCOMPARE(columns[c].max, 0.0f);
        }
        QCOMPARE(columns[c].min, 0.0f);
    }
    QCOMPARE(peaks, 1);
}

void PlotTest::impulseDrawsFullHeight_data() {
    QTest::addColumn<double>("span");
    QTest::newRow("1 s") << 1.0;
    QTest::newRow("10 s") << 10.0;
    QTest::newRow("60 s") << 60.0;
}

// On a fixed 0..1 scale the impulse is one stroke from the bottom row to the top row.
void PlotTest::impulseDrawsFullHeight() {
    QFETCH(double, span);
    constexpr double kRate = 50000.0;
    // The impulse sits at 60 % of the span, so its stroke stays clear of the left and right edges
    // of the plot.
    PlotTrace trace{QStringLiteral("U1"), QStringLiteral("V"), kTraceColour,
                    Impulse(kRate, span, static_cast<std::size_t>(span * kRate * 0.6))};
    PlotSettings settings;
    settings.spanSeconds = span;
    settings.autoScale = false;
    // With the range fixed at 0..1 the samples' two values fall on the bottom and top edges, which
    // autoscaling with a margin would not guarantee.
    settings.fixedRanges = {{0.0, 1.0}};
    QRect area;
    const QImage image = Render({&trace}, settings, span, QSize(672, 300), &area);
    int fullColumns = 0;
    for (int x = area.left(); x <= area.right(); ++x) {
        bool full = true;
        // The scan of a column stops at its first pixel of another colour, so only an unbroken
        // stroke from top to bottom leaves `full` true.
        for (int y = area.top(); y <= area.bottom() && full; ++y) {
            full = image.pixelColor(x, y) == kTraceColour;
        }
        fullColumns += full;
    }
    // A count of 0 would mean a shortened or lost peak, a count of 2 an impulse smeared over
    // neighbouring columns.
    QCOMPARE(fullColumns, 1);
}

// A 1 Hz channel over 10 s at 1000 pixels: ten samples, joined into a line across the plot.
void PlotTest::slowChannelDrawsAsALine() {
    PlotTrace trace{QStringLiteral("slow"), QString(), kTraceColour, SampleHistory(1.0, 100)};
    std::vector<float> samples(10);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<float>(i % 2);
    }
    trace.history.Append(0.0, samples);
    PlotSettings settings;
    QRect area;
    const QImage image = Render({&trace}, settings, 10.0, QSize(1072, 300), &area);
    // Each column counts once, however many of its pixels are drawn. The samples reach over nine
    // tenths of the width, about 900 of 1000 columns, and the bound of 895 leaves a few for
    // rounding at the ends.
    int drawnColumns = 0;
    for (int x = area.left(); x <= area.right(); ++x) {
        for (int y = area.top(); y <= area.bottom(); ++y) {
            if (image.pixelColor(x, y) == kTraceColour) {
                ++drawnColumns;
                break;
            }
        }
    }
    // From the first sample's column to the last one's: 0 s .. 9 s of 10 s.
    QVERIFY2(drawnColumns >= 895, qPrintable(QString::number(drawnColumns)));
}

void PlotTest::sineSpectrumPeaksAtItsFrequency_data() {
    QTest::addColumn<double>("rate");
    QTest::addColumn<double>("frequency");
    QTest::addColumn<double>("amplitude");
    QTest::newRow("50 kHz, 1234.5 Hz") << 50000.0 << 1234.5 << 2.0;
    // This is about 3662.1 Hz, the exact centre of bin 300 in a transform of 4096 points, where no
    // amplitude is lost between bins.
    QTest::newRow("50 kHz, on a bin") << 50000.0 << 50000.0 / 4096.0 * 300.0 << 0.5;
    QTest::newRow("1 kHz, 10 Hz") << 1000.0 << 10.0 << 100.0;
    QTest::newRow("10 kHz, near Nyquist") << 10000.0 << 4900.0 << 1.0;
}

void PlotTest::sineSpectrumPeaksAtItsFrequency() {
    QFETCH(double, rate);
    QFETCH(double, frequency);
    QFETCH(double, amplitude);
    // Two seconds of signal give 100,000 samples at 50 kHz but only 2000 at 1 kHz, so a history
    // shorter than 4096 samples has to yield a spectrum too.
    const auto n = static_cast<std::size_t>(rate * 2.0);
    SampleHistory history(rate, n);
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i) {
        samples[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * i / rate));
    }
    history.Append(0.0, samples);
    const Spectrum spectrum = ComputeSpectrum(history);
    QVERIFY(!spectrum.decibels.empty());
    const auto peak = static_cast<std::size_t>(std::max_element(spectrum.decibels.begin(), spectrum.decibels.end()) -
                                               spectrum.decibels.begin());
    const double peakFrequency = static_cast<double>(peak) * spectrum.binWidth;
    // A frequency between two bins can only be found to the nearest one, hence the tolerance of
    // one bin width.
    QVERIFY2(std::fabs(peakFrequency - frequency) <= spectrum.binWidth,
             qPrintable(QStringLiteral("%1 Hz for %2 Hz").arg(peakFrequency).arg(frequency)));
    // Hann scalloping loses at most 1.5 dB between bins.
    const double expected = 20.0 * std::log10(amplitude);
    // The scale is relative to an amplitude of 1: amplitude 2 is expected near 6 dB, 0.5 near -6
    // dB and 100 at 40 dB.
    QVERIFY2(spectrum.decibels[peak] <= expected + 0.1 && spectrum.decibels[peak] >= expected - 1.5,
             qPrintable(QString::number(spectrum.decibels[peak])));
    // Far from the peak the window's leakage is low.
    const std::size_t far =
        peak > spectrum.decibels.size() / 2 ? peak / 4 : std::min(peak * 4 + 40, spectrum.decibels.size() - 1);
    // For a peak in the lower half the added 40 bins keep the distance even when the peak's bin
    // number is small: a peak in bin 5 is checked at bin 60. The cap keeps the index inside the
    // spectrum.
    QVERIFY(spectrum.decibels[far] < expected - 60.0);
}

// The raw step is range / count, brought to 1, 2 or 5 times a power of ten: 60 / 10 = 6 becomes
// 10, not 5. An empty range has no raw step and gives 1, so an axis never gets a step of zero.
void PlotTest::niceSteps() {
    QCOMPARE(NiceStep(10.0, 5), 2.0);
    QCOMPARE(NiceStep(1.0, 10), 0.1);
    QCOMPARE(NiceStep(60.0, 10), 10.0);
    QCOMPARE(NiceStep(0.003, 3), 0.001);
    QCOMPARE(NiceStep(0.0, 3), 1.0);
}

void PlotTest::pauseAndFixedScale() {
    CPlotView view;
    const int trace = view.AddTrace(QStringLiteral("U"), QStringLiteral("V"), 100.0, kTraceColour);
    const std::vector<float> block(10, 3.0f);
    view.Append(trace, 0.0, block);
    // Ten samples at 100 Hz that start at 0 end at 0.1 s.
    QCOMPARE(view.ViewEnd(), 0.1);
    view.SetPaused(true);
    view.Append(trace, 0.1, block);
    QCOMPARE(view.ViewEnd(), 0.1);                                 // frozen
    QCOMPARE(view.Trace(trace).history.Count(), std::size_t(20));  // samples still arrive
    view.SetPaused(false);
    // Resuming moves the view straight to the newest sample, past the block that came in during
    // the pause.
    QCOMPARE(view.ViewEnd(), 0.2);

    view.resize(300, 200);
    view.grab();  // a paint sets the autoscaled range
    view.SetAutoScale(false);
    QCOMPARE(view.Settings().fixedRanges.size(), std::size_t(1));
    // The signal is a constant 3, a range of no height, so autoscaling must have widened it on
    // both sides.
    QVERIFY(view.Settings().fixedRanges[0].min < 3.0 && view.Settings().fixedRanges[0].max > 3.0);
    view.SetFixedScale(5.0, 4.0);  // refused: not a range
    QVERIFY(view.Settings().fixedRanges[0].max > 3.0);
    view.SetFixedScale(-10.0, 10.0);
    QCOMPARE(view.Settings().fixedRanges[0].min, -10.0);
}

// The feed is driven by hand: the simulated time moves, then Poll copies what is new, so the
// result does not depend on a timer.
void PlotTest::feedCopiesTheServersSamples() {
    lyr::server::SimServer sim(lyr::server::SimServer::DefaultChannels());
    CSrvctrl1 control(sim.OpenControl());
    QVERIFY(control.Connect() >= 0);
    CPlotView view;
    CPlotFeed feed(control, view);
    const int trace = feed.AddChannel(1, kTraceColour);
    QCOMPARE(view.Trace(trace).name, QString::fromStdU16String(control.GetChannelName(1)));
    const double rate = control.GetChannelRate(1);

    sim.Advance(1.0);
    feed.Poll();
    // The reference follows the trace's live history, so the checks after the second Poll see the
    // new samples without fetching it again.
    const SampleHistory& history = view.Trace(trace).history;
    const double firstEnd = history.EndTime();
    QVERIFY(history.Count() > 0);
    sim.Advance(0.5);
    feed.Poll();
    QVERIFY(std::fabs(history.EndTime() - control.GetChannelTime(1)) < 1e-6);
    QVERIFY(history.EndTime() > firstEnd);
    // Duplicated or dropped samples would break this balance of count and duration. A gap filled
    // with NaN would not, but it fails the sample-by-sample comparison below, as NaN equals
    // nothing.
    QCOMPARE(static_cast<double>(history.Count()), std::round((history.EndTime() - history.StartTime()) * rate));
    std::vector<float> direct(history.Count());
    QCOMPARE(control.ReadChannelBlock(1, 0, history.StartTime(), static_cast<int32_t>(direct.size()), direct.data()),
             static_cast<int32_t>(direct.size()));
    for (std::size_t k = 0; k < direct.size(); ++k) {
        QCOMPARE(history.At(k), direct[k]);
    }
    // Polling by hand does not start the feed; only SetRunning changes its state.
    QVERIFY(!feed.Running());
    feed.SetRunning(true);
    QVERIFY(feed.Running());
    feed.SetRunning(false);
    QVERIFY(!feed.Running());
}

QTEST_MAIN(PlotTest)
#include "PlotTest.moc"

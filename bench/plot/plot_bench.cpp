// One frame of the signal plot: 10 s of a 50 kHz channel (500 000 samples) on 1000 pixel
// columns, the envelope alone and envelope plus painting into an image; the spectrum of the
// same history. Target: a frame under 5 ms, so 20 frames a second cost under 10 % of a core.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cstdlib>
#include <random>

#include "suite/widgets/PlotView.h"

namespace {

constexpr double kRate = 50000.0;
constexpr double kSeconds = 10.0;
constexpr int kColumns = 1000;
// The image is as much wider than its plot area as the axes and legend take.
const int kImageWidth = kColumns + (400 - lyr::suite::PlotArea(QRect(0, 0, 400, 300)).width());

lyr::suite::PlotTrace MakeTrace() {
    const auto n = static_cast<std::size_t>(kRate * kSeconds);
    // Capacity as the view gives it (60 s), filled with 10 s that wrap once, as in a running plot.
    lyr::suite::PlotTrace trace{QStringLiteral("U1"), QStringLiteral("V"), QColor(20, 60, 200),
                                lyr::suite::SampleHistory(kRate, static_cast<std::size_t>(kRate * 60.0) + 1)};
    std::mt19937 random(1);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> block(5000);
    double t = 0.0;
    for (std::size_t done = 0; done < n * 7; done += block.size()) {
        for (float& v : block) {
            v = noise(random);
        }
        trace.history.Append(t, block);
        t += static_cast<double>(block.size()) / kRate;
    }
    return trace;
}

const lyr::suite::PlotTrace& Trace() {
    static const lyr::suite::PlotTrace trace = MakeTrace();
    return trace;
}

void Envelope(benchmark::State& state) {
    const lyr::suite::PlotTrace& trace = Trace();
    std::vector<lyr::suite::ColumnEnvelope> columns(kColumns);
    const double end = trace.history.EndTime();
    for (auto _ : state) {
        lyr::suite::ComputeEnvelope(trace.history, end - kSeconds, end, columns);
        benchmark::DoNotOptimize(columns.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRate * kSeconds));
}
BENCHMARK(Envelope)->Unit(benchmark::kMillisecond);

void Frame(benchmark::State& state) {
    const lyr::suite::PlotTrace& trace = Trace();
    QImage image(kImageWidth, 300, QImage::Format_RGB32);
    std::vector<lyr::suite::ColumnEnvelope> columns;
    lyr::suite::PlotSettings settings;
    settings.spanSeconds = kSeconds;
    const double end = trace.history.EndTime();
    for (auto _ : state) {
        QPainter painter(&image);
        lyr::suite::PaintPlot(painter, image.rect(), {&trace}, settings, end, columns);
        painter.end();
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(Frame)->Unit(benchmark::kMillisecond);

void SpectrumFrame(benchmark::State& state) {
    const lyr::suite::PlotTrace& trace = Trace();
    QImage image(kImageWidth, 300, QImage::Format_RGB32);
    std::vector<lyr::suite::ColumnEnvelope> columns;
    lyr::suite::PlotSettings settings;
    settings.mode = lyr::suite::PlotMode::Spectrum;
    for (auto _ : state) {
        QPainter painter(&image);
        lyr::suite::PaintPlot(painter, image.rect(), {&trace}, settings, trace.history.EndTime(), columns);
        painter.end();
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(SpectrumFrame)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Fonts need a GUI application; no display is needed.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

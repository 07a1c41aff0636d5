// Painting a graph panel full of samples, against the cheapest drawing of the
// same points with the same painter (one polyline). Prints the ratios at the
// end; absolute times depend on the machine, the ratios much less.
//
// Runs headless: it picks the offscreen platform itself.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "graph/GraphHistory.h"
#include "graph/Panel_Graph.h"

namespace {

constexpr int kWidth = 800;  // plot surface
constexpr int kHeight = 100;
constexpr int kSamples = 10000;
constexpr double kT0 = 45000.5;

struct TSteppingClock : IDateTimeSource {
    double DateTime = kT0;
    double Now() override { return DateTime; }
};

// One shown panel with kSamples held samples spread over its window, a value
// that wanders through the range the way a line voltage does.
struct TScene {
    std::unique_ptr<QWidget> Host = std::make_unique<QWidget>();
    TMyPanelGraph* Panel = nullptr;
    std::vector<QPoint> Points;

    TScene() {
        TSteppingClock clock;
        SetDateTimeSource(&clock);
        QFont font("Tahoma");
        font.setPixelSize(11);
        Host->setFont(font);
        Panel = new TMyPanelGraph(Host.get(), 76, "Input voltage", "V", "%4.1f", kSamples + 1);
        Panel->setGeometry(0, 0, kWidth + 6, kHeight + 6);
        Host->resize(kWidth + 6, kHeight + 6);
        Host->show();
        QApplication::processEvents();
        const double span = kSamples / kSecondsPerDay;
        Panel->SetRanges(kT0, kT0 + span, 180, 260);
        for (int i = 0; i < kSamples; ++i) {
            clock.DateTime = kT0 + span * i / kSamples;
            Panel->AddValue(220 + 25 * std::sin(i / 150.0) + 8 * std::sin(i * 1.7));
        }
        SetDateTimeSource(nullptr);

        const TGraphMapping map{kT0, kT0 + span, 180, 260, kWidth, kHeight};
        const TGraphHistory& ring = Panel->History();
        for (int32_t slot = ring.OldestIndex(); slot != ring.WriteIndex(); slot = ring.Next(slot))
            Points.emplace_back(map.X(ring.Sample(slot).Time), map.Y(ring.Sample(slot).Value));
    }
};

TScene& Scene() {
    static TScene scene;
    return scene;
}

void BM_PanelPaint(benchmark::State& state) {
    TScene& scene = Scene();
    QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    for (auto _ : state) scene.Panel->OnPaintGraph(painter);
    state.counters["samples"] = double(scene.Panel->History().HeldCount());
}

// Labels and value line only: what the panel costs without its trace.
void BM_PanelPaintNoTrace(benchmark::State& state) {
    TScene& scene = Scene();
    const double from = scene.Panel->TimeFrom();
    const double to = scene.Panel->TimeTo();
    scene.Panel->SetTimeRange(to + 1, to + 2);  // a window after the last sample
    QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    for (auto _ : state) scene.Panel->OnPaintGraph(painter);
    scene.Panel->SetTimeRange(from, to);
}

void BM_Polyline(benchmark::State& state) {
    TScene& scene = Scene();
    QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    QPen pen(QColor(0, 128, 0), 1);
    pen.setCosmetic(true);
    painter.setPen(pen);
    for (auto _ : state) painter.drawPolyline(scene.Points.data(), int(scene.Points.size()));
    state.counters["samples"] = double(scene.Points.size());
}

BENCHMARK(BM_PanelPaint)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PanelPaintNoTrace)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Polyline)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    TRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& t = reporter.TimeNs;
    if (t.count("BM_PanelPaint") && t.count("BM_Polyline") && t.count("BM_PanelPaintNoTrace")) {
        const double paint = t.at("BM_PanelPaint");
        const double polyline = t.at("BM_Polyline");
        const double texts = t.at("BM_PanelPaintNoTrace");
        std::printf("panel paint / one polyline: %.2f\n", paint / polyline);
        std::printf("trace alone (panel paint - texts) / one polyline: %.2f\n",
                    (paint - texts) / polyline);
    }
    benchmark::Shutdown();
    Scene().Host.reset();
    return 0;
}

// The history tab's costs: drawing "1 год" of per-minute values at the
// window's width beside the floor of one polyline of as many points with the
// same painter, binning that year to the graph's columns, and the time from a
// click on a range to its new picture read from a store of ten years.
//
// The graph is drawn into a QImage as the window would into its backing
// store, filled black first each time as the tab's surface is; the floor is
// filled the same, so what the ratio weighs is the band and the shading.
// The store is bench/HistoryFill's (ULMORA_HISTORY_QUICK=1: a short one).
//
// Runs headless: it picks the offscreen platform itself.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/HistoryFill.h"
#include "bench/RatioReporter.h"
#include "graph/HistoryGraph.h"
#include "history/HistoryChart.h"
#include "history/HistoryView.h"

namespace {

// The graph's plot in the window at its design size.
constexpr int kWidth = 460;
constexpr int kHeight = 170;
constexpr int64_t kYearFrom = kEnd - kYear;
constexpr int kMinutesInYear = int(kYear / kMinute);  // 525,600

// A year of per-minute values of a line voltage: the day's swing, a slower
// seasonal one and some noise, each minute's band a few volts wide; three
// days without readings (the monitor off) in the spring, and power failures
// from minutes to most of a day.
struct TYear {
    std::vector<THistoryPoint> Points;
    std::vector<TPowerFailure> Failures;
    THistoryChart Chart;

    TYear() {
        Points.reserve(size_t(kMinutesInYear));
        const int offFrom = 100 * 24 * 60, offTo = offFrom + 3 * 24 * 60;
        uint32_t noise = 12345;
        for (int i = 0; i < kMinutesInYear; ++i) {
            noise = noise * 1664525u + 1013904223u;
            if (i >= offFrom && i < offTo) continue;
            const double mean = 220 + 12 * std::sin(i * 2 * M_PI / (24 * 60)) +
                                6 * std::sin(i * 2 * M_PI / kMinutesInYear) +
                                double(noise >> 24) / 64;
            const double spread = 1 + double((noise >> 16) & 0xff) / 64;
            Points.push_back({kYearFrom + i * kMinute, mean - spread, mean, mean + spread});
        }
        for (const auto& [day, minutes] : std::vector<std::pair<int, int>>{
                 {20, 3}, {61, 45}, {150, 600}, {151, 12}, {300, 90}}) {
            TPowerFailure f;
            f.StartMs = kYearFrom + day * kDay + 13 * kHour;
            f.EndMs = f.SeenMs = f.StartMs + minutes * kMinute;
            Failures.push_back(f);
        }
        Chart = Bin();
    }

    THistoryChart Bin() const {
        return MakeHistoryChart(Points, Failures, kYearFrom, kEnd, kWidth,
                                HistoryGapMs(THistoryTier::Minute), 0);
    }
};

const TYear& Year() {
    static const TYear year;
    return year;
}

void BM_BinYearOfMinutes(benchmark::State& state) {
    const TYear& year = Year();
    for (auto _ : state) {
        THistoryChart chart = year.Bin();
        benchmark::DoNotOptimize(chart.Columns.data());
    }
    state.counters["points"] = double(year.Points.size());
}

void BM_DrawYearOfMinutes(benchmark::State& state) {
    const THistoryChart& chart = Year().Chart;
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    for (auto _ : state) {
        image.fill(Qt::black);
        RenderHistoryChart(image, chart);
    }
    state.counters["columns"] = double(chart.Columns.size());
}

// The floor: the chart's mean as one polyline through every column (a
// column without readings keeps the last value), with the mean's pen.
void BM_DrawPolylineFloor(benchmark::State& state) {
    const THistoryChart& chart = Year().Chart;
    std::vector<QPoint> points;
    double last = chart.Low;
    for (int c = 0; c < kWidth; ++c) {
        const THistoryColumn& column = chart.Columns[size_t(c)];
        if (column.Has) last = column.Mean;
        const double share = (chart.High - last) / (chart.High - chart.Low);
        points.emplace_back(c, int(std::lround(share * (kHeight - 1))));
    }
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    for (auto _ : state) {
        image.fill(Qt::black);
        QPainter painter(&image);
        painter.setPen(QPen(THistoryGraphColours::Mean, 1));
        painter.drawPolyline(points.data(), int(points.size()));
    }
    state.counters["points"] = double(points.size());
}

BENCHMARK(BM_BinYearOfMinutes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawYearOfMinutes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrawPolylineFloor)->Unit(benchmark::kMicrosecond);

// A click on a range: everything the tab shows, read afresh from the file
// as the loader's thread does (the reader opened, the reading's points in
// the tier that covers the range, binned, the failures, the battery box).
void BM_RangeClick(benchmark::State& state, THistoryRange range) {
    THistoryViewRequest request;
    request.Path = Fill(10).Path;
    request.Command = 'L';
    request.Range = range;
    request.Width = kWidth;
    request.NowMs = kEnd;
    request.Polled = "QfjLPxX";
    THistoryPicture picture;
    for (auto _ : state) {
        picture = LoadHistoryPicture(request);
        benchmark::DoNotOptimize(picture.Chart.Columns.data());
    }
    if (!picture.Problem.empty()) {
        state.SkipWithError(picture.Problem.c_str());
        return;
    }
    int drawn = 0;
    for (const THistoryColumn& column : picture.Chart.Columns) drawn += column.Has;
    state.counters["columns_drawn"] = drawn;
    state.counters["tier"] = double(int(picture.Tier));  // 0 raw, 1 minute, 2 hour
}

BENCHMARK_CAPTURE(BM_RangeClick, Hour, THistoryRange::Hour)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RangeClick, Day, THistoryRange::Day)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RangeClick, Week, THistoryRange::Week)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RangeClick, Month, THistoryRange::Month)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RangeClick, Year, THistoryRange::Year)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RangeClick, All, THistoryRange::All)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    TRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& t = reporter.TimeNs;
    if (t.count("BM_DrawYearOfMinutes") && t.count("BM_DrawPolylineFloor"))
        std::printf("history draw / one polyline: %.2f\n",
                    t.at("BM_DrawYearOfMinutes") / t.at("BM_DrawPolylineFloor"));
    benchmark::Shutdown();
    RemoveFills();
    return 0;
}

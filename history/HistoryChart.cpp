#include "history/HistoryChart.h"

#include <algorithm>
#include <cmath>

int THistoryChart::ColumnOf(int64_t timeMs) const {
    const int64_t span = std::max<int64_t>(ToMs - FromMs, 1);
    return int((timeMs - FromMs) * int64_t(Columns.size()) / span);
}

int64_t THistoryChart::TimeOf(int column) const {
    const int64_t width = std::max<int64_t>(int64_t(Columns.size()), 1);
    return FromMs + (ToMs - FromMs) * column / width;
}

int64_t HistoryGapMs(THistoryTier tier) {
    switch (tier) {
        case THistoryTier::Raw:
            // The longest poll interval of a reading worth a graph, and some.
            return 3 * 60 * 1000;
        case THistoryTier::Minute:
            return 3 * THistoryStore::kMinuteMs;
        case THistoryTier::Hour:
            return 3 * THistoryStore::kHourMs;
    }
    return THistoryStore::kHourMs;
}

THistoryChart MakeHistoryChart(const std::vector<THistoryPoint>& points,
                               const std::vector<TPowerFailure>& failures, int64_t fromMs,
                               int64_t toMs, int width, int64_t gapMs, int64_t nowMs) {
    THistoryChart chart;
    chart.FromMs = fromMs;
    chart.ToMs = std::max(toMs, fromMs + 1);
    chart.Columns.resize(size_t(std::max(width, 1)));
    std::vector<int> counts(chart.Columns.size(), 0);
    const int last = int(chart.Columns.size()) - 1;
    double low = INFINITY, high = -INFINITY;
    const THistoryPoint* previous = nullptr;
    for (const THistoryPoint& p : points) {
        if (p.TimeMs < chart.FromMs || p.TimeMs >= chart.ToMs) continue;
        const int c = std::clamp(chart.ColumnOf(p.TimeMs), 0, last);
        // The columns since the previous point carry it, unless the
        // silence between them is a gap.
        if (previous && p.TimeMs - previous->TimeMs <= gapMs) {
            const int from = std::clamp(chart.ColumnOf(previous->TimeMs), 0, last) + 1;
            for (int k = from; k < c; ++k)
                if (!chart.Columns[size_t(k)].Has)
                    chart.Columns[size_t(k)] = {true, previous->Min, previous->Mean, previous->Max};
        }
        THistoryColumn& column = chart.Columns[size_t(c)];
        int& n = counts[size_t(c)];
        if (n == 0) {
            column = {true, p.Min, p.Mean, p.Max};
        } else {
            column.Min = std::min(column.Min, p.Min);
            column.Max = std::max(column.Max, p.Max);
            column.Mean += (p.Mean - column.Mean) / (n + 1);
        }
        ++n;
        low = std::min(low, p.Min);
        high = std::max(high, p.Max);
        previous = &p;
    }
    if (low > high) low = 0, high = 1;
    // A flat line sits in the middle; otherwise a twentieth of room each side.
    const double margin = high > low ? (high - low) / 20 : std::max(std::fabs(high) / 10, 1.0);
    chart.Low = low - margin;
    chart.High = high + margin;
    for (const TPowerFailure& f : failures) {
        const int64_t end = f.EndMs > 0 ? f.EndMs : std::max(f.SeenMs, nowMs);
        const int64_t a = std::max(f.StartMs, chart.FromMs), b = std::min(end, chart.ToMs);
        if (a < b) chart.Failures.emplace_back(a, b);
    }
    return chart;
}

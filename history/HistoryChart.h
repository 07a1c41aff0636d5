// One reading's history as a graph of a given width draws it: a column per
// pixel with the minimum, mean and maximum of the points that fall in it,
// the power failures to shade, and the value axis. A silence longer than
// the tier's gap (the monitor stopped, the line lost) stays empty: columns
// between two points closer than that carry the earlier point, so that a
// reading polled less often than a column lasts draws without holes.
//
// Threads: any; plain data.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "history/HistoryReader.h"

struct THistoryColumn {
    bool Has = false;
    double Min = 0, Mean = 0, Max = 0;
};

struct THistoryChart {
    int64_t FromMs = 0, ToMs = 0;
    std::vector<THistoryColumn> Columns;
    // Power failures within the range, clipped to it: [start, end) each.
    std::vector<std::pair<int64_t, int64_t>> Failures;
    double Low = 0, High = 1;  // the value axis, a little wider than the values

    // The column of a time, and the time at a column's left edge.
    int ColumnOf(int64_t timeMs) const;
    int64_t TimeOf(int column) const;
};

// The longest silence between two points of a tier that is still no gap.
int64_t HistoryGapMs(THistoryTier tier);

// `failures`: those of the range. One still open ends at `nowMs` while the
// monitor runs (0 when it does not: then where it was last seen).
THistoryChart MakeHistoryChart(const std::vector<THistoryPoint>& points,
                               const std::vector<TPowerFailure>& failures, int64_t fromMs,
                               int64_t toMs, int width, int64_t gapMs, int64_t nowMs);

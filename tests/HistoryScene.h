// A history made in simulated time through the store's own code, for the
// tab's tests, the screenshots and the benchmarks: the input voltage (L),
// the charge (f), the runtime (j) and the load (P) at a step, with power
// failures (L at 0, the charge and the runtime falling, the record with its
// cause and extremes), silences (the monitor stopped) and the battery's
// date and self-test. The runtime at full charge falls a little month by
// month, as an ageing battery's does.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "history/HistoryStore.h"

struct THistoryScene {
    int64_t FromMs = 0, ToMs = 0;
    int64_t StepMs = 10000;
    THistoryLimits Limits;
    std::vector<std::pair<int64_t, int64_t>> Failures;  // [start, end)
    std::vector<std::pair<int64_t, int64_t>> Silences;  // nothing heard
    bool BatteryEvents = true;                          // x and X were polled
};

// The input voltage the scene has at a time on line power.
double SceneVoltage(int64_t timeMs);
// Writes the scene into a new or existing file at path.
void FillHistoryScene(const std::string& path, const THistoryScene& scene);

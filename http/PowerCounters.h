// What the metrics count since the monitor started: the power failures (the
// UPS's confirmed word that it went on battery, as the history and the
// protective shutdown go by), the time spent on battery, and the power
// events by name (ONBATT, LOWBATT, ...). Prometheus takes a counter that
// starts again from zero at a restart as such.
//
// Threads: Look and Event from the threads that observe the monitor and
// the events, Totals from the server's; FLock guards everything.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "monitor/MonitorState.h"

class TPowerCounters {
public:
    struct TTotals {
        uint64_t Failures = 0;
        double OnBatterySeconds = 0;
        std::map<std::string, uint64_t> Events;
    };

    // The monitor as it is now (called after every change).
    void Look(const TMonitorSnapshot& monitor, uint32_t nowTick);
    void Event(const std::string& name);
    TTotals Totals(uint32_t nowTick) const;

private:
    mutable std::mutex FLock;
    TTotals FTotals;
    bool FOnBattery = false;
    uint32_t FSinceTick = 0;  // the part of the failure under way not yet in the total
};

// The answers of the HTTP face's API, as JSON: /api/status.json (the state
// in words, whether the line is up and fresh, the latest readings with
// their descriptions and units) and /api/history (one reading over a range,
// from the finest tier that covers it, as --history-csv gives it, with the
// power failures of the range).
//
// Threads: any; the catalogue is read, not changed.
#pragma once

#include <cstdint>
#include <string>

#include "http/HistoryQuery.h"
#include "monitor/MonitorState.h"

std::string StatusJson(const TMonitorSnapshot& monitor, uint32_t nowTick, int64_t nowMs,
                       const std::string& upsName);

// Throws TSqliteError when the history cannot be read.
std::string HistoryJson(const std::string& historyPath, const THistoryQuery& query);

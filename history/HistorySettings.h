// The history's settings: the section [history] of the settings file.
#pragma once

#include "history/HistoryStore.h"
#include "support/SettingsFile.h"

struct THistorySettings {
    bool Enabled = true;
    THistoryLimits Limits;
    bool operator==(const THistorySettings&) const = default;
};

// Reads [history]; a value that does not parse or lies out of its range is
// logged with its key and keeps its default.
THistorySettings LoadHistorySettings(const TSettingsFile& file);

#include "history/HistorySettings.h"

#include "support/SettingsSection.h"

THistorySettings LoadHistorySettings(const TSettingsFile& file) {
    THistorySettings settings;
    if (!file.Error().empty()) return settings;  // told by the other readers
    const TSettingsSection s(file.AsIs(), "history");
    settings.Enabled = s.Bool("Enabled", settings.Enabled);
    THistoryLimits& l = settings.Limits;
    // Two hours at least: an hour is rolled up from the raw rows until it is whole.
    l.RawHours = s.Integer("RawHours", l.RawHours, 2, 24 * 31);
    l.MinuteDays = s.Integer("MinuteDays", l.MinuteDays, 1, 3660);
    l.HourYears = s.Integer("HourYears", l.HourYears, 1, 100);
    return settings;
}

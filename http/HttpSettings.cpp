#include "http/HttpSettings.h"

#include "support/ListenSockets.h"
#include "support/SettingsSection.h"

THttpSettings LoadHttpSettings(const TSettingsFile& file) {
    THttpSettings settings;
    if (!file.Error().empty()) return settings;  // told by the other readers
    const TSettingsSection http(file.AsIs(), "http");
    settings.Enabled = http.Bool("Enabled", settings.Enabled);
    settings.Listen = ReadListenSetting(http, settings.Listen);
    // 0: a free port the system picks; the log line names it.
    settings.Port = http.Integer("Port", settings.Port, 0, 65535);
    settings.MaxConnections =
        http.Integer("MaxConnections", settings.MaxConnections, 1, kMaxHttpConnections);
    settings.MaxConnectionsPerAddress = http.Integer(
        "MaxConnectionsPerAddress", settings.MaxConnectionsPerAddress, 1, kMaxHttpConnections);
    return settings;
}

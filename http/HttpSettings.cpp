#include "http/HttpSettings.h"

#include "support/Cp1251.h"
#include "support/ListenSockets.h"
#include "support/SettingsSection.h"

THttpSettings LoadHttpSettings(const TSettingsFile& file) {
    THttpSettings settings;
    if (!file.Error().empty()) return settings;  // told by the other readers
    const TSettingsSection http(file.AsIs(), "http");
    settings.Enabled = http.Bool("Enabled", settings.Enabled);
    if (http.Has("Listen")) {
        const std::vector<std::string> listen = SplitSettingsList(http.String("Listen", ""));
        if (listen.empty())
            http.Refuse("Listen", Utf8ToCp1251("нужен список адресов через запятую"),
                        "127.0.0.1,::1");
        else
            settings.Listen = listen;
    }
    // 0: a free port the system picks; the log line names it.
    settings.Port = http.Integer("Port", settings.Port, 0, 65535);
    return settings;
}

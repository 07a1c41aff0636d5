#include "service/MonitorServices.h"

#include "support/Cp1251.h"
#include "support/MyLog.h"
#include "support/SettingsSection.h"

TMonitorServices::TMonitorServices(TMonitorState& monitor, const TAppFolders& folders,
                                   const TSettingsFile& settings)
    : Server(StartNutServer(monitor, settings)),
      Actions(
          monitor, [this] { return Server ? Server->LoggedIn() : 0; }, folders.StateDir),
      Shutdown(LoadShutdownSettings(settings), monitor, Actions),
      Control(monitor, TControlChannel::SocketPath(folders.StateDir)),
      FMonitor(monitor) {
    Control.Start();
    StartEvents(settings);
}

void TMonitorServices::StartEvents(const TSettingsFile& settings) {
    Events.reset();
    EventSettings = LoadEventSettings(settings);
    if (EventSettings.AnyAction())
        Events = std::make_unique<TEventService>(FMonitor, EventSettings, UpsNameOf(settings));
}

std::string UpsNameOf(const TSettingsFile& settings) {
    // Read as the server reads it; a name it refuses is told by it.
    const std::string name = TSettingsSection(settings.AsIs(), "nut").String("UpsName", "ups");
    return name.empty() ||
                   name.find_first_not_of(
                       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-.") !=
                       std::string::npos
               ? "ups"
               : name;
}

void LogEventsSummary(const TEventSettings& s, const std::string& upsName) {
    const std::vector<std::unique_ptr<IEventAction>> actions = MakeEventActions(s, upsName);
    if (actions.empty()) {
        LogAdd(Utf8ToCp1251("Настройки [events]: уведомлений о событиях нет"));
        return;
    }
    std::string names, events;
    for (const auto& action : actions) names += (names.empty() ? "" : ", ") + action->Name();
    if (s.Events.all())
        events = "все";
    else
        for (int i = 0; i < kEventKinds; ++i)
            if (s.Events.test(size_t(i)))
                events += (events.empty() ? "" : ", ") + std::string(EventName(TEventKind(i)));
    LogAdd(Utf8ToCp1251(
        "Настройки [events]: " + names + "; события: " + (events.empty() ? "никакие" : events) +
        "; OnBatteryDelay " + std::to_string(s.Limits.OnBatteryDelaySeconds) +
        " с, LinkLostDelay " + std::to_string(s.Limits.LinkLostDelaySeconds) + " с"));
}

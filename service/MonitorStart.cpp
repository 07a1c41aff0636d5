#include "service/MonitorStart.h"

#include "settings/_globals.h"
#include "support/Cp1251.h"

namespace {

std::string Cp(const char* utf8) { return Utf8ToCp1251(utf8); }

// What the protective shutdown will do, or why it will not, and each trigger
// that cannot fire because what it reads is not polled.
void TellTheShutdown(const TShutdownSettings& s, const std::string& polled) {
    const std::string prefix = Cp("Настройки [shutdown]: ");
    if (s.Command.empty()) {
        LogWarning(prefix + Cp("выключение компьютера выключено: Command не задан"));
        return;
    }
    const auto notPolled = [&](const char* key, char command) {
        LogWarning(prefix + key + Cp(": ") + std::string(1, command) +
                   Cp(" не опрашивается, это условие не сработает"));
    };
    std::string triggers;
    const auto add = [&](const std::string& trigger) {
        triggers += (triggers.empty() ? "" : ", ") + trigger;
    };
    if (s.BatteryLow) add(Cp("батарея разряжена"));
    if (s.OnBatterySeconds > 0)
        add(Cp("на батареях ") + std::to_string(s.OnBatterySeconds) + Cp(" с"));
    if (s.ChargePercent > 0) {
        add(Cp("заряд ") + std::to_string(s.ChargePercent) + " %");
        if (polled.find('f') == std::string::npos) notPolled("ChargePercent", 'f');
    }
    if (s.RuntimeMinutes > 0) {
        add(Cp("время работы ") + std::to_string(s.RuntimeMinutes) + Cp(" мин"));
        if (polled.find('j') == std::string::npos) notPolled("RuntimeMinutes", 'j');
    }
    if (s.LinkLostSeconds > 0)
        add(Cp("связь потеряна на батареях ") + std::to_string(s.LinkLostSeconds) + Cp(" с"));
    LogAdd(prefix + Cp("выключение компьютера включено: ") +
           (triggers.empty() ? Cp("условий нет, только FSD основного клиента NUT") : triggers) +
           Cp("; отсчёт ") + std::to_string(s.Countdown) + Cp(" с, ожидание клиентов NUT до ") +
           std::to_string(s.SecondariesWait) + Cp(" с"));
}

}  // namespace

TMonitorStart::TMonitorStart(const std::string& exePath,
                             const std::function<TStandardFolders()>& standardFolders)
    : FFolders(ResolveAppFolders(exePath, standardFolders)),
      FFolderProblems(PrepareUserFolders(FFolders)) {}

void TMonitorStart::LogFolderProblems() const {
    for (const std::string& problem : FFolderProblems) LogWarning(problem);
}

std::string TMonitorStart::LoadCatalogue() const { return LoadCommandTable(FFolders.CatalogueDir); }

void TMonitorStart::LoadSettings(TMyLogClass* log) {
    FSettings = TSettingsFile(FFolders.SettingsFile);
    if (!FSettings.Exists())
        LogError(Cp("Настройки: файла ") + Utf8ToCp1251(FFolders.SettingsFile) +
                 Cp(" нет; действуют встроенные значения"));
    Config_Load(FSettings);
    if (log) log->SetMaxFileSize(LogMaxSize);
}

std::unique_ptr<TMonitorServices> TMonitorStart::StartServices(TMonitorState& monitor) const {
    auto services = std::make_unique<TMonitorServices>(monitor, FFolders, FSettings);
    // Every reader has had its sections: what none of them read is a name
    // the administrator got wrong.
    FSettings.ReportUnread();
    const std::string polled = PolledCommands();
    if (ScanList.empty())
        LogWarning(Cp("Настройки [ScanParams]: список опроса пуст, ИБП не опрашивается (только ") +
                   Cp("его сигналы тревоги)"));
    LogAdd(Cp("Настройки: порт ") + PortName + ", " + std::to_string(BaudRate) +
           Cp(" бит/с; опрашиваются ") + EscapedBytes(polled));
    if (services->Server) {
        const size_t users = services->Server->Settings().Users.size();
        LogAdd(users > 0 ? "NUT: " + std::to_string(users) + " user(s) may log in"
                         : "NUT: no user may log in (no [nut.user NAME] section)");
    }
    TellTheShutdown(services->Shutdown.Settings(), polled);
    return services;
}

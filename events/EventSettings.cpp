#include "events/EventSettings.h"

#include "support/CommandLine.h"
#include "support/Cp1251.h"
#include "support/MyLog.h"
#include "support/SettingsSection.h"

namespace {

constexpr int kHourSeconds = 60 * 60;

// Words separated by commas or blanks.
std::vector<std::string> ListOf(const std::string& text) {
    std::vector<std::string> items;
    std::string item;
    for (const char c : text + ",") {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!item.empty()) items.push_back(std::move(item));
            item.clear();
        } else {
            item += c;
        }
    }
    return items;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

TEventSettings LoadEventSettings(const TSettingsFile& file) {
    TEventSettings settings;
    if (!file.Error().empty()) return settings;  // told by the other readers
    const TSettingsSection s(file.AsIs(), "events");
    settings.Command = s.String("Command", "");
    if (!settings.Command.empty()) {
        const std::vector<std::string> words = SplitCommandLine(settings.Command);
        if (words.empty() || !CanRunProgram(words.front()))
            LogWarning(Utf8ToCp1251("Настройки [events] Command: программа \"") +
                       (words.empty() ? "" : OutsideTextForLog(words.front())) +
                       Utf8ToCp1251("\" не найдена или не исполняется"));
    }
    settings.Webhook = s.String("Webhook", "");
    if (!settings.Webhook.empty() && !StartsWith(settings.Webhook, "http://") &&
        !StartsWith(settings.Webhook, "https://")) {
        // The value is not logged: a URL may hold a token.
        LogWarning(Utf8ToCp1251("Настройки [events] Webhook: нужен адрес http:// или https://; ") +
                   Utf8ToCp1251("запросы не отправляются"));
        settings.Webhook.clear();
    }
    const std::string format = s.String("WebhookFormat", "json");
    if (format == "text")
        settings.WebhookText = true;
    else if (format != "json")
        s.Refuse("WebhookFormat", Utf8ToCp1251("нужно json или text"), "json");
    settings.MailTo = ListOf(s.String("MailTo", ""));
    settings.MailServer = s.String("MailServer", "");
    if (!settings.MailServer.empty() && !StartsWith(settings.MailServer, "smtp://") &&
        !StartsWith(settings.MailServer, "smtps://")) {
        LogWarning(
            Utf8ToCp1251("Настройки [events] MailServer: нужен адрес smtp:// или smtps://; ") +
            Utf8ToCp1251("письма идут через MailCommand"));
        settings.MailServer.clear();
    }
    settings.MailUser = s.String("MailUser", "");
    settings.MailPassword = s.String("MailPassword", "");
    settings.MailCommand = s.String("MailCommand", settings.MailCommand);
    settings.MailFrom = s.String("MailFrom", "ulmora-monitor@" + HostName());
    if (s.Has("Events")) {
        settings.Events.reset();
        for (const std::string& name : ListOf(s.String("Events", ""))) {
            if (const auto kind = EventByName(name))
                settings.Events.set(size_t(*kind));
            else
                LogWarning(Utf8ToCp1251("Настройки [events] Events: нет события ") +
                           OutsideTextForLog(name));
        }
    }
    TEventLimits& l = settings.Limits;
    l.OnBatteryDelaySeconds = s.Integer("OnBatteryDelay", l.OnBatteryDelaySeconds, 0, kHourSeconds);
    l.LinkLostDelaySeconds = s.Integer("LinkLostDelay", l.LinkLostDelaySeconds, 0, kHourSeconds);
    l.LoadAbovePercent = s.Integer("LoadAbove", 0, 0, 200);
    l.RuntimeBelowMinutes = s.Integer("RuntimeBelow", 0, 0, 24 * 60);
    l.TemperatureAboveC = s.Integer("TemperatureAbove", 0, 0, 150);
    settings.ActionTimeoutSeconds =
        s.Integer("ActionTimeout", settings.ActionTimeoutSeconds, 1, kHourSeconds);
    return settings;
}

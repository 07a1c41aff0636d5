#include "monitor/PowerStatus.h"

#include "monitor/ReadingText.h"
#include "monitor/ReplyPresentation.h"
#include "settings/_globals.h"
#include "support/Cp1251.h"
#include "support/Tick.h"

namespace {

// The replies the tooltip shows, in its order: charge, runtime, load.
constexpr char kDetailLetters[] = {'f', 'j', 'P'};

}  // namespace

std::string PowerStateText(const TMonitorSnapshot& monitor) {
    switch (monitor.State()) {
        case TPowerState::Disconnected:
            return Utf8ToCp1251("Нет связи с ИБП");
        case TPowerState::OnLine:
            return Utf8ToCp1251("Питание от сети");
        case TPowerState::OnBattery:
            return Utf8ToCp1251("Питание от батарей");
        case TPowerState::BatteryLow:
            return Utf8ToCp1251(monitor.Power.ShutdownPending ? "Выключение нагрузки"
                                                              : "Батарея разряжена");
        case TPowerState::Fault:
            break;
    }
    std::string text;
    auto add = [&text](const char* words) {
        if (!text.empty()) text += ", ";
        text += Utf8ToCp1251(words);
    };
    if (monitor.Power.Overload) add("Перегрузка");
    if (monitor.Power.ReplaceBattery) add("Требуется замена батарей");
    if (monitor.Power.Abnormal) add("Аварийное состояние");
    return text;
}

std::string PowerDetails(const TMonitorSnapshot& monitor) {
    std::string text = monitor.Caps.Model;
    for (const char letter : kDetailLetters) {
        // The latest reply that came, also when a later exchange failed.
        const auto value = monitor.Replies.find(letter);
        if (value == monitor.Replies.end()) continue;
        std::string description = std::string("[") + letter + "]", units;
        if (CommandTable) {
            const int row = CommandTable->Locate("Cmd", std::to_string(uint8_t(letter)), 0);
            if (row >= 0) {
                description = CommandTable->GetField(row, "Desc", description);
                units = CommandTable->GetField(row, "Units", "");
            }
        }
        if (!text.empty()) text += '\n';
        text += ParameterLine(description, value->second.Text, units);
    }
    return text;
}

std::string PowerToolTip(const TMonitorSnapshot& monitor) {
    std::string text = AppName + "\n" + PowerStateText(monitor);
    if (monitor.Shutdown.Counting)
        text += "\n" + ShutdownCountdownText(monitor.Shutdown, GetTickCount());
    if (const std::string details = PowerDetails(monitor); !details.empty()) text += "\n" + details;
    return text;
}

namespace {

std::string Age(uint32_t since, uint32_t now) {
    return std::to_string(TickElapsed(since, now) / 1000) + Utf8ToCp1251(" с назад");
}

std::string RunText(const TMonitorSnapshot& m, uint32_t now) {
    const auto cp = [](const char* utf8) { return Utf8ToCp1251(utf8); };
    switch (m.Run) {
        case TRunState::Stopped:
            return cp("наблюдение остановлено");
        case TRunState::Starting:
            return cp("подключение к ") + m.PortName;
        case TRunState::Lost:
            return cp("потеряна, ") + m.PortName;
        case TRunState::Connected:
            return cp("есть, ") + m.PortName +
                   (m.Fresh(now) ? "" : cp(", данные устарели (") + Age(m.LastDataTick, now) + ")");
    }
    return "";
}

}  // namespace

std::string StatusReport(const TMonitorSnapshot& m, uint32_t now) {
    const auto cp = [](const char* utf8) { return Utf8ToCp1251(utf8); };
    std::string text;
    const auto line = [&text](const std::string& name, const std::string& value) {
        text += name + ": " + value + "\n";
    };
    line(cp("Монитор"), AppName + " " + AppVersion);
    line(cp("Связь с ИБП"), RunText(m, now));
    const std::string state = PowerStateText(m);
    line(cp("Состояние"), state.empty() ? cp("нет данных") : state);
    const TShownReadings shown = ShownReadings(m);
    // The register first, beside the state it tells.
    for (const TShownReading& r : shown.Readings)
        if (r.Command == 'Q' && !r.Record->Failed) line(r.Description, r.Text);
    for (const TShownReading& r : shown.Readings) {
        if (r.Command == 'Q') continue;
        line(r.Description, r.Text + (r.Units.empty() ? "" : " " + r.Units) + " (" +
                                Age(r.Record->Tick, now) +
                                (r.Record->Failed ? cp(", последний опрос не удался") : "") + ")");
    }
    std::string shutdown;
    if (!m.Shutdown.Armed)
        shutdown = cp("выключено (в [shutdown] нет Command)");
    else if (m.Shutdown.Counting)
        shutdown = ShutdownCountdownText(m.Shutdown, now) + ": " + m.Shutdown.Reason;
    else
        shutdown = cp("включено, ожидание");
    line(cp("Выключение компьютера"), shutdown);
    line(cp("Флаг FSD"),
         m.ForcedShutdown ? cp("установлен (") + m.ForcedBy + ")" : cp("не установлен"));
    if (!shown.Identity.empty()) {
        text += "\n" + cp("ИБП") + "\n";
        for (const TShownReading& r : shown.Identity) line("  " + r.Description, r.Text);
    }
    return text;
}

std::string ShutdownCountdownText(const TShutdownCountdown& countdown, uint32_t nowTick) {
    // The deadline lies ahead: the tick's difference read as signed.
    const int32_t left = int32_t(countdown.DeadlineTick - nowTick);
    const int seconds = left <= 0 ? 0 : (left + 999) / 1000;
    return Utf8ToCp1251("Выключение компьютера через ") + std::to_string(seconds) +
           Utf8ToCp1251(" с");
}

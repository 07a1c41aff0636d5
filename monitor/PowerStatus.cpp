#include "monitor/PowerStatus.h"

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

std::string ShutdownCountdownText(const TShutdownCountdown& countdown, uint32_t nowTick) {
    // The deadline lies ahead: the tick's difference read as signed.
    const int32_t left = int32_t(countdown.DeadlineTick - nowTick);
    const int seconds = left <= 0 ? 0 : (left + 999) / 1000;
    return Utf8ToCp1251("Выключение компьютера через ") + std::to_string(seconds) +
           Utf8ToCp1251(" с");
}

std::string AlarmSummary(uint8_t alert) {
    const std::string text = AlarmText(alert);
    return text.empty() ? Utf8ToCp1251("Сигнал ИБП ") + "\"" + char(alert) + "\"" : text;
}

TUrgency AlarmUrgency(uint8_t alert) {
    return alert == '!' || alert == '%' ? TUrgency::Critical : TUrgency::Normal;
}

std::string ConnectionSummary(TConnectionChange change) {
    switch (change) {
        case TConnectionChange::Lost:
            return Utf8ToCp1251("Связь с ИБП потеряна");
        case TConnectionChange::Regained:
            return Utf8ToCp1251("Связь с ИБП восстановлена");
        case TConnectionChange::None:
            break;
    }
    return "";
}

/*
 * Folds connection notices, alert characters and register replies into a few flags, from which one
 * state, its wording and the tooltip are worked out on request. Connection, Alert and Reply write
 * the flags; State ranks them, and StateText and ToolTip build on its answer. Start and Stop
 * bracket a run and decide whether a change of the line is announced. The free functions at the
 * end word the notifications.
 */
#include "app/PowerStatus.h"

#include "app/ReplyPresentation.h"
#include "app/_globals.h"
#include "support/Cp1251.h"

namespace {

// Status register bits.
constexpr uint8_t kStatusOnBattery = 0x10;
constexpr uint8_t kStatusOverload = 0x20;
constexpr uint8_t kStatusBatteryLow = 0x40;
constexpr uint8_t kStatusReplaceBattery = 0x80;

// The replies the tooltip shows, in its order: charge, runtime, load.
constexpr char kDetailLetters[] = {'f', 'j', 'P'};

}  // namespace

// Must run before the new worker's first notice: it lifts the silence set by Stop and forgets an
// earlier loss, so the first connection is not reported as regained. The model and the kept
// readings stay.
void TPowerStatus::Start() {
    FStopping = false;
    FConnected = false;
    FLost = false;
}

void TPowerStatus::Stop() { FStopping = true; }

void TPowerStatus::Model(const std::string& model) {
    FModel = model;
    ++FRevision;
}

// Reports edges only. After Start, the notices false, true, false, false, true give None, None,
// Lost, None, Regained: an attempt that never connected is no loss, and a repeated failure is told
// once.
TConnectionChange TPowerStatus::Connection(bool connected) {
    ++FRevision;
    const bool was = FConnected;
    FConnected = connected;
    // What was known of the unit is not known any more; a new connection
    // learns it again from the register and the alerts.
    FOnBattery = FBatteryLow = FOverload = FReplaceBattery = FAbnormal = FShutdownPending = false;
    // Tested after the flags are updated, so the state still follows a notice that comes after
    // Stop; only the announcement is dropped.
    if (FStopping) return TConnectionChange::None;
    if (connected && FLost) {
        FLost = false;
        return TConnectionChange::Regained;
    }
    if (!connected && was) {
        FLost = true;
        return TConnectionChange::Lost;
    }
    return TConnectionChange::None;
}

void TPowerStatus::Alert(uint8_t alert) {
    ++FRevision;
    switch (alert) {
        case '!':
            FOnBattery = true;
            break;
        case '$':
            FOnBattery = false;
            break;
        case '%':
            FBatteryLow = true;
            break;
        case '+':
            FBatteryLow = false;
            break;
        case '?':
            FAbnormal = true;
            break;
        case '=':
            FAbnormal = false;
            // Overload is set by the register alone, yet this alert clears it too.
            FOverload = false;
            break;
        case '#':
            FReplaceBattery = true;
            break;
        case '*':
            // No alert takes this back; it stands until the next connection notice.
            FShutdownPending = true;
            break;
        default:
            break;
    }
}

void TPowerStatus::Reply(char letter, const std::string& reply) {
    if (IsFailureReply(reply)) return;
    if (letter == 'Q') {
        const auto status = StatusRegisterByte(reply);
        if (!status) return;
        // A register of 0x50 gives on battery and low battery. These four flags are overwritten
        // together, even where an alert set them; the abnormal and shutdown flags are not read
        // from the register and stay.
        const bool onBattery = *status & kStatusOnBattery, overload = *status & kStatusOverload,
                   low = *status & kStatusBatteryLow, replace = *status & kStatusReplaceBattery;
        if (onBattery == FOnBattery && overload == FOverload && low == FBatteryLow &&
            replace == FReplaceBattery)
            return;
        FOnBattery = onBattery;
        FOverload = overload;
        FBatteryLow = low;
        FReplaceBattery = replace;
        ++FRevision;
        return;
    }
    for (const char shown : kDetailLetters) {
        if (letter != shown) continue;
        std::string& value = FValues[letter];
        if (value != reply) {
            value = reply;
            ++FRevision;
        }
    }
}

// The first match wins: a unit on battery with an overload gives OnBattery, while a low battery or
// a pending shutdown outranks both.
TPowerState TPowerStatus::State() const {
    if (!FConnected) return TPowerState::Disconnected;
    if (FBatteryLow || FShutdownPending) return TPowerState::BatteryLow;
    if (FOnBattery) return TPowerState::OnBattery;
    if (FOverload || FReplaceBattery || FAbnormal) return TPowerState::Fault;
    return TPowerState::OnLine;
}

std::string TPowerStatus::StateText() const {
    switch (State()) {
        case TPowerState::Disconnected:
            return Utf8ToCp1251("Нет связи с ИБП");
        case TPowerState::OnLine:
            return Utf8ToCp1251("Питание от сети");
        case TPowerState::OnBattery:
            return Utf8ToCp1251("Питание от батарей");
        case TPowerState::BatteryLow:
            return Utf8ToCp1251(FShutdownPending ? "Выключение нагрузки" : "Батарея разряжена");
        case TPowerState::Fault:
            break;
    }
    // Only Fault gets here, so at least one of the three flags is set and the text is not empty.
    // When several are set, their phrases are joined by commas.
    std::string text;
    auto add = [&text](const char* words) {
        if (!text.empty()) text += ", ";
        text += Utf8ToCp1251(words);
    };
    if (FOverload) add("Перегрузка");
    if (FReplaceBattery) add("Требуется замена батарей");
    if (FAbnormal) add("Аварийное состояние");
    return text;
}

std::string TPowerStatus::Details() const {
    std::string text = FModel;
    for (const char letter : kDetailLetters) {
        const auto value = FValues.find(letter);
        if (value == FValues.end()) continue;
        std::string description = std::string("[") + letter + "]", units;
        if (CommandTable) {
            // Rows are found by the character's decimal code, so 'f' is looked up as "102".
            // Without a table or a row the line keeps "[f]" as its description and has no units.
            const int row = CommandTable->Locate("Cmd", std::to_string(uint8_t(letter)), 0);
            if (row >= 0) {
                description = CommandTable->GetField(row, "Desc", description);
                units = CommandTable->GetField(row, "Units", "");
            }
        }
        if (!text.empty()) text += '\n';
        text += ParameterLine(description, value->second, units);
    }
    return text;
}

std::string TPowerStatus::ToolTip() const {
    std::string text = AppName + "\n" + StateText();
    if (const std::string details = Details(); !details.empty()) text += "\n" + details;
    return text;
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

#include "events/PowerEvents.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "support/Cp1251.h"
#include "support/MyLog.h"
#include "support/Tick.h"

namespace {

constexpr std::array<const char*, kEventKinds> kNames = {
    "ONBATT",   "ONLINE",     "LOWBATT",  "REPLBATT",       "COMMBAD",
    "COMMOK",   "FSD",        "SHUTDOWN", "SHUTDOWNCANCEL", "OVERLOAD",
    "LOADHIGH", "RUNTIMELOW", "TEMPHIGH", "SELFTESTFAIL",   "SHUTDOWNCMD",
};

constexpr uint32_t kMsPerSecond = 1000;

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

const char* EventName(TEventKind kind) { return kNames[size_t(kind)]; }

std::optional<TEventKind> EventByName(std::string_view name) {
    std::string upper(name);
    for (char& c : upper) c = char(std::toupper(uint8_t(c)));
    for (int i = 0; i < kEventKinds; ++i)
        if (upper == kNames[size_t(i)]) return TEventKind(i);
    return std::nullopt;
}

TEventReadings ReadingsOf(const TMonitorSnapshot& s) {
    return {s.Reading('f'), s.Reading('j'), s.Reading('P'), s.Reading('L'), s.Reading('C')};
}

namespace {

// The readings' names, in the order of TEventReadings.
constexpr std::array<const char*, 5> kReadingNames = {"charge", "runtime_minutes", "load",
                                                      "input_voltage", "temperature"};

std::array<std::optional<double>*, 5> Fields(TEventReadings& r) {
    return {&r.Charge, &r.RuntimeMinutes, &r.Load, &r.InputVoltage, &r.Temperature};
}

}  // namespace

std::string ReadingsText(const TEventReadings& readings) {
    TEventReadings copy = readings;
    std::string text;
    const auto fields = Fields(copy);
    for (size_t i = 0; i < fields.size(); ++i)
        if (*fields[i]) text += std::string(kReadingNames[i]) + "=" + Number(**fields[i]) + "\n";
    return text;
}

TEventReadings ParseReadingsText(const std::string& text) {
    TEventReadings readings;
    const auto fields = Fields(readings);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        for (size_t i = 0; i < fields.size(); ++i) {
            if (line.compare(0, equals, kReadingNames[i]) != 0) continue;
            double value = 0;
            const char* begin = line.data() + equals + 1;
            const auto [stop, error] = std::from_chars(begin, line.data() + line.size(), value);
            if (error == std::errc() && stop == line.data() + line.size()) *fields[i] = value;
        }
    }
    return readings;
}

TUrgency EventUrgency(TEventKind kind) {
    switch (kind) {
        case TEventKind::OnBattery:
        case TEventKind::LowBattery:
        case TEventKind::Shutdown:
        case TEventKind::ForcedShutdown:
        case TEventKind::ShutdownCommand:
            return TUrgency::Critical;
        default:
            return TUrgency::Normal;
    }
}

std::string EventMessage(TEventKind kind, const TEventReadings& r) {
    const auto charge = [&r] {
        return r.Charge ? ", заряд батареи " + Number(*r.Charge) + " %" : std::string();
    };
    const auto runtime = [&r] {
        return r.RuntimeMinutes ? ", осталось " + Number(*r.RuntimeMinutes) + " мин"
                                : std::string();
    };
    switch (kind) {
        case TEventKind::OnBattery:
            return "ИБП перешёл на питание от батарей" + charge() + runtime();
        case TEventKind::OnLine:
            return "Питание от сети восстановлено" + charge();
        case TEventKind::LowBattery:
            return "Батарея ИБП разряжена" + charge() + runtime();
        case TEventKind::ReplaceBattery:
            return "ИБП требует замены батарей";
        case TEventKind::CommBad:
            return "Связь с ИБП потеряна";
        case TEventKind::CommOk:
            return "Связь с ИБП восстановлена";
        case TEventKind::ForcedShutdown:
            return "Установлен флаг принудительного выключения (FSD)";
        case TEventKind::Shutdown:
            return "Начат отсчёт выключения компьютера" + charge() + runtime();
        case TEventKind::ShutdownCancel:
            return "Выключение компьютера отменено";
        case TEventKind::Overload:
            return "Перегрузка ИБП";
        case TEventKind::LoadHigh:
            return "Высокая нагрузка ИБП" +
                   (r.Load ? ": " + Number(*r.Load) + " %" : std::string());
        case TEventKind::RuntimeLow:
            return "Мало времени работы от батарей" + runtime();
        case TEventKind::TemperatureHigh:
            return "Высокая температура ИБП" +
                   (r.Temperature ? ": " + Number(*r.Temperature) + " °C" : std::string());
        case TEventKind::SelfTestFail:
            return "Самотестирование ИБП не пройдено";
        case TEventKind::ShutdownCommand:
            return "Команда выключения компьютера выполнена";
    }
    return "";
}

void TEventTracker::Emit(TEventKind kind, const TMonitorSnapshot& s) {
    TPowerEvent event;
    event.Kind = kind;
    event.Readings = ReadingsOf(s);
    event.Message = EventMessage(kind, event.Readings);
    // The decision's own words, as the countdown shows them.
    const TShutdownRecord& shutdown = s.Shutdown;
    if (kind == TEventKind::Shutdown && !shutdown.Reason.empty())
        event.Message = "Выключение компьютера " +
                        (shutdown.CountdownSeconds > 0
                             ? "через " + std::to_string(shutdown.CountdownSeconds) + " с"
                             : std::string("сейчас")) +
                        ": " + Cp1251ToUtf8(shutdown.Reason);
    if (kind == TEventKind::ShutdownCommand) {
        event.ExitStatus = shutdown.ExitStatus;
        event.Message =
            "Команда выключения компьютера " +
            (!shutdown.CommandStarted ? std::string("не запустилась")
             : shutdown.Signal != 0 ? "прервана сигналом " + std::to_string(shutdown.Signal)
                                    : "завершилась с кодом " + std::to_string(shutdown.ExitStatus));
    }
    event.Time = std::time(nullptr);
    FOut.push_back(std::move(event));
}

void TEventTracker::FlushOnBattery(const TMonitorSnapshot& s) {
    if (!FOnBatteryPending) return;
    FOnBatteryPending = false;
    FOnBatteryTold = true;
    Emit(TEventKind::OnBattery, s);
}

std::vector<TPowerEvent> TEventTracker::Update(const TMonitorSnapshot& s, uint32_t now) {
    FOut.clear();
    // STOP, and a run before its connection, are no evidence of anything:
    // what was told stays told, nothing new is said.
    if (s.Run == TRunState::Stopped || s.Run == TRunState::Starting) return {};
    // The cancellations counted before the first look are no news.
    const bool first = !FStarted;
    FStarted = true;

    // The line: lost, told after the delay; back, told only after a told loss.
    const bool lost = s.Run == TRunState::Lost;
    if (lost != FLost) {
        FLost = lost;
        if (lost) {
            FLostSince = now;
            FCommBadPending = true;
        } else if (FCommBadPending) {
            FCommBadPending = false;
            LogAdd(Utf8ToCp1251("События: связь с ИБП прерывалась ненадолго, действия не ") +
                   Utf8ToCp1251("запускались"));
        } else if (FCommBadTold) {
            FCommBadTold = false;
            Emit(TEventKind::CommOk, s);
        }
    }
    if (FCommBadPending &&
        TickElapsed(FLostSince, now) >= uint32_t(FLimits.LinkLostDelaySeconds) * kMsPerSecond) {
        FCommBadPending = false;
        FCommBadTold = true;
        Emit(TEventKind::CommBad, s);
    }

    // The power, on the UPS's word twice.
    const bool onBattery = s.Power.OnBatteryConfirmed;
    if (onBattery != FOnBattery) {
        FOnBattery = onBattery;
        if (onBattery) {
            FOnBatterySince = now;
            FOnBatteryPending = true;
        } else if (FOnBatteryPending) {
            FOnBatteryPending = false;
            LogAdd(Utf8ToCp1251("События: питание от батарей меньше ") +
                   std::to_string(FLimits.OnBatteryDelaySeconds) +
                   Utf8ToCp1251(" с (OnBatteryDelay), действия не запускались"));
        } else if (FOnBatteryTold) {
            FOnBatteryTold = false;
            Emit(TEventKind::OnLine, s);
        }
    }
    if (FOnBatteryPending &&
        TickElapsed(FOnBatterySince, now) >= uint32_t(FLimits.OnBatteryDelaySeconds) * kMsPerSecond)
        FlushOnBattery(s);

    // The rest is told as it rises.
    const auto rises = [](bool now, bool& was) {
        const bool rose = now && !was;
        was = now;
        return rose;
    };
    if (rises(s.Power.BatteryLowConfirmed && onBattery, FLowBattery)) {
        FlushOnBattery(s);
        Emit(TEventKind::LowBattery, s);
    }
    if (rises(s.ForcedShutdown, FForced)) {
        FlushOnBattery(s);
        Emit(TEventKind::ForcedShutdown, s);
    }
    // Each decision, also one whose countdown (0 s) was over before this look.
    if (s.Shutdown.Decisions != FDecisions) {
        FDecisions = s.Shutdown.Decisions;
        if (!first || s.Shutdown.Counting()) {
            FlushOnBattery(s);
            Emit(TEventKind::Shutdown, s);
        }
    }
    if (s.Shutdown.Cancellations != FCancellations) {
        if (!first) Emit(TEventKind::ShutdownCancel, s);
        FCancellations = s.Shutdown.Cancellations;
    }
    if (s.Shutdown.CommandsEnded != FCommandsEnded) {
        if (!first) Emit(TEventKind::ShutdownCommand, s);
        FCommandsEnded = s.Shutdown.CommandsEnded;
    }
    if (rises(s.Power.ReplaceBattery, FReplaceBattery)) Emit(TEventKind::ReplaceBattery, s);
    if (rises(s.Power.Overload, FOverload)) Emit(TEventKind::Overload, s);

    // Thresholds, each with a margin before it clears.
    const auto edge = [&](bool& high, std::optional<double> value, double limit, double margin,
                          bool above, TEventKind kind) {
        if (limit <= 0 || !value) return;
        const bool past = above ? *value > limit : *value < limit;
        const bool back = above ? *value <= limit - margin : *value >= limit + margin;
        if (!high && past) {
            high = true;
            Emit(kind, s);
        } else if (high && back) {
            high = false;
        }
    };
    edge(FLoadHigh, s.Reading('P'), FLimits.LoadAbovePercent, TEventLimits::kLoadMargin, true,
         TEventKind::LoadHigh);
    if (onBattery)
        edge(FRuntimeLow, s.Reading('j'), FLimits.RuntimeBelowMinutes, TEventLimits::kRuntimeMargin,
             false, TEventKind::RuntimeLow);
    else
        FRuntimeLow = false;
    edge(FTemperatureHigh, s.Reading('C'), FLimits.TemperatureAboveC,
         TEventLimits::kTemperatureMargin, true, TEventKind::TemperatureHigh);

    // The self-test's result, as it changes: BT (battery) or NG (not good).
    if (const TReplyRecord* x = s.Reply('X')) {
        const bool failed = x->Text == "BT" || x->Text == "NG";
        if (rises(failed, FSelfTestFailed)) Emit(TEventKind::SelfTestFail, s);
    }
    return std::move(FOut);
}

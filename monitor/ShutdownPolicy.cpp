#include "monitor/ShutdownPolicy.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>

#include "support/Cp1251.h"
#include "support/MyLog.h"
#include "support/Tick.h"

namespace {

constexpr uint32_t kMsPerSecond = 1000;
// The countdown is told in the log every this many seconds, and each of the last ones.
constexpr int kAnnounceEverySeconds = 10;
constexpr int kAnnounceLastSeconds = 5;
// After a command that did not end the machine, the flag is cleared at the
// earliest this long after the power is back (or was never gone).
constexpr int kMinRehearsalSeconds = 10;
// The command's exit status as a shell's $? tells it: a command that could
// not be started, and one ended by a signal (128 + its number).
constexpr int kExitNotStarted = 127;
constexpr int kExitBySignal = 128;

std::string Cp(const char* utf8) { return Utf8ToCp1251(utf8); }

std::string Decimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

int64_t WallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string ClockNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

}  // namespace

TShutdownPolicy::TShutdownPolicy(TShutdownSettings settings, TMonitorState& monitor,
                                 IShutdownActions& actions)
    : FSettings(std::move(settings)), FMonitor(monitor), FActions(actions) {
    FCancelsSeen = FMonitor.Snapshot().CancelRequests;
    Publish();
}

void TShutdownPolicy::Reconfigure(TShutdownSettings settings, uint32_t now) {
    FSettings = std::move(settings);
    const bool counting =
        FPhase == TShutdownPhase::Countdown || FPhase == TShutdownPhase::WaitingForSecondaries;
    if (counting && !Enabled())
        End(TShutdownCancel::Settings, Cp("в настройках больше нет команды выключения"));
    if (!Enabled()) FPhase = TShutdownPhase::Watching;
    if (FPhase == TShutdownPhase::Countdown) FLastAnnounced = SecondsLeft(now);
    Publish();
}

int TShutdownPolicy::SecondsLeft(uint32_t nowTick) const {
    if (FPhase != TShutdownPhase::Countdown) return 0;
    const int64_t left =
        int64_t(FSettings.Countdown) * kMsPerSecond - TickElapsed(FPhaseStart, nowTick);
    return left <= 0 ? 0 : int((left + kMsPerSecond - 1) / kMsPerSecond);
}

void TShutdownPolicy::Update(uint32_t now) {
    if (!Enabled()) return;
    if (const std::optional<TCommandEnd> end = FActions.Poll()) CommandEnded(*end);
    const TMonitorSnapshot s = FMonitor.Snapshot();
    if (s.CancelRequests != FCancelsSeen) CancelAsked(s, now);
    // A flag cleared (by a request, or after a rehearsal) may come again.
    if (!s.ForcedShutdown) FForcedHandled = false;
    const bool stopped = s.Run == TRunState::Stopped;
    const bool counting =
        FPhase == TShutdownPhase::Countdown || FPhase == TShutdownPhase::WaitingForSecondaries;

    // STOP is no evidence of anything: a countdown ends with it, and the next
    // START knows nothing yet.
    if (stopped && !FStopped && counting)
        End(TShutdownCancel::Stopped, Cp("наблюдение остановлено (STOP)"));
    FStopped = stopped;
    // Only the confirmed word decides: one garbled reading, or an alert made
    // of line noise, neither starts a decision nor ends one.
    const bool onBattery = !stopped && s.Power.OnBatteryConfirmed;
    if (onBattery != FOnBattery) {
        FOnBattery = onBattery;
        if (onBattery) {
            FOnBatterySince = now;
        } else {
            // The power is back ("$", or a register on line): a later failure
            // starts afresh.
            if (!stopped && (FPhase != TShutdownPhase::Watching || FCommandRan) &&
                FRecord.Decisions > 0)
                FRecord.PowerBackMs = WallClockMs();
            if (!stopped && (FPhase == TShutdownPhase::Countdown ||
                             FPhase == TShutdownPhase::WaitingForSecondaries))
                End(TShutdownCancel::PowerBack, Cp("питание от сети восстановлено"));
            if (FPhase == TShutdownPhase::CommandRun) FPhase = TShutdownPhase::Watching;
            FFailureDecided = false;
            Publish();
        }
    }
    const bool lost = onBattery && s.Run == TRunState::Lost;
    if (lost != FLost) {
        FLost = lost;
        FLostSince = now;
    }

    switch (FPhase) {
        case TShutdownPhase::Watching: {
            std::string reason;
            if (s.ForcedShutdown && !FForcedHandled && s.ForcedBy != kOwnForcer) {
                FForcedHandled = true;
                reason = Cp("Принудительное выключение по команде ") + s.ForcedBy + " (FSD).";
            } else if (onBattery && !FFailureDecided) {
                reason = Trigger(s, now);
                if (!reason.empty()) FFailureDecided = true;
            }
            if (!reason.empty()) Decide(reason, now);
            break;
        }
        case TShutdownPhase::Countdown: {
            const int left = SecondsLeft(now);
            if (left == 0) {
                EndCountdown(now);
            } else if (left != FLastAnnounced &&
                       (left % kAnnounceEverySeconds == 0 || left <= kAnnounceLastSeconds)) {
                FLastAnnounced = left;
                LogAdd(Cp("APC: SHUTDOWN через ") + std::to_string(left) + Cp(" с"));
            }
            break;
        }
        case TShutdownPhase::WaitingForSecondaries:
            EndCountdown(now);
            break;
        case TShutdownPhase::CommandRun:
            break;
    }
    // The command may have run (and set the flag) since the snapshot.
    if (FCommandRan) EndRehearsal(FMonitor.Snapshot(), now);
    // The flag of a primary that comes during a decision of our own is
    // that decision's too.
    if (s.ForcedShutdown) FForcedHandled = true;
}

std::string TShutdownPolicy::Trigger(const TMonitorSnapshot& s, uint32_t now) const {
    const auto elapsedSeconds = [now](uint32_t since) {
        return TickElapsed(since, now) / kMsPerSecond;
    };
    if (s.Run == TRunState::Lost) {
        if (FSettings.LinkLostSeconds > 0 && FLost &&
            elapsedSeconds(FLostSince) >= uint32_t(FSettings.LinkLostSeconds))
            return Cp("Связь с ИБП потеряна при питании от батарей (") +
                   std::to_string(FSettings.LinkLostSeconds) + Cp(" с).");
        return "";
    }
    if (s.Run != TRunState::Connected) return "";
    if (FSettings.BatteryLow && s.Power.BatteryLowConfirmed) return Cp("Батарея разряжена.");
    if (FSettings.OnBatterySeconds > 0 &&
        elapsedSeconds(FOnBatterySince) >= uint32_t(FSettings.OnBatterySeconds))
        return Cp("Питание от батарей уже ") + std::to_string(FSettings.OnBatterySeconds) +
               Cp(" с.");
    if (const auto charge = FSettings.ChargePercent > 0 ? s.Reading('f') : std::nullopt;
        charge && *charge <= FSettings.ChargePercent)
        return Cp("Заряд батареи ") + Decimal(*charge) + Cp(" % (порог ") +
               std::to_string(FSettings.ChargePercent) + " %).";
    if (const auto runtime = FSettings.RuntimeMinutes > 0 ? s.Reading('j') : std::nullopt;
        runtime && *runtime <= FSettings.RuntimeMinutes)
        return Cp("Оставшееся время работы от батареи ") + Decimal(*runtime) + Cp(" мин (порог ") +
               std::to_string(FSettings.RuntimeMinutes) + Cp(" мин).");
    return "";
}

void TShutdownPolicy::Decide(const std::string& reason, uint32_t now) {
    // A new decision: the stages of the last one go, the counts stay.
    TShutdownRecord fresh;
    fresh.Decisions = FRecord.Decisions + 1;
    fresh.Cancellations = FRecord.Cancellations;
    fresh.CommandsRun = FRecord.CommandsRun;
    fresh.CommandsEnded = FRecord.CommandsEnded;
    fresh.Reason = reason;
    fresh.CountdownSeconds = FSettings.Countdown;
    fresh.DecidedMs = WallClockMs();
    FRecord = std::move(fresh);
    FPhase = TShutdownPhase::Countdown;
    FPhaseStart = now;
    FLastAnnounced = FSettings.Countdown;
    LogAdd("APC: SHUTDOWN - " + reason +
           (FSettings.Countdown > 0
                ? Cp(" Выключение через ") + std::to_string(FSettings.Countdown) + Cp(" с.")
                : Cp(" Выключение сейчас.")));
    Publish();
    if (FSettings.Countdown == 0) EndCountdown(now);
}

void TShutdownPolicy::EndCountdown(uint32_t now) {
    if (FPhase == TShutdownPhase::Countdown) {
        // Every machine on the UPS shuts down first.
        FPhase = TShutdownPhase::WaitingForSecondaries;
        FPhaseStart = now;
        FActions.ForceSecondaries();
        const int clients = FActions.LoggedInClients();
        FRecord.ForcedMs = WallClockMs();
        FRecord.SecondariesAtForce = FRecord.SecondariesLeft = clients;
        Publish();
        LogAdd(Cp("APC: SHUTDOWN - флаг FSD установлен для клиентов NUT") +
               (clients > 0 ? Cp("; ждём, пока они отключатся (до ") +
                                  std::to_string(FSettings.SecondariesWait) + Cp(" с)")
                            : ""));
    }
    const int clients = FActions.LoggedInClients();
    if (clients != FRecord.SecondariesLeft) {
        FRecord.SecondariesLeft = clients;
        Publish();
    }
    if (clients > 0 &&
        TickElapsed(FPhaseStart, now) < uint32_t(FSettings.SecondariesWait) * kMsPerSecond)
        return;
    FPhase = TShutdownPhase::CommandRun;
    FCommandRan = true;
    FOnLineAfterCommand = false;
    FRecord.CommandMs = WallClockMs();
    // The command's text is not logged: it may hold what the log should not.
    if (!FActions.RunCommand(FSettings.Command)) {
        LogError(Cp("APC: SHUTDOWN - команда выключения не запустилась"));
        FRecord.CommandEndedMs = FRecord.CommandMs;
        FRecord.ExitStatus = kExitNotStarted;
        ++FRecord.CommandsEnded;
        Publish();
        return;
    }
    LogAdd(Cp("APC: SHUTDOWN - команда выключения запущена"));
    FRecord.CommandStarted = true;
    ++FRecord.CommandsRun;
    Publish();
    if (FSettings.UpsOff) FActions.WriteUpsOffFlag();
}

void TShutdownPolicy::End(TShutdownCancel cause, const std::string& why) {
    LogAdd(Cp("APC: SHUTDOWN отменено: ") + why);
    Cancelled(cause, why);
}

void TShutdownPolicy::Cancelled(TShutdownCancel cause, const std::string& by) {
    FPhase = TShutdownPhase::Watching;
    FRecord.CancelledMs = WallClockMs();
    FRecord.Cancel = cause;
    FRecord.CancelledBy = by;
    ++FRecord.Cancellations;
    Publish();
}

void TShutdownPolicy::CommandEnded(const TCommandEnd& end) {
    FRecord.CommandEndedMs = WallClockMs();
    FRecord.Signal = end.Signal;
    FRecord.ExitStatus = end.Signal != 0 ? kExitBySignal + end.Signal : end.ExitCode;
    ++FRecord.CommandsEnded;
    Publish();
}

void TShutdownPolicy::Cancel(uint32_t now) {
    if (FPhase != TShutdownPhase::Countdown && FPhase != TShutdownPhase::WaitingForSecondaries)
        return;
    FFailureDecided = FOnBattery;
    LogAdd(Cp("APC: SHUTDOWN отменено оператором в ") + ClockNow() + Cp(", за ") +
           std::to_string(SecondsLeft(now)) + Cp(" с до выключения"));
    Cancelled(TShutdownCancel::Operator, Cp("оператор в окне"));
}

void TShutdownPolicy::Now(uint32_t now) {
    if (FPhase != TShutdownPhase::Countdown) return;
    LogAdd(Cp("APC: SHUTDOWN - выключение сейчас, по команде оператора"));
    EndCountdown(now);
}

void TShutdownPolicy::CancelAsked(const TMonitorSnapshot& s, uint32_t now) {
    FCancelsSeen = s.CancelRequests;
    switch (FPhase) {
        case TShutdownPhase::Countdown:
        case TShutdownPhase::WaitingForSecondaries:
            LogAdd(Cp("APC: SHUTDOWN отменено по просьбе ") + s.CancelRequestedBy + Cp(", за ") +
                   std::to_string(SecondsLeft(now)) + Cp(" с до выключения"));
            // This power failure brings no other decision, as with the window's cancel.
            FFailureDecided = FOnBattery;
            Cancelled(TShutdownCancel::Request, s.CancelRequestedBy + " (--cancel-shutdown)");
            break;
        case TShutdownPhase::CommandRun:
            LogWarning(Cp("APC: SHUTDOWN - просьба ") + s.CancelRequestedBy +
                       Cp(" об отмене пришла после запуска команды выключения"));
            break;
        case TShutdownPhase::Watching:
            break;
    }
    // The request cleared the flag: a command that ran has nothing left to wait for.
    if (FCommandRan) {
        FRecord.FlagClearedMs = WallClockMs();
        FCommandRan = false;
        Publish();
    }
    FCommandRan = false;
}

void TShutdownPolicy::EndRehearsal(const TMonitorSnapshot& s, uint32_t now) {
    if (!FCommandRan) return;
    if (!s.ForcedShutdown) {
        FCommandRan = false;
        Publish();
        return;
    }
    const bool onLine = s.Run == TRunState::Connected && !s.Power.OnBatteryConfirmed;
    if (!onLine) {
        FOnLineAfterCommand = false;
        return;
    }
    if (!FOnLineAfterCommand) {
        FOnLineAfterCommand = true;
        FOnLineSince = now;
    }
    // Countdown seconds, and never less than a few: a command that takes the
    // machine down is given time to do it before the flag goes.
    const int wait = std::max(FSettings.Countdown, kMinRehearsalSeconds);
    if (TickElapsed(FOnLineSince, now) < uint32_t(wait) * kMsPerSecond) return;
    FCommandRan = false;
    if (FPhase == TShutdownPhase::CommandRun) FPhase = TShutdownPhase::Watching;
    if (FMonitor.ClearForcedShutdown())
        LogAdd(Cp("APC: SHUTDOWN - компьютер не выключился, питание от сети уже ") +
               std::to_string(wait) + Cp(" с: флаг FSD для клиентов NUT снят"));
    FRecord.FlagClearedMs = WallClockMs();
    FForcedHandled = false;
    Publish();
}

void TShutdownPolicy::Publish() {
    FRecord.Armed = Enabled();
    switch (FPhase) {
        case TShutdownPhase::Countdown:
            FRecord.Stage = TShutdownStage::Countdown;
            break;
        case TShutdownPhase::WaitingForSecondaries:
            FRecord.Stage = TShutdownStage::Secondaries;
            break;
        case TShutdownPhase::CommandRun:
            FRecord.Stage = TShutdownStage::Command;
            break;
        case TShutdownPhase::Watching:
            // After the command, until the flag goes.
            FRecord.Stage = FCommandRan ? TShutdownStage::Command : TShutdownStage::Idle;
            break;
    }
    FRecord.DeadlineTick = FPhaseStart + uint32_t(FSettings.Countdown) * kMsPerSecond;
    FMonitor.SetShutdownRecord(FRecord);
}

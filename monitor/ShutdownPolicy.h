// The protective shutdown: when the battery is about to run out, the machine
// the monitor runs on is shut down cleanly, after the other machines on the
// UPS have been told to (NUT's forced-shutdown flag).
//
// The decision is taken only on the UPS's own word that it is on battery,
// confirmed (two register readings in a row, or the alert "!" and a register
// reading after it: TPowerFlags), once per power failure, on the first trigger of the
// settings: battery low, so long on battery, the charge or the runtime at
// their limits, the line to the UPS lost on battery so long. The forced-
// shutdown flag of a primary NUT client is a decision by itself. A countdown
// follows; power back, STOP or the operator end it (in the window, or from
// outside through the monitor's cancel requests). When it ends the flag is
// set for the secondaries, they get SecondariesWait to log out, and the
// command runs. A command that did not end the machine (a rehearsal) leaves
// the flag set until the power has been on line for Countdown seconds; then
// the policy clears it. The policy never sends anything to the UPS.
//
// Threads: the owner's (the window's timer, the headless main loop) calls
// Update, Cancel and Now; the policy reads the monitor through snapshots and
// tells every face through the monitor's shutdown record (TShutdownRecord):
// the stage, and each stage of the latest decision with its time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "monitor/MonitorState.h"
#include "monitor/ShutdownSettings.h"

// How a command started earlier ended: its exit code, or the signal that ended it.
struct TCommandEnd {
    int ExitCode = 0;
    int Signal = 0;
};

// What the policy makes happen beyond the log.
class IShutdownActions {
public:
    virtual ~IShutdownActions() = default;
    // Sets the forced-shutdown flag that every NUT client reads.
    virtual void ForceSecondaries() = 0;
    // NUT clients logged in now.
    virtual int LoggedInClients() = 0;
    // Starts the command; false when it could not be started. Its end is
    // logged from Poll.
    virtual bool RunCommand(const std::string& command) = 0;
    // Notes the end of a command started earlier; called on every Update.
    // Tells the end once, when it has come.
    virtual std::optional<TCommandEnd> Poll() = 0;
    // The flag that lets --ups-off switch the UPS's load off at the end of the halt.
    virtual void WriteUpsOffFlag() = 0;
};

enum class TShutdownPhase { Watching, Countdown, WaitingForSecondaries, CommandRun };

class TShutdownPolicy {
public:
    // Who the flag is set by when the countdown ends: the latch of the
    // monitor then names this program, not a primary client.
    static constexpr const char* kOwnForcer = "ulmora-monitor";

    TShutdownPolicy(TShutdownSettings settings, TMonitorState& monitor, IShutdownActions& actions);

    bool Enabled() const { return !FSettings.Command.empty(); }
    const TShutdownSettings& Settings() const { return FSettings; }
    // Whether time can bring anything: enabled, and monitoring, or a
    // decision under way. Before START (and after STOP, once nothing is under
    // way) Update has nothing to do until the monitor changes.
    bool NeedsTicks() const {
        return Enabled() && (!FStopped || FPhase != TShutdownPhase::Watching);
    }
    // Looks at the monitor as it is now; call it often (every quarter of a
    // second or so) and after every notice of the worker.
    void Update(uint32_t nowTick);
    // The operator's "cancel": the countdown (or the wait for the
    // secondaries) ends, and this power failure brings no other decision.
    void Cancel(uint32_t nowTick);
    // The operator's "now": the countdown ends at once, the rest follows.
    void Now(uint32_t nowTick);
    // New settings (the settings file read again): they hold from now on. A
    // countdown under way goes on with them, or ends when they have no
    // command.
    void Reconfigure(TShutdownSettings settings, uint32_t nowTick);

    TShutdownPhase Phase() const { return FPhase; }
    // The reason of the current decision, in Russian (Windows-1251).
    const std::string& Reason() const { return FRecord.Reason; }
    // Whole seconds left of the countdown (rounded up).
    int SecondsLeft(uint32_t nowTick) const;
    // Counts the decisions, so that a view knows a new one from the last.
    unsigned Decisions() const { return FRecord.Decisions; }
    // What the monitor's snapshots carry: the stage and each stage's time.
    const TShutdownRecord& Record() const { return FRecord; }

private:
    std::string Trigger(const TMonitorSnapshot& s, uint32_t now) const;
    void Decide(const std::string& reason, uint32_t now);
    void End(TShutdownCancel cause, const std::string& why);
    // The countdown (or the wait) ends without the command.
    void Cancelled(TShutdownCancel cause, const std::string& by);
    void CommandEnded(const TCommandEnd& end);
    void EndCountdown(uint32_t now);
    // A cancel request from outside the window.
    void CancelAsked(const TMonitorSnapshot& s, uint32_t now);
    // After the command: the flag cleared once the machine is still here
    // with the power on line for Countdown seconds.
    void EndRehearsal(const TMonitorSnapshot& s, uint32_t now);
    void Publish();

    TShutdownSettings FSettings;
    TMonitorState& FMonitor;
    IShutdownActions& FActions;
    TShutdownPhase FPhase = TShutdownPhase::Watching;
    TShutdownRecord FRecord;  // as published, but for Armed, Stage and DeadlineTick
    uint32_t FPhaseStart = 0;
    int FLastAnnounced = -1;  // the countdown's last second in the log
    bool FOnBattery = false;  // as last seen
    uint32_t FOnBatterySince = 0;
    bool FLost = false;  // the line lost on battery, as last seen
    uint32_t FLostSince = 0;
    bool FFailureDecided = false;  // this power failure has had its decision
    bool FForcedHandled = false;   // the primary's flag has had its decision
    bool FStopped = true;
    unsigned FCancelsSeen = 0;  // the monitor's cancel requests handled
    bool FCommandRan = false;   // the command ran, and the machine is still here
    bool FOnLineAfterCommand = false;
    uint32_t FOnLineSince = 0;
};

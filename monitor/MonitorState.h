// The monitor's state, in one place: what the worker has told of the UPS (the
// latest reply of each command with its time, the identity read at
// connection, the power state), whether monitoring runs and its data is
// fresh, and the forced-shutdown latch. The handlers of the worker's
// messages feed it (MonitorFeed.h); the window, the tray, the notifier and
// the network server observe it, each through a snapshot.
//
// Threads: every member may be called from any thread. FLock guards all of
// the state and is held only to read or assign it. Observers are called
// after a change, on the thread that made it, without FLock.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "comm/Thread_Comm.h"
#include "monitor/HistoryFigures.h"

enum class TPowerState { Disconnected, OnLine, OnBattery, BatteryLow, Fault };

// What a connection notice means to someone away from the window: a line that
// had been connected is lost, or a lost line is back.
enum class TConnectionChange { None, Lost, Regained };

// Stopped: before START and after STOP. Starting: START pressed, the worker
// has not connected yet. Lost: the line went away while monitoring.
enum class TRunState { Stopped, Starting, Connected, Lost };

// A reply as a reading, as the UPS sends one: digits with a point ("0045"
// for the runtime's "0045:"), nothing else; none for anything else.
std::optional<double> ParseReading(const std::string& text);

// A status register that can be the UPS's word: not "on line" and "on
// battery" at once, which no unit says and line noise can.
bool IsRegisterEvidence(uint8_t status);

struct TReplyRecord {
    std::string Text;      // the latest reply that came (trailing ':' removed)
    uint32_t Tick = 0;     // when it came, on the worker's tick
    std::time_t Time = 0;  // and on the wall clock
    bool Failed = false;   // the latest exchange of the command failed since
};

// The flags of the power state. OnBattery and BatteryLow are the UPS's own
// word (the status register, or the alerts !, $, % and +) and hold across a
// lost line until the UPS says otherwise; the others start afresh with every
// connection.
//
// OnBattery and BatteryLow follow the latest word, for the window and the
// tray. What decides (the protective shutdown, the status served to other
// machines) goes by the confirmed pair: a change holds only once two pieces
// of evidence in a row agree on it, two status register readings or an
// alert and a register reading after it. One reading garbled on the line, or
// an alert character made of noise, then changes nothing that matters.
struct TPowerFlags {
    bool OnBattery = false;
    bool BatteryLow = false;
    bool Overload = false;
    bool ReplaceBattery = false;
    bool Trim = false;
    bool Boost = false;
    bool Calibration = false;
    bool Abnormal = false;               // "?" until "="
    bool ShutdownPending = false;        // "*": the unit is about to switch off its load
    bool NeitherLineNorBattery = false;  // a register with bits 3 and 4 both clear
    bool FromRegister = false;           // a status register has been read in this run
    bool OnBatteryConfirmed = false;
    bool BatteryLowConfirmed = false;
};

// The evidence on one flag of the confirmed pair: the latest piece, and what
// two agreeing pieces in a row have settled.
struct TEvidence {
    std::optional<bool> Last;  // none before the first piece
    // An alert is one piece; a register reading is one, and settles the flag
    // when the piece before it agrees.
    void Alert(bool value) { Last = value; }
    void Register(bool value, bool& confirmed) {
        if (Last == value) confirmed = value;
        Last = value;
    }
};

// Where the protective shutdown is. Idle: nothing under way. Countdown: a
// decision, counting down. Stages: the countdown ended and the staged
// shutdown ends the rack's targets, stage by stage. Secondaries: the forced-shutdown flag is set,
// the NUT clients get their time to log out. Command: the command has been started (it runs, or has
// ended) and the machine is still here; until the flag is cleared (the power back long enough, or
// someone asked) or a new decision.
enum class TShutdownStage { Idle, Countdown, Secondaries, Command, Stages };

// What ended the latest countdown (or wait for the secondaries) without the
// command: the power back, the window's operator, a request from outside
// (--cancel-shutdown), STOP, the settings read again without a command.
enum class TShutdownCancel { None, PowerBack, Operator, Request, Stopped, Settings };

// A UPS that no longer supplies this machine, as the protective shutdown
// counts: its name, the power supplies of this machine it feeds, and why
// (Windows-1251: the trigger that fired on it).
struct TSupplyLoss {
    std::string Ups;
    int PowerValue = 0;
    std::string Why;
    bool operator==(const TSupplyLoss&) const = default;
};

// The staged shutdown of the rack as the faces see it (rack/ keeps the
// sequence; these are its words, so that the monitor needs none of it).
// Each target: its name, stage, state ("waiting", "running", "done",
// "failed", "timedout", "waking", "back", "notback"), how it ended
// (Windows-1251), how long it took and the wake-ups sent.
struct TRackTargetView {
    std::string Name;
    int Stage = 1;
    std::string State;
    std::string Detail;
    int64_t DurationMs = 0;
    int WakeTries = 0;
    bool operator==(const TRackTargetView&) const = default;
};

// One step of the sequence that the events tell: Event is "STAGE",
// "TARGETDONE", "TARGETFAIL" or "TARGETBACK"; Serial counts them in this run
// (from 1), so that an observer knows the new ones from those it told.
struct TRackStep {
    unsigned Serial = 0;
    std::string Event;
    int Stage = 0;
    std::string Target;  // "" for STAGE
    std::string Text;    // the log line's words, Windows-1251
    bool operator==(const TRackStep&) const = default;
};

struct TRackRecord {
    bool On = false;                       // [shutdown] Stages=1 and targets to end
    std::string Phase;                     // "idle", "shutting", "ended", "waking", "woken"
    int Stage = 0;                         // the stage reached; 0 before the first
    std::vector<TRackTargetView> Targets;  // in stage order
    // The latest steps (at most kMaxRackSteps), oldest first.
    std::vector<TRackStep> Steps;
    static constexpr size_t kMaxRackSteps = 64;
    bool operator==(const TRackRecord&) const = default;
};

// The protective shutdown as its policy (ShutdownPolicy.h) tells every face:
// the stage it is at, and each stage of the latest decision with its time on
// the wall clock (ms since the epoch; 0: not reached in this decision).
struct TShutdownRecord {
    bool Armed = false;  // a command is set: the policy will act
    TShutdownStage Stage = TShutdownStage::Idle;
    unsigned Decisions = 0;     // so far: a view knows a new one from the last
    std::string Reason;         // of the latest decision, Windows-1251
    // The UPS whose loss brought it. Every UPS's snapshot carries the
    // machine's record: an observer of each UPS that tells the decision
    // once tells it for this one.
    std::string Ups;
    int CountdownSeconds = 0;   // the latest decision's countdown
    uint32_t DeadlineTick = 0;  // when its command is due
    int64_t DecidedMs = 0;
    int64_t ForcedMs = 0;        // the flag set for the secondaries
    int SecondariesAtForce = 0;  // NUT clients logged in then
    int SecondariesLeft = 0;     // and as last seen before the command
    int64_t CommandMs = 0;       // the command started, or failed to
    bool CommandStarted = false;
    int64_t CommandEndedMs = 0;
    // As a shell's $?: the exit code, 128 + N for the signal N, 127 when it
    // could not be started; -1 while it runs.
    int ExitStatus = -1;
    int Signal = 0;  // the signal that ended it, or 0
    int64_t CancelledMs = 0;
    TShutdownCancel Cancel = TShutdownCancel::None;
    std::string CancelledBy;     // who or what, Windows-1251
    int64_t PowerBackMs = 0;     // the power back on line after the decision
    int64_t FlagClearedMs = 0;   // the flag cleared after the command
    unsigned Cancellations = 0;  // countdowns ended without the command, so far
    unsigned CommandsRun = 0;    // shutdown commands started, so far
    unsigned CommandsEnded = 0;  // and ended (or failed to start), so far
    // The machine's power as the policy counts it: the power values of the
    // UPS that still supply it, the least that must ([shutdown] MinSupplies,
    // at most their sum), and each UPS that stopped supplying, in the set's
    // order.
    int Supplies = 0;
    int Needed = 0;
    std::vector<TSupplyLoss> Losses;
    TRackRecord Rack;  // the staged shutdown, when there is one

    bool Counting() const { return Stage == TShutdownStage::Countdown; }
    bool operator==(const TShutdownRecord&) const = default;
};

// The battery self-test ("W"): the latest one asked for, and its outcome.
// A test is asked (by someone: "user@host", "окно", "расписание", a NUT
// user...), the UPS answers W (OK: it runs; NO or NA: it will not), and
// the result is read with X afterwards. While it runs, the on-battery state
// it causes is the test's, not a power failure (TMonitorSnapshot::
// PowerFailure): until the result is read and the UPS is back on line, at
// most kSelfTestMaxMs, or until the battery runs low.
struct TSelfTestRecord {
    static constexpr uint32_t kMaxMs = 60000;

    unsigned Requests = 0;    // asked so far in this program's life
    std::string RequestedBy;  // who asked for the latest, Windows-1251
    bool Pending = false;     // asked, W not yet answered
    bool Running = false;     // W answered OK; the test's on-battery time
    bool ResultRead = false;  // X has given the result since
    uint32_t StartedTick = 0;
    int64_t StartedMs = 0;  // wall clock, ms since the epoch
    unsigned Done = 0;      // ended so far (refused, timed out or with a result)
    std::string Answer;     // W's reply: OK, NO, NA; "" when it never came
    std::string Result;     // X after it: OK, BT, NG; "" for none
    int64_t EndedMs = 0;
    bool operator==(const TSelfTestRecord&) const = default;
};

// One piece that came off the line, for an observer that keeps every one
// (the history): a reply that did not fail, or an alert character.
struct TLineRecord {
    std::string Ups;    // the UPS it came from, by its name
    char Command = 0;   // the reply's command; 0 for an alert
    uint8_t Alert = 0;  // the alert character; 0 for a reply
    std::string Text;   // the reply
};

struct TMonitorSnapshot {
    std::string Ups;  // the UPS's name, as NUT clients know it
    std::string Description;  // as the settings give it (UTF-8), or ""
    uint64_t Version = 0;
    uint64_t RunId = 0;  // counts the STARTs
    TRunState Run = TRunState::Stopped;
    std::string PortName;        // of the current or last run
    std::string PolledCommands;  // polled or read at connection in this run
    TUlmoraCaps Caps;            // as read at the last connection
    std::map<char, TReplyRecord> Replies;
    // A UPS that another NUT server serves: every variable as that server
    // served it at the latest LIST VAR (at once after a change of the
    // status), by its NUT name; empty while it is lost,
    // and for a serial UPS. The readings the monitor knows (Replies) are
    // made of some of them.
    std::map<std::string, std::string> Variables;
    TPowerFlags Power;
    uint32_t LastDataTick = 0;     // the last reply, or the connection
    // How old the data may be and still count as fresh: a serial unit's
    // kStaleAfterMs, a NUT server's StaleSeconds (its DEADTIME).
    uint32_t StaleAfterMs = 15000;  // TMonitorState::kStaleAfterMs
    bool PortUnavailable = false;  // the port could not be opened since the last connection
    bool ForcedShutdown = false;
    std::string ForcedBy;  // who set the latch: "user@address"
    // As primary of a UPS that another NUT server serves: the clients of
    // that server logged in to the UPS beside this monitor (its NUMLOGINS
    // less this monitor's own login), as the source last read them while
    // the server's FSD is set; -1 while not read since the latch was set.
    int RemoteSecondaries = -1;
    TShutdownRecord Shutdown;
    // Someone asked to cancel the shutdown from outside the window
    // (--cancel-shutdown): counts the requests, and who made the latest.
    unsigned CancelRequests = 0;
    std::string CancelRequestedBy;
    // What the history worked out of the UPS's past: the battery's
    // replacement forecast, the energy drawn. Kept across STARTs.
    THistoryFigures History;
    TSelfTestRecord SelfTest;
    // The next self-test [battery]'s schedule plans (wall clock, ms); 0: none.
    int64_t SelfTestPlannedMs = 0;

    // The confirmed on-battery state as a power failure: not while it is a
    // self-test's own, unless the battery has run low (a failing battery
    // is what the test looks for: then everything acts as on a failure).
    // The power events, the history and the protective shutdown all go by
    // this, never by Power.OnBatteryConfirmed alone.
    bool PowerFailure() const {
        return Power.OnBatteryConfirmed && !(SelfTest.Running && !Power.BatteryLowConfirmed);
    }

    TPowerState State() const;
    bool Polls(char command) const;
    // The latest reply of a command that did not fail since; nullptr when
    // there is none.
    const TReplyRecord* Reply(char command) const;
    // The latest reply of a command as a reading, as the UPS sends one:
    // digits with a point ("0045" for the runtime's "0045:"), nothing else;
    // a reply that cannot be read is no reading.
    std::optional<double> Reading(char command) const;
    // Connected, and a reply (or the connection) within StaleAfterMs of now.
    bool Fresh(uint32_t nowTick) const;
};

class TMonitorState {
public:
    static constexpr uint32_t kStaleAfterMs = 15000;

    // The UPS it is the state of, by its name (every snapshot and line
    // record carries it).
    // logPrefix goes in front of the lines logged of it: "" while it is the
    // only UPS.
    explicit TMonitorState(std::string ups = "ups", std::string description = "",
                           std::string logPrefix = "");
    const std::string& Ups() const { return FUps; }
    const std::string& LogPrefix() const { return FLogPrefix; }
    // Before the first START: how old data may be and still be fresh.
    void SetStaleAfter(uint32_t ms);

    // START: a new run polls these commands (the scan list's and the
    // one-shot ones) on this port. Replies and flags of an earlier run go.
    void Start(const std::string& portName, const std::string& polledCommands);
    // STOP (or the end): the notices that follow are the operator's doing.
    void Stop();

    // A connection notice, with the worker's identity snapshot when connected.
    TConnectionChange Connection(bool connected, const TUlmoraCaps& caps);
    void Alert(uint8_t alert);
    // The port could not be opened; until the next connection or START.
    void PortUnavailable();
    // A finished exchange, failed ones ("ERROR: ...") included. A status
    // register that says on line and on battery at once is noise: it is kept
    // as the reply and is no evidence of anything.
    // Returns false for such noise.
    bool Reply(char command, const std::string& reply, uint32_t tick);
    // The variables of a UPS that another NUT server serves, as they came
    // (empty: lost). Unchanged ones change nothing.
    void SetVariables(const std::map<std::string, std::string>& variables);
    // The forced-shutdown flag: set once, held until it is cleared. Setting
    // or clearing it forgets RemoteSecondaries.
    void ForceShutdown(const std::string& by);
    // What the source of a UPS another NUT server serves read of that
    // server's other clients (TMonitorSnapshot::RemoteSecondaries).
    void SetRemoteSecondaries(int count);
    // The same without a snapshot, for the protective shutdown's wait.
    int RemoteSecondaries() const;
    // Clears the flag: a rehearsal is over, or someone asked. False when it
    // was not set.
    bool ClearForcedShutdown();
    // Asks the policy to cancel its countdown (it looks at CancelRequests on
    // its own thread) and clears the flag now. Returns whether the flag was
    // set.
    bool AskShutdownCancel(const std::string& by);
    void SetShutdownRecord(const TShutdownRecord& record);
    // The history's figures (its own thread); unchanged ones change nothing.
    void SetHistoryFigures(const THistoryFigures& figures);

    // The battery self-test. `send` is the source's way of sending it (the
    // serial worker's one-off W, a NUT server's INSTCMD), set while a run
    // has a source that can; it only queues, and may be called from any
    // thread. AskSelfTest refuses, with the reason (Windows-1251), when the
    // UPS is not connected, not on line, a test is asked or runs, the
    // protective shutdown is under way, or nothing can send it; otherwise
    // it logs who asked and hands it to the source. The outcome comes back
    // as the reply to W, then X's (Reply), or as SelfTestAnswer.
    void SetSelfTestSender(std::function<void(const std::string& by)> send);
    std::optional<std::string> AskSelfTest(const std::string& by);
    // The schedule's next planned test (0: none), for the faces to show.
    void SetSelfTestPlan(int64_t ms);
    // W's answer from a source that has no reply of its own to feed (NUT).
    void SelfTestAnswer(const std::string& answer);

    TMonitorSnapshot Snapshot() const;
    // Grows with every change of what a snapshot holds.
    uint64_t Version() const { return FVersion.load(std::memory_order_acquire); }
    // Counts the STARTs, as a snapshot's RunId does, without a copy.
    uint64_t RunId() const { return FRunId.load(std::memory_order_acquire); }
    TPowerState State() const;

    // `changed` is called after every change that moves Version(), on the
    // thread that made it; it must not block (wake a loop, post an event).
    // Removing an observer waits for a call of it under way.
    int Subscribe(std::function<void()> changed);
    void Unsubscribe(int id);
    // `heard` is called for every reply that did not fail and every alert,
    // on the thread that fed it, before the observers of the change it made;
    // it must not block. Unsubscribe removes it.
    int SubscribeLine(std::function<void(const TLineRecord&)> heard);

    // While one lives, the changes of the state (a burst of notices taken
    // in at once) call the observers once, when the last one ends; the
    // lines heard are told as they come.
    class TChangeBatch {
    public:
        explicit TChangeBatch(TMonitorState& state);
        ~TChangeBatch();
        TChangeBatch(const TChangeBatch&) = delete;
        TChangeBatch& operator=(const TChangeBatch&) = delete;

    private:
        TMonitorState& FState;
    };

private:
    void Changed();                         // FLock not held
    void Heard(const TLineRecord& record);  // FLock not held

    const std::string FUps;
    const std::string FLogPrefix;
    mutable std::mutex FLock;  // guards FState, FStopping and FLost
    TMonitorSnapshot FState;
    bool FStopping = false;
    bool FLost = false;  // lost after having been connected, not yet back
    TEvidence FOnBatteryEvidence, FBatteryLowEvidence;  // guarded by FLock
    std::atomic<uint64_t> FVersion{0};
    std::atomic<uint64_t> FRunId{0};
    // Ends the self-test under way (FLock held): `result` "" for none.
    void EndSelfTest(const std::string& result);
    // W's reply (FLock held).
    void TakeSelfTestAnswer(const std::string& answer, uint32_t tick);
    std::mutex FSenderLock;  // guards FSender; held while it is called
    std::function<void(const std::string&)> FSender;

    // Guards FObservers, FLineObservers, FNextObserver, FBatches and FHeld.
    std::mutex FObserversLock;
    int FBatches = 0;    // the TChangeBatch alive
    bool FHeld = false;  // a change made while one lives
    std::vector<std::pair<int, std::function<void()>>> FObservers;
    std::vector<std::pair<int, std::function<void(const TLineRecord&)>>> FLineObservers;
    int FNextObserver = 1;
};

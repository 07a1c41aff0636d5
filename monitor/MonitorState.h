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

// The protective shutdown as its policy (ShutdownPolicy.h) tells the views.
struct TShutdownCountdown {
    bool Armed = false;  // a command is set: the policy will act
    bool Counting = false;
    std::string Reason;          // Windows-1251
    uint32_t DeadlineTick = 0;   // when the command is due
    unsigned Cancellations = 0;  // countdowns ended without the command, so far
    unsigned CommandsRun = 0;    // shutdown commands started, so far
    bool operator==(const TShutdownCountdown&) const = default;
};

// One piece that came off the line, for an observer that keeps every one
// (the history): a reply that did not fail, or an alert character.
struct TLineRecord {
    char Command = 0;   // the reply's command; 0 for an alert
    uint8_t Alert = 0;  // the alert character; 0 for a reply
    std::string Text;   // the reply
};

struct TMonitorSnapshot {
    uint64_t Version = 0;
    uint64_t RunId = 0;  // counts the STARTs
    TRunState Run = TRunState::Stopped;
    std::string PortName;        // of the current or last run
    std::string PolledCommands;  // polled or read at connection in this run
    TUlmoraCaps Caps;            // as read at the last connection
    std::map<char, TReplyRecord> Replies;
    TPowerFlags Power;
    uint32_t LastDataTick = 0;     // the last reply, or the connection
    bool PortUnavailable = false;  // the port could not be opened since the last connection
    bool ForcedShutdown = false;
    std::string ForcedBy;  // who set the latch: "user@address"
    TShutdownCountdown Shutdown;
    // Someone asked to cancel the shutdown from outside the window
    // (--cancel-shutdown): counts the requests, and who made the latest.
    unsigned CancelRequests = 0;
    std::string CancelRequestedBy;

    TPowerState State() const;
    bool Polls(char command) const;
    // The latest reply of a command that did not fail since; nullptr when
    // there is none.
    const TReplyRecord* Reply(char command) const;
    // The latest reply of a command as a reading, as the UPS sends one:
    // digits with a point ("0045" for the runtime's "0045:"), nothing else;
    // a reply that cannot be read is no reading.
    std::optional<double> Reading(char command) const;
    // Connected, and a reply (or the connection) within kStaleAfterMs of now.
    bool Fresh(uint32_t nowTick) const;
};

class TMonitorState {
public:
    static constexpr uint32_t kStaleAfterMs = 15000;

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
    // The forced-shutdown flag: set once, held until it is cleared.
    void ForceShutdown(const std::string& by);
    // Clears the flag: a rehearsal is over, or someone asked. False when it
    // was not set.
    bool ClearForcedShutdown();
    // Asks the policy to cancel its countdown (it looks at CancelRequests on
    // its own thread) and clears the flag now. Returns whether the flag was
    // set.
    bool AskShutdownCancel(const std::string& by);
    void SetShutdownCountdown(const TShutdownCountdown& countdown);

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

private:
    void Changed();                         // FLock not held
    void Heard(const TLineRecord& record);  // FLock not held

    mutable std::mutex FLock;  // guards FState, FStopping and FLost
    TMonitorSnapshot FState;
    bool FStopping = false;
    bool FLost = false;  // lost after having been connected, not yet back
    TEvidence FOnBatteryEvidence, FBatteryLowEvidence;  // guarded by FLock
    std::atomic<uint64_t> FVersion{0};
    std::atomic<uint64_t> FRunId{0};

    std::mutex FObserversLock;  // guards FObservers, FLineObservers and FNextObserver
    std::vector<std::pair<int, std::function<void()>>> FObservers;
    std::vector<std::pair<int, std::function<void(const TLineRecord&)>>> FLineObservers;
    int FNextObserver = 1;
};

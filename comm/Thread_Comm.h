// The communication worker: owns the serial port for one monitoring run,
// connects to the UPS, polls the scan list and posts every reply to the window.
//
// Threads: the GUI thread calls the constructor, AddScanCommand,
// ClearScanList, GetCaps, Terminate, WaitFor and the destructor. Everything
// else runs on the worker. The worker never calls into the window; it posts
// through the IMessageSink given as NotifyWnd.
//
// A stop request (Terminate) is seen before every byte the worker waits for,
// so a stop never waits for the exchange under way: at most one byte
// time-out (about 1 s).
//
// Lock guards Caps, ScanCommands (with their ticks) and ScanIntervals, and
// nothing else. It is held only to copy and assign: never across serial I/O,
// a sleep or a post.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "comm/SerialDevice.h"
#include "comm/UpsSource.h"
#include "support/LogLimiter.h"
#include "support/MessageSink.h"

constexpr uint32_t WM_USER = 0x400;
// One exchange has ended; wParam = command code (+0x100 with a payload).
constexpr uint32_t WM_APC_VALUE_RECEIVED = WM_USER + 0x17;
// lParam 1: connected; 0: disconnected (a state: may repeat). For a
// disconnection, wParam is the reconnection attempt it ends (see
// WM_APC_COMM_ERROR).
constexpr uint32_t WM_APC_CONNECTION = WM_USER + 0x20;
// An exchange with notification failed. wParam: the reconnection attempt it
// belongs to, 1 for the first since the line was lost; 0 for none (the line
// was up, or the monitor stops). lParam kPortUnavailable: not an exchange,
// the port itself could not be opened (already logged by the worker).
constexpr uint32_t WM_APC_COMM_ERROR = WM_USER + 0x22;
constexpr intptr_t kPortUnavailable = 1;
// lParam = the alert character's code.
constexpr uint32_t WM_APC_ALARM = WM_USER + 0x24;
// Added to wParam of WM_APC_VALUE_RECEIVED when a payload travels with it.
constexpr uintptr_t kValuePayloadFlag = 0x100;

constexpr uint32_t kReconnectSpacingMs = 5000;
constexpr int32_t kComTimeoutMs = 1000;
// The longest sleep between cycles when nothing falls due sooner.
constexpr uint32_t kMaxIdleSleepMs = 1000;
constexpr int32_t kMaxReplyBytes = 2048;
// Before a command goes out after a failed exchange, the line must have been
// quiet this long, so that a late reply cannot pass for the next one.
constexpr uint32_t kLineQuietMs = 1000;
// At most this many stale bytes are taken before a command (a line that
// never falls quiet is then left to the exchange, which fails on it).
constexpr int kMaxStaleBytes = 4 * kMaxReplyBytes;
// The longest a reply waits for the rest of its cycle before the window gets it.
constexpr uint32_t kMaxValueHoldMs = 1000;

// Splits `text` at `separator`; a part that starts with a double quote runs
// to the next double quote. Two adjacent separators give an empty part; a
// separator at the very end adds none. Returns the number of parts.
int SplitText(const std::string& text, const std::string& separator,
              std::vector<std::string>& parts);

// The rated VA: the first run of decimal digits in the model text, or -1 when
// there is none or it does not fit a 32-bit signed integer.
int32_t RatedVAFromModel(const std::string& model);
// VA x PowerFactor rounded to the nearest whole number, an exact half down
// (1225 VA gives 857 W, 700 gives 490); -1 stays -1.
double RatedWattsFromVA(int32_t ratedVA);

// Value payload layout: 4 bytes of tick (little-endian), the command, the reply.
TPayload BuildValuePayload(uint32_t tick, const std::string& command, const std::string& reply);

class TThreadComm : public IUpsSource {
public:
    // Starts the worker at once unless createSuspended is set (then Start()).
    TThreadComm(std::string portName, uint32_t baudRate, std::string initCommands, int32_t minCycle,
                IMessageSink* notifyWnd, bool sendCallbackData, bool createSuspended = false,
                std::string logPrefix = "");
    ~TThreadComm() override;
    TThreadComm(const TThreadComm&) = delete;
    TThreadComm& operator=(const TThreadComm&) = delete;

    void Start();
    // Also wakes the worker from its sleep between cycles.
    void Terminate() override;
    bool Terminated() const { return FTerminated.load(); }
    void WaitFor() override;

    // Any thread: the battery self-test W, once, at the end of the cycle
    // under way (the only command that changes the UPS's state this worker
    // ever sends: never from a scan list). `by` says who asked, for the
    // log. Its reply goes to the window as every reply does; after an OK the
    // worker reads X every kSelfTestReadMs until it gives the result (not
    // "NO") or kSelfTestReadForMs have passed.
    void RequestSelfTest(const std::string& by);
    static constexpr uint32_t kSelfTestReadMs = 2000;
    static constexpr uint32_t kSelfTestReadForMs = 60000;

    // GUI thread: the scan list and the identity snapshot, under Lock.
    bool AddScanCommand(uint8_t code, int32_t interval);
    void ClearScanList();
    void GetCaps(TUlmoraCaps& caps) override;

    // Worker side. Public so that an exchange can be driven on a suspended
    // thread; never call them while the worker runs.
    bool IsPortOpen() const { return Port != INVALID_HANDLE_VALUE; }
    // False when the port could not be opened (the failure logged, as every
    // failure of the worker's loop is) or the UPS did not answer.
    bool Connect();
    bool Disconnect();
    // With stripAlerts the reply loses the alert characters in front of it,
    // and any line noise (NUL, bytes above 0x7F) among or before them.
    bool SendCommand(const std::string& command, std::string& reply, bool notify,
                     bool disconnectOnError, bool stripAlerts);
    // Removes alert characters from `text` and posts WM_APC_ALARM for each, in
    // order. With leadingOnly only the run of alert characters at the front
    // goes (the UPS puts alerts in front of a reply, never inside it).
    bool ExtractAlerts(std::string& text, bool leadingOnly);
    bool IsAlertChar(char c) const;

    const std::string PortName;
    const uint32_t BaudRate;
    // Goes in front of every line the worker logs: the UPS's name when it is
    // one of several, "" otherwise.
    const std::string LogPrefix;

private:
    struct TScanEntry {
        std::string Command;
        uint32_t Tick = 0;  // when the entry was last found due
    };

    // Bytes of a reply shown in a line about noise, at most.
    static constexpr size_t kNoiseShown = 32;

    bool ConnectEnd();
    void Execute();
    void PollPass();
    void ListenForAlerts();
    // Milliseconds until a command or a reconnection falls due (0: now).
    uint32_t MsUntilDue(uint32_t now);
    void WakeForScanList();
    void TakeWaitingInput();
    // Every notice but a value goes at once, after the values held before it.
    // False when it could not be posted.
    bool Post(uint32_t msg, uintptr_t wParam, intptr_t lParam);
    // A failure of the worker's loop, logged as its first few since the line
    // was lost are and counted after them (RepeatedFailures), attempt by attempt.
    void LogFailure(const std::string& what);
    bool PostValue(uintptr_t wParam, std::unique_ptr<TPayload> payload);
    void ReleaseHeldValues();
    // Posts the alarm; a power alert wants the status register's word.
    void RaiseAlert(char alert);
    // Raises the alerts among bytes[begin, end); one that stands next to a
    // byte that `noise` says no line holds here is dropped and logged as noise.
    template <class TNoise>
    void RaiseAlerts(std::string_view bytes, size_t begin, size_t end, TNoise noise);
    // The same for the alert characters at these places, in order; one line
    // for all the noise among them.
    template <class TNoise>
    void RaiseAlerts(std::string_view bytes, const std::vector<size_t>& at, TNoise noise);
    void NoteNoiseCounts();
    // After a power alert: one reading of Q, so that the monitor has the
    // UPS's word twice before anything is decided on it.
    void ConfirmAlert(std::vector<TScanEntry>& commands);

    THandle Port = INVALID_HANDLE_VALUE;
    const bool DisconnectOnError = true;
    const bool AutoReconnect = true;
    uint32_t LastConnectTick = 0;
    // The reconnection attempt under way or last failed, counted since the
    // line was lost; 0 while connected. Worker only, and the destructor's
    // once the worker has ended.
    int FAttempt = 0;
    // Worker only: the port could not be opened, and the owner has been told
    // so, since it was last open.
    bool FToldUnavailable = false;
    IMessageSink* const NotifyWnd;
    const bool SendCallbackData;
    const std::string InitCommands;
    const int32_t MinCycle;
    std::mutex Lock;
    TUlmoraCaps Caps;
    std::vector<TScanEntry> ScanCommands;
    std::vector<int32_t> ScanIntervals;
    uint32_t LastCycleTick = 0;

    // Worker only. The state of the input line between exchanges: whether
    // the next byte begins a line (alerts stand only there), and whether an
    // exchange failed on the open port, so that the rest of its reply may
    // still be on its way.
    bool FAtLineStart = true;
    bool FLineDirty = false;
    // Worker only: a power alert came and no reading of Q has followed it yet.
    bool FConfirmWanted = false;
    char FConfirmAlert = 0;
    TLogLimiter FNoiseLines;  // noise and confirmations: a few lines a minute

    // Worker only. Within a cycle the values wait and go to the window
    // together once the cycle's exchanges are over (or kMaxValueHoldMs after
    // the first of them), so that a cycle wakes the window once rather than
    // once per reply. Nothing overtakes them: any other notice releases them
    // first.
    struct THeldValue {
        uintptr_t WParam = 0;
        std::unique_ptr<TPayload> Payload;
    };
    bool FHoldValues = false;
    std::vector<THeldValue> FHeldValues;
    uint32_t FHeldSince = 0;

    std::atomic<bool> FTerminated{false};
    // The sleep between cycles lasts until the next cycle is due, and ends at
    // once on a stop request.
    std::mutex FSleepLock;
    std::condition_variable FWake;
    bool FScanListChanged = false;  // guarded by FSleepLock
    bool FSelfTestAsked = false;    // guarded by FSleepLock
    std::string FSelfTestBy;        // guarded by FSleepLock
    // Worker only: reading X after an accepted W; until when, and the next.
    bool FSelfTestReading = false;
    uint32_t FSelfTestSince = 0, FSelfTestNextRead = 0;
    void SelfTestPass();
    std::thread FThread;
};

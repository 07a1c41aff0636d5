#include "comm/Thread_Comm.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "comm/MyComPort.h"
#include "support/Cp1251.h"
#include "support/MyLog.h"
#include "support/RepeatedLines.h"
#include "support/Tick.h"

namespace {

// Watts per volt-ampere; the double just below 0.7, as the product is rounded.
constexpr double kPowerFactor = 0.7;

std::string TrimControls(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && uint8_t(s[b]) <= 32) ++b;
    while (e > b && uint8_t(s[e - 1]) <= 32) --e;
    return s.substr(b, e - b);
}

// Line noise: a byte that no reply and no alert of the UPS ever holds (they
// are 7-bit text, never NUL). Only the reply to "a" lists control characters;
// any other reply, and the space between replies, holds none but CR and LF.
bool IsLineNoise(uint8_t byte, char command = 0) {
    if (byte == 0 || byte >= 0x80) return true;
    return command != 'a' && byte < 0x20 && byte != '\r' && byte != '\n';
}

// The alerts that tell of the power: the decisions wait for the status
// register to confirm them.
bool IsPowerAlert(char alert) {
    return std::string_view("!$%+").find(alert) != std::string_view::npos;
}

bool IsRegisterText(const std::string& reply) {
    return reply.size() == 2 && std::isxdigit(uint8_t(reply[0])) &&
           std::isxdigit(uint8_t(reply[1]));
}

}  // namespace

int SplitText(const std::string& text, const std::string& separator,
              std::vector<std::string>& parts) {
    parts.clear();
    if (text.empty()) return 0;
    if (separator.empty()) {
        parts.push_back(text);
        return 1;
    }
    size_t pos = 0;
    for (;;) {
        size_t next = 0;
        if (text[pos] == '"' && pos + 1 < text.size()) {
            const size_t close = text.find('"', pos + 1);
            if (close == std::string::npos) break;
            parts.push_back(text.substr(pos + 1, close - pos - 1));
            // The closing quote and one separator are skipped, whatever stands there.
            next = close + 1 + separator.size();
        } else {
            const size_t sep = text.find(separator, pos);
            if (sep == std::string::npos) break;
            parts.push_back(text.substr(pos, sep - pos));
            next = sep + separator.size();
        }
        pos = next;
        if (pos >= text.size()) break;
    }
    if (pos < text.size()) parts.push_back(text.substr(pos));
    return int(parts.size());
}

int32_t RatedVAFromModel(const std::string& model) {
    size_t i = 0;
    while (i < model.size() && !(model[i] >= '0' && model[i] <= '9')) ++i;
    if (i == model.size()) return -1;
    int64_t value = 0;
    for (; i < model.size() && model[i] >= '0' && model[i] <= '9'; ++i) {
        value = value * 10 + (model[i] - '0');
        if (value > std::numeric_limits<int32_t>::max()) return -1;
    }
    return int32_t(value);
}

double RatedWattsFromVA(int32_t ratedVA) {
    const double product = double(ratedVA) * kPowerFactor;
    const double whole = std::floor(product);
    // Nearest whole number; an exact half goes down.
    return product - whole > 0.5 ? whole + 1 : whole;
}

TPayload BuildValuePayload(uint32_t tick, const std::string& command, const std::string& reply) {
    TPayload payload;
    payload.reserve(4 + command.size() + reply.size());
    for (int i = 0; i < 4; ++i) payload.push_back(uint8_t(tick >> (8 * i)));
    payload.insert(payload.end(), command.begin(), command.end());
    payload.insert(payload.end(), reply.begin(), reply.end());
    return payload;
}

TThreadComm::TThreadComm(std::string portName, uint32_t baudRate, std::string initCommands,
                         int32_t minCycle, IMessageSink* notifyWnd, bool sendCallbackData,
                         bool createSuspended, std::string logPrefix)
    : PortName(std::move(portName)),
      BaudRate(baudRate),
      LogPrefix(std::move(logPrefix)),
      NotifyWnd(notifyWnd),
      SendCallbackData(sendCallbackData),
      InitCommands(std::move(initCommands)),
      MinCycle(minCycle) {
    // Every field is set before the thread starts, so Execute never sees a
    // half-built object.
    if (!createSuspended) Start();
}

TThreadComm::~TThreadComm() {
    Terminate();
    WaitFor();
    FAttempt = 0;
    Disconnect();
}

void TThreadComm::Start() {
    if (!FThread.joinable()) FThread = std::thread([this] { Execute(); });
}

void TThreadComm::Terminate() {
    {
        std::lock_guard<std::mutex> guard(FSleepLock);
        FTerminated.store(true);
    }
    FWake.notify_all();
}

void TThreadComm::WaitFor() {
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

bool TThreadComm::AddScanCommand(uint8_t code, int32_t interval) {
    const std::string command(1, char(code));
    std::lock_guard<std::mutex> guard(Lock);
    for (const TScanEntry& e : ScanCommands)
        if (e.Command == command) return false;
    // Due at the first cycle: a tick of 0 would make a command wait its whole
    // interval on a machine up for less than that (the battery's date, polled
    // hourly, an hour after a boot).
    ScanCommands.push_back({command, GetTickCount() - uint32_t(interval)});
    ScanIntervals.push_back(interval);
    WakeForScanList();
    return true;
}

void TThreadComm::ClearScanList() {
    std::lock_guard<std::mutex> guard(Lock);
    ScanCommands.clear();
    ScanIntervals.clear();
    WakeForScanList();
}

void TThreadComm::GetCaps(TUlmoraCaps& caps) {
    std::lock_guard<std::mutex> guard(Lock);
    caps = Caps;
}

bool TThreadComm::Post(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    ReleaseHeldValues();
    return NotifyWnd && NotifyWnd->PostMessage(msg, wParam, lParam);
}

bool TThreadComm::PostValue(uintptr_t wParam, std::unique_ptr<TPayload> payload) {
    if (!FHoldValues)
        // A payload that cannot be posted is freed with its unique_ptr.
        return NotifyWnd->PostMessage(WM_APC_VALUE_RECEIVED, wParam, 0, std::move(payload));
    if (FHeldValues.empty()) FHeldSince = GetTickCount();
    FHeldValues.push_back({wParam, std::move(payload)});
    return true;
}

void TThreadComm::ReleaseHeldValues() {
    for (THeldValue& value : std::exchange(FHeldValues, {}))
        if (!NotifyWnd->PostMessage(WM_APC_VALUE_RECEIVED, value.WParam, 0,
                                    std::move(value.Payload)))
            LogError(LogPrefix + "TThreadComm.SendCommand SendingCallbackData Unable to post message");
}

bool TThreadComm::Connect() {
    if (!IsPortOpen()) {
        {
            std::lock_guard<std::mutex> guard(Lock);
            Caps.Connected = false;
        }
        // A port that stays missing fails an open every attempt for weeks:
        // the failure is taken as a value, not raised, which would cost more
        // than the attempt itself.
        std::string error;
        try {
            Port = OpenComPort(PortName, BaudRate, true, kComTimeoutMs, error);
        } catch (const std::exception& e) {
            error = e.what();  // a device layer's own failure
        }
        if (!IsPortOpen()) {
            // The owner's word for the clients: there is no UPS to speak of
            // (a missing adapter, a missing permission), not a quiet one.
            // Once an outage: the monitor keeps it until the next connection,
            // so a repeat would only wake the owner at every attempt.
            if (!FToldUnavailable)
                FToldUnavailable = Post(WM_APC_COMM_ERROR, uintptr_t(FAttempt), kPortUnavailable);
            LogFailure(error);
            return false;
        }
        FToldUnavailable = false;
        // Opening empties the driver's queues: the line starts clean.
        FAtLineStart = true;
        FLineDirty = false;

        // A step that fails closes the port (Disconnect): the rest of the
        // sequence would only fail again, each with its own lines, so the
        // attempt ends there, with one communication error for the attempt.
        // The opening steps tell no value, so they tell the error themselves.
        const auto down = [this] { return !IsPortOpen() || Terminated(); };
        const auto opening = [this](const char* command, std::string& reply) {
            if (SendCommand(command, reply, false, false, true) || Terminated()) return;
            Post(WM_APC_COMM_ERROR, uintptr_t(FAttempt), 0);
            Disconnect();
        };
        std::string r1, model;
        if (opening("Y", r1); down()) return ConnectEnd();
        if (opening("\x01", model); down()) return ConnectEnd();

        SendCommand("a", r1, false, false, true);
        std::vector<std::string> parts;
        if (SplitText(r1, ".", parts) >= 3) {
            std::lock_guard<std::mutex> guard(Lock);
            Caps.CapsPart1 = parts[0];
            Caps.AlertChars = parts[1];
            Caps.CapsPart3 = parts[2];
            Caps.Model = model;
        }

        const int32_t rated = RatedVAFromModel(model);
        {
            std::lock_guard<std::mutex> guard(Lock);
            Caps.RatedVA = rated;
            Caps.RatedWatts = RatedWattsFromVA(rated);
        }

        SendCommand("x", r1, false, false, true);
        {
            std::lock_guard<std::mutex> guard(Lock);
            Caps.XReply = r1;
        }

        for (char c : InitCommands)
            if (SendCommand(std::string(1, c), r1, true, true, true); down()) return ConnectEnd();
    }
    return ConnectEnd();
}

bool TThreadComm::ConnectEnd() {
    // A sequence cut short by the stop request is no connection: the
    // destructor closes the port and posts the disconnected notice.
    if (Terminated()) return false;
    const bool open = IsPortOpen();
    {
        std::lock_guard<std::mutex> guard(Lock);
        Caps.Connected = open;
    }
    if (open) Post(WM_APC_CONNECTION, 0, 1);
    return open;
}

bool TThreadComm::Disconnect() {
    if (CloseComPort(Port, false)) Port = INVALID_HANDLE_VALUE;
    {
        std::lock_guard<std::mutex> guard(Lock);
        Caps.Connected = false;
    }
    Post(WM_APC_CONNECTION, uintptr_t(FAttempt), 0);
    return true;
}

bool TThreadComm::SendCommand(const std::string& command, std::string& reply, bool notify,
                              bool disconnectOnError, bool stripAlerts) {
    bool result = false;
    try {
        try {
            if (command.empty()) throw std::runtime_error("Empty command");
            if (Terminated()) throw EComPortError("Unable to read data");
            TakeWaitingInput();
            WriteComByte(Port, uint8_t(command[0]), true);
            std::string line;
            try {
                ReadComLine(Port, line, kMaxReplyBytes, true, &FTerminated);
            } catch (const std::exception&) {
                // Whatever of this reply is still to come must not open the
                // next one; a read that got part of a line stopped inside it.
                FLineDirty = true;
                FAtLineStart = line.empty();
                throw;
            }
            FAtLineStart = true;
            reply = std::move(line);
            // A reading of Q answers the alerts that came before it was
            // asked. An alert in front of its reply may be newer than the
            // reading (the unit samples its register, then sends the alert
            // it has just raised), so such an alert wants a reading of its own.
            if (command == "Q") FConfirmWanted = false;
            if (stripAlerts && !Caps.AlertChars.empty()) {
                // Noise in front of a reply (a cable plugged in, a unit
                // powering up) is no part of it; the alerts among it count
                // unless they stand next to it.
                const auto noise = [&](uint8_t b) { return IsLineNoise(b, command[0]); };
                size_t front = 0;
                while (front < reply.size() &&
                       (noise(uint8_t(reply[front])) || IsAlertChar(reply[front])))
                    ++front;
                RaiseAlerts(reply, 0, front, noise);
                reply.erase(0, front);
            }
            result = true;
        } catch (const std::exception& e) {
            result = false;
            reply = std::string("ERROR: ") + e.what();
            // An exchange cut short by the stop request is not a line
            // failure: the window is told nothing, the destructor closes.
            if (Terminated()) return false;
            if (notify) Post(WM_APC_COMM_ERROR, uintptr_t(FAttempt), 0);
            if (disconnectOnError) Disconnect();
        }

        if (notify && NotifyWnd) {
            try {
                const uintptr_t code = command.empty() ? 0 : uint8_t(command[0]);
                const bool posted = SendCallbackData
                                        ? PostValue(code + kValuePayloadFlag,
                                                    std::make_unique<TPayload>(BuildValuePayload(
                                                        GetTickCount(), command, reply)))
                                        : PostValue(code, nullptr);
                if (!posted) throw std::runtime_error("Unable to post message");
            } catch (const std::exception& e) {
                LogError(LogPrefix + "TThreadComm.SendCommand SendingCallbackData " + e.what());
            }
        }
    } catch (...) {
        return false;
    }
    return result;
}

bool TThreadComm::IsAlertChar(char c) const {
    // Caps.AlertChars is written only by this thread.
    return c != 0 && Caps.AlertChars.find(c) != std::string::npos;
}

void TThreadComm::RaiseAlert(char alert) {
    Post(WM_APC_ALARM, 0, intptr_t(uint8_t(alert)));
    if (IsPowerAlert(alert)) {
        FConfirmWanted = true;
        FConfirmAlert = alert;
    }
}

template <class TNoise>
void TThreadComm::RaiseAlerts(std::string_view bytes, size_t begin, size_t end, TNoise noise) {
    std::vector<size_t> at;
    for (size_t i = begin; i < end; ++i)
        if (IsAlertChar(bytes[i])) at.push_back(i);
    RaiseAlerts(bytes, at, noise);
}

template <class TNoise>
void TThreadComm::RaiseAlerts(std::string_view bytes, const std::vector<size_t>& at, TNoise noise) {
    std::string dropped;
    for (const size_t i : at) {
        // An alert character beside bytes that no line holds is most likely
        // noise itself: a real alert stands alone or in front of a reply.
        const bool besideNoise = (i > 0 && noise(uint8_t(bytes[i - 1]))) ||
                                 (i + 1 < bytes.size() && noise(uint8_t(bytes[i + 1])));
        if (besideNoise)
            dropped += bytes[i];
        else
            RaiseAlert(bytes[i]);
    }
    if (dropped.empty() || !FNoiseLines.Allow("noise beside alerts", GetTickCount())) return;
    // What was looked at and the noise right after it; not the reply behind it.
    size_t shown = at.back() + 1;
    while (shown < bytes.size() && noise(uint8_t(bytes[shown]))) ++shown;
    LogWarning(LogPrefix + "APC: line noise: \"" + EscapedBytes(dropped) + "\" in \"" +
               EscapedBytes(bytes.substr(0, std::min(shown, kNoiseShown))) +
               "\" stood next to bytes no reply holds: not taken as alerts");
}

void TThreadComm::NoteNoiseCounts() {
    for (const auto& [key, count] : FNoiseLines.TakeDue(GetTickCount()))
        LogWarning(LogPrefix + TLogLimiter::LeftOutLine("APC: ", key, count));
}

bool TThreadComm::ExtractAlerts(std::string& text, bool leadingOnly) {
    bool removed = false;
    const std::string& alerts = Caps.AlertChars;  // written only by this thread
    if (alerts.empty()) return false;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (alerts.find(c) != std::string::npos) {
            removed = true;
            text.erase(i, 1);
            RaiseAlert(c);
        } else {
            if (leadingOnly) break;
            ++i;
        }
    }
    return removed;
}

void TThreadComm::TakeWaitingInput() {
    // Normally only what is queued now: alerts sent between exchanges. After
    // a failed exchange, or once stale reply text shows up, everything until
    // the line has been quiet for a while, so that a late or interrupted
    // reply is gone before the command and cannot pass for its reply.
    uint32_t waitMs = FLineDirty ? kLineQuietMs : 0;
    std::string bytes;
    while (int(bytes.size()) < kMaxStaleBytes && !Terminated()) {
        uint8_t byte = 0;
        if (ReadComByteWithin(Port, byte, waitMs) != TComReadResult::Byte) break;
        // Anything but an alert is a reply that came late, or noise: wait
        // until it is over.
        if (!IsAlertChar(char(byte))) waitMs = kLineQuietMs;
        bytes += char(byte);
    }
    // Only the run at the start of a line holds alerts; inside a stale reply
    // (the reply to "a" lists them all) they are text. Noise is no part of a
    // reply, so a line may start after it. A line left unfinished is a stale
    // reply still on its way, unless all of it was alerts: those stand on
    // their own.
    const auto noise = [](uint8_t b) { return IsLineNoise(b); };
    bool lineStart = FAtLineStart;
    std::vector<size_t> alerts;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (noise(uint8_t(c)) || (c == '\n' && i > 0 && bytes[i - 1] == '\r')) {
            lineStart = true;
        } else if (lineStart && IsAlertChar(c)) {
            alerts.push_back(i);
        } else {
            lineStart = false;
        }
    }
    RaiseAlerts(bytes, alerts, noise);
    FAtLineStart = lineStart;
    FLineDirty = false;
}

void TThreadComm::Execute() {
    // Named, so that per-thread tools (top -H, perf) tell it from the window.
    pthread_setname_np(pthread_self(), "ups-worker");
    while (!Terminated()) {
        try {
            PollPass();
        } catch (const std::exception& e) {
            LogFailure(e.what());
        } catch (...) {
            LogFailure("unknown failure");
        }
    }
}

void TThreadComm::LogFailure(const std::string& what) {
    RepeatedFailures().Failure(TRepeatedLines::TKind::Error,
                               LogPrefix + "TThreadComm.Execute " + what, FAttempt, GetTickCount());
}

void TThreadComm::PollPass() {
    const uint32_t now = GetTickCount();
    const uint32_t sinceCycle = TickElapsed(LastCycleTick, now);
    // One wake-up when there is something to do rather than one every few
    // milliseconds: the worker sleeps until the cycle is due and, past that,
    // until a command or a reconnection is due (without the port only the
    // reconnection: one wake-up for each attempt, not one a second between
    // them), and wakes at once on a stop, a change of the scan list or a
    // self-test request. A cycle with nothing due would do nothing. A
    // self-test asked makes the cycle due (its end sends W); the rest of a
    // MinCycle is then slept without waking for it again, which would spin.
    bool selfTestAsked = false;
    {
        std::lock_guard<std::mutex> guard(FSleepLock);
        selfTestAsked = FSelfTestAsked;
    }
    uint32_t sleepMs =
        int64_t(sinceCycle) < int64_t(MinCycle) ? uint32_t(MinCycle) - sinceCycle : 0;
    const uint32_t due = selfTestAsked ? 0 : MsUntilDue(now);
    const uint32_t longest = IsPortOpen() ? kMaxIdleSleepMs : kReconnectSpacingMs + 1;
    sleepMs = std::min(std::max(sleepMs, due), longest);
    if (sleepMs > 0) {
        // The span is in ticks: a tick source that runs faster than the
        // clock (a test's) shortens the real wait alike.
        std::unique_lock<std::mutex> sleep(FSleepLock);
        FWake.wait_for(sleep, std::chrono::milliseconds(RealMsOfTicks(sleepMs)), [&] {
            return Terminated() || FScanListChanged || FSelfTestAsked != selfTestAsked;
        });
        FScanListChanged = false;
        return;
    }
    LastCycleTick = now;

    if (!IsPortOpen() && AutoReconnect && TickElapsed(LastConnectTick, now) > kReconnectSpacingMs) {
        LastConnectTick = now;
        ++FAttempt;
        // A failed attempt: the next pass sleeps until the one after it.
        if (!Connect()) return;
        FAttempt = 0;
    }

    std::vector<TScanEntry> commands;
    std::vector<int32_t> intervals;
    {
        std::lock_guard<std::mutex> guard(Lock);
        commands = ScanCommands;
        intervals = ScanIntervals;
    }

    {
        // The values of this cycle go to the window together at its end.
        struct THold {
            TThreadComm& Worker;
            explicit THold(TThreadComm& worker) : Worker(worker) { Worker.FHoldValues = true; }
            ~THold() {
                Worker.FHoldValues = false;
                Worker.ReleaseHeldValues();
            }
        } hold(*this);
        for (size_t i = 0; i < commands.size() && IsPortOpen() && !Terminated(); ++i) {
            const std::string key = TrimControls(commands[i].Command);
            if (key.empty()) continue;
            const uint32_t t = GetTickCount();
            if (int64_t(TickElapsed(commands[i].Tick, t)) >= int64_t(intervals[i])) {
                if (!FHeldValues.empty() && TickElapsed(FHeldSince, t) >= kMaxValueHoldMs)
                    ReleaseHeldValues();
                commands[i].Tick = t;
                std::string reply;
                SendCommand(key, reply, NotifyWnd != nullptr, DisconnectOnError, true);
                // A power alert in front of this reply: the register's word
                // on it comes next, not after the rest of the cycle.
                ConfirmAlert(commands);
            }
        }
    }

    ConfirmAlert(commands);
    SelfTestPass();
    {
        std::lock_guard<std::mutex> guard(Lock);
        for (TScanEntry& entry : ScanCommands)
            for (const TScanEntry& copy : commands)
                if (copy.Command == entry.Command) {
                    entry.Tick = copy.Tick;
                    break;
                }
    }

    if (commands.empty()) {
        ListenForAlerts();
        ConfirmAlert(commands);
    }
    NoteNoiseCounts();
}

void TThreadComm::RequestSelfTest(const std::string& by) {
    {
        std::lock_guard<std::mutex> guard(FSleepLock);
        FSelfTestAsked = true;
        FSelfTestBy = by;
    }
    FWake.notify_all();
}

void TThreadComm::SelfTestPass() {
    std::string by;
    bool asked = false;
    {
        std::lock_guard<std::mutex> guard(FSleepLock);
        std::swap(asked, FSelfTestAsked);
        by = std::move(FSelfTestBy);
    }
    const bool notify = NotifyWnd != nullptr;
    if (asked && !Terminated()) {
        // A closed port fails the exchange: the window hears W's failure
        // as it hears any, and the test is over before it began.
        std::string reply;
        const bool open = IsPortOpen();
        const bool answered = open && SendCommand("W", reply, notify, DisconnectOnError, true);
        if (!open) {
            reply = "ERROR: the port is closed";
            if (notify)
                PostValue(
                    uint8_t('W') + kValuePayloadFlag,
                    std::make_unique<TPayload>(BuildValuePayload(GetTickCount(), "W", reply)));
        }
        LogAdd(LogPrefix + "APC: W (battery self-test, asked by " + by +
               "): " + (answered ? "\"" + EscapedBytes(reply) + "\"" : reply));
        FSelfTestReading = answered && reply == "OK";
        FSelfTestSince = FSelfTestNextRead = GetTickCount();
    }
    if (!FSelfTestReading || !IsPortOpen() || Terminated()) return;
    const uint32_t now = GetTickCount();
    if (int32_t(now - FSelfTestNextRead) < int32_t(kSelfTestReadMs)) return;
    FSelfTestNextRead = now;
    std::string result;
    const bool read = SendCommand("X", result, notify, DisconnectOnError, true);
    if ((read && result != "NO") || TickElapsed(FSelfTestSince, now) >= kSelfTestReadForMs) {
        FSelfTestReading = false;
        LogAdd(LogPrefix + "APC: X (battery self-test result): " +
               (read ? "\"" + EscapedBytes(result) + "\"" : result));
    }
}

void TThreadComm::ConfirmAlert(std::vector<TScanEntry>& commands) {
    if (!FConfirmWanted || !IsPortOpen() || Terminated()) return;
    FConfirmWanted = false;
    // The status register answers now rather than at its next turn; a
    // read-only query, so asking it out of turn is safe.
    const auto q = std::find_if(commands.begin(), commands.end(),
                                [](const TScanEntry& e) { return e.Command == "Q"; });
    const bool polled = q != commands.end();
    const std::string alert(1, FConfirmAlert);
    const bool logged = !polled && FNoiseLines.Allow("confirming alerts", GetTickCount());
    if (logged) LogAdd(LogPrefix + "APC: Q is not polled: asked once to confirm the alert \"" + alert + "\"");
    std::string reply;
    const bool answered = SendCommand("Q", reply, NotifyWnd != nullptr, DisconnectOnError, true);
    if (polled) q->Tick = GetTickCount();
    if (answered && !IsRegisterText(reply) && logged)
        LogWarning(LogPrefix + "APC: Q answered \"" + EscapedBytes(reply) + "\": the alert \"" + alert +
                   "\" stays unconfirmed");
}

uint32_t TThreadComm::MsUntilDue(uint32_t now) {
    if (!IsPortOpen()) {
        // Only a reconnection can be due: without the port there is nothing
        // to poll and no alert to listen for.
        const uint32_t sinceConnect = TickElapsed(LastConnectTick, now);
        return !AutoReconnect                       ? kMaxIdleSleepMs
               : sinceConnect > kReconnectSpacingMs ? 0
                                                    : kReconnectSpacingMs + 1 - sinceConnect;
    }
    std::lock_guard<std::mutex> guard(Lock);
    // With nothing to poll, the cycle listens for alerts: always due.
    if (ScanCommands.empty()) return 0;
    // A command that falls due waits up to one MinCycle for the others that
    // fall due meanwhile, so that they go out in one cycle and the worker
    // wakes once for all of them rather than once for each: the same lag a
    // cycle that starts at most every MinCycle has always allowed.
    auto remaining = [&](size_t i) {
        return int64_t(ScanIntervals[i]) - int64_t(TickElapsed(ScanCommands[i].Tick, now));
    };
    auto polled = [&](size_t i) { return !TrimControls(ScanCommands[i].Command).empty(); };
    const int64_t slack = std::max<int32_t>(MinCycle, 0);
    int64_t deadline = std::numeric_limits<int64_t>::max();
    for (size_t i = 0; i < ScanCommands.size(); ++i)
        if (polled(i)) deadline = std::min(deadline, remaining(i) + slack);
    if (deadline == std::numeric_limits<int64_t>::max()) return kMaxIdleSleepMs;
    if (deadline <= 0) return 0;
    int64_t wake = 0;  // the last to fall due before the deadline
    for (size_t i = 0; i < ScanCommands.size(); ++i)
        if (polled(i) && remaining(i) <= deadline) wake = std::max(wake, remaining(i));
    return uint32_t(std::min<int64_t>(wake, kMaxIdleSleepMs));
}

void TThreadComm::WakeForScanList() {
    {
        std::lock_guard<std::mutex> guard(FSleepLock);
        FScanListChanged = true;
    }
    FWake.notify_all();
}

void TThreadComm::ListenForAlerts() {
    // No command is pending, so every byte that comes is unprompted: each
    // alert character among them is raised, anything else is dropped.
    uint8_t byte = 0;
    TComReadResult got = ReadComByteWithin(Port, byte);
    std::string text;
    for (int taken = 0; got == TComReadResult::Byte && taken < kMaxStaleBytes; ++taken) {
        text += char(byte);
        got = ReadComByteWithin(Port, byte, 0);
    }
    // No reply is on its way, so every byte but an alert and a line end is
    // one that no line holds here.
    RaiseAlerts(text, 0, text.size(),
                [this](uint8_t b) { return !IsAlertChar(char(b)) && b != '\r' && b != '\n'; });
    // A device that fails rather than times out has gone away (hang-up, I/O
    // error, end of file): close it as a failed exchange does, so that the
    // usual reconnection follows.
    if (got == TComReadResult::Failed && IsPortOpen()) {
        Post(WM_APC_COMM_ERROR, uintptr_t(FAttempt), 0);
        Disconnect();
    }
}

#include "monitor/MonitorState.h"

#include <charconv>
#include <chrono>
#include <utility>

#include "monitor/ReplyPresentation.h"
#include "monitor/SelfTest.h"
#include "support/Cp1251.h"
#include "support/MyLog.h"
#include "support/Tick.h"

namespace {

// Status register bits.
constexpr uint8_t kStatusCalibration = 0x01;
constexpr uint8_t kStatusTrim = 0x02;
constexpr uint8_t kStatusBoost = 0x04;
constexpr uint8_t kStatusOnLine = 0x08;
constexpr uint8_t kStatusOnBattery = 0x10;
constexpr uint8_t kStatusOverload = 0x20;
constexpr uint8_t kStatusBatteryLow = 0x40;
constexpr uint8_t kStatusReplaceBattery = 0x80;

// What a connection does not carry over: everything but the UPS's word on
// the battery.
void ForgetAllButTheBattery(TPowerFlags& power) {
    TPowerFlags fresh;
    fresh.OnBattery = power.OnBattery;
    fresh.BatteryLow = power.BatteryLow;
    fresh.FromRegister = power.FromRegister;
    fresh.OnBatteryConfirmed = power.OnBatteryConfirmed;
    fresh.BatteryLowConfirmed = power.BatteryLowConfirmed;
    power = fresh;
}

}  // namespace

bool IsRegisterEvidence(uint8_t status) {
    return (status & (kStatusOnLine | kStatusOnBattery)) != (kStatusOnLine | kStatusOnBattery);
}

TPowerState TMonitorSnapshot::State() const {
    if (Run != TRunState::Connected) return TPowerState::Disconnected;
    if (Power.BatteryLow || Power.ShutdownPending) return TPowerState::BatteryLow;
    if (Power.OnBattery) return TPowerState::OnBattery;
    if (Power.Overload || Power.ReplaceBattery || Power.Abnormal) return TPowerState::Fault;
    return TPowerState::OnLine;
}

bool TMonitorSnapshot::Polls(char command) const {
    return PolledCommands.find(command) != std::string::npos;
}

const TReplyRecord* TMonitorSnapshot::Reply(char command) const {
    const auto found = Replies.find(command);
    return found == Replies.end() || found->second.Failed ? nullptr : &found->second;
}

std::optional<double> ParseReading(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos || text == ".")
        return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> TMonitorSnapshot::Reading(char command) const {
    const TReplyRecord* r = Reply(command);
    return r ? ParseReading(r->Text) : std::nullopt;
}

bool TMonitorSnapshot::Fresh(uint32_t nowTick) const {
    return Run == TRunState::Connected &&
           TickElapsed(LastDataTick, nowTick) <= StaleAfterMs;
}

void TMonitorState::SetStaleAfter(uint32_t ms) {
    std::lock_guard<std::mutex> guard(FLock);
    FState.StaleAfterMs = ms;
}

TMonitorState::TMonitorState(std::string ups, std::string description, std::string logPrefix)
    : FUps(std::move(ups)), FLogPrefix(std::move(logPrefix)) {
    FState.Ups = FUps;
    FState.Description = std::move(description);
}

void TMonitorState::Start(const std::string& portName, const std::string& polledCommands) {
    {
        std::lock_guard<std::mutex> guard(FLock);
        FStopping = false;
        FLost = false;
        FState.Run = TRunState::Starting;
        FRunId = ++FState.RunId;
        FState.PortName = portName;
        FState.PolledCommands = polledCommands;
        FState.Replies.clear();
        FState.Variables.clear();
        FState.Power = TPowerFlags{};
        FOnBatteryEvidence = {};
        FBatteryLowEvidence = {};
        FState.LastDataTick = 0;
        FState.PortUnavailable = false;
        if (FState.SelfTest.Running || FState.SelfTest.Pending) EndSelfTest("");
        FState.Version = ++FVersion;
    }
    Changed();
}

void TMonitorState::PortUnavailable() {
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (FStopping || FState.PortUnavailable) return;
        FState.PortUnavailable = true;
        FState.Version = ++FVersion;
    }
    Changed();
}

void TMonitorState::Stop() {
    {
        std::lock_guard<std::mutex> guard(FLock);
        FStopping = true;
        FState.Run = TRunState::Stopped;
        if (FState.SelfTest.Running || FState.SelfTest.Pending) EndSelfTest("");
        FState.Version = ++FVersion;
    }
    Changed();
}

TConnectionChange TMonitorState::Connection(bool connected, const TUlmoraCaps& caps) {
    TConnectionChange change = TConnectionChange::None;
    {
        std::lock_guard<std::mutex> guard(FLock);
        // A connected notice still queued when STOP was pressed changes
        // nothing: the disconnected one of the worker's end follows it.
        if (FStopping) return change;
        ForgetAllButTheBattery(FState.Power);
        if (connected) {
            FState.Caps = caps;
            FState.Run = TRunState::Connected;
            FState.PortUnavailable = false;
            FState.LastDataTick = GetTickCount();
            if (FLost) change = TConnectionChange::Regained;
            FLost = false;
        } else if (FState.Run == TRunState::Connected) {
            FState.Run = TRunState::Lost;
            FLost = true;
            change = TConnectionChange::Lost;
            // What the UPS does meanwhile is not seen: no longer the test's.
            if (FState.SelfTest.Running || FState.SelfTest.Pending) EndSelfTest("");
        }
        FState.Version = ++FVersion;
    }
    Changed();
    return change;
}

void TMonitorState::Alert(uint8_t alert) {
    {
        std::lock_guard<std::mutex> guard(FLock);
        TPowerFlags& p = FState.Power;
        switch (alert) {
            case '!':
                p.OnBattery = true;
                p.NeitherLineNorBattery = false;
                FOnBatteryEvidence.Alert(true);
                break;
            case '$':
                p.OnBattery = false;
                p.NeitherLineNorBattery = false;
                FOnBatteryEvidence.Alert(false);
                break;
            case '%':
                p.BatteryLow = true;
                FBatteryLowEvidence.Alert(true);
                break;
            case '+':
                p.BatteryLow = false;
                FBatteryLowEvidence.Alert(false);
                break;
            case '?':
                p.Abnormal = true;
                break;
            case '=':
                p.Abnormal = false;
                p.Overload = false;
                break;
            case '#':
                p.ReplaceBattery = true;
                break;
            case '*':
                p.ShutdownPending = true;
                break;
            default:
                return;
        }
        FState.Version = ++FVersion;
    }
    Heard({FUps, 0, alert, {}});
    Changed();
}

bool TMonitorState::Reply(char command, const std::string& reply, uint32_t tick) {
    bool evidence = true;
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (IsFailureReply(reply)) {
            // The reply before it stays for the tooltip; the variable goes.
            // W that failed on the line: the test never began.
            if (command == 'W') TakeSelfTestAnswer("", tick);
            const auto known = FState.Replies.find(command);
            if (known == FState.Replies.end()) {
                if (command != 'W') return true;
            } else {
                known->second.Failed = true;
            }
        } else {
            FState.Replies[command] = TReplyRecord{reply, tick, std::time(nullptr), false};
            FState.LastDataTick = tick;
            // The register as the UPS sends it, two hex digits: "SM" (not
            // available yet), and anything else that is not that, leaves the
            // flags as they were.
            const auto status =
                command == 'Q' && reply.size() == 2 ? StatusRegisterByte(reply) : std::nullopt;
            evidence = !status || IsRegisterEvidence(*status);
            if (status && evidence) {
                TPowerFlags& p = FState.Power;
                p.Calibration = *status & kStatusCalibration;
                p.Trim = *status & kStatusTrim;
                p.Boost = *status & kStatusBoost;
                p.OnBattery = *status & kStatusOnBattery;
                p.Overload = *status & kStatusOverload;
                p.BatteryLow = *status & kStatusBatteryLow;
                p.ReplaceBattery = *status & kStatusReplaceBattery;
                p.NeitherLineNorBattery = !(*status & (kStatusOnLine | kStatusOnBattery));
                p.FromRegister = true;
                FOnBatteryEvidence.Register(p.OnBattery, p.OnBatteryConfirmed);
                FBatteryLowEvidence.Register(p.BatteryLow, p.BatteryLowConfirmed);
            }
            if (command == 'W') TakeSelfTestAnswer(reply, tick);
            TSelfTestRecord& t = FState.SelfTest;
            if (command == 'X' && t.Running && reply != "NO") {
                t.ResultRead = true;
                t.Result = reply;
            }
        }
        // The test is over once its result is read and the UPS is back on
        // line, or at its longest, whatever the UPS says.
        TSelfTestRecord& t = FState.SelfTest;
        if (t.Running && ((t.ResultRead && !FState.Power.OnBatteryConfirmed) ||
                          TickElapsed(t.StartedTick, tick) >= TSelfTestRecord::kMaxMs))
            EndSelfTest(t.Result);
        FState.Version = ++FVersion;
    }
    if (!IsFailureReply(reply)) Heard({FUps, command, 0, reply});
    Changed();
    return evidence;
}

void TMonitorState::SetVariables(const std::map<std::string, std::string>& variables) {
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (FState.Variables == variables) return;
        FState.Variables = variables;
        FState.Version = ++FVersion;
    }
    Changed();
}

void TMonitorState::ForceShutdown(const std::string& by) {
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (FState.ForcedShutdown) return;
        FState.ForcedShutdown = true;
        FState.ForcedBy = by;
        FState.RemoteSecondaries = -1;
        FState.Version = ++FVersion;
    }
    Changed();
}

void TMonitorState::SetRemoteSecondaries(int count) {
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (FState.RemoteSecondaries == count) return;
        FState.RemoteSecondaries = count;
        FState.Version = ++FVersion;
    }
    Changed();
}

int TMonitorState::RemoteSecondaries() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FState.RemoteSecondaries;
}

bool TMonitorState::ClearForcedShutdown() {
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (!FState.ForcedShutdown) return false;
        FState.ForcedShutdown = false;
        FState.ForcedBy.clear();
        FState.RemoteSecondaries = -1;
        FState.Version = ++FVersion;
    }
    Changed();
    return true;
}

bool TMonitorState::AskShutdownCancel(const std::string& by) {
    bool wasForced = false;
    {
        std::lock_guard<std::mutex> guard(FLock);
        wasForced = FState.ForcedShutdown;
        FState.ForcedShutdown = false;
        FState.ForcedBy.clear();
        FState.RemoteSecondaries = -1;
        ++FState.CancelRequests;
        FState.CancelRequestedBy = by;
        FState.Version = ++FVersion;
    }
    Changed();
    return wasForced;
}

void TMonitorState::SetShutdownRecord(const TShutdownRecord& record) {
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (FState.Shutdown == record) return;
        FState.Shutdown = record;
        FState.Version = ++FVersion;
    }
    Changed();
}

void TMonitorState::SetHistoryFigures(const THistoryFigures& figures) {
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (FState.History == figures) return;
        FState.History = figures;
        FState.Version = ++FVersion;
    }
    Changed();
}

void TMonitorState::SetSelfTestSender(std::function<void(const std::string& by)> send) {
    std::lock_guard<std::mutex> guard(FSenderLock);
    FSender = std::move(send);
}

std::optional<std::string> TMonitorState::AskSelfTest(const std::string& by) {
    std::lock_guard<std::mutex> sender(FSenderLock);
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (auto refusal = SelfTestRefusal(FState)) return refusal;
        if (!FSender) return Utf8ToCp1251("этот ИБП не принимает самотестирование отсюда");
        ++FState.SelfTest.Requests;
        FState.SelfTest.RequestedBy = by;
        FState.SelfTest.Pending = true;
        FState.Version = ++FVersion;
    }
    LogAdd(FLogPrefix + Utf8ToCp1251("Самотестирование батареи (W): просит ") + by);
    FSender(by);
    Changed();
    return std::nullopt;
}

void TMonitorState::SetSelfTestPlan(int64_t ms) {
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (FState.SelfTestPlannedMs == ms) return;
        FState.SelfTestPlannedMs = ms;
        FState.Version = ++FVersion;
    }
    Changed();
}

void TMonitorState::SelfTestAnswer(const std::string& answer) {
    {
        std::lock_guard<std::mutex> guard(FLock);
        TakeSelfTestAnswer(answer, GetTickCount());
        FState.Version = ++FVersion;
    }
    Changed();
}

void TMonitorState::TakeSelfTestAnswer(const std::string& answer, uint32_t tick) {
    TSelfTestRecord& t = FState.SelfTest;
    if (!t.Pending) return;  // a W nobody here asked for: not ours to count
    t.Pending = false;
    t.Answer = answer;
    t.Result.clear();
    t.ResultRead = false;
    if (answer == "OK") {
        t.Running = true;
        t.StartedTick = tick;
        t.StartedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    } else {
        EndSelfTest("");
    }
}

void TMonitorState::EndSelfTest(const std::string& result) {
    TSelfTestRecord& t = FState.SelfTest;
    t.Pending = t.Running = false;
    t.Result = result;
    ++t.Done;
    t.EndedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
}

TMonitorSnapshot TMonitorState::Snapshot() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FState;
}

TPowerState TMonitorState::State() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FState.State();
}

int TMonitorState::Subscribe(std::function<void()> changed) {
    std::lock_guard<std::mutex> guard(FObserversLock);
    const int id = FNextObserver++;
    FObservers.emplace_back(id, std::move(changed));
    return id;
}

void TMonitorState::Unsubscribe(int id) {
    std::lock_guard<std::mutex> guard(FObserversLock);
    std::erase_if(FObservers, [id](const auto& observer) { return observer.first == id; });
    std::erase_if(FLineObservers, [id](const auto& observer) { return observer.first == id; });
}

int TMonitorState::SubscribeLine(std::function<void(const TLineRecord&)> heard) {
    std::lock_guard<std::mutex> guard(FObserversLock);
    const int id = FNextObserver++;
    FLineObservers.emplace_back(id, std::move(heard));
    return id;
}

void TMonitorState::Heard(const TLineRecord& record) {
    std::lock_guard<std::mutex> guard(FObserversLock);
    for (const auto& observer : FLineObservers) observer.second(record);
}

void TMonitorState::Changed() {
    // Called under the observers' lock, so that an observer is never called
    // after Unsubscribe has returned; observers only wake someone.
    std::lock_guard<std::mutex> guard(FObserversLock);
    if (FBatches > 0) {
        FHeld = true;
        return;
    }
    for (const auto& observer : FObservers) observer.second();
}

TMonitorState::TChangeBatch::TChangeBatch(TMonitorState& state) : FState(state) {
    std::lock_guard<std::mutex> guard(FState.FObserversLock);
    ++FState.FBatches;
}

TMonitorState::TChangeBatch::~TChangeBatch() {
    std::lock_guard<std::mutex> guard(FState.FObserversLock);
    if (--FState.FBatches > 0 || !std::exchange(FState.FHeld, false)) return;
    for (const auto& observer : FState.FObservers) observer.second();
}

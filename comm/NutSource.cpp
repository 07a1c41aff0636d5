#include "comm/NutSource.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "support/Cp1251.h"
#include "support/MyLog.h"
#include "support/RepeatedLines.h"
#include "support/Tick.h"

namespace {

// How the unit writes a reading, so that the monitor reads a remote one as
// it reads its own: "229.3", "27.87", "020", "0045:" (minutes), "02".
enum class TForm { Tenths, Hundredths, Whole3, Minutes4, Minutes2, Text, TestResult };

struct TMapped {
    const char* Variable;
    char Command;
    TForm Form;
};

constexpr TMapped kMapped[] = {
    {"battery.charge", 'f', TForm::Tenths},
    {"battery.runtime", 'j', TForm::Minutes4},
    {"input.voltage", 'L', TForm::Tenths},
    {"output.voltage", 'O', TForm::Tenths},
    {"ups.load", 'P', TForm::Tenths},
    {"ups.temperature", 'C', TForm::Tenths},
    {"battery.voltage", 'B', TForm::Hundredths},
    {"input.frequency", 'F', TForm::Hundredths},
    {"input.voltage.maximum", 'M', TForm::Tenths},
    {"input.voltage.minimum", 'N', TForm::Tenths},
    {"battery.voltage.nominal", 'g', TForm::Whole3},
    {"output.voltage.nominal", 'o', TForm::Whole3},
    {"input.transfer.low", 'l', TForm::Whole3},
    {"input.transfer.high", 'u', TForm::Whole3},
    {"battery.runtime.low", 'q', TForm::Minutes2},
    {"ups.delay.shutdown", 'p', TForm::Whole3},
    {"ups.delay.start", 'r', TForm::Whole3},
    {"ambient.temperature", 't', TForm::Tenths},
    {"ambient.humidity", 'h', TForm::Tenths},
    {"ups.serial", 'n', TForm::Text},
    {"battery.date", 'x', TForm::Text},
    {"ups.mfr.date", 'm', TForm::Text},
    {"ups.firmware", 'b', TForm::Text},
    {"ups.id", 'c', TForm::Text},
    {"ups.test.result", 'X', TForm::TestResult},
};

// The status flags and their bits in the status register.
constexpr std::pair<const char*, uint8_t> kStatusBits[] = {
    {"CAL", 0x01}, {"TRIM", 0x02}, {"BOOST", 0x04}, {"OL", 0x08},
    {"OB", 0x10},  {"OVER", 0x20}, {"LB", 0x40},    {"RB", 0x80},
};

// The self-test's result as NUT servers word it, back to the unit's code.
constexpr std::pair<const char*, const char*> kTestResults[] = {
    {"Passed", "OK"},           {"Done and passed", "OK"},   {"Failed: low capacity", "BT"},
    {"Failed: overload", "NG"}, {"No test initiated", "NO"},
};

// A plain number, no more than the unit's readings ever are.
std::optional<double> Number(const std::string& text) {
    if (text.empty() || text.size() > 32) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(value) || std::fabs(value) >= 1e6)
        return std::nullopt;
    return value;
}

std::optional<std::string> InForm(const std::string& value, TForm form) {
    if (form == TForm::Text) return value.empty() ? std::nullopt : std::optional(value);
    if (form == TForm::TestResult) {
        for (const auto& [words, code] : kTestResults)
            if (value == words) return std::string(code);
        return value.empty() ? std::nullopt : std::optional(value);
    }
    const std::optional<double> number = Number(value);
    if (!number) return std::nullopt;
    char text[48];
    switch (form) {
        case TForm::Tenths:
            std::snprintf(text, sizeof text, "%05.1f", *number);
            break;
        case TForm::Hundredths:
            std::snprintf(text, sizeof text, "%05.2f", *number);
            break;
        case TForm::Whole3:
            std::snprintf(text, sizeof text, "%03ld", std::lround(*number));
            break;
        case TForm::Minutes4:  // seconds served, whole minutes sent
            std::snprintf(text, sizeof text, "%04ld:", long(std::floor(*number / 60)));
            break;
        case TForm::Minutes2:
            std::snprintf(text, sizeof text, "%02ld", long(std::floor(*number / 60)));
            break;
        default:
            return std::nullopt;
    }
    return std::string(text);
}

std::string Value(const std::map<std::string, std::string>& vars, const char* name) {
    const auto found = vars.find(name);
    return found == vars.end() ? std::string() : found->second;
}

std::string HostForAddress(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

bool NutStatusHas(const std::string& status, const std::string& flag) {
    const auto words = NutWords(status);
    if (!words) return false;
    for (const std::string& word : *words)
        if (word == flag) return true;
    return false;
}

std::string NutStatusRegister(const std::string& status) {
    uint8_t bits = 0;
    for (const auto& [flag, bit] : kStatusBits)
        if (NutStatusHas(status, flag)) bits |= bit;
    char text[3];
    std::snprintf(text, sizeof text, "%02X", unsigned(bits));
    return text;
}

std::vector<TNutReading> NutReadings(const std::map<std::string, std::string>& vars) {
    std::vector<TNutReading> readings;
    if (const auto status = vars.find("ups.status"); status != vars.end())
        readings.push_back({'Q', NutStatusRegister(status->second)});
    for (const TMapped& mapped : kMapped) {
        const auto found = vars.find(mapped.Variable);
        if (found == vars.end()) continue;
        if (auto reply = InForm(found->second, mapped.Form))
            readings.push_back({mapped.Command, std::move(*reply)});
    }
    return readings;
}

std::string NutPolledCommands() {
    std::string commands = "Q";
    for (const TMapped& mapped : kMapped) commands += mapped.Command;
    return commands;
}

TNutSource::TNutSource(TNutSourceSettings settings, IMessageSink* notify, TNutSourceHooks hooks)
    : FSettings(std::move(settings)),
      FAddress(FSettings.Ups + "@" + HostForAddress(FSettings.Host) + ":" +
               std::to_string(FSettings.Port)),
      FNotify(notify),
      FHooks(std::move(hooks)),
      FWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      FConnection(FWakeFd),
      FPoller(TNutPoller::Of(FSettings.Host, FSettings.Port)) {
    FPoller->Add(this);
    FAdded = true;
}

TNutSource::~TNutSource() {
    Terminate();
    WaitFor();
    FConnection.Close();
    FAttempt = 0;
    // As the serial worker ends: the line is down.
    Post(WM_APC_CONNECTION, 0, 0);
    if (FWakeFd >= 0) ::close(FWakeFd);
}

void TNutSource::Terminate() {
    FTerminated.store(true);
    if (FWakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(FWakeFd, &one, sizeof one);
    }
    FPoller->Wake();
}

void TNutSource::RequestSelfTest(const std::string& by) {
    {
        std::lock_guard<std::mutex> guard(FLock);
        FSelfTestBy = by.empty() ? "?" : by;
    }
    // Not through the wake-up: it would end the exchange under way as a stop
    // does. The next poll, at most PollMs away, takes it.
}

void TNutSource::SendSelfTest() {
    std::string by;
    {
        std::lock_guard<std::mutex> guard(FLock);
        by = std::exchange(FSelfTestBy, "");
    }
    if (by.empty() || Terminated()) return;
    std::string answer;
    if (FSettings.User.empty()) {
        answer = "no User in the settings: the server would refuse";
    } else if (!FConnection.IsOpen()) {
        answer = "the server is not connected";
    } else {
        const TNutAnswer reply = FConnection.Ask(
            "INSTCMD " + NutQuoted(FSettings.Ups) + " test.battery.start", FSettings.StaleMs);
        answer = reply.Kind == TNutAnswer::TKind::Ok ? "OK"
                 : reply.Kind == TNutAnswer::TKind::ServerError
                     ? "ERR " + EscapedBytes(reply.ErrorWord)
                     : reply.Problem;
    }
    LogAdd(FSettings.LogPrefix + "NUT " + FAddress + ": INSTCMD test.battery.start (asked by " +
           by + "): " + answer);
    if (FHooks.SelfTestAnswer) FHooks.SelfTestAnswer(answer);
}

void TNutSource::WaitFor() {
    if (!FAdded) return;
    FPoller->Remove(this);
    FAdded = false;
}

void TNutSource::GetCaps(TUlmoraCaps& caps) {
    std::lock_guard<std::mutex> guard(FLock);
    caps = FCaps;
}

void TNutSource::Post(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    if (FNotify) FNotify->PostMessage(msg, wParam, lParam);
}

std::optional<TNutPollRequest> TNutSource::Begin() {
    if (Terminated()) return std::nullopt;
    // An attempt is counted from the first failure on, as the serial
    // worker counts its reconnections.
    if (!FShown) ++FAttempt;
    if (!FShown || !FConnection.IsOpen()) return std::nullopt;
    return TNutPollRequest{FSettings.Ups, ListDue()};
}

void TNutSource::Finish(const TNutAnswer* answer) {
    if (Terminated()) return;
    try {
        if (!answer) {
            if (FConnection.IsOpen() || Connect()) Poll();
        } else if (ListDue()) {  // as Begin asked: nothing has changed since
            Listed(*answer);
        } else {
            StatusAnswer(*answer);
        }
        SendSelfTest();
    } catch (const std::exception& e) {
        Fail(e.what(), true);
    }
}

bool TNutSource::Connect() {
    std::string problem;
    if (!FConnection.Open(FSettings.Host, FSettings.Port, FSettings.StaleMs, problem)) {
        if (!Terminated()) Fail(problem, true);
        return false;
    }
    FForced = false;
    if (FSettings.User.empty()) return true;
    // As upsmon logs in; the password goes on the wire alone, never into a line.
    const auto step = [this](const std::string& request, const std::string& shown) {
        const TNutAnswer answer = FConnection.Ask(request, FSettings.StaleMs);
        if (answer.Kind == TNutAnswer::TKind::Ok) return true;
        if (Terminated()) return false;
        if (answer.Kind == TNutAnswer::TKind::Failed)
            Fail(shown + ": " + answer.Problem, true);
        else if (answer.ErrorWord == "ACCESS-DENIED" || answer.ErrorWord == "INVALID-PASSWORD" ||
                 answer.ErrorWord == "USERNAME-REQUIRED" || answer.ErrorWord == "PASSWORD-REQUIRED")
            Fail("the server refused the login of user " + EscapedBytes(FSettings.User) + " (" +
                     shown + ": ERR " + EscapedBytes(answer.ErrorWord) +
                     "): a wrong User or Password, or the user may not log in as upsmon",
                 true);
        else
            Fail(shown + ": ERR " + EscapedBytes(answer.ErrorWord), true);
        return false;
    };
    if (!step("USERNAME " + NutQuoted(FSettings.User), "USERNAME") ||
        !step("PASSWORD " + NutQuoted(FSettings.Password), "PASSWORD") ||
        !step("LOGIN " + NutQuoted(FSettings.Ups), "LOGIN"))
        return false;
    if (FSettings.Primary) {
        const TNutAnswer answer =
            FConnection.Ask("PRIMARY " + NutQuoted(FSettings.Ups), FSettings.StaleMs);
        // Servers before NUT 2.8 know the older word.
        const bool older =
            answer.Kind == TNutAnswer::TKind::ServerError && answer.ErrorWord == "UNKNOWN-COMMAND";
        if (older ? !step("MASTER " + NutQuoted(FSettings.Ups), "MASTER")
                  : answer.Kind != TNutAnswer::TKind::Ok) {
            if (!older && !Terminated()) {
                if (answer.Kind == TNutAnswer::TKind::Failed)
                    Fail("PRIMARY: " + answer.Problem, true);
                else
                    Fail("the server refused user " + EscapedBytes(FSettings.User) +
                             " as primary (PRIMARY: ERR " + EscapedBytes(answer.ErrorWord) +
                             "): upsd.users gives it no upsmon primary",
                         true);
            }
            return false;
        }
    }
    return true;
}

int TNutSource::ListEvery() const {
    return std::max(1, (FSettings.StaleMs - FSettings.PollMs) / std::max(1, FSettings.PollMs));
}

bool TNutSource::ListDue() const {
    // On battery the readings matter every poll; the first poll of a
    // connection reads the identity too. A new status is read twice, in two
    // polls in a row, as the state confirms a change by two readings.
    return !FShown || FStatusNew || FPollsSinceList + 1 >= ListEvery() ||
           NutStatusHas(FListedStatus, "OB");
}

void TNutSource::Poll() {
    if (!ListDue()) {
        StatusAnswer(FConnection.GetVar(FSettings.Ups, "ups.status", FSettings.StaleMs));
        return;
    }
    List();
}

void TNutSource::StatusAnswer(const TNutAnswer& answer) {
    if (Terminated()) return;
    if (answer.Kind == TNutAnswer::TKind::Failed) {
        Fail(answer.Problem, true);
        return;
    }
    // The server's error (DATA-STALE, UNKNOWN-UPS, a UPS without
    // ups.status) goes to the full list, which tells it in its words.
    if (answer.Kind == TNutAnswer::TKind::Ok &&
        Value(answer.Vars, "ups.status") == FListedStatus) {
        Unchanged();
        return;
    }
    List();
}

void TNutSource::Unchanged() {
    ++FPollsSinceList;
    // The state counts its data fresh for StaleMs after a reply, and the
    // lists come within StaleMs less a poll: no face is woken for what it
    // already shows. Only when the lists fall behind (a round came late) is
    // the status posted again, before the data would seem old.
    const uint32_t now = GetTickCount();
    const int behind = std::max(0, FSettings.StaleMs - 2 * FSettings.PollMs);
    if (TickElapsed(FPostedTick, now) >= uint32_t(behind)) {
        FPostedTick = now;
        PostReading({'Q', NutStatusRegister(FListedStatus)}, now);
    }
    TellFsd();
    CountSecondaries();
}

void TNutSource::PostReading(const TNutReading& reading, uint32_t tick) {
    if (FNotify)
        FNotify->PostMessage(
            WM_APC_VALUE_RECEIVED, uintptr_t(uint8_t(reading.Command)) + kValuePayloadFlag, 0,
            std::make_unique<TPayload>(
                BuildValuePayload(tick, std::string(1, reading.Command), reading.Reply)));
}

void TNutSource::List() { Listed(FConnection.ListVar(FSettings.Ups, FSettings.StaleMs)); }

void TNutSource::Listed(const TNutAnswer& answer) {
    if (Terminated()) return;
    if (answer.Kind == TNutAnswer::TKind::Failed) {
        Fail(answer.Problem, true);
        return;
    }
    if (answer.Kind == TNutAnswer::TKind::ServerError) {
        // The server has the UPS but no fresh word of it: the login stays,
        // so that the server goes on counting this client.
        const bool stale =
            answer.ErrorWord == "DATA-STALE" || answer.ErrorWord == "DRIVER-NOT-CONNECTED";
        Fail("LIST VAR: ERR " + EscapedBytes(answer.ErrorWord), true,
             stale && FConnection.IsOpen());
        return;
    }
    const uint32_t now = GetTickCount();
    if (answer.Skipped > 0 && FOddLines.Allow("skipped", now))
        LogWarning(FSettings.LogPrefix + "NUT " + FAddress + ": " + std::to_string(answer.Skipped) +
                   " line(s) of LIST VAR were no variable of the UPS: skipped");
    for (const auto& [key, count] : FOddLines.TakeDue(now))
        LogWarning(FSettings.LogPrefix +
                   TLogLimiter::LeftOutLine("NUT " + FAddress + ": ", key, count));

    const std::map<std::string, std::string>& vars = answer.Vars;
    if (!FShown) {
        {
            std::lock_guard<std::mutex> guard(FLock);
            FCaps = TUlmoraCaps{};
            FCaps.Model = Value(vars, "ups.model");
            if (FCaps.Model.empty()) FCaps.Model = Value(vars, "device.model");
            FCaps.XReply = Value(vars, "battery.date");
            FCaps.CapsPart3 = NutPolledCommands();
            const std::optional<double> va = Number(Value(vars, "ups.power.nominal"));
            FCaps.RatedVA = va ? *va : RatedVAFromModel(FCaps.Model);
            const std::optional<double> watts = Number(Value(vars, "ups.realpower.nominal"));
            FCaps.RatedWatts = watts ? *watts : RatedWattsFromVA(int32_t(FCaps.RatedVA));
            FCaps.Connected = true;
        }
        Post(WM_APC_CONNECTION, 0, 1);
        FShown = true;
        FAttempt = 0;
    }
    const std::string status = Value(vars, "ups.status");
    const bool forced = NutStatusHas(status, "FSD") && !FForced;
    FForced = NutStatusHas(status, "FSD");
    // The flag first, at once; the lines after what they tell has happened.
    if (forced && FHooks.Forced) FHooks.Forced(FAddress);
    // The variables before the replies made of them: a face that shows both
    // finds this poll's variables with its replies.
    Publish(vars);
    // Every reading, changed or not: the graphs and the history take a point
    // of each at every list.
    FPostedTick = GetTickCount();
    for (const TNutReading& reading : NutReadings(vars)) PostReading(reading, FPostedTick);
    FPollsSinceList = 0;
    FStatusNew = status != FListedStatus;
    FListedStatus = status;
    TellFsd();
    CountSecondaries();
    // The FSD this monitor has just set comes back in the status: not the
    // server's primary's.
    if (forced && !FToldFsd)
        LogWarning(FSettings.LogPrefix + "NUT " + FAddress +
                   ": FSD: the server's primary is shutting down the machines this UPS feeds");
    // A server that flips the status every poll costs a few lines a minute;
    // the latest one is told once the minute allows.
    if (status != FLoggedStatus && FOddLines.Allow("ups.status", now)) {
        LogAdd(FSettings.LogPrefix + "NUT " + FAddress + ": ups.status \"" + EscapedBytes(status) +
               "\"");
        FLoggedStatus = status;
    }
}

void TNutSource::TellFsd() {
    if (!FSettings.Primary || !FHooks.OwnForce) return;
    if (!FHooks.OwnForce(FAddress)) {
        FToldFsd = FFsdRefused = false;  // cleared: a later decision is told again
        return;
    }
    if (FToldFsd || FForced) return;
    const TNutAnswer answer = FConnection.Ask("FSD " + NutQuoted(FSettings.Ups), FSettings.StaleMs);
    if (Terminated()) return;
    FToldFsd = true;
    FFsdRefused = answer.Kind != TNutAnswer::TKind::Ok;
    if (answer.Kind == TNutAnswer::TKind::Ok)
        LogWarning(FSettings.LogPrefix + "NUT " + FAddress +
                   ": FSD set on the server: its secondaries shut down");
    else
        LogError(FSettings.LogPrefix + "NUT " + FAddress + ": FSD refused (" +
                 (answer.Kind == TNutAnswer::TKind::ServerError
                      ? "ERR " + EscapedBytes(answer.ErrorWord)
                      : answer.Problem) +
                 "): the server's secondaries are not told to shut down");
}

void TNutSource::CountSecondaries() {
    if (!FSettings.Primary || !FHooks.Secondaries || !FConnection.IsOpen()) return;
    if (!FToldFsd && !FForced) {
        FOthers = -1;
        return;
    }
    // A server that refused FSD tells its secondaries nothing: none to wait for.
    if (FToldFsd && FFsdRefused && !FForced) {
        FHooks.Secondaries(0);
        return;
    }
    const TNutAnswer answer =
        FConnection.Ask("GET NUMLOGINS " + NutQuoted(FSettings.Ups), FSettings.StaleMs);
    if (Terminated()) return;
    if (answer.Kind == TNutAnswer::TKind::Failed) {
        Fail("GET NUMLOGINS: " + answer.Problem, true);
        return;
    }
    // "NUMLOGINS <ups> <count>"; anything else leaves the count unknown,
    // and the wait goes on until its time-out.
    const auto words = NutWords(answer.Line);
    const bool read = answer.Kind == TNutAnswer::TKind::Ok && words && words->size() == 3 &&
                      (*words)[0] == "NUMLOGINS" && (*words)[1] == FSettings.Ups &&
                      !(*words)[2].empty() && (*words)[2].size() < 6 &&
                      (*words)[2].find_first_not_of("0123456789") == std::string::npos;
    if (!read) {
        if (FOddLines.Allow("numlogins", GetTickCount()))
            LogWarning(FSettings.LogPrefix + "NUT " + FAddress + ": GET NUMLOGINS: \"" +
                       EscapedBytes(answer.Line.substr(0, 80)) +
                       "\": the secondaries logged in are not known");
        return;
    }
    const int logins = std::stoi((*words)[2]);
    // This monitor's own login is one of them.
    const int others = std::max(0, logins - (FSettings.User.empty() ? 0 : 1));
    if (others != FOthers) {
        LogAdd(FSettings.LogPrefix + "NUT " + FAddress + ": NUMLOGINS " + std::to_string(logins) +
               ": " +
               (others == 0 ? std::string("no other client logged in")
                            : std::to_string(others) + " other client(s) still logged in"));
        FOthers = others;
    }
    FHooks.Secondaries(others);
}

void TNutSource::Fail(const std::string& what, bool error, bool keepOpen) {
    const uint32_t now = GetTickCount();
    RepeatedFailures().Failure(error ? TRepeatedLines::TKind::Error : TRepeatedLines::TKind::Plain,
                               FSettings.LogPrefix + "NUT " + FAddress + ": " + what, FAttempt,
                               now);
    if (!keepOpen) FConnection.Close();
    Post(WM_APC_COMM_ERROR, uintptr_t(FAttempt), 0);
    Lost();
}

void TNutSource::Lost() {
    {
        std::lock_guard<std::mutex> guard(FLock);
        FCaps.Connected = false;
    }
    Post(WM_APC_CONNECTION, uintptr_t(FAttempt), 0);
    FShown = false;
    FForced = false;
    FToldFsd = false;
    FFsdRefused = false;
    FOthers = -1;
    FListedStatus.clear();
    Publish({});
}

void TNutSource::Publish(const std::map<std::string, std::string>& vars) {
    if (FPublished && vars == FLastVars) return;
    FLastVars = vars;
    FPublished = true;
    if (FHooks.Variables) FHooks.Variables(vars);
}

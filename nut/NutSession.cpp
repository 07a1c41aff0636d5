#include "nut/NutSession.h"

#include <algorithm>

#include "nut/NutRequest.h"
#include "settings/_globals.h"
#include "support/Cp1251.h"
#include "support/MyLog.h"

namespace {

constexpr const char* kProtocolVersion = "1.3";
// Asked for when the user is not known, so that the answer takes as long.
constexpr const char* kNoSuchPassword = "no such user, no such password";
// How much of a name sent by a client the log repeats.
constexpr size_t kLoggedNameLength = 64;

std::string Line(std::string text) { return text + "\n"; }
std::string Error(const char* word) { return std::string("ERR ") + word + "\n"; }

std::string LoggedName(const std::string& name) {
    return "\"" + OutsideTextForLog(name.substr(0, kLoggedNameLength)) +
           (name.size() > kLoggedNameLength ? "...\"" : "\"");
}

// The line after its first word and the blanks around it.
std::string RestOfLine(std::string_view line) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    size_t i = 0;
    while (i < line.size() && blank(line[i])) ++i;
    while (i < line.size() && !blank(line[i])) ++i;
    while (i < line.size() && blank(line[i])) ++i;
    size_t end = line.size();
    while (end > i && blank(line[end - 1])) --end;
    return std::string(line.substr(i, end - i));
}

// The variables are sorted by name.
const TNutVariable* FindVariable(const std::vector<TNutVariable>& vars, const std::string& name) {
    const auto found =
        std::lower_bound(vars.begin(), vars.end(), name,
                         [](const TNutVariable& v, const std::string& n) { return v.Name < n; });
    return found != vars.end() && found->Name == name ? &*found : nullptr;
}

// "VAR <ups> <name> "<value>"" and its line end, written straight into the reply.
void AppendVar(std::string& out, const std::string& ups, const TNutVariable& v) {
    out.append("VAR ").append(ups).append(" ").append(v.Name).append(" ");
    AppendQuotedNut(out, v.Value);
    out += '\n';
}

const TNutUps* FindUps(INutHost& host, const std::string& name) {
    for (const TNutUps& ups : host.Ups())
        if (ups.Name == name) return &ups;
    return nullptr;
}

// The description, quoted; "Unavailable" when none is set.
std::string Description(const TNutUps& ups) {
    return QuoteNut(ups.Description.empty() ? "Unavailable" : ups.Description);
}

}  // namespace

bool SameSecret(std::string_view a, std::string_view b) {
    // Every byte of the longer text is looked at, whatever differs first.
    const size_t length = std::max(a.size(), b.size());
    unsigned difference = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= unsigned(x ^ y);
    }
    return difference == 0;
}

bool TNutSession::Handle(std::string_view line, INutHost& host, std::string& out) {
    if (!SplitNutWords(line, FWords)) {
        out += Error("INVALID-ARGUMENT");
        return true;
    }
    const std::vector<std::string>& w = FWords;
    if (w.empty()) return true;
    const std::string& command = w[0];

    if (command == "GET") {
        Get(w, host, out);
    } else if (command == "LIST") {
        List(w, host, out);
    } else if (command == "LOGIN" || command == "PRIMARY" || command == "MASTER" ||
               command == "FSD") {
        Privileged(w, host, out);
    } else if (command == "USERNAME" || command == "PASSWORD") {
        const bool user = command == "USERNAME";
        bool& set = user ? FUsernameSet : FPasswordSet;
        if (w.size() < 2) {
            out += Error("INVALID-ARGUMENT");
        } else if (set) {
            out += Error(user ? "ALREADY-SET-USERNAME" : "ALREADY-SET-PASSWORD");
        } else {
            // NUT's own clients send a password with blanks as it is, not
            // quoted: the rest of the line is the password then.
            (user ? FUsername : FPassword) = w.size() == 2 ? w[1] : RestOfLine(line);
            set = true;
            out += Line("OK");
        }
    } else if (command == "LOGOUT") {
        out += Line("OK Goodbye");
        return false;
    } else if (command == "VER") {
        out +=
            Line(AppName + " " + AppVersion + " (NUT network protocol " + kProtocolVersion + ")");
    } else if (command == "NETVER" || command == "PROTVER") {
        out += Line(kProtocolVersion);
    } else if (command == "HELP") {
        out += Line(
            "Commands: HELP VER NETVER PROTVER GET LIST USERNAME PASSWORD LOGIN LOGOUT "
            "PRIMARY MASTER FSD INSTCMD SET STARTTLS");
    } else if (command == "STARTTLS") {
        out += Error("FEATURE-NOT-CONFIGURED");
    } else if (command == "SET" && w.size() == 3 && w[1] == "TRACKING" &&
               (w[2] == "ON" || w[2] == "OFF")) {
        FTracking = w[2] == "ON";
        out += Line("OK");
    } else if (command == "INSTCMD") {
        InstCmd(w, host, out);
    } else if (command == "SET") {
        // No variable of the UPS changes from the network.
        out += Error("ACCESS-DENIED");
    } else {
        out += Error("UNKNOWN-COMMAND");
    }
    return true;
}

const TNutUps* TNutSession::Query(const std::vector<std::string>& w, size_t words, INutHost& host,
                                  std::string& out) const {
    if (words == 0 || w.size() != words) {
        out += Error("INVALID-ARGUMENT");
        return nullptr;
    }
    const TNutUps* ups = FindUps(host, w[2]);
    if (!ups) out += Error("UNKNOWN-UPS");
    return ups;
}

bool TNutSession::DataReady(const std::string& ups, INutHost& host, std::string& out) const {
    switch (host.Data(ups)) {
        case INutHost::TData::NotConnected:
            out += Error("DRIVER-NOT-CONNECTED");
            return false;
        case INutHost::TData::Stale:
            out += Error("DATA-STALE");
            return false;
        case INutHost::TData::Fresh:
            break;
    }
    return true;
}

void TNutSession::Get(const std::vector<std::string>& w, INutHost& host, std::string& out) {
    const std::string sub = w.size() > 1 ? w[1] : "";
    if (sub == "TRACKING" && w.size() == 2) {
        out += Line(FTracking ? "ON" : "OFF");
        return;
    }
    if (sub == "TRACKING" && w.size() == 3) {
        const std::string state = host.Tracking(w[2]);
        out += state.empty() ? Error("UNKNOWN") : Line(state);
        return;
    }
    const size_t words = sub == "VAR" || sub == "TYPE" || sub == "DESC" || sub == "CMDDESC" ? 4
                         : sub == "UPSDESC" || sub == "NUMLOGINS"                           ? 3
                                                                                            : 0;
    const TNutUps* known = Query(w, words, host, out);
    if (!known) return;
    const std::string& ups = w[2];
    if (sub == "UPSDESC") {
        out += Line("UPSDESC " + ups + " " + Description(*known));
        return;
    }
    if (sub == "NUMLOGINS") {
        out += Line("NUMLOGINS " + ups + " " + std::to_string(host.LoggedInClients(ups).size()));
        return;
    }
    const std::string& name = w[3];
    if (sub == "CMDDESC") {
        for (const TNutInstantCommand& c : kNutInstantCommands)
            if (name == c.Name) {
                out += Line("CMDDESC " + ups + " " + name + " " + QuoteNut(c.Description));
                return;
            }
        out += Error("CMD-NOT-SUPPORTED");
        return;
    }
    if (sub == "DESC") {
        // Only the names this server knows go back to the client.
        const char* description = NutVariableDescription(name);
        out += description ? Line("DESC " + ups + " " + name + " " + QuoteNut(description))
                           : Error("VAR-NOT-SUPPORTED");
        return;
    }
    if (!DataReady(ups, host, out)) return;
    const TNutVariable* v = FindVariable(host.Variables(ups), name);
    if (!v) {
        out += Error(host.Awaited(ups, name) ? "DATA-STALE" : "VAR-NOT-SUPPORTED");
    } else if (sub == "VAR") {
        AppendVar(out, ups, *v);
    } else {
        out += Line(
            "TYPE " + ups + " " + name + " " +
            (v->Numeric ? std::string("NUMBER") : "STRING:" + std::to_string(v->Value.size())));
    }
}

void TNutSession::List(const std::vector<std::string>& w, INutHost& host, std::string& out) {
    const std::string sub = w.size() > 1 ? w[1] : "";
    if (sub == "UPS" && w.size() == 2) {
        out += Line("BEGIN LIST UPS");
        for (const TNutUps& ups : host.Ups())
            out += Line("UPS " + ups.Name + " " + Description(ups));
        out += Line("END LIST UPS");
        return;
    }
    const size_t words = sub == "VAR" || sub == "RW" || sub == "CMD" || sub == "CLIENT" ? 3
                         : sub == "ENUM" || sub == "RANGE"                              ? 4
                                                                                        : 0;
    if (!Query(w, words, host, out)) return;
    const std::string& ups = w[2];
    // "LIST VAR ups", or "LIST ENUM ups var": what BEGIN and END repeat.
    std::string query = sub + " " + ups + (words == 4 ? " " + w[3] : "");
    if (sub == "RW") {
        // Nothing can be set from the network.
        out += Line("BEGIN LIST " + query) + Line("END LIST " + query);
        return;
    }
    if (sub == "CMD") {
        out += Line("BEGIN LIST " + query);
        for (const TNutInstantCommand& c : kNutInstantCommands)
            out += Line("CMD " + ups + " " + c.Name);
        out += Line("END LIST " + query);
        return;
    }
    if (sub == "CLIENT") {
        out += Line("BEGIN LIST " + query);
        for (const std::string& address : host.LoggedInClients(ups))
            out += Line("CLIENT " + ups + " " + address);
        out += Line("END LIST " + query);
        return;
    }
    if (!DataReady(ups, host, out)) return;
    const std::vector<TNutVariable>& vars = host.Variables(ups);
    if (sub != "VAR") {
        if (!FindVariable(vars, w[3]))
            out += Error("VAR-NOT-SUPPORTED");
        else
            out += Line("BEGIN LIST " + query) + Line("END LIST " + query);
        return;
    }
    out += Line("BEGIN LIST " + query);
    for (const TNutVariable& v : vars) AppendVar(out, ups, v);
    out += Line("END LIST " + query);
}

TNutSession::TAuth TNutSession::Authenticate(INutHost& host) {
    if (!FUsernameSet) return TAuth::NoUsername;
    if (!FPasswordSet) return TAuth::NoPassword;
    if (FDenied) return TAuth::Denied;
    const auto user = FSettings.Users.find(FUsername);
    const bool known = user != FSettings.Users.end();
    if (SameSecret(FPassword, known ? user->second.Password : kNoSuchPassword) && known)
        return TAuth::Ok;
    // The name and the password cannot change on this connection: one line.
    FDenied = true;
    host.LoginFailed(FAddress);
    host.ClientLine(FAddress, "NUT: login refused for user " + LoggedName(FUsername) + " from " +
                                  FAddress + (known ? ": wrong password" : ": no such user"));
    return TAuth::Denied;
}

bool TNutSession::Authenticated(INutHost& host, std::string& out) {
    switch (Authenticate(host)) {
        case TAuth::NoUsername:
            out += Error("USERNAME-REQUIRED");
            return false;
        case TAuth::NoPassword:
            out += Error("PASSWORD-REQUIRED");
            return false;
        case TAuth::Denied:
            out += Error("ACCESS-DENIED");
            return false;
        case TAuth::Ok:
            break;
    }
    return true;
}

void TNutSession::InstCmd(const std::vector<std::string>& w, INutHost& host, std::string& out) {
    // INSTCMD UPS COMMAND [VALUE]: no command here takes a value.
    if (w.size() != 3) {
        out += Error("INVALID-ARGUMENT");
        return;
    }
    const TNutUps* known = FindUps(host, w[1]);
    if (!known) {
        out += Error("UNKNOWN-UPS");
        return;
    }
    const std::string& command = w[2];
    if (!IsNutInstantCommand(command)) {
        out += Error("CMD-NOT-SUPPORTED");
        return;
    }
    if (!Authenticated(host, out)) return;
    const auto user = FSettings.Users.find(FUsername);
    if (user == FSettings.Users.end() || !user->second.MayRun(command)) {
        host.ClientLine(FAddress, known->LogPrefix + "NUT: INSTCMD " + command + " refused for " +
                                      LoggedName(FUsername) + "@" + FAddress +
                                      ": not in the user's InstCmds");
        out += Error("ACCESS-DENIED");
        return;
    }
    const std::string id = host.InstantCommand(w[1], command, FUsername, FAddress);
    if (id.empty()) {
        out += Error("CMD-NOT-SUPPORTED");
        return;
    }
    out += Line(FTracking ? "OK TRACKING " + id : "OK");
}

void TNutSession::Privileged(const std::vector<std::string>& w, INutHost& host, std::string& out) {
    const std::string& command = w[0];
    if (w.size() != 2) {
        out += Error("INVALID-ARGUMENT");
        return;
    }
    if (!Authenticated(host, out)) return;
    // The user may have gone from the settings since (read again on SIGHUP).
    const auto user = FSettings.Users.find(FUsername);
    if (command != "LOGIN" && (user == FSettings.Users.end() || !user->second.Primary)) {
        out += Error("ACCESS-DENIED");
        return;
    }
    const std::string& ups = w[1];
    const TNutUps* known = FindUps(host, ups);
    if (!known) {
        out += Error("UNKNOWN-UPS");
        return;
    }
    if (command == "LOGIN") {
        if (FLoggedIn) {
            out += Error("ALREADY-LOGGED-IN");
            return;
        }
        FLoggedIn = true;
        FLoginUps = ups;
        LogAdd(known->LogPrefix + "NUT: " + OutsideTextForLog(FUsername) + "@" + FAddress +
               " logged in");
        out += Line("OK");
    } else if (command == "FSD") {
        host.ForcedShutdown(ups, FUsername, FAddress);
        out += Line("OK FSD-SET");
    } else {
        out += Line(command == "MASTER" ? "OK MASTER-GRANTED" : "OK PRIMARY-GRANTED");
    }
}

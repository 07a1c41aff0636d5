// One client's conversation with the NUT server: each request line in, its
// reply out, for every UPS the server serves, each under its name. Read-only
// but for what upsmon needs: LOGIN, PRIMARY (MASTER) and FSD, which only sets
// the forced-shutdown flag of the UPS named, and the instant commands of
// kNutInstantCommands (the battery self-test) for a user whose InstCmds
// allow them, with NUT's tracking when the client asks for it (SET
// TRACKING ON, GET TRACKING ID). Nothing else a client sends reaches a UPS:
// SET VAR is refused.
//
// Not thread-safe: a session belongs to its connection, on the server's thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "nut/NutSettings.h"
#include "nut/NutVariables.h"

// One UPS as the clients know it.
struct TNutUps {
    std::string Name;
    std::string Description;  // "" when none is set
    std::string LogPrefix;    // in front of the lines about it: "" while it is the only one
};

// What a session needs of the server around it. Every question about one
// UPS names it, as Ups() lists it.
class INutHost {
public:
    enum class TData { Fresh, Stale, NotConnected };

    virtual ~INutHost() = default;
    // Every UPS served, in the order LIST UPS gives them.
    virtual const std::vector<TNutUps>& Ups() = 0;
    virtual TData Data(const std::string& ups) = 0;
    // The variables served now, sorted by name.
    virtual const std::vector<TNutVariable>& Variables(const std::string& ups) = 0;
    // The addresses of the clients logged in to the UPS, one per login.
    virtual std::vector<std::string> LoggedInClients(const std::string& ups) = 0;
    // A variable that is served once a fresh reply has come, but is not
    // served now.
    virtual bool Awaited(const std::string& ups, const std::string& name) = 0;
    // A primary user asked for the forced shutdown of the UPS.
    virtual void ForcedShutdown(const std::string& ups, const std::string& user,
                                const std::string& address) = 0;
    // A line that a client's doing brings about (a refused login, a bad
    // request): a client decides how many, so the host keeps them few.
    virtual void ClientLine(const std::string& address, const std::string& text) = 0;
    // A name and password refused: guessing from that address is slowed.
    virtual void LoginFailed(const std::string& address) = 0;
    // A user allowed to asked for an instant command of kNutInstantCommands:
    // it is handed on, and its tracking id returned.
    virtual std::string InstantCommand(const std::string& /*ups*/, const std::string& /*command*/,
                                       const std::string& /*user*/,
                                       const std::string& /*address*/) {
        return "";
    }
    // Where the command of this tracking id stands: "PENDING", "SUCCESS" or
    // "ERR WORD"; "" for an id not known.
    virtual std::string Tracking(const std::string& /*id*/) { return ""; }
};

class TNutSession {
public:
    TNutSession(const TNutSettings& settings, std::string address)
        : FSettings(settings), FAddress(std::move(address)) {}

    // Appends the reply to one request line to `out` (nothing for an empty
    // line). Returns false when the connection is to close once the reply
    // has gone (LOGOUT).
    bool Handle(std::string_view line, INutHost& host, std::string& out);

    bool LoggedIn() const { return FLoggedIn; }
    // The UPS logged in to (LOGIN), "" before.
    const std::string& LoginUps() const { return FLoginUps; }
    // The logged-in user, for the line that notes the logout.
    const std::string& Username() const { return FUsername; }
    const std::string& Address() const { return FAddress; }

private:
    enum class TAuth { Ok, NoUsername, NoPassword, Denied };
    TAuth Authenticate(INutHost& host);
    // Whether the session may use a privileged command; if not, the error
    // word the server answers goes out.
    bool Authenticated(INutHost& host, std::string& out);
    void Get(const std::vector<std::string>& w, INutHost& host, std::string& out);
    void List(const std::vector<std::string>& w, INutHost& host, std::string& out);
    void InstCmd(const std::vector<std::string>& w, INutHost& host, std::string& out);
    // LOGIN, PRIMARY/MASTER and FSD.
    void Privileged(const std::vector<std::string>& w, INutHost& host, std::string& out);
    // A query of `words` words about a UPS the host serves (its third
    // word); else the error word goes out and the result is null.
    const TNutUps* Query(const std::vector<std::string>& w, size_t words, INutHost& host,
                         std::string& out) const;
    // The UPS's data can be served; else DRIVER-NOT-CONNECTED or DATA-STALE goes out.
    bool DataReady(const std::string& ups, INutHost& host, std::string& out) const;

    const TNutSettings& FSettings;
    const std::string FAddress;
    std::string FUsername, FPassword;
    bool FUsernameSet = false, FPasswordSet = false;
    bool FLoggedIn = false;
    std::string FLoginUps;
    bool FDenied = false;             // the name and password were refused once
    bool FTracking = false;           // SET TRACKING ON
    std::vector<std::string> FWords;  // of the request at hand
};

// Equal texts, compared in a time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b);

// One client's conversation with the NUT server: each request line in, its
// reply out, for the one UPS this server serves. Read-only but for what
// upsmon needs: LOGIN, PRIMARY (MASTER) and FSD, which only sets the monitor's
// forced-shutdown flag. Nothing a client sends ever reaches the UPS: SET and
// INSTCMD are refused.
//
// Not thread-safe: a session belongs to its connection, on the server's thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "nut/NutSettings.h"
#include "nut/NutVariables.h"

// What a session needs of the server around it.
class INutHost {
public:
    enum class TData { Fresh, Stale, NotConnected };

    virtual ~INutHost() = default;
    virtual TData Data() = 0;
    // The variables served now, sorted by name.
    virtual const std::vector<TNutVariable>& Variables() = 0;
    // The addresses of the logged-in clients, one per login.
    virtual std::vector<std::string> LoggedInClients() = 0;
    // A variable that is served once a fresh reply has come, but is not
    // served now.
    virtual bool Awaited(const std::string& name) = 0;
    // A primary user asked for the forced shutdown.
    virtual void ForcedShutdown(const std::string& user, const std::string& address) = 0;
    // A line that a client's doing brings about (a refused login, a bad
    // request): a client decides how many, so the host keeps them few.
    virtual void ClientLine(const std::string& address, const std::string& text) = 0;
    // A name and password refused: guessing from that address is slowed.
    virtual void LoginFailed(const std::string& address) = 0;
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
    // The logged-in user, for the line that notes the logout.
    const std::string& Username() const { return FUsername; }
    const std::string& Address() const { return FAddress; }

private:
    enum class TAuth { Ok, NoUsername, NoPassword, Denied };
    TAuth Authenticate(INutHost& host);
    void Get(const std::vector<std::string>& w, INutHost& host, std::string& out);
    void List(const std::vector<std::string>& w, INutHost& host, std::string& out);
    // LOGIN, PRIMARY/MASTER and FSD.
    void Privileged(const std::vector<std::string>& w, INutHost& host, std::string& out);
    bool KnownUps(const std::string& name) const { return name == FSettings.UpsName; }
    // A query of `words` words about this server's UPS; else the error word
    // goes out and the result is false.
    bool Query(const std::vector<std::string>& w, size_t words, std::string& out) const;
    // The data can be served; else DRIVER-NOT-CONNECTED or DATA-STALE goes out.
    bool DataReady(INutHost& host, std::string& out) const;
    // The description, quoted; "Unavailable" when none is set.
    std::string UpsDescription() const;

    const TNutSettings& FSettings;
    const std::string FAddress;
    std::string FUsername, FPassword;
    bool FUsernameSet = false, FPasswordSet = false;
    bool FLoggedIn = false;
    bool FDenied = false;             // the name and password were refused once
    std::vector<std::string> FWords;  // of the request at hand
};

// Equal texts, compared in a time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b);

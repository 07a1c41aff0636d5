// A UPS that another NUT server serves, as one more source of a UPS's
// readings beside the serial worker: polled on its server's one thread
// (comm/NutPoller, shared by the UPS of that HOST:PORT), it connects to the server,
// logs in as NUT's upsmon does when it has a user (USERNAME, PASSWORD,
// LOGIN, and PRIMARY for a primary), asks GET VAR ups.status every PollMs
// (its answer taken at the next poll, as the poller reads them), reads the
// whole LIST VAR at once when that answer is a new status, and also every
// poll while on battery and otherwise every few polls (within StaleMs), and posts
// what it reads as the serial worker posts what the unit says
// (WM_APC_CONNECTION, WM_APC_VALUE_RECEIVED with BuildValuePayload's
// payload, WM_APC_COMM_ERROR): the handlers feed the UPS's monitor state
// unchanged.
//
// NUT's variables become the replies the monitor knows (NutReadings):
// ups.status the status register of Q, battery.charge f, battery.runtime
// j (minutes), and so on. FSD in ups.status goes at once to Hooks.Forced;
// every variable as it came goes to Hooks.Variables whenever one changes
// (empty when the UPS is lost). As primary, this monitor's own shutdown sets
// FSD on the server, and while that server's FSD is set, its NUMLOGINS of
// the UPS goes to Hooks.Secondaries every poll.
//
// A server that cannot be reached, refuses the login, or answers with an
// error (DATA-STALE, DRIVER-NOT-CONNECTED, UNKNOWN-UPS...) is one line in
// the log with its words, counted as the serial worker's failures are
// (RepeatedFailures), a disconnection notice (the UPS is lost: its last
// values are no longer fresh), and a new attempt PollMs later.
//
// Threads: the owner calls the constructor, Terminate, WaitFor, GetCaps
// and the destructor; the hooks are called on the server's poller thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "comm/NutClient.h"
#include "comm/NutPoller.h"
#include "comm/Thread_Comm.h"
#include "comm/UpsSource.h"
#include "support/LogLimiter.h"
#include "support/MessageSink.h"

struct TNutSourceSettings {
    std::string Host;  // a name or an address (IPv6 without brackets)
    int Port = kNutClientDefaultPort;
    std::string Ups;   // the UPS's name on that server
    std::string User;  // "" with Password "": read only, no login
    std::string Password;
    bool Primary = false;
    int PollMs = 2000;
    // A request waits this long for its reply, a connection for its answer.
    int StaleMs = 15000;
    std::string LogPrefix;  // the UPS's name when it is one of several, or ""
};

struct TNutSourceHooks {
    // The server's primary has set FSD: `by` names the UPS at its server.
    std::function<void(const std::string& by)> Forced;
    std::function<void(const std::map<std::string, std::string>& vars)> Variables;
    // As primary: whether this monitor's own shutdown has set the flag of the
    // UPS (not the server's FSD, which `address` names): the server is then
    // told FSD, so that its secondaries shut down.
    std::function<bool(const std::string& address)> OwnForce;
    // As primary, while the server's FSD is set (by this monitor or another
    // primary): how many clients of the server beside this monitor are still
    // logged in to the UPS (GET NUMLOGINS, this monitor's own login not
    // counted), read every poll, so that the protective shutdown waits for
    // them as it waits for its own server's.
    std::function<void(int others)> Secondaries;
    // The server's answer to the self-test asked (RequestSelfTest): "OK",
    // or "ERR WORD", or the problem when it gave none.
    std::function<void(const std::string& answer)> SelfTestAnswer;
};

// One reply the monitor knows, made of NUT's variables.
struct TNutReading {
    char Command = 0;
    std::string Reply;
};
// The replies the variables stand for, the status register first; a
// variable that is not a number where the unit sends one is left out.
std::vector<TNutReading> NutReadings(const std::map<std::string, std::string>& vars);
// ups.status as the status register's two hex digits ("OB LB" -> "50").
std::string NutStatusRegister(const std::string& status);
// Whether ups.status holds the flag ("FSD").
bool NutStatusHas(const std::string& status, const std::string& flag);
// The commands NutReadings may give, as the monitor's polled commands.
std::string NutPolledCommands();

class TNutSource : public IUpsSource, private INutPolled {
public:
    TNutSource(TNutSourceSettings settings, IMessageSink* notify, TNutSourceHooks hooks = {});
    ~TNutSource() override;
    TNutSource(const TNutSource&) = delete;
    TNutSource& operator=(const TNutSource&) = delete;

    void Terminate() override;
    void WaitFor() override;
    void GetCaps(TUlmoraCaps& caps) override;

    // Any thread: INSTCMD test.battery.start to the server, once, after the
    // next poll; only with a User (the server decides whether that user
    // may). `by` says who asked, for the log.
    void RequestSelfTest(const std::string& by);

    // "ups@host:port", as the lines name it.
    const std::string& Address() const { return FAddress; }

private:
    // INutPolled, on the poller's thread.
    int PollMs() const override { return FSettings.PollMs; }
    int TimeoutMs() const override { return FSettings.StaleMs; }
    // A connected UPS past its first list asks with the others of its server.
    std::optional<TNutPollRequest> Begin() override;
    TNutConnection* Own() override { return &FConnection; }
    void Finish(const TNutAnswer* answer) override;
    // Connects and logs in; false when it could not (already told).
    bool Connect();
    // One poll: GET VAR ups.status, and the full LIST VAR when it is due:
    // the first poll of a connection, every ListEvery() polls, every poll
    // while on battery, at once when the status is not the one the last
    // list read (or the server answers the GET with an error), and at the
    // poll after a list that read a new status.
    void Poll();
    // Whether this poll reads the whole list.
    bool ListDue() const;
    // The reply to GET VAR ups.status: the status alone when it is the last
    // list's, else the list.
    void StatusAnswer(const TNutAnswer& answer);
    // The polls a list may be apart: its readings are never older than
    // StaleMs less a poll.
    int ListEvery() const;
    // A poll whose status is the last list's: nothing new is posted but,
    // when the lists fall behind, the status register again, so that the
    // state's data stays fresh.
    void Unchanged();
    // One LIST VAR over the UPS's own connection, or its answer that came
    // over the shared one: every reading posted, or the failure told.
    void List();
    void Listed(const TNutAnswer& answer);
    void PostReading(const TNutReading& reading, uint32_t tick);
    // As primary: FSD to the server once this monitor's own flag is set.
    void TellFsd();
    // As primary, while the server's FSD is set: its other clients counted.
    void CountSecondaries();
    // A failure of this attempt: the line with the server's words, the
    // notices, the connection closed unless `keepOpen`.
    void Fail(const std::string& what, bool error, bool keepOpen = false);
    void Lost();
    void Post(uint32_t msg, uintptr_t wParam, intptr_t lParam);
    void Publish(const std::map<std::string, std::string>& vars);
    bool Terminated() const { return FTerminated.load(); }

    const TNutSourceSettings FSettings;
    const std::string FAddress;
    IMessageSink* const FNotify;
    const TNutSourceHooks FHooks;
    int FWakeFd = -1;
    TNutConnection FConnection;
    // Source thread only.
    int FAttempt = 0;          // as the serial worker counts: 0 while connected
    bool FShown = false;       // the last notice posted said connected
    bool FForced = false;      // FSD seen in this connection
    bool FToldFsd = false;     // FSD sent to the server for this monitor's flag
    bool FFsdRefused = false;  // and refused: its secondaries are not told
    int FOthers = -1;          // the other clients as the log last told them
    bool FPublished = false;   // Hooks.Variables holds what FLastVars holds
    std::map<std::string, std::string> FLastVars;
    std::string FLoggedStatus;  // ups.status as the log last told it
    std::string FListedStatus;  // ups.status as the last list read it; "" when lost
    bool FStatusNew = false;    // and the list before it read another
    int FPollsSinceList = 0;
    uint32_t FPostedTick = 0;   // when a reading was last posted
    TLogLimiter FOddLines;

    void SendSelfTest();
    std::mutex FLock;         // guards FCaps and FSelfTestBy
    std::string FSelfTestBy;  // "" when no self-test waits
    TUlmoraCaps FCaps;
    std::atomic<bool> FTerminated{false};
    std::shared_ptr<TNutPoller> FPoller;
    bool FAdded = false;  // owner's thread: a member of FPoller
};

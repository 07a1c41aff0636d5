// The one thread that polls every UPS of one NUT server (HOST:PORT), as
// NUT's upsmon asks all its UPS in turn. Each UPS keeps its own connection
// and its own state: upsd takes one LOGIN a connection, and the login, FSD,
// NUMLOGINS and INSTCMD go over it. But the polls of the UPS due together
// (GET VAR ups.status, or LIST VAR) go over one connection of the poller's,
// all the requests in one send; a UPS alone in its round asks over its own.
// The replies are read at the next round, before it asks again: they have
// come while the thread slept, so that it wakes once a round, for its
// timer, and this machine's kernel carries one exchange a round, not one
// for every UPS. (A poll's answer is therefore taken a PollMs after it was
// asked; what it changes is read at once, see TNutSource.) One that must
// connect or log in first, and any whose reply the shared connection did
// not bring (it failed, it was closed by a list cut short), poll over
// their own connection there and then: whatever goes wrong is told by the
// UPS's own exchange, in the server's words.
//
// A UPS that waits (a server that does not answer within its StaleMs) makes
// the others of that server wait too: they are the same server's.
//
// Threads: Of, Add, Remove and Wake from any thread; the members' Begin and
// Finish are called on the poller's thread, never after Remove has returned.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "comm/NutClient.h"

// What a poll asks over the shared connection: GET VAR <Ups> ups.status,
// or LIST VAR <Ups>.
struct TNutPollRequest {
    std::string Ups;
    bool List = false;
};

// One UPS polled by a TNutPoller.
class INutPolled {
public:
    virtual ~INutPolled() = default;
    // The poll interval and the time-out of a reply, constant.
    virtual int PollMs() const = 0;
    virtual int TimeoutMs() const = 0;
    // The first half of a poll: what it asks, when it may go with the others
    // over the shared connection; none when it goes over its own.
    virtual std::optional<TNutPollRequest> Begin() = 0;
    // The UPS's own connection (none: it has none to lend). With the polls
    // over the shared connection it is asked nothing, and readable only when
    // the server has closed it (or says what was not asked); a UPS alone in
    // its round is asked over it.
    virtual TNutConnection* Own() = 0;
    // The rest: the answer that came, or none: the whole poll over the
    // UPS's own connection. `ownReadable`: its own connection, not the one
    // asked, has something to read.
    virtual void Finish(const TNutAnswer* answer, bool ownReadable) = 0;
};

class TNutPoller {
public:
    // The poller of a server, shared by its UPS; made when the first asks,
    // ended (its thread joined) when the last lets it go.
    static std::shared_ptr<TNutPoller> Of(const std::string& host, int port);
    TNutPoller(std::string host, int port);
    ~TNutPoller();
    TNutPoller(const TNutPoller&) = delete;
    TNutPoller& operator=(const TNutPoller&) = delete;

    // The member is polled from now on, its first poll at once.
    void Add(INutPolled* member);
    // Not polled again; returns once the poller's thread has let it go (a
    // member told to stop ends its own waits, so that this is quick).
    void Remove(INutPolled* member);
    // Ends the poller's wait between rounds (a member added or stopping).
    void Wake();

private:
    struct TMember {
        INutPolled* Polled;
        int64_t DueMs;  // the steady clock's time of its next poll
    };
    void Execute();
    bool IsMember(const INutPolled* member) const;  // FLock held
    // Marks the member in use while it still is one; false when removed.
    bool Use(INutPolled* member);
    // The same for the member of FAskedBy[i]: null when removed since.
    INutPolled* UseAsked(size_t i);
    void Release();
    // The requests of `asked` in one send over `via` (the shared
    // connection is opened first when it is not); false when that failed.
    bool Send(TNutConnection& via, const std::vector<std::optional<TNutPollRequest>>& asked,
              int timeoutMs);
    // Their answers, in turn (none where none came; a failure too, but over
    // a member's own connection, whose failure is its own).
    std::vector<std::optional<TNutAnswer>> Replies(
        TNutConnection& via, const std::vector<std::optional<TNutPollRequest>>& asked,
        int timeoutMs);
    // The polls sent in the round before end: each member's Finish with its answer.
    void FinishAsked();
    void FinishAlone(size_t i, int timeoutMs);

    std::mutex FLock;
    std::condition_variable FIdle;
    std::vector<TMember> FMembers;
    INutPolled* FBusy = nullptr;  // the member the thread works on
    bool FStop = false;
    const std::string FHost;
    const int FPort;
    // Ends the wait between rounds (a member added or stopping, the end).
    int FWakeFd = -1;
    // Ends the shared connection's waits: only the poller's end. A member
    // added or stopping meanwhile leaves the replies to be read; a member
    // stopping ends its own connection's waits itself.
    int FStopFd = -1;
    // The poller's thread only: the shared connection, and what the last
    // round sent over it (by whom: FLock guards that, and Remove clears a
    // member removed; when, and its longest time-out).
    TNutConnection FShared;
    std::vector<std::optional<TNutPollRequest>> FAsked;
    std::vector<INutPolled*> FAskedBy;
    bool FAskedAlone = false;  // over the one member's own connection
    int64_t FAskedAt = 0;
    int FAskedTimeoutMs = 0;
    std::thread FThread;
};

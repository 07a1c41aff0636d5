// The one thread that polls every UPS of one NUT server (HOST:PORT), as
// NUT's upsmon asks all its UPS in turn. Each UPS keeps its own connection
// and its own state; its polls (GET VAR ups.status, or LIST VAR) go over
// that connection, logged in as upsmon is, so that the server, which drops
// a client idle for a minute, keeps counting it. At each round the thread
// sends the requests of every UPS due, and reads their replies at the next
// round, before they ask again: the replies have come while it slept, so
// that it wakes once a round, for its timer, whatever the number of UPS.
// (A poll's answer is therefore taken a PollMs after it was asked; what it
// changes is read at once, see TNutSource.) One that must connect or log
// in first, and one whose request could not go, poll there and then:
// whatever goes wrong is told by the UPS's own exchange, in the server's
// words.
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

// What a poll asks: GET VAR <Ups> ups.status, or LIST VAR <Ups>.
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
    // The first half of a poll: what it asks, sent with the others of the
    // round; none when it polls alone there and then (it connects).
    virtual std::optional<TNutPollRequest> Begin() = 0;
    // The UPS's own connection, over which the poller asks (none: it has
    // none to lend, and polls alone).
    virtual TNutConnection* Own() = 0;
    // The rest: the answer that came (or how it failed), or none: the
    // whole poll over the UPS's own connection, there and then.
    virtual void Finish(const TNutAnswer* answer) = 0;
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
    // One poll sent and not yet read: by whom (null once removed: FLock
    // guards it), and what.
    struct TAsked {
        INutPolled* By;
        TNutPollRequest Request;
    };
    void Execute();
    bool IsMember(const INutPolled* member) const;  // FLock held
    // Marks the member in use while it still is one; false when removed.
    bool Use(INutPolled* member);
    // The same for the member of FAsked[i]: null when removed since.
    INutPolled* UseAsked(size_t i);
    void Release();
    // The polls sent in the round before end: each member's Finish with
    // the reply read from its connection.
    void FinishAsked();

    std::mutex FLock;
    std::condition_variable FIdle;
    std::vector<TMember> FMembers;
    INutPolled* FBusy = nullptr;  // the member the thread works on
    bool FStop = false;
    const std::string FHost;
    const int FPort;
    // Ends the wait between rounds (a member added or stopping, the end).
    int FWakeFd = -1;
    // What the last round sent (the poller's thread sets it), when, and
    // its longest time-out.
    std::vector<TAsked> FAsked;
    int64_t FAskedAt = 0;
    int FAskedTimeoutMs = 0;
    std::thread FThread;
};

// The one thread that polls every UPS of one NUT server (HOST:PORT), as
// NUT's upsmon asks all its UPS in turn: each UPS keeps its own connection
// (upsd takes one LOGIN a connection) and its own state, and the thread, at
// each UPS's next whole PollMs of the clock, first sends the request of
// every UPS due whose poll is the status alone, then reads their replies and
// does the rest of each UPS's poll (a list, a connection, a login) in turn.
// So the thread wakes once for its timer and about once for all the replies,
// not once of each for every UPS.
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
#include <string>
#include <thread>
#include <vector>

// One UPS polled by a TNutPoller.
class INutPolled {
public:
    virtual ~INutPolled() = default;
    // The poll interval, constant.
    virtual int PollMs() const = 0;
    // The first half of a poll: the request sent when the poll is the status
    // alone (true), or nothing yet (false: Finish does all of the poll).
    virtual bool Begin() = 0;
    // The rest: the reply to what Begin sent, or the whole poll. `mayBeThere`:
    // the reply may have come already (another member's reply was read first).
    virtual void Finish(bool mayBeThere) = 0;
};

class TNutPoller {
public:
    // The poller of a server, shared by its UPS; made when the first asks,
    // ended (its thread joined) when the last lets it go.
    static std::shared_ptr<TNutPoller> Of(const std::string& server);
    TNutPoller();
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
    // Marks the member in use while it still is one; false when removed.
    bool Use(INutPolled* member);
    void Release();

    std::mutex FLock;
    std::condition_variable FIdle;
    std::vector<TMember> FMembers;
    INutPolled* FBusy = nullptr;  // the member the thread works on
    bool FStop = false;
    int FWakeFd = -1;
    std::thread FThread;
};

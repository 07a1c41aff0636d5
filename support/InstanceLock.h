// One monitor per user and settings folder.
//
// The first monitor holds an exclusive lock on a file in the folder where it
// keeps what lasts between runs (one per user and settings folder: beside a
// portable program, the user's state folder when installed, the service's
// state folder) with flock: the kernel drops it when the process ends,
// however it ends, so a monitor that died never blocks the next start. It
// writes into the file its process id and how it runs. A window listens on a local socket named
// after its user and process id, so that a second start can ask it to show itself and end; only a
// process of the same user is heard. A headless monitor does not listen: a second start is told its
// process id.
//
// Threads: the thread that starts the program. The window reads the
// listening socket from its own event loop (HandoverFd, TakeShowRequests).
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

class TInstanceLock {
public:
    enum class TMode { Window, Headless };

    // Who holds the lock, as its file says.
    struct TOwner {
        pid_t Pid = 0;
        TMode Mode = TMode::Window;
    };

    struct TAttempt {
        std::unique_ptr<TInstanceLock> Lock;  // set when this process is the first
        std::optional<TOwner> Owner;          // the first, when another one is
        std::string Problem;                  // why there is neither (no lock is taken)
    };

    // Becomes the one monitor for lockFile, or tells who is. A file that
    // cannot be made or locked (a read-only folder) is a Problem: the
    // program goes on without the guard rather than not at all.
    static TAttempt Acquire(const std::string& lockFile, TMode mode);

    // A second window start: asks the owner to show its window and waits up
    // to timeoutMs for its answer. False when nobody answered.
    static bool AskToShow(const TOwner& owner, int timeoutMs);

    ~TInstanceLock();
    TInstanceLock(const TInstanceLock&) = delete;
    TInstanceLock& operator=(const TInstanceLock&) = delete;

    // Window mode: the listening socket (-1 in headless mode, or when it
    // could not be made), readable when a second start knocks.
    int HandoverFd() const { return FListen; }
    // Accepts what knocked and answers it; true when one of this user's
    // processes asked for the window. Never waits.
    bool TakeShowRequests();

private:
    TInstanceLock(int lockFd, int listenFd) : FLock(lockFd), FListen(listenFd) {}

    int FLock = -1;
    int FListen = -1;
};

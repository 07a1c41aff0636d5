/*
 * Decides by an exclusive flock on a file whether this process is the first, and carries the knock
 * by which a later start asks the first to show its window. Acquire writes the process id and mode
 * into the locked file; a start that finds the lock taken reads them back, and its caller can pass
 * them to AskToShow. Both ends build the same socket address from that process id, so nothing else
 * has to be agreed. The lock lasts as long as the returned object, which owns the descriptors.
 */
#include "support/InstanceLock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

constexpr const char* kWindowWord = "window";
constexpr const char* kHeadlessWord = "headless";
// A second start may read the file between the first one's truncation and
// its write: it reads again for this long.
constexpr int kOwnerReadAttempts = 50;
constexpr auto kOwnerReadSpacing = std::chrono::milliseconds(20);

// The window's socket, in the abstract namespace (no file to leave behind):
// one name per user and process.
socklen_t HandoverAddress(pid_t pid, sockaddr_un& address) {
    // The zeroed first byte of sun_path marks the name as abstract, so the text goes in from the
    // second. Such a name is compared over its whole length, so the length must leave out the
    // unused tail: user 1000 and process 4321 give 24 characters, and 2 + 1 + 24 = 27.
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string name =
        "ulmora-monitor/" + std::to_string(geteuid()) + "/" + std::to_string(pid);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

std::optional<TInstanceLock::TOwner> ReadOwner(int fd) {
    char text[64] = {};
    // Reading at offset 0 lets the caller try again on the same descriptor. An empty or
    // half-written line such as "4321" gives nullopt.
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return std::nullopt;
    char word[16] = {};
    long pid = 0;
    if (std::sscanf(text, "%ld %15s", &pid, word) != 2 || pid <= 0) return std::nullopt;
    TInstanceLock::TOwner owner;
    owner.Pid = pid_t(pid);
    if (std::strcmp(word, kHeadlessWord) == 0)
        owner.Mode = TInstanceLock::TMode::Headless;
    else if (std::strcmp(word, kWindowWord) == 0)
        owner.Mode = TInstanceLock::TMode::Window;
    else
        return std::nullopt;
    return owner;
}

int Listen() {
    // Non-blocking, so that the accept loop in TakeShowRequests ends once nobody is waiting.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    const socklen_t length = HandoverAddress(getpid(), address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

TInstanceLock::TAttempt TInstanceLock::Acquire(const std::string& lockFile, TMode mode) {
    TAttempt attempt;
    // No O_TRUNC here: a second start opens the file before it knows about the lock, and would
    // wipe the owner's line.
    const int fd = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        attempt.Problem = "Unable to open " + lockFile + ": " + std::strerror(errno);
        return attempt;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            // At most 50 reads with 49 pauses of 20 ms, so just under a second.
            for (int i = 0; i < kOwnerReadAttempts && !attempt.Owner; ++i) {
                if (i > 0) std::this_thread::sleep_for(kOwnerReadSpacing);
                attempt.Owner = ReadOwner(fd);
            }
            // Pid stays 0, which AskToShow refuses.
            if (!attempt.Owner) attempt.Owner = TOwner{};  // running, but unknown
        } else {
            attempt.Problem = "Unable to lock " + lockFile + ": " + std::strerror(error);
        }
        close(fd);
        return attempt;
    }
    const std::string text = std::to_string(getpid()) + " " +
                             (mode == TMode::Headless ? kHeadlessWord : kWindowWord) + "\n";
    // Should the write fail, the lock holds all the same: a second start
    // finds it taken, without a process id.
    if (ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t n = pwrite(fd, text.data(), text.size(), 0);
    }
    attempt.Lock.reset(new TInstanceLock(fd, mode == TMode::Window ? Listen() : -1));
    return attempt;
}

bool TInstanceLock::AskToShow(const TOwner& owner, int timeoutMs) {
    if (owner.Pid <= 0 || owner.Mode != TMode::Window) return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    const socklen_t length = HandoverAddress(owner.Pid, address);
    bool shown = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
        // Connecting is the whole question. If the owner closes without an answer, poll wakes too,
        // but read returns 0 and the result is false.
        pollfd p{fd, POLLIN, 0};
        char answer[4] = {};
        shown = poll(&p, 1, timeoutMs) == 1 && read(fd, answer, 3) == 3 &&
                std::memcmp(answer, "ok\n", 3) == 0;
    }
    close(fd);
    return shown;
}

TInstanceLock::~TInstanceLock() {
    if (FListen >= 0) close(FListen);
    // Closing the file drops the lock; the file stays for the next start.
    if (FLock >= 0) close(FLock);
}

bool TInstanceLock::TakeShowRequests() {
    bool show = false;
    for (;;) {
        const int peer = accept4(FListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (peer < 0) {
            // These errors concern one call or one caller; others may still be queued.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;
        }
        // A knock is the whole request; only the same user's is heard.
        ucred peerCred{};
        socklen_t size = sizeof peerCred;
        if (getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &peerCred, &size) == 0 &&
            peerCred.uid == geteuid()) {
            show = true;
            // Without MSG_NOSIGNAL, a caller that has already gone could end this process with
            // SIGPIPE.
            [[maybe_unused]] const ssize_t n = send(peer, "ok\n", 3, MSG_NOSIGNAL);
        }
        close(peer);
    }
    return show;
}

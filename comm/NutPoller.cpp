#include "comm/NutPoller.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>

namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The next whole period of the clock: the UPS of one period, of this server
// and of every other, ask together, and this machine and the servers wake
// once for all of them.
int64_t NextDue(int64_t now, int periodMs) {
    const int64_t period = std::max(1, periodMs);
    return (now / period + 1) * period;
}

}  // namespace

std::shared_ptr<TNutPoller> TNutPoller::Of(const std::string& host, int port) {
    const std::string server = host + "\n" + std::to_string(port);
    static std::mutex lock;
    static std::map<std::string, std::weak_ptr<TNutPoller>> pollers;
    std::lock_guard<std::mutex> guard(lock);
    std::erase_if(pollers, [](const auto& entry) { return entry.second.expired(); });
    if (auto poller = pollers[server].lock()) return poller;
    auto poller = std::make_shared<TNutPoller>(host, port);
    pollers[server] = poller;
    return poller;
}

TNutPoller::TNutPoller(std::string host, int port)
    : FHost(std::move(host)),
      FPort(port),
      FWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      FStopFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      FShared(FStopFd) {
    FThread = std::thread([this] { Execute(); });
}

TNutPoller::~TNutPoller() {
    {
        std::lock_guard<std::mutex> guard(FLock);
        FStop = true;
    }
    Wake();
    if (FStopFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(FStopFd, &one, sizeof one);
    }
    if (FThread.joinable()) FThread.join();
    if (FWakeFd >= 0) ::close(FWakeFd);
    if (FStopFd >= 0) ::close(FStopFd);
}

void TNutPoller::Add(INutPolled* member) {
    {
        std::lock_guard<std::mutex> guard(FLock);
        FMembers.push_back({member, 0});
    }
    Wake();
}

void TNutPoller::Remove(INutPolled* member) {
    std::unique_lock<std::mutex> guard(FLock);
    std::erase_if(FMembers, [member](const TMember& m) { return m.Polled == member; });
    // Its poll under way ends unanswered.
    std::replace(FAskedBy.begin(), FAskedBy.end(), member, static_cast<INutPolled*>(nullptr));
    FIdle.wait(guard, [&] { return FBusy != member; });
}

void TNutPoller::Wake() {
    if (FWakeFd < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(FWakeFd, &one, sizeof one);
}

bool TNutPoller::IsMember(const INutPolled* member) const {
    return std::any_of(FMembers.begin(), FMembers.end(),
                       [member](const TMember& m) { return m.Polled == member; });
}

bool TNutPoller::Use(INutPolled* member) {
    std::lock_guard<std::mutex> guard(FLock);
    const bool still = IsMember(member);
    if (still) FBusy = member;
    return still;
}

INutPolled* TNutPoller::UseAsked(size_t i) {
    std::lock_guard<std::mutex> guard(FLock);
    INutPolled* const member = FAskedBy[i];
    if (member) FBusy = member;
    return member;
}

void TNutPoller::Release() {
    {
        std::lock_guard<std::mutex> guard(FLock);
        FBusy = nullptr;
    }
    FIdle.notify_all();
}

bool TNutPoller::Send(TNutConnection& via,
                      const std::vector<std::optional<TNutPollRequest>>& asked, int timeoutMs) {
    std::string problem;
    if (!via.IsOpen() && (&via != &FShared || !via.Open(FHost, FPort, timeoutMs, problem)))
        return false;
    std::vector<std::string> requests;
    for (const auto& request : asked)
        if (request)
            requests.push_back((request->List ? "LIST VAR " : "GET VAR ") +
                               NutQuoted(request->Ups) + (request->List ? "" : " ups.status"));
    return via.Request(requests, timeoutMs, problem);
}

std::vector<std::optional<TNutAnswer>> TNutPoller::Replies(
    TNutConnection& via, const std::vector<std::optional<TNutPollRequest>>& asked,
    int timeoutMs) {
    std::vector<std::optional<TNutAnswer>> answers(asked.size());
    for (size_t i = 0; i < asked.size() && via.IsOpen(); ++i) {
        if (!asked[i]) continue;
        TNutAnswer answer = asked[i]->List ? via.ListReply(asked[i]->Ups, timeoutMs)
                                           : via.VarReply(asked[i]->Ups, "ups.status", timeoutMs);
        // A failure of the shared connection is the UPS's own exchange's to
        // tell, in its words.
        if (answer.Kind != TNutAnswer::TKind::Failed || &via != &FShared)
            answers[i] = std::move(answer);
    }
    return answers;
}

void TNutPoller::FinishAlone(size_t i, int timeoutMs) {
    // In use while its connection is read: Remove waits for it.
    INutPolled* const member = UseAsked(i);
    if (!member) return;
    TNutConnection* const own = member->Own();
    std::optional<TNutAnswer> answer;
    if (own) answer = std::move(Replies(*own, FAsked, timeoutMs)[i]);
    member->Finish(answer ? &*answer : nullptr, false);
    Release();
}

void TNutPoller::FinishAsked() {
    if (FAsked.empty()) return;
    // The time-out runs from the requests' send.
    const int left = int(std::max<int64_t>(1, FAskedTimeoutMs - (NowMs() - FAskedAt)));
    if (FAskedAlone) {
        for (size_t i = 0; i < FAsked.size(); ++i)
            if (FAsked[i]) FinishAlone(i, left);
    } else {
        const std::vector<std::optional<TNutAnswer>> answers = Replies(FShared, FAsked, left);
        // The own connections of those answered, looked at in one call that
        // never waits: one that is readable has been closed.
        std::vector<char> readable(FAsked.size(), 0);
        std::vector<pollfd> fds;
        std::vector<size_t> of;
        for (size_t i = 0; i < FAsked.size(); ++i) {
            INutPolled* const member = answers[i] ? UseAsked(i) : nullptr;
            if (!member) continue;
            const TNutConnection* const own = member->Own();
            fds.push_back({own ? own->Fd() : -1, POLLIN, 0});
            of.push_back(i);
            Release();
        }
        if (!fds.empty() && poll(fds.data(), fds.size(), 0) > 0)
            for (size_t k = 0; k < fds.size(); ++k) readable[of[k]] = fds[k].revents != 0;
        for (size_t i = 0; i < FAsked.size(); ++i) {
            INutPolled* const member = FAsked[i] ? UseAsked(i) : nullptr;
            if (!member) continue;
            member->Finish(answers[i] ? &*answers[i] : nullptr, readable[i]);
            Release();
        }
    }
    std::lock_guard<std::mutex> guard(FLock);
    FAsked.clear();
    FAskedBy.clear();
}

void TNutPoller::Execute() {
    pthread_setname_np(pthread_self(), "ups-nut");
    for (;;) {
        std::vector<INutPolled*> due;
        size_t members = 0;
        {
            std::lock_guard<std::mutex> guard(FLock);
            if (FStop) return;
            members = FMembers.size();
            const int64_t now = NowMs();
            for (const TMember& m : FMembers)
                if (m.DueMs <= now) due.push_back(m.Polled);
        }
        // The replies to the round before, which came while this thread
        // slept: each member's poll ends before its next begins.
        FinishAsked();
        // What each member due asks, over the shared connection.
        std::vector<std::optional<TNutPollRequest>> asked(due.size());
        int timeoutMs = 0;
        size_t together = 0;
        for (size_t i = 0; i < due.size(); ++i) {
            if (!Use(due[i])) continue;
            asked[i] = due[i]->Begin();
            if (asked[i]) {
                ++together;
                timeoutMs = std::max(timeoutMs, due[i]->TimeoutMs());
            }
            Release();
        }
        // Two or more ask over the shared connection; one alone over its own,
        // as a shared one would only add to it. (A round of fewer, woken by
        // a member added, keeps it for the next.)
        if (members < 2 && FShared.IsOpen()) FShared.Close();
        bool sent = false;
        if (together >= 2) {
            sent = Send(FShared, asked, timeoutMs);
        } else if (together == 1) {
            const size_t i = size_t(std::find_if(asked.begin(), asked.end(),
                                                 [](const auto& a) { return a.has_value(); }) -
                                    asked.begin());
            if (Use(due[i])) {
                TNutConnection* const own = due[i]->Own();
                sent = own && Send(*own, asked, timeoutMs);
                Release();
            }
        }
        // Those who ask nothing (they connect, or log in) poll over their own
        // connection now; and so does every member when the send failed.
        for (size_t i = 0; i < due.size(); ++i) {
            if ((sent && asked[i]) || !Use(due[i])) continue;
            due[i]->Finish(nullptr, false);
            Release();
        }
        if (sent) {
            std::lock_guard<std::mutex> guard(FLock);
            for (INutPolled*& member : due)
                if (!IsMember(member)) member = nullptr;  // removed meanwhile
            FAsked = std::move(asked);
            FAskedBy = due;
            FAskedAlone = together == 1;
            FAskedAt = NowMs();
            FAskedTimeoutMs = timeoutMs;
        }
        int64_t next = 0;
        {
            std::lock_guard<std::mutex> guard(FLock);
            const int64_t now = NowMs();
            for (TMember& m : FMembers) {
                if (std::find(due.begin(), due.end(), m.Polled) != due.end())
                    m.DueMs = NextDue(now, m.Polled->PollMs());
                next = next == 0 ? m.DueMs : std::min(next, m.DueMs);
            }
            if (FStop) return;
        }
        // Until the next member is due, or forever with none; a wake-up ends
        // it early (a member added or stopping, the poller ending).
        const int64_t now = NowMs();
        const int wait = next == 0 ? -1 : int(std::clamp<int64_t>(next - now, 0, 1 << 30));
        if (wait != 0) {
            pollfd wake{FWakeFd, POLLIN, 0};
            if (poll(&wake, 1, wait) > 0) {
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = ::read(FWakeFd, &count, sizeof count);
            }
        }
    }
}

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
    : FHost(std::move(host)), FPort(port), FWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    FThread = std::thread([this] { Execute(); });
}

TNutPoller::~TNutPoller() {
    {
        std::lock_guard<std::mutex> guard(FLock);
        FStop = true;
    }
    Wake();
    if (FThread.joinable()) FThread.join();
    if (FWakeFd >= 0) ::close(FWakeFd);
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
    for (TAsked& asked : FAsked)
        if (asked.By == member) asked.By = nullptr;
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
    INutPolled* const member = FAsked[i].By;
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

void TNutPoller::FinishAsked() {
    // (Only this thread changes what FAsked holds; Remove, its members.)
    if (FAsked.empty()) return;
    // The time-out runs from the requests' send.
    const int left = int(std::max<int64_t>(1, FAskedTimeoutMs - (NowMs() - FAskedAt)));
    for (size_t i = 0; i < FAsked.size(); ++i) {
        // In use while its connection is read: Remove waits for it.
        INutPolled* const member = UseAsked(i);
        if (!member) continue;
        TNutConnection* const own = member->Own();
        const TNutPollRequest& request = FAsked[i].Request;
        std::optional<TNutAnswer> answer;
        if (own)
            answer = request.List ? own->ListReply(request.Ups, left)
                                  : own->VarReply(request.Ups, "ups.status", left);
        member->Finish(answer ? &*answer : nullptr);
        Release();
    }
    std::lock_guard<std::mutex> guard(FLock);
    FAsked.clear();
}

void TNutPoller::Execute() {
    pthread_setname_np(pthread_self(), "ups-nut");
    for (;;) {
        std::vector<INutPolled*> due;
        {
            std::lock_guard<std::mutex> guard(FLock);
            if (FStop) return;
            const int64_t now = NowMs();
            for (const TMember& m : FMembers)
                if (m.DueMs <= now) due.push_back(m.Polled);
        }
        // The replies to the round before, which came while this thread
        // slept: each member's poll ends before its next begins.
        FinishAsked();
        // What each member due asks goes out over its own connection, all
        // of them before any reply is read; one that asks nothing (it
        // connects, or logs in) polls there and then, as does one whose
        // request could not be sent.
        std::vector<TAsked> asked;
        int timeoutMs = 0;
        for (INutPolled* member : due) {
            if (!Use(member)) continue;
            std::optional<TNutPollRequest> request = member->Begin();
            TNutConnection* const own = request ? member->Own() : nullptr;
            std::string problem;
            if (own && own->Request({(request->List ? "LIST VAR " : "GET VAR ") +
                                     NutQuoted(request->Ups) +
                                     (request->List ? "" : " ups.status")},
                                    member->TimeoutMs(), problem)) {
                asked.push_back({member, std::move(*request)});
                timeoutMs = std::max(timeoutMs, member->TimeoutMs());
            } else {
                member->Finish(nullptr);
            }
            Release();
        }
        int64_t next = 0;
        {
            std::lock_guard<std::mutex> guard(FLock);
            for (TAsked& a : asked)
                if (!IsMember(a.By)) a.By = nullptr;  // removed meanwhile
            FAsked = std::move(asked);
            FAskedAt = NowMs();
            FAskedTimeoutMs = timeoutMs;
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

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
      FShared(FWakeFd) {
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
    FIdle.wait(guard, [&] { return FBusy != member; });
}

void TNutPoller::Wake() {
    if (FWakeFd < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(FWakeFd, &one, sizeof one);
}

bool TNutPoller::Use(INutPolled* member) {
    std::lock_guard<std::mutex> guard(FLock);
    const bool still = std::any_of(FMembers.begin(), FMembers.end(),
                                   [member](const TMember& m) { return m.Polled == member; });
    if (still) FBusy = member;
    return still;
}

void TNutPoller::Release() {
    {
        std::lock_guard<std::mutex> guard(FLock);
        FBusy = nullptr;
    }
    FIdle.notify_all();
}

std::vector<std::optional<TNutAnswer>> TNutPoller::AskTogether(
    const std::vector<std::optional<TNutPollRequest>>& asked, int timeoutMs) {
    std::vector<std::optional<TNutAnswer>> answers(asked.size());
    // A wake-up left from the round before would end this exchange at once.
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t drained = ::read(FWakeFd, &count, sizeof count);
    std::string problem;
    if (!FShared.IsOpen() && !FShared.Open(FHost, FPort, timeoutMs, problem)) return answers;
    std::vector<std::string> requests;
    for (const auto& request : asked)
        if (request)
            requests.push_back((request->List ? "LIST VAR " : "GET VAR ") +
                               NutQuoted(request->Ups) + (request->List ? "" : " ups.status"));
    if (!FShared.Request(requests, timeoutMs, problem)) return answers;
    for (size_t i = 0; i < asked.size() && FShared.IsOpen(); ++i) {
        if (!asked[i]) continue;
        TNutAnswer answer = asked[i]->List ? FShared.ListReply(asked[i]->Ups, timeoutMs)
                                           : FShared.VarReply(asked[i]->Ups, "ups.status", timeoutMs);
        // A failure is the UPS's own exchange's to tell, in its words.
        if (answer.Kind != TNutAnswer::TKind::Failed) answers[i] = std::move(answer);
    }
    return answers;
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
        // The polls that may go together, over the shared connection.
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
        // One alone asks over its own connection: a shared one would add to it.
        std::vector<std::optional<TNutAnswer>> answers(due.size());
        std::vector<char> readable(due.size(), 0);
        if (together >= 2) {
            answers = AskTogether(asked, timeoutMs);
            // The own connections of those answered, looked at in one call
            // that never waits: one that is readable has been closed.
            std::vector<pollfd> fds;
            std::vector<size_t> of;
            for (size_t i = 0; i < due.size(); ++i) {
                if (!answers[i] || !Use(due[i])) continue;
                fds.push_back({due[i]->OwnFd(), POLLIN, 0});
                of.push_back(i);
                Release();
            }
            if (!fds.empty() && poll(fds.data(), fds.size(), 0) > 0)
                for (size_t k = 0; k < fds.size(); ++k) readable[of[k]] = fds[k].revents != 0;
        } else if (FShared.IsOpen()) {
            FShared.Close();
        }
        for (size_t i = 0; i < due.size(); ++i) {
            if (!Use(due[i])) continue;
            due[i]->Finish(answers[i] ? &*answers[i] : nullptr, readable[i]);
            Release();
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

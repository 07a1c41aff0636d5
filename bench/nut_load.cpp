// nut_load: NUT clients on loopback, for bench/run; the same load for any NUT
// server (ours, upsd).
//
//   nut_load rate HOST PORT CLIENTS SECONDS REQUEST
//       CLIENTS connections, each with one REQUEST in flight at a time, for
//       SECONDS: the replies per second, the median and 99th percentile of
//       the time from a request to its whole reply, and this program's own
//       CPU (a load client that uses a whole core measures itself).
//   nut_load poll HOST PORT CLIENTS SECONDS INTERVAL_MS REQUEST
//       each connection sends REQUEST every INTERVAL_MS, the connections
//       spread evenly over the interval, as many upsmon on many machines.
//   nut_load idle HOST PORT CLIENTS SECONDS REQUEST
//       each connection sends REQUEST once, so that the server has surely
//       taken it, then all stay open and silent; "ready" is printed (and
//       flushed) once every reply is in, and the connections close after
//       SECONDS.
//
// A reply is whole at its first line, or for a LIST request at "END " and the
// request; an ERR line ends any reply. Each run prints one line of key=value
// pairs. An ERR reply, a connection the server closes, a reply that does not
// come within kReplyTimeoutMs: a message and exit status 1. Only loopback
// addresses are accepted, and every run ends by itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

constexpr int kMaxClients = 1000;
constexpr double kMaxSeconds = 600;
constexpr int kConnectTimeoutMs = 10000;
// A reply that takes longer than this means the server does not work.
constexpr int kReplyTimeoutMs = 10000;
constexpr size_t kReadChunk = 64 * 1024;

[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "nut_load: %s\n", why.c_str());
    std::exit(1);
}

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: nut_load rate HOST PORT CLIENTS SECONDS REQUEST\n"
                 "       nut_load poll HOST PORT CLIENTS SECONDS INTERVAL_MS REQUEST\n"
                 "       nut_load idle HOST PORT CLIENTS SECONDS REQUEST\n");
    std::exit(2);
}

double Since(TClock::time_point from, TClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool IsLoopback(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    return false;
}

// One connection and the reply it waits for.
struct TClient {
    int Fd = -1;
    std::string In;     // bytes of the reply so far
    size_t LineAt = 0;  // where the line not looked at yet begins
    bool Waiting = false;
    TClock::time_point SentAt;
    TClock::time_point NextSend;  // poll mode
    size_t Lines = 0;             // lines of the current reply
};

class TNutLoad {
public:
    TNutLoad(const char* host, const char* port, std::string request)
        : FRequest(std::move(request)) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        if (getaddrinfo(host, port, &hints, &FAddress) != 0 || !FAddress)
            Fail(std::string("not a numeric address and port: ") + host + " " + port);
        if (!IsLoopback(FAddress->ai_addr)) Fail("loopback addresses only");
        FList = FRequest.rfind("LIST ", 0) == 0;
        FEnd = "END " + FRequest;
        FRequest += "\n";
        FEpoll = epoll_create1(EPOLL_CLOEXEC);
        if (FEpoll < 0) Fail(std::string("epoll: ") + std::strerror(errno));
    }
    ~TNutLoad() {
        for (const TClient& c : FClients) close(c.Fd);
        close(FEpoll);
        freeaddrinfo(FAddress);
    }

    void Connect(int count) {
        FClients.resize(size_t(count));
        for (size_t i = 0; i < FClients.size(); ++i) {
            FClients[i].Fd = ConnectOne();
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u64 = i;
            epoll_ctl(FEpoll, EPOLL_CTL_ADD, FClients[i].Fd, &e);
        }
    }

    // One request on every connection and every reply in: the server has
    // taken each connection. The first reply's size is kept.
    void Greet() {
        for (TClient& c : FClients) Send(c);
        const auto limit = TClock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
        size_t replies = 0;
        while (replies < FClients.size()) {
            if (TClock::now() > limit) Fail("no reply to the first request in time");
            Wait(100, [&](TClient& c) {
                ++replies;
                if (FReplyBytes == 0) {
                    FReplyBytes = c.In.size();
                    FReplyLines = c.Lines;
                }
            });
        }
    }

    // Each connection asks again as soon as its reply is whole.
    void Rate(double seconds) {
        Greet();
        const double cpu0 = CpuSeconds();
        const auto start = TClock::now();
        const auto end = start + std::chrono::duration_cast<TClock::duration>(
                                     std::chrono::duration<double>(seconds));
        for (TClient& c : FClients) Send(c);
        while (TClock::now() < end) {
            Wait(int(std::max<int64_t>(
                     1, std::chrono::duration_cast<std::chrono::milliseconds>(end - TClock::now())
                            .count())),
                 [&](TClient& c) {
                     const auto now = TClock::now();
                     if (now > end) return;
                     FLatencies.push_back(Since(c.SentAt, now) * 1e6);
                     Send(c);
                 });
            CheckOverdue();
        }
        const double elapsed = Since(start, TClock::now());
        const double cpu = CpuSeconds() - cpu0;
        std::printf(
            "requests_per_s=%.1f requests=%zu clients=%zu seconds=%.2f median_us=%.1f "
            "p99_us=%.1f client_cpu_pct=%.1f reply_lines=%zu reply_bytes=%zu\n",
            double(FLatencies.size()) / elapsed, FLatencies.size(), FClients.size(), elapsed,
            Percentile(0.5), Percentile(0.99), cpu / elapsed * 100, FReplyLines, FReplyBytes);
    }

    // Each connection asks every intervalMs, the first at its place in the interval.
    void Poll(double seconds, int intervalMs) {
        const auto start = TClock::now();
        const auto end = start + std::chrono::duration_cast<TClock::duration>(
                                     std::chrono::duration<double>(seconds));
        const auto interval = std::chrono::milliseconds(intervalMs);
        for (size_t i = 0; i < FClients.size(); ++i)
            FClients[i].NextSend = start + interval * int64_t(i) / int64_t(FClients.size());
        for (;;) {
            auto now = TClock::now();
            auto next = end;
            for (TClient& c : FClients) {
                if (c.NextSend <= now && now < end) {
                    if (c.Waiting) Fail("a reply took longer than the interval");
                    Send(c);
                    c.NextSend += interval;
                }
                next = std::min(next, c.NextSend);
            }
            bool waiting = false;
            for (const TClient& c : FClients) waiting = waiting || c.Waiting;
            if (now >= end && !waiting) break;
            now = TClock::now();
            const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::max(next - now, TClock::duration::zero()))
                                   .count() +
                               1;
            Wait(int(std::min<int64_t>(ms, kReplyTimeoutMs)),
                 [&](TClient& c) { FLatencies.push_back(Since(c.SentAt, TClock::now()) * 1e6); });
            CheckOverdue();
        }
        std::printf("requests=%zu clients=%zu seconds=%.2f median_us=%.1f p99_us=%.1f\n",
                    FLatencies.size(), FClients.size(), Since(start, TClock::now()),
                    Percentile(0.5), Percentile(0.99));
    }

    // Every connection served once, then silent for `seconds`.
    void Idle(double seconds) {
        Greet();
        std::printf("ready clients=%zu\n", FClients.size());
        std::fflush(stdout);
        const auto end = TClock::now() + std::chrono::duration_cast<TClock::duration>(
                                             std::chrono::duration<double>(seconds));
        while (TClock::now() < end) Wait(100, [](TClient&) { Fail("a reply came to no request"); });
        std::printf("done\n");
    }

private:
    int ConnectOne() {
        const int fd = socket(FAddress->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) Fail(std::string("socket: ") + std::strerror(errno));
        if (connect(fd, FAddress->ai_addr, FAddress->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) Fail(std::string("connect: ") + std::strerror(errno));
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, kConnectTimeoutMs) != 1) Fail("connect: no answer in time");
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) Fail(std::string("connect: ") + std::strerror(error));
        }
        return fd;
    }

    void Send(TClient& c) {
        // One short request on a connection with nothing else in flight:
        // the socket takes it whole.
        const ssize_t n = send(c.Fd, FRequest.data(), FRequest.size(), MSG_NOSIGNAL);
        if (n != ssize_t(FRequest.size()))
            Fail(std::string("send: ") + (n < 0 ? std::strerror(errno) : "short write"));
        c.SentAt = TClock::now();
        c.Waiting = true;
        c.In.clear();
        c.LineAt = 0;
        c.Lines = 0;
    }

    // Waits up to timeoutMs for replies; onReply gets each client whose reply is whole.
    template <typename F>
    void Wait(int timeoutMs, F onReply) {
        epoll_event events[64];
        const int n = epoll_wait(FEpoll, events, 64, timeoutMs);
        if (n < 0 && errno != EINTR) Fail(std::string("epoll_wait: ") + std::strerror(errno));
        for (int i = 0; i < n; ++i) {
            TClient& c = FClients[events[i].data.u64];
            for (;;) {
                const ssize_t got = recv(c.Fd, FBuffer, sizeof FBuffer, 0);
                if (got > 0) {
                    c.In.append(FBuffer, size_t(got));
                    if (size_t(got) < sizeof FBuffer) break;
                    continue;
                }
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                if (got < 0 && errno == EINTR) continue;
                Fail(got == 0 ? "the server closed a connection"
                              : std::string("recv: ") + std::strerror(errno));
            }
            if (!c.Waiting) {
                if (!c.In.empty()) Fail("a reply came to no request: " + c.In.substr(0, 80));
                continue;
            }
            if (Whole(c)) {
                c.Waiting = false;
                onReply(c);
            }
        }
    }

    // Looks at the lines that came since the last look.
    bool Whole(TClient& c) {
        for (;;) {
            const size_t end = c.In.find('\n', c.LineAt);
            if (end == std::string::npos) return false;
            std::string_view line(c.In.data() + c.LineAt, end - c.LineAt);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            c.LineAt = end + 1;
            ++c.Lines;
            if (line.rfind("ERR ", 0) == 0) Fail("the server answered: " + std::string(line));
            if (!FList || line == FEnd) {
                if (c.LineAt != c.In.size()) Fail("more than the reply came");
                return true;
            }
        }
    }

    void CheckOverdue() {
        const auto now = TClock::now();
        for (const TClient& c : FClients)
            if (c.Waiting && now - c.SentAt > std::chrono::milliseconds(kReplyTimeoutMs))
                Fail("no whole reply within " + std::to_string(kReplyTimeoutMs) + " ms");
    }

    double Percentile(double p) {
        if (FLatencies.empty()) return 0;
        const auto at = FLatencies.begin() + ptrdiff_t(p * double(FLatencies.size() - 1));
        std::nth_element(FLatencies.begin(), at, FLatencies.end());
        return *at;
    }

    addrinfo* FAddress = nullptr;
    std::string FRequest, FEnd;
    bool FList = false;
    int FEpoll = -1;
    std::vector<TClient> FClients;
    std::vector<double> FLatencies;
    size_t FReplyBytes = 0, FReplyLines = 0;
    char FBuffer[kReadChunk];
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) Usage();
    const std::string mode = argv[1];
    const bool poll = mode == "poll";
    if (mode != "rate" && mode != "idle" && !poll) Usage();
    if (argc != (poll ? 8 : 7)) Usage();
    const int clients = std::atoi(argv[4]);
    const double seconds = std::atof(argv[5]);
    if (clients < 1 || clients > kMaxClients) Fail("CLIENTS: 1 to " + std::to_string(kMaxClients));
    if (!(seconds > 0 && seconds <= kMaxSeconds)) Fail("SECONDS: more than 0, at most 600");
    const int intervalMs = poll ? std::atoi(argv[6]) : 0;
    if (poll && (intervalMs < 10 || intervalMs > 60000)) Fail("INTERVAL_MS: 10 to 60000");

    // A descriptor per client and a few more.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < rlim_t(clients + 16)) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, rlim_t(clients + 16));
        setrlimit(RLIMIT_NOFILE, &files);
    }

    TNutLoad load(argv[2], argv[3], argv[argc - 1]);
    load.Connect(clients);
    if (mode == "rate")
        load.Rate(seconds);
    else if (poll)
        load.Poll(seconds, intervalMs);
    else
        load.Idle(seconds);
    return 0;
}

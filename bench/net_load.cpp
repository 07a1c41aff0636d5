// net_load: NUT and HTTP clients on loopback, for bench/run; the same load
// for any NUT server (ours, upsd) and any HTTP server (ours, the floors).
//
//   net_load rate HOST PORT CLIENTS SECONDS REQUEST
//       CLIENTS connections, each with one REQUEST in flight at a time, for
//       SECONDS: the replies per second, the median and 99th percentile of
//       the time from a request to its whole reply, and this program's own
//       CPU (a load client that uses a whole core measures itself).
//   net_load poll HOST PORT CLIENTS SECONDS INTERVAL_MS REQUEST
//       each connection sends REQUEST every INTERVAL_MS, the connections
//       spread evenly over the interval, as many upsmon on many machines.
//       Once every connection is made it prints "connected" and waits for
//       SIGUSR1 (at most kStartTimeoutMs) to start, so that several loads
//       start together however long their servers take to accept.
//   net_load idle HOST PORT CLIENTS SECONDS REQUEST
//       the connections stay open and silent; "ready" is printed (and
//       flushed) once all are made, and they close after SECONDS.
//   net_load serve HOST PORT SECONDS
//       the floor of the server's CPU: a minimal server, one thread in one
//       epoll loop that answers every request line with one fixed line
//       (the reply to GET VAR of ups.status), for SECONDS; "ready" once it
//       listens.
//   net_load serve-http HOST PORT SECONDS BODY_FILE
//       the same for HTTP: every request (up to its blank line) is answered
//       with 200 and the file's bytes, read once at the start.
//   net_load serve-mhd HOST PORT SECONDS BODY_FILE
//       a minimal server on libmicrohttpd, as the monitor runs it (its own
//       polling thread, epoll), answering every request with the file's
//       bytes from one response made at the start.
//
// A REQUEST that begins with "/" is an HTTP GET of that path, kept alive
// (HTTP/1.1); its reply is whole at the end of its Content-Length, and any
// status but 200 ends the run. Otherwise REQUEST is a NUT line: each
// connection sends it once as it is made, and the next one is made once that
// reply is in. A NUT reply is whole at its first line, or for a LIST request
// at "END " and the request; an ERR line ends any reply. Each run prints one
// line of key=value pairs. An ERR reply, a connection the server closes, a
// reply that does not come within kReplyTimeoutMs: a message and exit status
// 1. Only loopback addresses are accepted, and every run ends by itself.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

constexpr int kMaxClients = 1000;
constexpr double kMaxSeconds = 600;
// Time a load may take beyond its SECONDS (connecting, waiting for its start)
// before it is ended whatever the server does.
constexpr unsigned kGraceSeconds = 120;
constexpr int kConnectTimeoutMs = 10000;
// A reply that takes longer than this means the server does not work.
constexpr int kReplyTimeoutMs = 10000;
constexpr size_t kReadChunk = 64 * 1024;
constexpr int kStartTimeoutMs = 60000;

[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "net_load: %s\n", why.c_str());
    std::exit(1);
}

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: net_load rate HOST PORT CLIENTS SECONDS REQUEST\n"
                 "       net_load poll HOST PORT CLIENTS SECONDS INTERVAL_MS REQUEST\n"
                 "       net_load idle HOST PORT CLIENTS SECONDS REQUEST\n"
                 "       net_load serve HOST PORT SECONDS\n"
                 "       net_load serve-http HOST PORT SECONDS BODY_FILE\n"
                 "       net_load serve-mhd HOST PORT SECONDS BODY_FILE\n");
    std::exit(2);
}

double Since(TClock::time_point from, TClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Milliseconds to wait from now until `end`, rounded up.
int MsUntil(TClock::time_point end) {
    const auto left = std::max(end - TClock::now(), TClock::duration::zero());
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
}

TClock::time_point After(double seconds) {
    return TClock::now() +
           std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(seconds));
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

addrinfo* LoopbackAddress(const char* host, const char* port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, port, &hints, &found) != 0 || !found)
        Fail(std::string("not a numeric address and port: ") + host + " " + port);
    if (!IsLoopback(found->ai_addr)) Fail("loopback addresses only");
    return found;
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

class TLoad {
public:
    TLoad(const char* host, const char* port, std::string request)
        : FAddress(LoopbackAddress(host, port)), FRequest(std::move(request)) {
        FHttp = FRequest.rfind('/', 0) == 0;
        FList = FRequest.rfind("LIST ", 0) == 0;
        FEnd = "END " + FRequest;
        if (FHttp)
            FRequest = "GET " + FRequest + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
        else
            FRequest += "\n";
        FEpoll = epoll_create1(EPOLL_CLOEXEC);
        if (FEpoll < 0) Fail(std::string("epoll: ") + std::strerror(errno));
    }
    ~TLoad() {
        for (const TClient& c : FClients) close(c.Fd);
        close(FEpoll);
        freeaddrinfo(FAddress);
    }

    // One connection after the other, each with one request and its reply
    // before the next: the server has taken each (a short listening queue,
    // as upsd's, is never overrun) and the first reply's size is kept.
    void Connect(int count) {
        FClients.resize(size_t(count));
        for (size_t i = 0; i < FClients.size(); ++i) {
            TClient& c = FClients[i];
            c.Fd = ConnectOne();
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u64 = i;
            epoll_ctl(FEpoll, EPOLL_CTL_ADD, c.Fd, &e);
            Send(c);
            const auto limit = TClock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
            while (c.Waiting) {
                if (TClock::now() > limit) Fail("no reply to the first request in time");
                Wait(100, [&](TClient& answered) {
                    if (FReplyBytes > 0) return;
                    FReplyBytes = answered.In.size();
                    FReplyLines = answered.Lines;
                });
            }
        }
    }

    // Each connection asks again as soon as its reply is whole.
    void Rate(double seconds) {
        const double cpu0 = CpuSeconds();
        const auto start = TClock::now();
        const auto end = After(seconds);
        for (TClient& c : FClients) Send(c);
        while (TClock::now() < end) {
            Wait(MsUntil(end), [&](TClient& c) {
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
        const auto end = After(seconds);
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
            Wait(std::min(MsUntil(next), kReplyTimeoutMs),
                 [&](TClient& c) { FLatencies.push_back(Since(c.SentAt, TClock::now()) * 1e6); });
            CheckOverdue();
        }
        std::printf("requests=%zu clients=%zu seconds=%.2f median_us=%.1f p99_us=%.1f\n",
                    FLatencies.size(), FClients.size(), Since(start, TClock::now()),
                    Percentile(0.5), Percentile(0.99));
    }

    // Every connection silent for `seconds`.
    void Idle(double seconds) {
        std::printf("ready clients=%zu\n", FClients.size());
        std::fflush(stdout);
        const auto end = After(seconds);
        // Whatever comes now is no reply to a request: Wait fails on it.
        while (TClock::now() < end) Wait(MsUntil(end), [](TClient&) {});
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
        if (FHttp) return WholeHttp(c);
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

    // An HTTP reply: its head up to the blank line, then Content-Length bytes.
    bool WholeHttp(TClient& c) {
        const size_t head = c.In.find("\r\n\r\n");
        if (head == std::string::npos) return false;
        const std::string_view status(c.In.data(), c.In.find("\r\n"));
        if (status.substr(0, 9) != "HTTP/1.1 " || status.substr(9, 3) != "200")
            Fail("the server answered: " + std::string(status));
        const size_t length = ContentLength(std::string_view(c.In.data(), head));
        const size_t total = head + 4 + length;
        if (c.In.size() < total) return false;
        if (c.In.size() > total) Fail("more than the reply came");
        c.Lines = 1;
        return true;
    }

    static size_t ContentLength(std::string_view head) {
        static constexpr std::string_view kField = "\r\ncontent-length:";
        const auto at = std::search(head.begin(), head.end(), kField.begin(), kField.end(),
                                    [](char a, char b) { return std::tolower(a) == b; });
        if (at == head.end()) Fail("a reply without Content-Length");
        return size_t(std::strtoull(&*at + kField.size(), nullptr, 10));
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
    bool FHttp = false, FList = false;
    int FEpoll = -1;
    std::vector<TClient> FClients;
    std::vector<double> FLatencies;
    size_t FReplyBytes = 0, FReplyLines = 0;
    char FBuffer[kReadChunk];
};

std::string ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail(std::string("cannot read ") + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The minimal server: accepts, reads, and answers each request; nothing
// else. A NUT request ends at its line's end, an HTTP one at its blank line.
void Serve(const char* host, const char* port, double seconds, const std::string& reply,
           std::string_view requestEnd) {
    addrinfo* address = LoopbackAddress(host, port);
    const int listener = socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listener, address->ai_addr, address->ai_addrlen) != 0 ||
        listen(listener, SOMAXCONN) != 0)
        Fail(std::string("listen: ") + std::strerror(errno));
    freeaddrinfo(address);
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = listener;
    epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &e);
    std::printf("ready\n");
    std::fflush(stdout);

    static char buffer[kReadChunk];
    // How much of a request's end each connection has seen: an end may come
    // split over two reads.
    std::vector<size_t> matched;
    const auto end = After(seconds);
    epoll_event events[64];
    // No wake-up but for the clients: the timeout is the end.
    while (TClock::now() < end) {
        const int n = epoll_wait(epoll, events, 64, MsUntil(end));
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                int client;
                while ((client = accept4(listener, nullptr, nullptr,
                                         SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    if (matched.size() <= size_t(client)) matched.resize(size_t(client) + 1);
                    matched[size_t(client)] = 0;
                    e.data.fd = client;
                    epoll_ctl(epoll, EPOLL_CTL_ADD, client, &e);
                }
                continue;
            }
            const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                close(fd);  // also leaves the epoll set
                continue;
            }
            size_t& at = matched[size_t(fd)];
            for (ssize_t k = 0; k < got; ++k) {
                at = buffer[k] == requestEnd[at] ? at + 1 : (buffer[k] == requestEnd[0] ? 1 : 0);
                if (at < requestEnd.size()) continue;
                at = 0;
                // A reply that the socket does not take whole at once is
                // sent on blocking: the floor's client waits for it anyway.
                for (size_t sent = 0; sent < reply.size();) {
                    const ssize_t n =
                        send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                    if (n > 0) {
                        sent += size_t(n);
                    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                        pollfd p{fd, POLLOUT, 0};
                        poll(&p, 1, kReplyTimeoutMs);
                    } else {
                        break;
                    }
                }
            }
        }
    }
}

// Answered at the second call, as the monitor answers: a reply queued at the
// first would close the connection after it.
MHD_Result AnswerMhd(void* response, MHD_Connection* connection, const char*, const char*,
                     const char*, const char*, size_t*, void** state) {
    static char headRead;
    if (*state == nullptr) {
        *state = &headRead;
        return MHD_YES;
    }
    return MHD_queue_response(connection, MHD_HTTP_OK, static_cast<MHD_Response*>(response));
}

// The floor of libmicrohttpd itself: the daemon as the monitor starts it,
// with one response made once.
void ServeMhd(const char* host, const char* port, double seconds, const std::string& body) {
    addrinfo* address = LoopbackAddress(host, port);
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                            "text/plain; version=0.0.4; charset=utf-8");
    MHD_Daemon* daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG, 0, nullptr, nullptr,
        AnswerMhd, response, MHD_OPTION_SOCK_ADDR, address->ai_addr, MHD_OPTION_END);
    freeaddrinfo(address);
    if (!daemon) Fail("libmicrohttpd did not start");
    std::printf("ready\n");
    std::fflush(stdout);
    const timespec rest{time_t(seconds), long((seconds - double(time_t(seconds))) * 1e9)};
    nanosleep(&rest, nullptr);
    MHD_stop_daemon(daemon);
    MHD_destroy_response(response);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string server = argc > 1 ? argv[1] : "";
    if ((argc == 5 && server == "serve") ||
        (argc == 6 && (server == "serve-http" || server == "serve-mhd"))) {
        const double seconds = std::atof(argv[4]);
        if (!(seconds > 0 && seconds <= kMaxSeconds)) Fail("SECONDS: more than 0, at most 600");
        alarm(unsigned(seconds) + kGraceSeconds);
        if (server == "serve") {
            Serve(argv[2], argv[3], seconds, "VAR ups ups.status \"OL\"\n", "\n");
        } else if (server == "serve-http") {
            const std::string body = ReadFile(argv[5]);
            Serve(argv[2], argv[3], seconds,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; "
                  "charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body,
                  "\r\n\r\n");
        } else {
            ServeMhd(argv[2], argv[3], seconds, ReadFile(argv[5]));
        }
        return 0;
    }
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
    // Whatever a server does, the load ends by itself (SIGALRM's default action).
    alarm(unsigned(seconds) + kGraceSeconds);

    // A descriptor per client and a few more.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < rlim_t(clients + 16)) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, rlim_t(clients + 16));
        setrlimit(RLIMIT_NOFILE, &files);
    }

    // Blocked from the start, so that a signal sent early waits for sigtimedwait.
    sigset_t start;
    sigemptyset(&start);
    sigaddset(&start, SIGUSR1);
    sigprocmask(SIG_BLOCK, &start, nullptr);

    TLoad load(argv[2], argv[3], argv[argc - 1]);
    load.Connect(clients);
    if (poll) {
        std::printf("connected\n");
        std::fflush(stdout);
        const timespec limit{kStartTimeoutMs / 1000, 0};
        if (sigtimedwait(&start, nullptr, &limit) != SIGUSR1) Fail("no SIGUSR1 to start");
    }
    if (mode == "rate")
        load.Rate(seconds);
    else if (poll)
        load.Poll(seconds, intervalMs);
    else
        load.Idle(seconds);
    return 0;
}

// The exchange over a pseudo-terminal against the simulator.
//
// BM_SendCommand: CPU time of one SendCommand (command L) with the simulator
// answering at once, beside BM_RawExchange, the floor: the same byte written
// and the same reply read with plain system calls.
//
// BM_WirePolls: with the simulator pacing as a real unit at 2400 baud (think
// time, then each character at the wire speed), polls per second of the
// running worker with ten commands at interval 0. The counter "of_limit" is
// that rate over the rate the line allows: the simulator's mean think time
// plus the characters of each reply. ULMORA_WIRE_SECONDS sets the length of
// the run (15 s).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "comm/MyComPort.h"
#include "comm/Thread_Comm.h"
#include "support/Tick.h"
#include "tests/SimProcess.h"
#include "tests/TestFiles.h"

namespace {

struct TSimDir {
    explicit TSimDir(const std::vector<std::string>& args)
        : Dir(MakeTempDir("ulmora-bench")), Sim(Dir, args) {}
    ~TSimDir() { std::filesystem::remove_all(Dir); }
    std::string Dir;
    TSimProcess Sim;
};

void BM_SendCommand(benchmark::State& state) {
    TSimDir sim({});
    TThreadComm comm(sim.Sim.LinkPath(), 2400, "", 100, nullptr, false, /*createSuspended=*/true);
    if (!comm.Connect()) {
        state.SkipWithError("no connection");
        return;
    }
    std::string reply;
    for (auto _ : state) {
        comm.SendCommand("L", reply, false, true, true);
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_SendCommand)->Unit(benchmark::kMicrosecond);

void BM_RawExchange(benchmark::State& state) {
    TSimDir sim({});
    const int fd = open(sim.Sim.LinkPath().c_str(), O_RDWR | O_NOCTTY);
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    const char smart = 'Y';
    char buffer[256];
    const auto exchange = [&](char command) {
        [[maybe_unused]] ssize_t w = write(fd, &command, 1);
        std::string reply;
        while (reply.size() < 2 || reply.compare(reply.size() - 2, 2, "\r\n") != 0) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            reply.append(buffer, size_t(n));
        }
        return reply;
    };
    exchange(smart);
    for (auto _ : state) benchmark::DoNotOptimize(exchange('L'));
    close(fd);
}
BENCHMARK(BM_RawExchange)->Unit(benchmark::kMicrosecond);

// Keeps each reply's time (the payload's tick: when it came off the line) and
// length as the worker posts them. The worker holds a cycle's replies for up
// to kMaxValueHoldMs, so replies are counted by when they came, not by when
// they were posted.
struct TCountingSink : IMessageSink {
    bool PostMessage(uint32_t msg, uintptr_t, intptr_t,
                     std::unique_ptr<TPayload> payload) override {
        if (msg != WM_APC_VALUE_RECEIVED || !payload || payload->size() < 5) return true;
        uint32_t tick = 0;
        for (int i = 0; i < 4; ++i) tick |= uint32_t((*payload)[i]) << (8 * i);
        std::lock_guard lock(Mutex);
        Replies.push_back({tick, payload->size() - 5});  // tick and command
        return true;
    }
    std::mutex Mutex;
    std::vector<std::pair<uint32_t, size_t>> Replies;
};

void BM_WirePolls(benchmark::State& state) {
    constexpr double kCharSec = 10.0 / 2400;  // start, 8 data and stop bits
    constexpr double kMeanThinkSec = (0.050 + 0.120) / 2;
    const char* asked = std::getenv("ULMORA_WIRE_SECONDS");
    const double seconds = asked && *asked ? std::atof(asked) : 15.0;
    TSimDir sim({"--pace", "--seed", "7"});
    TCountingSink sink;
    for (auto _ : state) {
        TThreadComm comm(sim.Sim.LinkPath(), 2400, "", 100, &sink, true, true);
        for (const char c : std::string("LOFBfPQjCn")) comm.AddScanCommand(uint8_t(c), 0);
        comm.Start();
        // The measurement starts with the first reply, after the connection.
        while (true) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::lock_guard lock(sink.Mutex);
            if (!sink.Replies.empty()) break;
        }
        const uint32_t from = GetTickCount();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const uint32_t to = GetTickCount();
        // The replies held when the time was up come a little later.
        std::this_thread::sleep_for(std::chrono::milliseconds(kMaxValueHoldMs + 500));
        std::lock_guard lock(sink.Mutex);
        double replies = 0, bytes = 0;
        for (const auto& [tick, length] : sink.Replies)
            if (int32_t(tick - from) >= 0 && int32_t(tick - to) < 0) {  // wrap-safe
                ++replies;
                bytes += double(length) + 2;  // CR LF
            }
        const double elapsed = TickElapsed(from, to) / 1000.0;
        const double lineSec = replies * kMeanThinkSec + bytes * kCharSec;
        state.counters["polls_per_s"] = replies / elapsed;
        state.counters["limit_per_s"] = replies / lineSec;
        state.counters["of_limit"] = lineSec / elapsed;
        comm.Terminate();
    }
}
BENCHMARK(BM_WirePolls)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

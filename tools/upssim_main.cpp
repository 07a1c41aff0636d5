// ulmora-upssim: a UPS on a pseudo-terminal, for tests and demonstrations.
//
//   ulmora-upssim --link PATH [--control FILE] [--log FILE] [--demo] [--pace]
//                 [--baud N] [--seed N] [--demo-timing ONLINE,BATTERY,LOW]
//
// The slave side of the pseudo-terminal is published at PATH (a symlink), so a
// program opens PATH as its serial port. Control commands, one per line, come
// from standard input or from the control file (read and emptied every 50 ms):
//   silence on|off   answer nothing at all
//   unplug           close the pseudo-terminal and remove PATH
//   replug           open a new pseudo-terminal at PATH
//   longline         answer the next command with 3000 bytes and no CR LF
//   garbage N        send N bytes of garbage now (no CR, LF or alert characters)
//   prefix C         put alert character C in front of the next reply
//   alert C          send alert character C on its own now
//   demo on|off      the power-failure cycle (alerts ! % $ +)
//   pace on|off      send at the wire speed (10 bits a character) after a short delay
//   quit
// --demo-timing sets the power-failure cycle's phases in seconds: on line,
// on battery, and the time on battery after which the battery runs low.
// Every received byte and every event is logged with the monotonic clock in
// milliseconds (the same clock as the monitor's tick).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tools/UpsModel.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

uint64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

double NowSec() { return double(MonotonicMs()) / 1000.0; }

struct TSimulator {
    std::string LinkPath, ControlPath, LogPath;
    FILE* Log = stderr;
    TUpsModel Model;
    int Master = -1;
    int OwnSlave = -1;  // keeps the slave side alive and raw between openers
    bool Silence = false, LongLine = false, Pace = false;
    char Prefix = 0;
    uint32_t Baud = 2400;

    void Logf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        std::fprintf(Log, "%llu ", (unsigned long long)MonotonicMs());
        va_list args;
        va_start(args, fmt);
        std::vfprintf(Log, fmt, args);
        va_end(args);
        std::fputc('\n', Log);
        std::fflush(Log);
    }

    bool Plug() {
        Master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0) return false;
        const char* slaveName = ptsname(Master);
        if (!slaveName) return false;
        const std::string slave = slaveName;
        OwnSlave = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (OwnSlave >= 0) {
            termios tio{};
            tcgetattr(OwnSlave, &tio);
            cfmakeraw(&tio);
            tcsetattr(OwnSlave, TCSANOW, &tio);
        }
        termios mtio{};
        if (tcgetattr(Master, &mtio) == 0) {
            cfmakeraw(&mtio);
            tcsetattr(Master, TCSANOW, &mtio);
        }
        unlink(LinkPath.c_str());
        if (symlink(slave.c_str(), LinkPath.c_str()) != 0) return false;
        Logf("plugged %s -> %s", LinkPath.c_str(), slave.c_str());
        std::printf("ready %s -> %s\n", LinkPath.c_str(), slave.c_str());
        std::fflush(stdout);
        return true;
    }

    void Unplug() {
        if (Master < 0) return;
        unlink(LinkPath.c_str());
        close(Master);
        if (OwnSlave >= 0) close(OwnSlave);
        Master = OwnSlave = -1;
        Logf("unplugged");
    }

    void Send(const std::string& bytes) {
        if (Master < 0 || bytes.empty()) return;
        const auto charTime = std::chrono::microseconds(10'000'000 / std::max<uint32_t>(Baud, 1));
        for (char c : bytes) {
            if (Pace) std::this_thread::sleep_for(charTime);
            while (write(Master, &c, 1) < 0 && errno == EINTR) {
            }
        }
    }

    void OnReceived(uint8_t byte) {
        Logf("rx 0x%02X '%c'", byte, byte >= 32 && byte < 127 ? char(byte) : '.');
        if (Silence) return;
        std::string reply = Model.OnByte(byte, NowSec());
        if (reply.empty()) return;
        if (LongLine) {
            LongLine = false;
            reply.assign(3000, 'X');
        }
        if (Prefix) {
            reply.insert(reply.begin(), Prefix);
            Prefix = 0;
        }
        if (Pace) std::this_thread::sleep_for(std::chrono::milliseconds(60));
        Send(reply);
    }

    void Command(const std::string& line) {
        std::istringstream in(line);
        std::string verb, arg;
        in >> verb >> arg;
        if (verb.empty()) return;
        Logf("control %s", line.c_str());
        if (verb == "silence")
            Silence = arg != "off";
        else if (verb == "unplug")
            Unplug();
        else if (verb == "replug") {
            Unplug();
            Plug();
        } else if (verb == "longline")
            LongLine = true;
        else if (verb == "garbage") {
            std::string junk;
            const int n = arg.empty() ? 16 : std::atoi(arg.c_str());
            for (int i = 0; i < n; ++i) junk += char(0x80 + (i * 37) % 0x7F);
            Send(junk);
        } else if (verb == "prefix" && !arg.empty())
            Prefix = arg[0];
        else if (verb == "alert" && !arg.empty())
            Send(std::string(1, arg[0]));
        else if (verb == "demo")
            Model.SetDemo(arg != "off", NowSec());
        else if (verb == "pace")
            Pace = arg != "off";
        else if (verb == "quit")
            g_stop = 1;
        else
            Logf("unknown control command");
    }

    void PollControlFile() {
        if (ControlPath.empty()) return;
        std::ifstream in(ControlPath);
        if (!in) return;
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (all.empty()) return;
        std::ofstream(ControlPath, std::ios::trunc).close();
        std::istringstream lines(all);
        for (std::string line; std::getline(lines, line);) Command(line);
    }
};

void Usage() {
    std::fprintf(stderr,
                 "usage: ulmora-upssim --link PATH [--control FILE] [--log FILE] [--demo] "
                 "[--pace] [--baud N] [--seed N] [--demo-timing ONLINE,BATTERY,LOW]\n");
}

}  // namespace

int main(int argc, char** argv) {
    TSimulator sim;
    bool demo = false;
    double timing[3] = {-1, -1, -1};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--link")
            sim.LinkPath = value();
        else if (a == "--control")
            sim.ControlPath = value();
        else if (a == "--log")
            sim.LogPath = value();
        else if (a == "--demo")
            demo = true;
        else if (a == "--pace")
            sim.Pace = true;
        else if (a == "--baud")
            sim.Baud = uint32_t(std::strtoul(value().c_str(), nullptr, 10));
        else if (a == "--seed")
            sim.Model = TUpsModel(uint32_t(std::strtoul(value().c_str(), nullptr, 10)));
        else if (a == "--demo-timing") {
            if (std::sscanf(value().c_str(), "%lf,%lf,%lf", &timing[0], &timing[1], &timing[2]) !=
                3) {
                Usage();
                return 2;
            }
        } else {
            Usage();
            return 2;
        }
    }
    if (timing[0] >= 0) {
        sim.Model.OnLineSec = timing[0];
        sim.Model.OnBatterySec = timing[1];
        sim.Model.LowBatteryAfterSec = timing[2];
    }
    if (sim.LinkPath.empty()) {
        Usage();
        return 2;
    }
    if (!sim.LogPath.empty()) {
        sim.Log = std::fopen(sim.LogPath.c_str(), "a");
        if (!sim.Log) {
            std::perror(sim.LogPath.c_str());
            return 1;
        }
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!sim.Plug()) {
        std::perror("ulmora-upssim: cannot create the pseudo-terminal");
        return 1;
    }
    if (demo) sim.Model.SetDemo(true, NowSec());

    bool stdinOpen = true;
    std::string stdinLine;
    while (!g_stop) {
        pollfd fds[2];
        int n = 0;
        int masterIndex = -1, stdinIndex = -1;
        if (sim.Master >= 0) {
            fds[n] = {sim.Master, POLLIN, 0};
            masterIndex = n++;
        }
        if (stdinOpen) {
            fds[n] = {STDIN_FILENO, POLLIN, 0};
            stdinIndex = n++;
        }
        const int r = poll(fds, nfds_t(n), 50);
        if (r < 0 && errno != EINTR) break;
        if (r > 0 && masterIndex >= 0 && (fds[masterIndex].revents & POLLIN)) {
            uint8_t buffer[256];
            const ssize_t got = read(sim.Master, buffer, sizeof buffer);
            for (ssize_t i = 0; i < got; ++i) sim.OnReceived(buffer[i]);
        }
        if (r > 0 && stdinIndex >= 0 && (fds[stdinIndex].revents & (POLLIN | POLLHUP))) {
            char buffer[256];
            const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0) {
                stdinOpen = false;
            } else {
                stdinLine.append(buffer, size_t(got));
                for (size_t nl; (nl = stdinLine.find('\n')) != std::string::npos;) {
                    sim.Command(stdinLine.substr(0, nl));
                    stdinLine.erase(0, nl + 1);
                }
            }
        }
        sim.PollControlFile();
        const std::string alerts = sim.Model.TakeAlerts(NowSec());
        for (char c : alerts) {
            sim.Logf("alert %c", c);
            if (!sim.Silence) sim.Send(std::string(1, c));
        }
    }
    sim.Unplug();
    sim.Logf("stopped");
    return 0;
}

/*
 * Runs the simulator as a child process and talks to it over two one-way channels: commands go
 * down a pipe to its standard input, and its log file tells what it did. Control, WaitReceived and
 * outside callers all wait through WaitForLog, which rereads the whole log on each pass. Counts
 * therefore cover the log from its beginning, not from the last call.
 */
#include "tests/SimProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

std::string UpsSimPath() {
    // The unprivileged run works on copies outside the build tree.
    const char* copy = std::getenv("ULMORA_UPSSIM");
    return copy && *copy ? copy : ULMORA_UPSSIM;
}

TSimProcess::TSimProcess(const std::string& dir, const std::vector<std::string>& extraArgs)
    : FLink(dir + "/ups"), FLog(dir + "/upssim.log") {
    // A link left from an earlier run would end the wait below before the new simulator is ready.
    unlink(FLink.c_str());
    int pipeFds[2];
    if (pipe(pipeFds) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {UpsSimPath(), "--link", FLink, "--log", FLog};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    FPid = fork();
    if (FPid == 0) {
        dup2(pipeFds[0], STDIN_FILENO);
        close(pipeFds[0]);
        // The child must drop its copy of the write end, or closing FStdin in the parent would not
        // give it an end of file.
        close(pipeFds[1]);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // _exit leaves the parent's exit handlers and copied stdio buffers alone when execv fails.
        _exit(127);
    }
    close(pipeFds[0]);
    FStdin = pipeFds[1];
    // Wait for the link to appear, with a limit that only a broken simulator reaches.
    for (int i = 0; i < 3000; ++i) {
        struct stat st {};
        // lstat looks at the link itself, not at its target.
        if (lstat(FLink.c_str(), &st) == 0) return;
        int status = 0;
        // A child that has already ended is reaped here, which saves waiting out the 3000 steps of
        // 10 ms.
        if (waitpid(FPid, &status, WNOHANG) == FPid) {
            FPid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the simulator did not publish " + FLink);
}

TSimProcess::~TSimProcess() {
    if (FStdin >= 0) close(FStdin);
    // The test matters: kill with -1 would signal every process the user may signal.
    if (FPid > 0) {
        kill(FPid, SIGTERM);
        int status = 0;
        waitpid(FPid, &status, 0);
    }
}

namespace {
size_t CountLines(const std::string& log, const std::string& marker) {
    size_t n = 0;
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) ++n;
    return n;
}
}  // namespace

void TSimProcess::Control(const std::string& line) {
    const std::string text = line + "\n";
    if (write(FStdin, text.data(), text.size()) != ssize_t(text.size()))
        throw std::runtime_error("cannot control the simulator");
    // The n-th command waits for n " control " marks in the log, so marks of earlier commands
    // cannot satisfy it.
    const size_t sent = ++FControls;
    if (!WaitForLog([&](const std::string& log) {
            // The exception leaves through WaitForLog at once, without using up its limit.
            if (log.find("unknown control command") != std::string::npos)
                throw std::runtime_error("the simulator refused: " + line);
            return CountLines(log, " control ") >= sent;
        }))
        throw std::runtime_error("the simulator did not take: " + line);
}

bool TSimProcess::WaitForLog(const std::function<bool(const std::string&)>& done,
                             std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The condition is tested before the clock, so it gets one try even with a zero limit.
        if (done(LogText())) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool TSimProcess::WaitReceived(uint8_t byte, size_t count, std::chrono::milliseconds limit) const {
    char marker[16];
    // Byte 0x4C gives " rx 0x4C ", with upper-case digits as the log must have them to match.
    std::snprintf(marker, sizeof marker, " rx 0x%02X ", byte);
    return WaitForLog([&](const std::string& log) { return CountLines(log, marker) >= count; },
                      limit);
}

std::string TSimProcess::LogText() const {
    std::ifstream in(FLog);
    std::stringstream all;
    // A log that cannot be opened yields empty text, so waiting simply goes on.
    all << in.rdbuf();
    return all.str();
}

std::vector<TSimProcess::TReceived> TSimProcess::Received() const {
    std::vector<TReceived> out;
    std::istringstream lines(LogText());
    for (std::string line; std::getline(lines, line);) {
        unsigned long long ms = 0;
        unsigned byte = 0;
        // "1234 rx 0x4C" becomes {1234, 0x4C}; lines of another form convert fewer than two values
        // and are skipped.
        if (std::sscanf(line.c_str(), "%llu rx 0x%2x", &ms, &byte) == 2)
            out.push_back({ms, uint8_t(byte)});
    }
    return out;
}

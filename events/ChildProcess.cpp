#include "events/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "support/CommandLine.h"

extern char** environ;

namespace {

constexpr int kLookMs = 100;          // how often the stop flag is looked at
constexpr int kKillGraceSeconds = 3;  // from SIGTERM to SIGKILL

}  // namespace

TChildResult RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& input, int timeoutSeconds, const std::atomic<bool>& stop) {
    TChildResult result;
    if (argv.empty()) {
        result.StartError = "no program";
        return result;
    }
    // The environment: the monitor's, with the event's names replaced.
    std::map<std::string, std::string> names;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        names[entry.substr(0, entry.find('='))] = entry;
    }
    for (const std::string& entry : env) names[entry.substr(0, entry.find('='))] = entry;
    std::vector<std::string> envText;
    for (auto& [name, entry] : names) envText.push_back(entry);
    std::vector<char*> envp, args;
    for (std::string& entry : envText) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText = argv;
    for (std::string& arg : argText) args.push_back(arg.data());
    args.push_back(nullptr);
    const std::string found = FindProgram(argv.front());
    const std::string program = found.empty() ? argv.front() : found;

    int in[2] = {-1, -1}, out[2] = {-1, -1}, failed[2] = {-1, -1};
    const auto closeAll = [&] {
        for (int* p : {in, out, failed})
            for (int i = 0; i < 2; ++i)
                if (p[i] >= 0) close(std::exchange(p[i], -1));
    };
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(failed, O_CLOEXEC) != 0) {
        result.StartError = std::strerror(errno);
        closeAll();
        return result;
    }
    const pid_t child = fork();
    if (child < 0) {
        result.StartError = std::strerror(errno);
        closeAll();
        return result;
    }
    if (child == 0) {
        setpgid(0, 0);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        const int keep = failed[1];
        if (keep != 3) {
            dup2(keep, 3);
            fcntl(3, F_SETFD, FD_CLOEXEC);
        }
        syscall(SYS_close_range, 4u, ~0u, 0u);
        execve(program.c_str(), args.data(), envp.data());
        const int error = errno;
        [[maybe_unused]] ssize_t n = write(3, &error, sizeof error);
        _exit(127);
    }
    setpgid(child, child);  // also here: the group exists before it is signalled
    close(std::exchange(in[0], -1));
    close(std::exchange(out[1], -1));
    close(std::exchange(failed[1], -1));
    int execError = 0;
    if (read(failed[0], &execError, sizeof execError) == sizeof execError) {
        result.StartError = std::strerror(execError);
        waitpid(child, nullptr, 0);
        closeAll();
        return result;
    }
    result.Started = true;

    // The input, then the output until it ends, the time runs out or a stop.
    if (!input.empty()) {
        size_t sent = 0;
        while (sent < input.size()) {
            const ssize_t n = write(in[1], input.data() + sent, input.size() - sent);
            if (n <= 0) break;
            sent += size_t(n);
        }
    }
    close(std::exchange(in[1], -1));
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    using TClock = std::chrono::steady_clock;
    const TClock::time_point deadline = TClock::now() + std::chrono::seconds(timeoutSeconds);
    TClock::time_point killAt{};
    bool terminated = false, outputOpen = true;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (!terminated && (TClock::now() >= deadline || stop)) {
            kill(-child, SIGTERM);
            terminated = true;
            result.TimedOut = true;
            killAt = TClock::now() + std::chrono::seconds(kKillGraceSeconds);
        } else if (terminated && TClock::now() >= killAt) {
            kill(-child, SIGKILL);
        }
        if (!outputOpen) {
            usleep(kLookMs * 1000);
            continue;
        }
        pollfd p{out[0], POLLIN, 0};
        poll(&p, 1, kLookMs);
        char buffer[1024];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n > 0 && result.Output.size() < kMaxChildOutput)
            result.Output.append(buffer,
                                 std::min(size_t(n), kMaxChildOutput - result.Output.size()));
        if (n == 0) outputOpen = false;
    }
    // What is left in the pipe (not waited for: a process it left behind may hold it).
    char buffer[1024];
    ssize_t n;
    while (outputOpen && (n = read(out[0], buffer, sizeof buffer)) > 0)
        if (result.Output.size() < kMaxChildOutput)
            result.Output.append(buffer,
                                 std::min(size_t(n), kMaxChildOutput - result.Output.size()));
    // Whatever of its group is left goes with it.
    if (terminated) kill(-child, SIGKILL);
    if (WIFEXITED(status)) result.ExitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.Signal = WTERMSIG(status);
    closeAll();
    return result;
}

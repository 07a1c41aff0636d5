#include "tests/SimProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

std::string UpsSimPath() { return ULMORA_UPSSIM; }

TSimProcess::TSimProcess(const std::string& dir, const std::vector<std::string>& extraArgs)
    : FLink(dir + "/ups"), FLog(dir + "/upssim.log") {
    unlink(FLink.c_str());
    int pipeFds[2];
    if (pipe(pipeFds) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {UpsSimPath(), "--link", FLink, "--log", FLog};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    FPid = fork();
    if (FPid == 0) {
        dup2(pipeFds[0], STDIN_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipeFds[0]);
    FStdin = pipeFds[1];
    for (int i = 0; i < 500; ++i) {
        struct stat st {};
        if (lstat(FLink.c_str(), &st) == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the simulator did not publish " + FLink);
}

TSimProcess::~TSimProcess() {
    if (FStdin >= 0) close(FStdin);
    if (FPid > 0) {
        kill(FPid, SIGTERM);
        int status = 0;
        waitpid(FPid, &status, 0);
    }
}

void TSimProcess::Control(const std::string& line) {
    const std::string text = line + "\n";
    if (write(FStdin, text.data(), text.size()) != ssize_t(text.size()))
        throw std::runtime_error("cannot control the simulator");
    // The simulator reads its input every 50 ms at the latest.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
}

std::string TSimProcess::LogText() const {
    std::ifstream in(FLog);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::vector<TSimProcess::TReceived> TSimProcess::Received() const {
    std::vector<TReceived> out;
    std::istringstream lines(LogText());
    for (std::string line; std::getline(lines, line);) {
        unsigned long long ms = 0;
        unsigned byte = 0;
        if (std::sscanf(line.c_str(), "%llu rx 0x%2x", &ms, &byte) == 2)
            out.push_back({ms, uint8_t(byte)});
    }
    return out;
}

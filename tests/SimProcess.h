// Test helper: runs the UPS simulator on a pseudo-terminal in a temporary
// directory and reads what it received from its log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TSimProcess {
public:
    // Starts the simulator with its link at <dir>/ups and waits for it.
    explicit TSimProcess(const std::string& dir, const std::vector<std::string>& extraArgs = {});
    ~TSimProcess();

    const std::string& LinkPath() const { return FLink; }
    // Sends a control command line (see the simulator's usage text) and
    // waits until the simulator has logged it as done.
    void Control(const std::string& line);
    // Waits until the log satisfies `done`; false when the limit passed first.
    bool WaitForLog(const std::function<bool(const std::string& log)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Waits until the simulator has received `byte` at least `count` times.
    bool WaitReceived(uint8_t byte, size_t count,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    struct TReceived {
        uint64_t Ms;  // monotonic milliseconds, the clock of GetTickCount()
        uint8_t Byte;
    };
    std::vector<TReceived> Received() const;
    // The whole log text.
    std::string LogText() const;

private:
    std::string FLink, FLog;
    pid_t FPid = -1;
    int FStdin = -1;
    size_t FControls = 0;  // control lines sent so far
};

// The simulator program built beside the tests, or the copy named by the
// environment variable ULMORA_UPSSIM.
std::string UpsSimPath();

// Test helper: runs the UPS simulator on a pseudo-terminal in a temporary
// directory and reads what it received from its log.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class TSimProcess {
public:
    // Starts the simulator with its link at <dir>/ups and waits for it.
    explicit TSimProcess(const std::string& dir, const std::vector<std::string>& extraArgs = {});
    ~TSimProcess();

    const std::string& LinkPath() const { return FLink; }
    // Sends a control command line (see the simulator's usage text).
    void Control(const std::string& line);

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
};

// The simulator program built beside the tests.
std::string UpsSimPath();

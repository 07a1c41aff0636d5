// A program run without a shell, in a process group of its own, with its
// input given, its output (standard output and error together) kept up to a
// limit, and a time limit: past it, or when asked to stop, the whole group
// is ended (SIGTERM, then SIGKILL a few seconds later).
//
// Any thread: everything the child needs is made before the fork. The
// process must ignore SIGPIPE (a child that ends without reading its input).
#pragma once

#include <atomic>
#include <string>
#include <vector>

struct TChildResult {
    bool Started = false;
    std::string StartError;  // why it did not start
    int ExitStatus = -1;     // when it exited
    int Signal = 0;          // when a signal ended it
    bool TimedOut = false;   // ended for the time limit (or the stop)
    std::string Output;      // the first kMaxOutput bytes
};

constexpr size_t kMaxChildOutput = 4096;

// argv[0] is found on the PATH when it holds no '/'. env: "NAME=value"
// entries added to the monitor's environment (replacing the same names).
TChildResult RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& input, int timeoutSeconds, const std::atomic<bool>& stop);

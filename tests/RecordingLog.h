// Test stand-in for the log: records every line written through the entry
// points (LogAdd, LogWarning, LogError), from any thread, as UTF-8.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/Cp1251.h"
#include "support/MyLog.h"

class TRecordingLog : public ILogWriter {
public:
    TRecordingLog() { LogMain = this; }
    ~TRecordingLog() override { LogMain = nullptr; }

    void Write(const std::string& text, int, bool, bool) override {
        std::lock_guard<std::mutex> guard(FLock);
        FLines.push_back(Cp1251ToUtf8(text));
        FChanged.notify_all();
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> guard(FLock);
        return FLines;
    }
    // How many lines hold `part`.
    size_t Count(const std::string& part) {
        std::lock_guard<std::mutex> guard(FLock);
        size_t n = 0;
        for (const std::string& line : FLines) n += line.find(part) != std::string::npos;
        return n;
    }
    // Waits until `count` lines hold `part`.
    bool WaitFor(const std::string& part, size_t count = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> guard(FLock);
        return FChanged.wait_for(guard, limit, [&] {
            size_t n = 0;
            for (const std::string& line : FLines) n += line.find(part) != std::string::npos;
            return n >= count;
        });
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(FLock);
        FLines.clear();
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<std::string> FLines;
};

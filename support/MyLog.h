// The application log and its entry points.
//
// Everything logs through LogAdd, LogError and LogWarning, which write to the
// one main log through LogMain. While no main log exists they do nothing, so
// every unit can log before the log is created and after it is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// Posted to the log's window when lines are waiting for the on-screen pane.
constexpr uint32_t WM_LOG_UPDATE = 0x1400;

// Importance of a line; a line is written when importance > 5 - level.
constexpr int kLogImportancePlain = 3;
constexpr int kLogImportanceError = 5;

// What the entry points need of a log: one Write, callable from any thread.
class ILogWriter {
public:
    virtual ~ILogWriter() = default;
    virtual void Write(const std::string& text, int importance, bool fileOnly, bool urgent) = 0;
};

// The application's main log, or nullptr. Set on the GUI thread at start-up,
// before the worker exists, and cleared at shut-down after it has ended.
extern std::atomic<ILogWriter*> LogMain;

void LogAdd(const std::string& text, bool fileOnly = false, bool urgent = true);
void LogError(const std::string& text, bool fileOnly = false, bool urgent = true);
void LogWarning(const std::string& text, bool fileOnly = false, bool urgent = true);

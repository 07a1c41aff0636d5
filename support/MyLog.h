// The application log and its entry points.
//
// Everything logs through LogAdd, LogError and LogWarning, which write to the
// one main log through LogMain. While no main log exists they do nothing, so
// every unit can log before the log is created and after it is gone.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "support/MessageSink.h"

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

// The on-screen log pane as the log sees it: a read-only multi-line text
// control on the GUI thread. Each exchange may give up after timeoutMs (a
// hung window); a failed exchange returns nullopt or false.
class ILogPane {
public:
    virtual ~ILogPane() = default;
    // Length of the pane's text, in characters.
    virtual std::optional<int> GetTextLength(int timeoutMs) = 0;
    // Selects [start, end); positions past the end of the text mean the end.
    virtual bool SetSel(int start, int end, int timeoutMs) = 0;
    virtual bool ReplaceSel(const std::string& text, int timeoutMs) = 0;
    // Asks the pane to scroll to its bottom later; does not wait.
    virtual void PostScrollToBottom() = 0;
};

// The stamp of a log line: "[yyyy-mm-dd, hh-nn-ss]" in the long form,
// "[hh-nn-ss]" in the short one.
std::string FormatLogStamp(const std::tm& localTime, bool longForm);

// The application log: every line goes to a file, stamped with the local
// time, and unless file-only also into a queue for the on-screen pane. After
// queuing a line the log posts NotifyMsg to NotifyWnd; the GUI thread's
// handler then calls FlushToControl with the pane.
//
// Threads: Write may be called from any thread. WriteGate makes each Write
// exclusive, so lines from different threads never interleave in the file.
// Lock guards Pending only and is taken inside WriteGate for a moment, or
// alone by FlushToControl, which talks to the pane outside it. FlushToControl
// runs on the GUI thread only. The log must be destroyed only when no other
// thread can still write to it.
class TMyLogClass : public ILogWriter {
public:
    // FileName may hold "%D" (date, yyyy-mm-dd) and "%T" (time, hh-nn-ss),
    // expanded at every write; an empty name disables the log entirely.
    // Level 0..5 ("off" .. "Max"). AsMain makes this log LogMain; a second
    // main log throws std::runtime_error "LogMain is allready assigned!".
    // DeleteOld deletes an existing file first. NotifyWnd nullptr = no pane.
    // MaxControlText: pane length in characters beyond which its start is cut.
    // EchoFd, when not -1, gets every file line too, in UTF-8 (standard error
    // of a monitor without a window). Utf8File: the file is written in UTF-8
    // with LF line ends, for tail and grep on the system it is on; otherwise
    // in Windows-1251 with CR LF, as files that others read always were.
    // With the short stamps, the first line of each new day is preceded by
    // a line with the date.
    TMyLogClass(const std::string& FileName, int Level, bool AsMain, bool LongTimestamps,
                bool DeleteOld, IMessageSink* NotifyWnd, uint32_t NotifyMsg, int MaxControlText,
                int EchoFd = -1, bool Utf8File = false);
    // Writes a long-stamped "Terminated" line (and an empty line after it).
    // Clears LogMain when it is this log.
    ~TMyLogClass() override;

    TMyLogClass(const TMyLogClass&) = delete;
    TMyLogClass& operator=(const TMyLogClass&) = delete;

    // Written when Importance > 5 - Level. FileOnly keeps the line out of the
    // pane; Urgent asks for an extra notification at once. File failures are
    // silent (the line is lost); an exception from NotifyWnd passes through.
    void Write(const std::string& Text, int Importance, bool FileOnly, bool Urgent) override;
    void Add(const std::string& Text, bool FileOnly = false, bool Urgent = true);
    // Moves every queued line into the pane; nullptr drops them. GUI thread.
    void FlushToControl(ILogPane* Control);

    // The first failure to open or write the log file in this run, as a
    // notice for the operator; nullopt when there was none or it was taken.
    // The notice is also queued once for the pane. Any thread.
    std::optional<std::string> TakeFileProblem();

    // The file's size limit in bytes; 0 (the default) is no limit. A line
    // that would take the file past it first renames the file to
    // "<name>.1", replacing the older one, and starts a new file with the
    // usual first line and a line that says where the older lines went.
    // Any thread.
    void SetMaxFileSize(uint64_t Bytes);

    static constexpr const char* kLevelNames[] = {"off", "Min", "Low", "Normal", "High", "Max"};

private:
    static std::string ExpandLogName(const std::string& Template);
    // 0, the errno of the failure, or kNotARegularFile for a FIFO, a device
    // and the like. A line goes in whole or not at all. Called under WriteGate.
    int AppendToFile(const std::string& FileName, const std::string& Text);
    // The file opened for appending and locked, with its status in St; or -1
    // with Error set as AppendToFile returns it. With SameName, a file that
    // another process renamed before the lock was had is let go and the name
    // opened again.
    static int OpenLocked(const std::string& FileName, bool SameName, struct stat& St, int& Error);
    // The first lines of a file that follows a full one.
    std::string ContinuationHeader(const std::string& FileName) const;
    // Records the first file failure of the run and queues its notice.
    void ReportFileProblem(const std::string& FileName, int Error, IMessageSink* Sink);

    // Pane exchange time limits, ms.
    static constexpr int kNotARegularFile = -1;
    static constexpr int kPaneTrimTimeoutMs = 250;
    static constexpr int kPaneAppendTimeoutMs = 1000;

    std::mutex Lock;  // guards Pending
    std::atomic<IMessageSink*> NotifyWnd;
    const uint32_t NotifyMsg;
    const std::string FileName;
    std::atomic<bool> Active{false};
    const int MaxControlText;
    const int EchoFd;
    const bool Utf8File;
    int LastDay = -1;  // year * 1000 + day of the year of the last line; guarded by WriteGate
    const int TrimChars = 1024;     // a cut removes TrimChars - 1 characters
    const int NotifyInterval = 50;  // ms between extra notifications
    std::atomic<bool> LongTimestamps{true};
    // Held for the whole of one Write: the exclusivity of an auto-reset event,
    // released by the guard on every way out, also when a step throws.
    std::mutex WriteGate;
    std::atomic<int> Level{5};
    std::deque<std::string> Pending;  // lines for the pane, oldest first
    uint32_t LastNotifyTick = 0;      // guarded by WriteGate
    bool FileProblemSeen = false;     // guarded by WriteGate
    std::atomic<uint64_t> MaxFileSize{0};
    // The file was renamed, and its successor has not got its first lines yet
    // (the disk was full, say). Guarded by WriteGate.
    bool HeaderOwed = false;
    std::optional<std::string> FileProblem;  // guarded by Lock
};

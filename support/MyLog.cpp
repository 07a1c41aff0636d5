#include "support/MyLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "support/Cp1251.h"
#include "support/FileWrite.h"
#include "support/Tick.h"

std::atomic<ILogWriter*> LogMain{nullptr};

namespace {
void WriteToMain(const char* prefix, const std::string& text, int importance, bool fileOnly,
                 bool urgent) {
    ILogWriter* log = LogMain.load(std::memory_order_acquire);
    if (!log) return;
    log->Write(prefix + text, importance, fileOnly, urgent);
}

std::tm LocalNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

std::string FormatDate(const std::tm& t) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday);
    return buffer;
}

std::string FormatTime(const std::tm& t) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02d-%02d-%02d", t.tm_hour, t.tm_min, t.tm_sec);
    return buffer;
}
}  // namespace

void LogAdd(const std::string& text, bool fileOnly, bool urgent) {
    WriteToMain("", text, kLogImportancePlain, fileOnly, urgent);
}

void LogError(const std::string& text, bool fileOnly, bool urgent) {
    WriteToMain("***Error: ", text, kLogImportanceError, fileOnly, urgent);
}

void LogWarning(const std::string& text, bool fileOnly, bool urgent) {
    WriteToMain("***Warning: ", text, kLogImportancePlain, fileOnly, urgent);
}

std::string FormatLogStamp(const std::tm& localTime, bool longForm) {
    std::string stamp("[");
    if (longForm) stamp += FormatDate(localTime) + ", ";
    return stamp + FormatTime(localTime) + "]";
}

TMyLogClass::TMyLogClass(const std::string& FileName, int Level, bool AsMain, bool LongTimestamps,
                         bool DeleteOld, IMessageSink* NotifyWnd, uint32_t NotifyMsg,
                         int MaxControlText, int EchoFd, bool Utf8File)
    : NotifyWnd(NotifyWnd),
      NotifyMsg(NotifyMsg),
      FileName(FileName),
      MaxControlText(MaxControlText),
      EchoFd(EchoFd),
      Utf8File(Utf8File) {
    if (AsMain) {
        ILogWriter* none = nullptr;
        if (!LogMain.compare_exchange_strong(none, this))
            throw std::runtime_error("LogMain is allready assigned!");
    }
    try {
        if (DeleteOld) {
            const std::string name = ExpandLogName(FileName);
            if (!name.empty()) ::unlink(name.c_str());
        }
        // "Log Started" is written whatever the level, always long-stamped.
        Active = true;
        this->Level = 5;
        Write("Log Started", kLogImportancePlain, false, true);
        this->LongTimestamps = LongTimestamps;
        this->Level = Level;
    } catch (...) {
        // LogMain must not be left pointing at a log that was never made.
        if (AsMain) {
            ILogWriter* self = this;
            LogMain.compare_exchange_strong(self, nullptr);
        }
        throw;
    }
}

TMyLogClass::~TMyLogClass() {
    ILogWriter* self = this;
    LogMain.compare_exchange_strong(self, nullptr);
    NotifyWnd = nullptr;
    LongTimestamps = true;
    try {
        // The CR LF leaves an empty line after the last run in the file.
        Write("Terminated\r\n", kLogImportancePlain, false, true);
    } catch (...) {
        // A destructor must not throw; the closing line is lost.
    }
    Active = false;
}

void TMyLogClass::Add(const std::string& Text, bool FileOnly, bool Urgent) {
    Write(Text, kLogImportancePlain, FileOnly, Urgent);
}

void TMyLogClass::Write(const std::string& Text, int Importance, bool FileOnly, bool Urgent) {
    if (!Active || FileName.empty() || Importance <= 5 - Level) return;

    // The gate is released on every way out, also when a step throws.
    std::lock_guard gate(WriteGate);
    const std::string fileName = ExpandLogName(FileName);
    const std::tm now = LocalNow();
    const std::string line = FormatLogStamp(now, LongTimestamps) + " " + Text;
    // Short stamps say no date: a new day gets a line that does.
    const int day = now.tm_year * 1000 + now.tm_yday;
    std::string fileText;
    if (!LongTimestamps && LastDay >= 0 && day != LastDay)
        fileText =
            FormatLogStamp(now, true) + " " + Utf8ToCp1251("Дата: ") + FormatDate(now) + "\r\n";
    LastDay = day;
    fileText += line + "\r\n";
    const int error = AppendToFile(fileName, fileText);
    if (EchoFd >= 0) {
        // One line per line, with the line end of the system it is read on.
        std::string echo = Cp1251ToUtf8(line);
        while (!echo.empty() && (echo.back() == '\n' || echo.back() == '\r')) echo.pop_back();
        for (size_t cr; (cr = echo.find("\r\n")) != std::string::npos;) echo.erase(cr, 1);
        WriteAll(EchoFd, echo + "\n");
    }

    IMessageSink* sink = NotifyWnd;
    if (!FileOnly && sink) {
        // The pane always gets the short stamp, from a fresh clock reading.
        std::string paneLine = FormatLogStamp(LocalNow(), false) + " " + Text;
        {
            std::lock_guard lock(Lock);
            Pending.push_back(std::move(paneLine));
        }
        sink->PostMessage(NotifyMsg, 0, 0);
        // A second post when urgent, or when the last extra one is more than
        // NotifyInterval ms old, so a burst still reaches the pane soon.
        const uint32_t now = GetTickCount();
        if (Urgent || TickElapsed(LastNotifyTick, now) > uint32_t(NotifyInterval)) {
            sink->PostMessage(NotifyMsg, 0, 0);
            LastNotifyTick = now;
        }
    }
    if (error != 0 && !FileProblemSeen) ReportFileProblem(fileName, error, sink);
}

void TMyLogClass::ReportFileProblem(const std::string& FileName, int Error, IMessageSink* Sink) {
    FileProblemSeen = true;
    const std::string notice =
        Utf8ToCp1251("Журнал не записывается в файл ") + Utf8ToCp1251(FileName) + ": " +
        (Error == kNotARegularFile ? Utf8ToCp1251("это не обычный файл") : SystemErrorText(Error));
    {
        std::lock_guard lock(Lock);
        FileProblem = notice;
        if (Sink) Pending.push_back(FormatLogStamp(LocalNow(), false) + " " + notice);
    }
    if (Sink) Sink->PostMessage(NotifyMsg, 0, 0);
}

std::optional<std::string> TMyLogClass::TakeFileProblem() {
    std::lock_guard lock(Lock);
    return std::exchange(FileProblem, std::nullopt);
}

void TMyLogClass::FlushToControl(ILogPane* Control) {
    if (FileName.empty()) return;
    for (;;) {
        std::string line;
        {
            std::lock_guard lock(Lock);
            if (Pending.empty()) return;
            line = std::move(Pending.front());
            Pending.pop_front();
        }
        if (!Control) continue;
        line += "\r\n";

        // Keep the pane near MaxControlText by cutting its first
        // TrimChars - 1 characters before the line goes in.
        const std::optional<int> length = Control->GetTextLength(kPaneTrimTimeoutMs);
        if (length && *length > MaxControlText &&
            Control->SetSel(0, TrimChars - 1, kPaneTrimTimeoutMs))
            Control->ReplaceSel("", kPaneTrimTimeoutMs);

        if (Control->SetSel(INT_MAX, INT_MAX, kPaneAppendTimeoutMs))
            Control->ReplaceSel(line, kPaneAppendTimeoutMs);
        Control->PostScrollToBottom();
    }
}

std::string TMyLogClass::ExpandLogName(const std::string& Template) {
    if (Template.find('%') == std::string::npos) return Template;
    const std::tm now = LocalNow();
    std::string out;
    for (size_t i = 0; i < Template.size(); ++i) {
        const char next = i + 1 < Template.size() ? Template[i + 1] : '\0';
        if (Template[i] == '%' && (next == 'D' || next == 'd')) {
            out += FormatDate(now);
            ++i;
        } else if (Template[i] == '%' && (next == 'T' || next == 't')) {
            out += FormatTime(now);
            ++i;
        } else {
            out += Template[i];
        }
    }
    return out;
}

void TMyLogClass::SetMaxFileSize(uint64_t Bytes) { MaxFileSize = Bytes; }

std::string TMyLogClass::ContinuationHeader(const std::string& FileName) const {
    const std::tm now = LocalNow();
    return FormatLogStamp(now, true) + " Log Started\r\n" + FormatLogStamp(now, LongTimestamps) +
           " " + Utf8ToCp1251("Прежние строки журнала: ") + FileName + ".1\r\n";
}

int TMyLogClass::OpenLocked(const std::string& FileName, bool SameName, struct stat& St,
                            int& Error) {
    // Created when missing, never truncated. O_NONBLOCK keeps a FIFO without a
    // reader from blocking the open; anything but a regular file is refused.
    // Read access lets the last byte be checked; a write-only file does without.
    constexpr int kFlags = O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK;
    for (int attempt = 0;; ++attempt) {
        int fd = ::open(FileName.c_str(), O_RDWR | kFlags, 0666);
        if (fd < 0 && errno == EACCES) fd = ::open(FileName.c_str(), O_WRONLY | kFlags, 0666);
        if (fd < 0) {
            Error = errno;  // ENXIO for a FIFO, EISDIR for a folder
            if (::stat(FileName.c_str(), &St) == 0 && !S_ISREG(St.st_mode))
                Error = kNotARegularFile;
            return -1;
        }
        if (::fstat(fd, &St) != 0 || !S_ISREG(St.st_mode)) {
            ::close(fd);
            Error = kNotARegularFile;
            return -1;
        }
        // The exclusive lock shuts out other processes writing the same file,
        // so its size stays ours until the line is in.
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat named {};
        if (!SameName || attempt >= 3 ||
            (::stat(FileName.c_str(), &named) == 0 && named.st_dev == St.st_dev &&
             named.st_ino == St.st_ino))
            return fd;
        ::close(fd);
    }
}

int TMyLogClass::AppendToFile(const std::string& FileName, const std::string& Text) {
    if (FileName.empty()) return 0;
    const uint64_t maxSize = MaxFileSize;
    struct stat st {};
    int openError = 0;
    // With a size limit another process with the same log may rename the
    // file between the open and the lock.
    int fd = OpenLocked(FileName, maxSize > 0, st, openError);
    if (fd < 0) return openError;
    off_t size = 0;
    if (::fstat(fd, &st) == 0) size = st.st_size;
    std::string line;
    if (maxSize > 0 && size > 0 && uint64_t(size) + Text.size() > maxSize) {
        // Full: the file becomes the older one, and the line opens a new file.
        const std::string older = FileName + ".1";
        if (::rename(FileName.c_str(), older.c_str()) == 0) {
            ::close(fd);
            HeaderOwed = true;
            fd = OpenLocked(FileName, true, st, openError);
            if (fd < 0) return openError;
            size = st.st_size;
        }
        // A folder that cannot take a new name keeps the one file: no line
        // is lost for a limit.
    }
    if (HeaderOwed && size == 0) line = ContinuationHeader(FileName);
    // A file that does not end with a line end (cut by someone else, or by a
    // crash) gets one, so this line does not run on from the broken one.
    char last = '\n';
    if (size > 0 && ::pread(fd, &last, 1, size - 1) != 1) last = '\n';
    if (last != '\n') line = "\r\n";
    line += Text;
    if (Utf8File) {
        line = Cp1251ToUtf8(line);
        for (size_t cr = 0; (cr = line.find("\r\n", cr)) != std::string::npos;) line.erase(cr, 1);
    }

    const int error = WriteAll(fd, line);
    // A full disk takes part of a line: the part is taken back, so the next
    // line that fits does not glue onto it.
    if (error != 0 && ::ftruncate(fd, size) != 0) {
        // Nothing more to do: the next line starts on a new line all the same.
    }
    if (error == 0) HeaderOwed = false;
    ::close(fd);  // releases the lock
    return error;
}

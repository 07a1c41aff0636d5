#include "support/MyLog.h"

std::atomic<ILogWriter*> LogMain{nullptr};

namespace {
void WriteToMain(const char* prefix, const std::string& text, int importance, bool fileOnly,
                 bool urgent) {
    ILogWriter* log = LogMain.load(std::memory_order_acquire);
    if (!log) return;
    log->Write(prefix + text, importance, fileOnly, urgent);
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

#include "service/SettingsCheck.h"

#include <atomic>
#include <string>

#include "support/Cp1251.h"
#include "support/FileWrite.h"
#include "support/MyLog.h"

namespace {

// The log of a check: each line as it comes, and a count of the problems.
class TCheckLog : public ILogWriter {
public:
    explicit TCheckLog(int fd) : FFd(fd) {}

    void Write(const std::string& text, int, bool, bool) override {
        if (text.rfind("***Error", 0) == 0) ++Errors;
        if (text.rfind("***Warning", 0) == 0) ++Warnings;
        WriteAll(FFd, Cp1251ToUtf8(text) + "\n");
    }

    int Errors = 0;
    int Warnings = 0;

private:
    const int FFd;
};

}  // namespace

int RunSettingsCheck(TMonitorStart& start, int outFd) {
    TCheckLog log(outFd);
    ILogWriter* previous = LogMain.exchange(&log);
    start.Check();
    LogMain.store(previous);
    const std::string file = start.Folders().SettingsFile;
    WriteAll(outFd, file + ": " + std::to_string(log.Errors) + " error(s), " +
                        std::to_string(log.Warnings) + " warning(s)\n");
    return log.Errors + log.Warnings == 0 ? 0 : 1;
}

#include "monitor/ShutdownActions.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "settings/_globals.h"
#include "support/Cp1251.h"
#include "support/IniFile.h"
#include "support/MyLog.h"

const char* const kUpsOffFlagName = "ups-off";

namespace {

constexpr const char* kFlagSection = "ups-off";

std::string Cp(const char* utf8) { return Utf8ToCp1251(utf8); }

}  // namespace

void WriteUpsOffFlagFile(const std::string& file, const TUpsOffFlag& flag) {
    TIniFile ini;
    ini.WriteString(kFlagSection, "PortName", flag.PortName);
    ini.WriteInteger(kFlagSection, "BaudRate", int(flag.BaudRate));
    ini.WriteString(kFlagSection, "Time", std::to_string(flag.Time));
    ini.SaveToFile(file);
}

bool ReadUpsOffFlagFile(const std::string& file, TUpsOffFlag& flag) {
    TIniFile ini;
    try {
        ini.LoadFromFile(file, /*AsIs=*/true);
    } catch (const std::exception&) {
        return false;
    }
    flag.PortName = ini.ReadString(kFlagSection, "PortName", "");
    flag.BaudRate = uint32_t(ini.ReadInteger(kFlagSection, "BaudRate", 2400));
    flag.Time = std::atoll(ini.ReadString(kFlagSection, "Time", "0").c_str());
    return !flag.PortName.empty();
}

TShutdownActions::TShutdownActions(TMonitorState& monitor, std::function<int()> loggedIn,
                                   std::string stateDir)
    : FMonitor(monitor), FLoggedIn(std::move(loggedIn)), FStateDir(std::move(stateDir)) {
    std::error_code ec;
    if (std::filesystem::remove(FlagFile(), ec))
        LogAdd(Cp("APC: SHUTDOWN - флаг ") + FlagFile() + Cp(" прошлого выключения удалён"));
}

void TShutdownActions::ForceSecondaries() { FMonitor.ForceShutdown(TShutdownPolicy::kOwnForcer); }

bool TShutdownActions::RunCommand(const std::string& command) {
    // Everything the child needs is made before the fork: after it, in a
    // process with threads, only async-signal-safe calls are allowed.
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        // The signals the monitor ignores are the command's to take again,
        // and none of the monitor's descriptors goes with it.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, STDIN_FILENO);
        syscall(SYS_close_range, 3u, ~0u, 0u);
        execv("/bin/sh", const_cast<char* const*>(argv));
        _exit(127);
    }
    FChild = child;
    return true;
}

void TShutdownActions::Poll() {
    if (FChild < 0) return;
    int status = 0;
    const pid_t done = waitpid(FChild, &status, WNOHANG);
    if (done == 0 || (done < 0 && errno == EINTR)) return;
    FChild = -1;
    if (done < 0) return;
    if (WIFEXITED(status))
        LogAdd(Cp("APC: SHUTDOWN - команда выключения завершилась с кодом ") +
               std::to_string(WEXITSTATUS(status)));
    else if (WIFSIGNALED(status))
        LogAdd(Cp("APC: SHUTDOWN - команда выключения прервана сигналом ") +
               std::to_string(WTERMSIG(status)));
}

void TShutdownActions::WriteUpsOffFlag() {
    try {
        WriteUpsOffFlagFile(FlagFile(),
                            {PortName, uint32_t(BaudRate), int64_t(std::time(nullptr))});
        LogAdd(Cp("APC: SHUTDOWN - флаг ") + FlagFile() +
               Cp(" оставлен: в конце остановки системы ИБП выключит нагрузку"));
    } catch (const std::exception& e) {
        LogError(Cp("APC: SHUTDOWN - флаг ") + FlagFile() + Cp(" не записан: ") + e.what());
    }
}

#include "service/UpsOff.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <optional>

#include "comm/MyComPort.h"
#include "comm/Thread_Comm.h"
#include "monitor/ShutdownActions.h"
#include "support/FileWrite.h"

namespace {

// The alert characters a unit may put in front of a reply. The unit's own set
// is not asked for here ("a"): these are all there are.
constexpr const char* kAlertChars = "!$%+?=#|&*";
constexpr uint8_t kStatusOnLine = 0x08;
constexpr uint8_t kStatusOnBattery = 0x10;

// At the end of a halt the file systems are read-only: standard error (the
// console) and the kernel's log are what is left.
void Tell(const std::string& text) {
    const std::string line = "ulmora-monitor --ups-off: " + text + "\n";
    WriteAll(STDERR_FILENO, line);
    const int kmsg = open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
    if (kmsg >= 0) {
        WriteAll(kmsg, line);
        close(kmsg);
    }
}

// One command and its reply, the alert characters in front of it removed;
// nullopt when no whole line came.
std::optional<std::string> Ask(THandle port, char command) {
    if (!WriteComByte(port, uint8_t(command), false)) return std::nullopt;
    std::string reply;
    if (!ReadComLine(port, reply, kMaxReplyBytes, false)) return std::nullopt;
    const size_t start = reply.find_first_not_of(kAlertChars);
    return start == std::string::npos ? "" : reply.substr(start);
}

std::optional<uint8_t> Register(const std::string& reply) {
    if (reply.size() != 2 || !std::isxdigit(uint8_t(reply[0])) || !std::isxdigit(uint8_t(reply[1])))
        return std::nullopt;
    return uint8_t(std::stoul(reply, nullptr, 16));
}

void RemoveFlag(const std::string& flagFile) {
    std::error_code ec;
    std::filesystem::remove(flagFile, ec);  // a read-only file system keeps it; its age ends it
}

}  // namespace

int RunUpsOff(const std::string& flagFile) {
    TUpsOffFlag flag;
    if (!ReadUpsOffFlagFile(flagFile, flag)) {
        Tell("no flag " + flagFile + ": nothing sent");
        return 0;
    }
    const int64_t age = int64_t(std::time(nullptr)) - flag.Time;
    if (age < 0 || age > kMaxFlagAgeSeconds) {
        Tell("the flag " + flagFile + " is " + std::to_string(age) + " s old: nothing sent");
        RemoveFlag(flagFile);
        return 0;
    }
    const THandle port = OpenComPort(flag.PortName, flag.BaudRate, true, kComTimeoutMs, false);
    if (port == INVALID_HANDLE_VALUE) {
        Tell("cannot open " + flag.PortName + ": nothing sent");
        return 1;
    }
    int result = 0;
    const auto smart = Ask(port, 'Y');
    const auto status = smart && *smart == "SM" ? Ask(port, 'Q') : std::nullopt;
    const auto bits = status ? Register(*status) : std::nullopt;
    if (!smart || *smart != "SM") {
        Tell("the UPS on " + flag.PortName + " does not answer: nothing sent");
        result = 1;
    } else if (!bits) {
        Tell("the UPS's status register reads \"" + status.value_or("") + "\": nothing sent");
        result = 1;
    } else if (!(*bits & kStatusOnBattery) || (*bits & kStatusOnLine)) {
        Tell("the UPS is on line power: nothing sent");
        RemoveFlag(flagFile);
    } else {
        const auto answer = Ask(port, 'S');
        if (answer && *answer == "OK")
            Tell(
                "the UPS switches its load off after its grace delay, and on again when the "
                "line power returns");
        else
            Tell("the UPS answered the soft shutdown with \"" + answer.value_or("nothing") + "\"");
        RemoveFlag(flagFile);
        result = answer && *answer == "OK" ? 0 : 1;
    }
    CloseComPort(port, false);
    return result;
}

/*
 * Opens, sets up and closes a serial port and moves single bytes and whole lines through it, on
 * top of the device layer behind SerialDevice(). A port name is turned into a device path, the
 * path is opened and, if asked, queues, time-outs and line settings follow; when one of these
 * steps fails, the handle is closed before the failure is reported. Lines are built from
 * single-byte reads until CR LF. The device layer may fail by return value or by exception, so
 * opening and transfers cater for both.
 */
#include "comm/MyComPort.h"

#include <grp.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "support/Cp1251.h"

namespace {

[[noreturn]] void Fail(const char* message) { throw EComPortError(message); }

// Takes COM and a number of one to six digits; `number` is written only on success.
bool IsComName(const std::string& name, unsigned& number) {
    if (name.size() < 4) return false;
    // The casts matter: tolower and isdigit are undefined for negative values, which a plain char
    // above 0x7F can be.
    if (std::tolower(uint8_t(name[0])) != 'c' || std::tolower(uint8_t(name[1])) != 'o' ||
        std::tolower(uint8_t(name[2])) != 'm')
        return false;
    unsigned n = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        // Index 8 is the sixth digit: COM123456 passes and COM1234567 does not, so n cannot
        // overflow.
        if (!std::isdigit(uint8_t(name[i])) || i > 8) return false;
        n = n * 10 + unsigned(name[i] - '0');
    }
    // Ports count from 1 and the caller subtracts 1, so a zero here would wrap around.
    if (n == 0) return false;
    number = n;
    return true;
}

// One single-byte transfer: true exactly when one byte moved. A device layer
// that reports failures by exception has them passed on, or turned into false.
template <class TTransfer>
bool TransferOneByte(TTransfer&& transfer, bool raiseOnError) {
    try {
        uint32_t moved = 0;
        // A transfer that returns false or moves nothing gives false even with raiseOnError set;
        // only an exception can be raised from here.
        return transfer(moved) && moved == 1;
    } catch (const std::exception& e) {
        if (raiseOnError) throw EComPortError(e.what());
        return false;
    }
}

// Who may open the port: its group (dialout on Debian), which this user
// must be in. A port of the group root (a device no rule gave to a group)
// is for root alone: joining root would be no remedy, a udev rule is.
std::string PortGroupHint(const std::string& path) {
    struct stat st {};
    // The hint only adds to an error already found, so a failing stat leaves it out.
    if (::stat(path.c_str(), &st) != 0) return "";
    if (st.st_gid == 0) {
        // A udev KERNEL match needs the kernel's own name, so links are followed first:
        // /dev/serial/by-id/... may lead to /dev/ttyUSB0, which gives ttyUSB0. If that fails, the
        // last part of the path serves.
        char* resolved = realpath(path.c_str(), nullptr);
        const std::string device = resolved ? resolved : path;
        std::free(resolved);
        const std::string kernel = device.substr(device.rfind('/') + 1);
        return " (the port's group is root, which is no group to join: give the port to the "
               "group dialout with a udev rule, KERNEL==\"" +
               kernel +
               "\", GROUP=\"dialout\", MODE=\"0660\" in /etc/udev/rules.d/60-ulmora-monitor.rules, "
               "then udevadm control --reload; udevadm trigger; and add the user to dialout: "
               "adduser USER dialout, then log in again)";
    }
    group entry{}, *found = nullptr;
    char buffer[1024];
    // The name is copied because gr_name points into the local buffer. A group without an entry,
    // or one too large for the buffer, is shown by its number.
    const std::string name =
        getgrgid_r(st.st_gid, &entry, buffer, sizeof buffer, &found) == 0 && found
            ? found->gr_name
            : std::to_string(st.st_gid);
    return " (the port belongs to the group " + name + "; add the user to it: adduser USER " +
           name + ", then log in again)";
}

}  // namespace

std::string ComPortDevicePath(const std::string& portName) {
    if (!portName.empty() && portName[0] == '/') return portName;
    unsigned number = 0;
    // COM3 gives /dev/ttyS2. COM0 is no COM name here and falls through to /dev/COM0.
    if (IsComName(portName, number)) return "/dev/ttyS" + std::to_string(number - 1);
    return "/dev/" + portName;
}

THandle OpenComPort(const std::string& portName, uint32_t baudRate, bool configure,
                    int32_t timeoutMs, std::string& error) {
    error.clear();
    ISerialDevice& device = SerialDevice();
    THandle handle = INVALID_HANDLE_VALUE;
    try {
        const std::string path = ComPortDevicePath(portName);
        // Cleared so that a failure that sets no errno is not reported with the reason of some
        // earlier call.
        errno = 0;
        handle = device.Open(path);
        if (handle == INVALID_HANDLE_VALUE) {
            // The path and the reason tell a missing port, a busy one and a
            // missing permission apart.
            const int code = errno;
            error = "Unable to open device " + path;
            if (code != 0) error += ": " + SystemErrorText(code);
            if (code == EACCES || code == EPERM) error += PortGroupHint(path);
            return INVALID_HANDLE_VALUE;
        }
        if (!configure) return handle;
        const uint32_t t = uint32_t(timeoutMs);
        TCommTimeouts timeouts;
        // For a one-byte transfer the total is the multiplier times one plus the constant: 500
        // gives 501 ms.
        timeouts.ReadIntervalTimeout = t;
        timeouts.ReadTotalTimeoutMultiplier = 1;
        timeouts.ReadTotalTimeoutConstant = t;
        timeouts.WriteTotalTimeoutMultiplier = 1;
        timeouts.WriteTotalTimeoutConstant = t;
        // The first step that fails names the error and skips the rest; only when all three
        // succeed does the handle leave open.
        if (!device.SetupQueues(handle, kComQueueBytes, kComQueueBytes))
            error = "Unable to set buffers";
        else if (!device.SetTimeouts(handle, timeouts))
            error = "Unable to set timeouts";
        else if (!device.SetLine(handle, baudRate))
            error = "Error setting port parameters";
        else
            return handle;
    } catch (const EComPortError& e) {
        // A device layer that reports its failures by exception.
        error = e.what();
    }
    // Reached by a failed setup and by an exception. If Open itself threw, the handle is still
    // INVALID_HANDLE_VALUE and CloseComPort does nothing.
    CloseComPort(handle, false);
    return INVALID_HANDLE_VALUE;
}

THandle OpenComPort(const std::string& portName, uint32_t baudRate, bool configure,
                    int32_t timeoutMs, bool raiseOnError) {
    std::string error;
    const THandle handle = OpenComPort(portName, baudRate, configure, timeoutMs, error);
    // The other form has already closed the port, so raising here leaves no handle open.
    if (handle == INVALID_HANDLE_VALUE && raiseOnError) throw EComPortError(error);
    return handle;
}

bool CloseComPort(THandle handle, bool /*raiseOnError*/) {
    if (handle == INVALID_HANDLE_VALUE) return false;
    SerialDevice().Close(handle);  // the platform's answer is not examined
    return true;
}

bool ReadComByte(THandle handle, uint8_t& byte, bool raiseOnError) {
    return TransferOneByte(
        [&](uint32_t& moved) { return SerialDevice().Read(handle, byte, moved); }, raiseOnError);
}

bool WriteComByte(THandle handle, uint8_t byte, bool raiseOnError) {
    return TransferOneByte(
        [&](uint32_t& moved) { return SerialDevice().Write(handle, byte, moved); }, raiseOnError);
}

TComReadResult ReadComByteWithin(THandle handle, uint8_t& byte, std::optional<uint32_t> waitMs) {
    uint32_t moved = 0;
    bool ok = false;
    try {
        ISerialDevice& device = SerialDevice();
        // Without waitMs the port's own time-out, set at open, applies.
        ok = waitMs ? device.ReadWithin(handle, byte, moved, *waitMs)
                    : device.Read(handle, byte, moved);
    } catch (const std::exception&) {
        return TComReadResult::Failed;
    }
    if (!ok) return TComReadResult::Failed;
    // The device call succeeded, so a count other than one means that the time ran out, not that
    // the device failed.
    return moved == 1 ? TComReadResult::Byte : TComReadResult::TimedOut;
}

bool ReadComLine(THandle handle, std::string& text, int32_t maxLength, bool raiseOnError,
                 const std::atomic<bool>* cancel) {
    text.clear();
    uint8_t previous = 0;
    uint8_t byte = 0;
    try {
        for (;;) {
            // Keeps the byte before the one about to be read, so that CR LF is seen as a pair; a
            // lone LF stays in the text.
            previous = byte;
            if (cancel && cancel->load()) Fail("Unable to read data");
            // Read without raising, so a time-out and a device failure both end the line with the
            // same message.
            if (!ReadComByte(handle, byte, false)) Fail("Unable to read data");
            text += char(byte);
            // The limit counts CR LF too: with maxLength 10 a line holds at most 8 characters. The
            // signed comparison makes a negative limit fail at the first byte.
            if (int64_t(text.size()) > int64_t(maxLength)) Fail("Received string is too long!");
            if (byte == 10 && previous == 13 && text.size() >= 2) break;
        }
    } catch (const EComPortError& e) {
        if (raiseOnError) throw EComPortError(e.what());
        return false;
    }
    // Drops the CR LF, which the loop's only normal exit guarantees is there.
    text.erase(text.size() - 2);
    return true;
}

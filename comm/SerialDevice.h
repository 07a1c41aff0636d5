// The thin device layer under the serial port unit: the handful of platform
// calls that MyComPort needs, on POSIX terminals. Tests install a fake device
// to make each call fail on demand; a pseudo-terminal stands in for the UPS
// when the real device is used.
#pragma once

#include <cstdint>
#include <string>

// A port handle: the open device, or INVALID_HANDLE_VALUE when closed.
using THandle = intptr_t;
constexpr THandle INVALID_HANDLE_VALUE = -1;

// Time-outs in milliseconds, as the serial unit asks for them.
struct TCommTimeouts {
    uint32_t ReadIntervalTimeout = 0;
    uint32_t ReadTotalTimeoutMultiplier = 0;
    uint32_t ReadTotalTimeoutConstant = 0;
    uint32_t WriteTotalTimeoutMultiplier = 0;
    uint32_t WriteTotalTimeoutConstant = 0;
};

class ISerialDevice {
public:
    virtual ~ISerialDevice() = default;
    // Opens the device for reading and writing, shut to every other opener.
    // On failure errno says why (0 when the layer does not know).
    virtual THandle Open(const std::string& path) = 0;
    // Asks for the driver's queue sizes (a POSIX terminal empties its queues).
    virtual bool SetupQueues(THandle h, uint32_t inBytes, uint32_t outBytes) = 0;
    virtual bool SetTimeouts(THandle h, const TCommTimeouts& timeouts) = 0;
    // Raw 8N1 at `baud`, no byte translation, no flow control, DTR and RTS off.
    virtual bool SetLine(THandle h, uint32_t baud) = 0;
    // One-byte transfers bounded by the time-outs; `moved` is 0 or 1. A
    // transfer that times out succeeds with nothing moved; false means the
    // device failed (hung up, vanished, end of file).
    virtual bool Read(THandle h, uint8_t& byte, uint32_t& moved) = 0;
    // A one-byte read that waits at most waitMs instead of the read time-out
    // (0: only a byte that is already queued).
    virtual bool ReadWithin(THandle h, uint8_t& byte, uint32_t& moved, uint32_t waitMs) = 0;
    virtual bool Write(THandle h, uint8_t byte, uint32_t& moved) = 0;
    virtual bool Close(THandle h) = 0;
};

// The device layer in use: the POSIX one unless a test installed another.
ISerialDevice& SerialDevice();
// Installs a device (nullptr puts the POSIX one back). Not for use while a
// port is open.
void SetSerialDevice(ISerialDevice* device);

// The POSIX terminal device: exclusive open (TIOCEXCL and an flock), termios
// raw mode, reads and writes bounded with poll(). Its bookkeeping is never
// destroyed, so a worker still reading while the process exits finds it intact.
class TPosixSerialDevice : public ISerialDevice {
public:
    THandle Open(const std::string& path) override;
    bool SetupQueues(THandle h, uint32_t inBytes, uint32_t outBytes) override;
    bool SetTimeouts(THandle h, const TCommTimeouts& timeouts) override;
    bool SetLine(THandle h, uint32_t baud) override;
    bool Read(THandle h, uint8_t& byte, uint32_t& moved) override;
    bool ReadWithin(THandle h, uint8_t& byte, uint32_t& moved, uint32_t waitMs) override;
    bool Write(THandle h, uint8_t byte, uint32_t& moved) override;
    bool Close(THandle h) override;
};

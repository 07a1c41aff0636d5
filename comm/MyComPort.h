// The serial port: five free functions over the device layer. No state of its
// own; the caller owns the handle. Each function takes a flag that chooses how
// a failure leaves it: raised as EComPortError with its message, or reported
// through the result.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "comm/SerialDevice.h"

class EComPortError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Driver queue sizes asked for at open.
constexpr uint32_t kComQueueBytes = 1024;

// The device path of a port name: a name starting with "/" is a path as it
// stands; "comN" (any letter case) is the N-th serial port, /dev/ttyS(N-1);
// any other name is looked up under /dev/ (ttyUSB0, serial/by-id/...).
std::string ComPortDevicePath(const std::string& portName);

// Opens and, with `configure`, sets up the port: raw 8N1 at `baudRate`, no
// flow control, DTR and RTS off, and a one-byte read that waits at most
// timeoutMs + 1 ms. Returns INVALID_HANDLE_VALUE on failure when not raising.
THandle OpenComPort(const std::string& portName, uint32_t baudRate, bool configure,
                    int32_t timeoutMs, bool raiseOnError);
// The same, with the failure's text (the one the other form raises) in
// `error` rather than raised: for a caller that retries a missing port for
// weeks, where each exception would cost more than the attempt itself.
THandle OpenComPort(const std::string& portName, uint32_t baudRate, bool configure,
                    int32_t timeoutMs, std::string& error);
// True when a valid handle was given (and closed), false for INVALID_HANDLE_VALUE.
bool CloseComPort(THandle handle, bool raiseOnError);
// True exactly when one byte was moved. A read that times out is false, not an error.
bool ReadComByte(THandle handle, uint8_t& byte, bool raiseOnError);
bool WriteComByte(THandle handle, uint8_t byte, bool raiseOnError);
// Reads one line ending in CR LF and returns it without the CR LF. On failure
// `text` holds what was read so far; bytes not yet read stay queued. When
// `cancel` is given and becomes true, the read gives up before its next byte
// ("Unable to read data"), so a stop never waits for a long line to finish.
bool ReadComLine(THandle handle, std::string& text, int32_t maxLength, bool raiseOnError,
                 const std::atomic<bool>* cancel = nullptr);

// How a one-byte read ended. ReadComByte folds the last two into false; the
// worker needs them apart to notice a device that has gone away.
enum class TComReadResult { Byte, TimedOut, Failed };
// Reads one byte, waiting at most waitMs (0: only a byte already queued), or
// the port's own read time-out when waitMs is not given. Never raises.
TComReadResult ReadComByteWithin(THandle handle, uint8_t& byte,
                                 std::optional<uint32_t> waitMs = std::nullopt);

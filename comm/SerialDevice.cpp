#include "comm/SerialDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

namespace {

std::atomic<ISerialDevice*> g_device{nullptr};

// Per open descriptor: its time-outs, which POSIX keeps none of for poll(),
// and the input read ahead. A read takes every byte the driver holds in one
// system call and hands them out one at a time, so a reply costs a few
// system calls rather than two for each byte.
//
// A unit that sends its reply a character at a time, as a real one does at
// 2400 bits/s, would still wake the reader once per character. So the length
// of the line that last answered each command byte is kept; once part of a
// reply has come, the rest of that length is given its time on the wire
// before the next look, and comes in one read: two wake-ups for a reply
// instead of one for each of its characters, and no wait past its end while
// the unit answers as it did before.
// Allocated once and never destroyed: when the process exits without closing
// the window (the display went away), the worker may still be reading while
// static objects are torn down.
constexpr uint32_t kMaxGatherBytes = 16;

struct TDescriptorState {
    TCommTimeouts Timeouts;
    uint8_t Input[256];
    size_t InputPos = 0, InputEnd = 0;
    uint32_t ByteTimeUs = 0;     // one character on the wire, once the speed is set
    uint8_t LastWritten = 0;     // the command byte the coming reply answers
    uint32_t LineSoFar = 0;      // bytes read since the last line end or command
    uint8_t ReplyLength[256]{};  // by command byte: its last reply line, 0 unknown
};

struct TDescriptorTable {
    std::mutex Lock;
    std::map<int, TDescriptorState> ByDescriptor;
};

TDescriptorTable& Descriptors() {
    static TDescriptorTable* const table = new TDescriptorTable;
    return *table;
}

TCommTimeouts TimeoutsOf(int fd) {
    TDescriptorTable& t = Descriptors();
    std::lock_guard<std::mutex> guard(t.Lock);
    auto it = t.ByDescriptor.find(fd);
    return it == t.ByDescriptor.end() ? TCommTimeouts{} : it->second.Timeouts;
}

void SetTimeoutsOf(int fd, const TCommTimeouts& timeouts) {
    TDescriptorTable& t = Descriptors();
    std::lock_guard<std::mutex> guard(t.Lock);
    t.ByDescriptor[fd].Timeouts = timeouts;
}

// A fresh descriptor: default time-outs, nothing read ahead.
void ResetStateOf(int fd) {
    TDescriptorTable& t = Descriptors();
    std::lock_guard<std::mutex> guard(t.Lock);
    t.ByDescriptor[fd] = TDescriptorState{};
}

void ForgetStateOf(int fd) {
    TDescriptorTable& t = Descriptors();
    std::lock_guard<std::mutex> guard(t.Lock);
    t.ByDescriptor.erase(fd);
}

// The next byte read ahead, if any.
bool TakeReadAhead(int fd, uint8_t& byte) {
    TDescriptorTable& t = Descriptors();
    std::lock_guard<std::mutex> guard(t.Lock);
    auto it = t.ByDescriptor.find(fd);
    if (it == t.ByDescriptor.end() || it->second.InputPos == it->second.InputEnd) return false;
    byte = it->second.Input[it->second.InputPos++];
    return true;
}

// Reads what the driver holds: the first byte into `byte`, the rest kept.
// The read's result (bytes read, or -1 with errno).
ssize_t ReadAhead(int fd, uint8_t& byte) {
    uint8_t buffer[sizeof TDescriptorState::Input];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return n;
    byte = buffer[0];
    TDescriptorTable& t = Descriptors();
    std::lock_guard<std::mutex> guard(t.Lock);
    TDescriptorState& state = t.ByDescriptor[fd];
    std::copy(buffer + 1, buffer + n, state.Input);
    state.InputPos = 0;
    state.InputEnd = size_t(n - 1);
    for (ssize_t i = 0; i < n; ++i) {
        ++state.LineSoFar;
        if (buffer[i] == '\n') {
            state.ReplyLength[state.LastWritten] =
                uint8_t(std::min<uint32_t>(state.LineSoFar, 255));
            state.LineSoFar = 0;
        }
    }
    return n;
}

// The command byte just written: the reply to it starts a line.
void NoteWritten(int fd, uint8_t byte) {
    TDescriptorTable& t = Descriptors();
    std::lock_guard<std::mutex> guard(t.Lock);
    TDescriptorState& state = t.ByDescriptor[fd];
    state.LastWritten = byte;
    state.LineSoFar = 0;
}

// How long to let the rest of a reply come before looking for it, in
// microseconds: the time of the bytes it still lacks to be as long as the
// last reply to the same command; 0 (look at once) when no part of a line has
// come, its length is unknown, or it is already that long.
uint32_t GatherTimeUs(int fd) {
    TDescriptorTable& t = Descriptors();
    std::lock_guard<std::mutex> guard(t.Lock);
    auto it = t.ByDescriptor.find(fd);
    if (it == t.ByDescriptor.end() || it->second.LineSoFar == 0) return 0;
    const TDescriptorState& state = it->second;
    const uint32_t expected = state.ReplyLength[state.LastWritten];
    if (expected <= state.LineSoFar) return 0;
    // Noise with a line end in it may have set a long length: a look at
    // least every kMaxGatherBytes characters keeps STOP and the time-outs as
    // they were.
    return state.ByteTimeUs * std::min(expected - state.LineSoFar, kMaxGatherBytes);
}

void SetByteTimeOf(int fd, uint32_t baud) {
    TDescriptorTable& t = Descriptors();
    std::lock_guard<std::mutex> guard(t.Lock);
    // Start bit, eight data bits, stop bit.
    t.ByDescriptor[fd].ByteTimeUs = baud > 0 ? 10000000 / baud : 0;
}

bool IsOpenDescriptor(THandle h) { return h >= 0 && fcntl(int(h), F_GETFD) != -1; }

speed_t SpeedConstant(uint32_t baud, bool& known) {
    known = true;
    switch (baud) {
        case 50:
            return B50;
        case 75:
            return B75;
        case 110:
            return B110;
        case 134:
            return B134;
        case 150:
            return B150;
        case 200:
            return B200;
        case 300:
            return B300;
        case 600:
            return B600;
        case 1200:
            return B1200;
        case 1800:
            return B1800;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        case 460800:
            return B460800;
        case 921600:
            return B921600;
        default:
            known = false;
            return B0;
    }
}

// Waits until the descriptor is ready for `events` or `timeoutMs` has passed;
// an interrupted wait goes on with the time that is left.
bool WaitReady(int fd, short events, uint32_t timeoutMs) {
    pollfd p{fd, events, 0};
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t spent =
            (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        const int64_t left = int64_t(timeoutMs) - spent;
        const int r = poll(&p, 1, left > 0 ? int(left) : 0);
        if (r > 0) return true;  // ready, or hung up / in error: the transfer tells which
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

ISerialDevice& SerialDevice() {
    static TPosixSerialDevice* const posixDevice = new TPosixSerialDevice;  // never destroyed
    ISerialDevice* device = g_device.load(std::memory_order_acquire);
    return device ? *device : *posixDevice;
}

void SetSerialDevice(ISerialDevice* device) { g_device.store(device, std::memory_order_release); }

THandle TPosixSerialDevice::Open(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return INVALID_HANDLE_VALUE;
    // TIOCEXCL shuts out later opens by ordinary users; the flock also shuts
    // out cooperating programs run as root, which TIOCEXCL lets through. The
    // lock comes first: the exclusive flag belongs to the tty, and set before
    // a refused lock it would stay set on a tty that another program keeps
    // open, shutting every later open by an ordinary user out.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
        // A lock held elsewhere means the port is busy, as TIOCEXCL reports it.
        const int error = errno == EWOULDBLOCK ? EBUSY : errno;
        close(fd);
        errno = error;
        return INVALID_HANDLE_VALUE;
    }
    ResetStateOf(fd);
    return fd;
}

bool TPosixSerialDevice::SetupQueues(THandle h, uint32_t, uint32_t) {
    // A terminal's queues have a fixed size; emptying them gives the same
    // fresh start that sizing them does.
    return h >= 0 && tcflush(int(h), TCIOFLUSH) == 0;
}

bool TPosixSerialDevice::SetTimeouts(THandle h, const TCommTimeouts& timeouts) {
    if (!IsOpenDescriptor(h)) return false;
    SetTimeoutsOf(int(h), timeouts);
    return true;
}

bool TPosixSerialDevice::SetLine(THandle h, uint32_t baud) {
    if (h < 0) return false;
    const int fd = int(h);
    bool known = false;
    const speed_t speed = SpeedConstant(baud, known);
    if (!known) return false;
    termios tio{};
    tcgetattr(fd, &tio);  // only a starting point: every field that matters is set below
    cfmakeraw(&tio);
    tio.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY | INPCK | ISTRIP | IGNPAR | PARMRK);
    tio.c_oflag &= ~tcflag_t(OPOST);
    tio.c_cflag &= ~tcflag_t(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) return false;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return false;
    SetByteTimeOf(fd, baud);
    // DTR and RTS off. A device without modem lines (a pseudo-terminal)
    // refuses the request, which is not an error.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIC, &lines);
    return true;
}

bool TPosixSerialDevice::Read(THandle h, uint8_t& byte, uint32_t& moved) {
    if (h < 0) {
        moved = 0;
        return false;
    }
    const TCommTimeouts t = TimeoutsOf(int(h));
    // For a single byte the total limit is the constant part plus one per byte.
    return ReadWithin(h, byte, moved, t.ReadTotalTimeoutConstant + t.ReadTotalTimeoutMultiplier);
}

bool TPosixSerialDevice::ReadWithin(THandle h, uint8_t& byte, uint32_t& moved, uint32_t waitMs) {
    moved = 0;
    if (h < 0) return false;  // poll() would wait out the time-out on a negative descriptor
    const int fd = int(h);
    if (TakeReadAhead(fd, byte)) {
        moved = 1;
        return true;
    }
    if (waitMs > 0) {
        // Never more than half the wait, so a reply that is late as well as
        // paced still has its time-out.
        if (const uint32_t gatherUs = std::min(GatherTimeUs(fd), waitMs * 500); gatherUs > 0) {
            const timespec gather{0, long(gatherUs) * 1000};
            nanosleep(&gather, nullptr);
            waitMs -= gatherUs / 1000;
        }
    }
    // poll() also when not waiting: with VMIN and VTIME at 0 a read of an
    // empty terminal returns 0, which cannot be told from a hang-up.
    if (!WaitReady(fd, POLLIN, waitMs))
        return true;  // timed out: success with no byte, as the platform reports it
    const ssize_t n = ReadAhead(fd, byte);
    if (n > 0) {
        moved = 1;
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    return false;  // hung up (EIO on a closed pseudo-terminal) or end of file
}

bool TPosixSerialDevice::Write(THandle h, uint8_t byte, uint32_t& moved) {
    moved = 0;
    if (h < 0) return false;
    const int fd = int(h);
    // The output queue almost always has room: write at once, and wait for
    // room only when the descriptor says it has none.
    ssize_t n = write(fd, &byte, 1);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        const TCommTimeouts t = TimeoutsOf(fd);
        if (!WaitReady(fd, POLLOUT, t.WriteTotalTimeoutConstant + t.WriteTotalTimeoutMultiplier))
            return true;
        n = write(fd, &byte, 1);
    }
    if (n == 1) {
        NoteWritten(fd, byte);
        moved = 1;
        return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
}

bool TPosixSerialDevice::Close(THandle h) {
    if (h < 0) return false;
    ForgetStateOf(int(h));
    // The exclusive flag belongs to the tty, not to our descriptor: a tty that
    // outlives this close (a pseudo-terminal, a port another process holds
    // open) would keep refusing every later open by an ordinary user.
    ioctl(int(h), TIOCNXCL);
    return close(int(h)) == 0;
}

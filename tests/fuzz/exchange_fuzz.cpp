// The exchange on a fake serial device whose incoming bytes come from the
// input: ReadComLine, the connection sequence, commands with the bytes that
// wait before them (alerts and stale replies), and the alert extraction.
// The device never waits: a read with nothing queued times out at once.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <deque>
#include <string>

#include "comm/MyComPort.h"
#include "comm/Thread_Comm.h"

namespace {

constexpr THandle kHandle = 3;

// A line whose bytes the fuzzer chooses: each byte the host writes brings
// the next chunk of input onto the line; a read of the last byte before a
// chosen point fails as a vanished device does.
class TFuzzedLine : public ISerialDevice {
public:
    explicit TFuzzedLine(FuzzedDataProvider& input) : Input(input) {}
    THandle Open(const std::string&) override { return Input.ConsumeBool() ? kHandle : -1; }
    bool SetupQueues(THandle, uint32_t, uint32_t) override { return true; }
    bool SetTimeouts(THandle, const TCommTimeouts&) override { return true; }
    bool SetLine(THandle, uint32_t) override { return true; }
    bool Read(THandle h, uint8_t& byte, uint32_t& moved) override {
        moved = 0;
        if (h != kHandle) return false;
        if (Queue.empty()) return !Vanished;
        byte = Queue.front();
        Queue.pop_front();
        moved = 1;
        return true;
    }
    bool ReadWithin(THandle h, uint8_t& byte, uint32_t& moved, uint32_t) override {
        return Read(h, byte, moved);
    }
    bool Write(THandle h, uint8_t, uint32_t& moved) override {
        moved = 0;
        if (h != kHandle || Vanished) return false;
        Feed();
        moved = 1;
        return true;
    }
    bool Close(THandle) override { return true; }

    // Puts the next chunk of input on the line; the device may vanish after it.
    void Feed() {
        const std::string chunk = Input.ConsumeRandomLengthString(3 * kMaxReplyBytes);
        Queue.insert(Queue.end(), chunk.begin(), chunk.end());
        Vanished = Input.ConsumeIntegralInRange<int>(0, 63) == 0;
    }

    FuzzedDataProvider& Input;
    std::deque<uint8_t> Queue;
    bool Vanished = false;
};

// The window: checks each message as it comes. An alarm names one of the
// alert characters that the unit announced.
class TCheckingSink : public IMessageSink {
public:
    bool PostMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam,
                     std::unique_ptr<TPayload> payload) override {
        if (msg == WM_APC_ALARM) {
            TUlmoraCaps caps;
            Worker->GetCaps(caps);
            if (caps.AlertChars.find(char(lParam)) == std::string::npos) abort();
        }
        if (msg == WM_APC_VALUE_RECEIVED) {
            if (!payload || payload->size() < 5) abort();
            if (payload->size() > 5 + kMaxReplyBytes + 64) abort();
            if ((*payload)[4] != uint8_t(wParam - kValuePayloadFlag)) abort();
        }
        return true;
    }
    TThreadComm* Worker = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    TFuzzedLine line(input);
    SetSerialDevice(&line);

    // The line reader alone, at a length limit the input chooses.
    {
        line.Feed();
        const int32_t limit = input.ConsumeIntegralInRange<int32_t>(-1, 3 * kMaxReplyBytes);
        std::string text;
        while (ReadComLine(kHandle, text, limit, false)) {
            if (int64_t(text.size()) + 2 > int64_t(limit)) abort();
        }
        line.Queue.clear();
        line.Vanished = false;
    }

    // The worker's exchange, driven by hand on a suspended thread.
    TCheckingSink sink;
    {
        TThreadComm worker("fuzzed", 2400, "Xbcy", 100, &sink, true, true);
        sink.Worker = &worker;
        try {
            worker.Connect();
        } catch (const EComPortError&) {
        }
        TUlmoraCaps caps;
        worker.GetCaps(caps);
        const char commands[] =
            "LQBfjP\x01"
            "aYx";
        while (worker.IsPortOpen() && input.remaining_bytes() > 0) {
            line.Feed();  // waiting before the command
            const char command = commands[input.ConsumeIntegralInRange<size_t>(0, 9)];
            std::string reply;
            const bool ok = worker.SendCommand(std::string(1, command), reply, true, true, true);
            // A reply fits the line limit and has lost the alerts in front of it.
            if (ok && (reply.size() > size_t(kMaxReplyBytes) ||
                       (!reply.empty() && caps.AlertChars.find(reply[0]) != std::string::npos)))
                abort();
            if (!ok && reply.rfind("ERROR: ", 0) != 0) abort();
            std::string text = input.ConsumeRandomLengthString(64);
            worker.ExtractAlerts(text, input.ConsumeBool());
        }
    }
    sink.Worker = nullptr;
    SetSerialDevice(nullptr);
    return 0;
}

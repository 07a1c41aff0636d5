// Serial port, exchange and worker thread: against a fake device where a real
// one cannot fail on demand, and over a pseudo-terminal against the simulator.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "comm/MyComPort.h"
#include "comm/Thread_Comm.h"
#include "support/Cp1251.h"
#include "support/MyLog.h"
#include "support/RepeatedLines.h"
#include "support/Tick.h"
#include "tests/RecordingSink.h"
#include "tests/SimProcess.h"
#include "tests/TestFiles.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr THandle kFakeHandle = 7;

// A UPS behind a fake device: every written command queues its scripted
// reply; a read with nothing queued times out at once.
class TFakeUps : public ISerialDevice {
public:
    THandle Open(const std::string& path) override {
        std::lock_guard<std::mutex> g(Lock);
        OpenedPath = path;
        if (FailOpen) return INVALID_HANDLE_VALUE;
        IsOpen = true;
        return kFakeHandle;
    }
    bool SetupQueues(THandle, uint32_t, uint32_t) override { return !FailQueues; }
    bool SetTimeouts(THandle, const TCommTimeouts& t) override {
        Timeouts = t;
        return !FailTimeouts;
    }
    bool SetLine(THandle, uint32_t) override { return !FailLine; }
    bool Read(THandle h, uint8_t& byte, uint32_t& moved) override {
        std::lock_guard<std::mutex> g(Lock);
        moved = 0;
        if (h != kFakeHandle || !IsOpen) return false;
        if (Input.empty()) return true;
        byte = Input.front();
        Input.pop_front();
        moved = 1;
        return true;
    }
    bool ReadWithin(THandle h, uint8_t& byte, uint32_t& moved, uint32_t) override {
        return Read(h, byte, moved);  // never waits: a read with nothing queued times out at once
    }
    bool Write(THandle h, uint8_t byte, uint32_t& moved) override {
        std::lock_guard<std::mutex> g(Lock);
        moved = 0;
        if (h != kFakeHandle || !IsOpen) return false;
        Writes.push_back({GetTickCount(), byte});
        auto it = Replies.find(char(byte));
        if (it != Replies.end()) Input.insert(Input.end(), it->second.begin(), it->second.end());
        moved = 1;
        return true;
    }
    bool Close(THandle) override {
        std::lock_guard<std::mutex> g(Lock);
        IsOpen = false;
        ++Closes;
        return !FailClose;
    }

    void Feed(const std::string& bytes) {
        std::lock_guard<std::mutex> g(Lock);
        Input.insert(Input.end(), bytes.begin(), bytes.end());
    }
    void SetReply(char command, const std::string& reply) {
        std::lock_guard<std::mutex> g(Lock);
        Replies[command] = reply;
    }
    std::vector<std::pair<uint32_t, uint8_t>> WritesSoFar() {
        std::lock_guard<std::mutex> g(Lock);
        return Writes;
    }

    std::mutex Lock;
    bool FailOpen = false, FailQueues = false, FailTimeouts = false, FailLine = false,
         FailClose = false;
    bool IsOpen = false;
    int Closes = 0;
    std::string OpenedPath;
    TCommTimeouts Timeouts;
    std::map<char, std::string> Replies;
    std::deque<uint8_t> Input;
    std::vector<std::pair<uint32_t, uint8_t>> Writes;
};

// The replies of a healthy 700 VA unit.
void ScriptHealthyUps(TFakeUps& ups) {
    ups.SetReply('Y', "SM\r\n");
    ups.SetReply('\x01', "SMART-UPS 700\r\n");
    ups.SetReply('a', "3.!$%.XYZ\r\n");
    ups.SetReply('x', "11/04/11\r\n");
    ups.SetReply('X', "OK\r\n");
    ups.SetReply('b', "60.11.I\r\n");
    ups.SetReply('c', "UPS_IDEN\r\n");
    ups.SetReply('y', "(C) APCC\r\n");
}

struct TRecordingLog : ILogWriter {
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::pair<uint32_t, std::string>> Lines;
    void Write(const std::string& text, int, bool, bool) override {
        std::lock_guard<std::mutex> g(Lock);
        Lines.push_back({GetTickCount(), text});
        Changed.notify_all();
    }
    std::vector<std::pair<uint32_t, std::string>> Snapshot() {
        std::lock_guard<std::mutex> g(Lock);
        return Lines;
    }
    size_t Count(const std::string& part) {
        std::lock_guard<std::mutex> g(Lock);
        return CountLocked(part);
    }
    bool WaitFor(const std::string& part,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> g(Lock);
        return Changed.wait_for(g, limit, [&] { return CountLocked(part) > 0; });
    }
    void Clear() {
        std::lock_guard<std::mutex> g(Lock);
        Lines.clear();
    }

private:
    size_t CountLocked(const std::string& part) const {
        size_t n = 0;
        for (const auto& line : Lines) n += line.second.find(part) != std::string::npos;
        return n;
    }
};

class FakeDeviceTest : public testing::Test {
protected:
    void SetUp() override { SetSerialDevice(&Ups); }
    void TearDown() override {
        SetSerialDevice(nullptr);
        LogMain = nullptr;
    }
    TFakeUps Ups;
};

std::vector<uint32_t> MessageKinds(const std::vector<TRecordedMessage>& messages) {
    std::vector<uint32_t> kinds;
    for (const auto& m : messages) kinds.push_back(m.Msg);
    return kinds;
}

size_t CountOf(const std::vector<TRecordedMessage>& messages, uint32_t msg, intptr_t lParam) {
    size_t n = 0;
    for (const auto& m : messages) n += m.Msg == msg && m.LParam == lParam;
    return n;
}

// ---------------------------------------------------------------- serial port

TEST(ComPortDevicePath, MapsPortNamesToDevices) {
    struct Case {
        const char* name;
        const char* path;
    } cases[] = {
        {"com1", "/dev/ttyS0"},   {"COM10", "/dev/ttyS9"},
        {"Com2", "/dev/ttyS1"},   {"ttyUSB0", "/dev/ttyUSB0"},
        {"/tmp/ups", "/tmp/ups"}, {"serial/by-id/x", "/dev/serial/by-id/x"},
        {"com", "/dev/com"},      {"com0", "/dev/com0"},
        {"comx", "/dev/comx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ComPortDevicePath(c.name), c.path);
    }
}

TEST_F(FakeDeviceTest, OpenReportsEachRefusalAndLeavesNoDeviceOpen) {
    struct Case {
        bool TFakeUps::*flag;
        const char* message;
    } cases[] = {
        {&TFakeUps::FailOpen, "Unable to open device /dev/ttyS2"},
        {&TFakeUps::FailQueues, "Unable to set buffers"},
        {&TFakeUps::FailTimeouts, "Unable to set timeouts"},
        {&TFakeUps::FailLine, "Error setting port parameters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TFakeUps ups;
        ups.*c.flag = true;
        SetSerialDevice(&ups);
        try {
            OpenComPort("com3", 2400, true, 1000, true);
            ADD_FAILURE() << "no exception";
        } catch (const EComPortError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_FALSE(ups.IsOpen);
        EXPECT_EQ(OpenComPort("com3", 2400, true, 1000, false), INVALID_HANDLE_VALUE);
        EXPECT_FALSE(ups.IsOpen);
        EXPECT_EQ(ups.OpenedPath, "/dev/ttyS2");
    }
    SetSerialDevice(&Ups);
}

TEST_F(FakeDeviceTest, OpenSetsTheTimeoutsFromT) {
    const THandle h = OpenComPort("ttyUSB0", 2400, true, 1000, true);
    EXPECT_EQ(h, kFakeHandle);
    EXPECT_EQ(Ups.Timeouts.ReadIntervalTimeout, 1000u);
    EXPECT_EQ(Ups.Timeouts.ReadTotalTimeoutMultiplier, 1u);
    EXPECT_EQ(Ups.Timeouts.ReadTotalTimeoutConstant, 1000u);
    EXPECT_EQ(Ups.Timeouts.WriteTotalTimeoutMultiplier, 1u);
    EXPECT_EQ(Ups.Timeouts.WriteTotalTimeoutConstant, 1000u);
    Ups.FailClose = true;  // the platform's answer to a close is not examined
    EXPECT_TRUE(CloseComPort(h, true));
    EXPECT_FALSE(CloseComPort(INVALID_HANDLE_VALUE, true));
}

TEST_F(FakeDeviceTest, ReadComLineFollowsTheLineRules) {
    struct Case {
        const char* name;
        std::string input;
        int32_t max;
        bool ok;
        std::string text;
        std::string left;  // still queued afterwards
    } cases[] = {
        {"CR LF alone", "\r\n", 2048, true, "", ""},
        {"LF without CR stays", "a\nb\r\n", 2048, true, "a\nb", ""},
        {"CR CR LF", "AB\r\r\n", 2048, true, "AB\r", ""},
        {"NUL is a character", std::string("A\0B\r\n", 5), 2048, true, std::string("A\0B", 3), ""},
        {"next line stays queued", "12\r\n34\r\n", 2048, true, "12", "34\r\n"},
        {"2048 bytes with CR LF", std::string(2046, 'x') + "\r\n", 2048, true,
         std::string(2046, 'x'), ""},
        {"2049th byte", std::string(2049, 'x') + "\r\n", 2048, false, std::string(2049, 'x'),
         "\r\n"},
        {"no line end", "abc", 2048, false, "abc", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const THandle h = OpenComPort("com1", 2400, true, 1000, true);
        Ups.Input.clear();
        Ups.Feed(c.input);
        std::string text;
        EXPECT_EQ(ReadComLine(h, text, c.max, false), c.ok);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(std::string(Ups.Input.begin(), Ups.Input.end()), c.left);
        if (!c.ok) {
            Ups.Input.clear();
            Ups.Feed(c.input);
            try {
                ReadComLine(h, text, c.max, true);
                ADD_FAILURE() << "no exception";
            } catch (const EComPortError& e) {
                EXPECT_STREQ(e.what(), c.input.size() > 2048 ? "Received string is too long!"
                                                             : "Unable to read data");
            }
        }
        CloseComPort(h, false);
    }
}

// A pseudo-terminal pair for the real device layer.
struct TPty {
    TPty() {
        Master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(Master);
        unlockpt(Master);
        Slave = ptsname(Master);
    }
    ~TPty() { close(Master); }
    int Master;
    std::string Slave;
};

// The refusal names the device and the system's reason, so that a busy port,
// a missing one and a missing permission can be told apart.
TEST(RealDevice, OpenFailureNamesTheDeviceAndTheReason) {
    TPty pty;
    const THandle held = OpenComPort(pty.Slave, 2400, true, 1000, true);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const std::string dir = testing::TempDir();
    struct Case {
        std::string path;
        int error;
        std::string hint;  // after the reason
    };
    std::vector<Case> cases = {
        {"/nonexistent/ttyX", ENOENT},
        {dir, EISDIR},
        {"/dev/null", ENOTTY},
        {pty.Slave, EBUSY},
    };
    // A device the user may not open; only an ordinary user is refused.
    const std::string forbidden = dir + "/forbidden-port-" + std::to_string(getpid());
    if (geteuid() != 0) {
        const int fd = open(forbidden.c_str(), O_CREAT | O_WRONLY, 0);
        ASSERT_GE(fd, 0);
        close(fd);
        // The port's group is named, with how to join it.
        const std::string group = getgrgid(getegid())->gr_name;
        cases.push_back({forbidden, EACCES,
                         " (the port belongs to the group " + group +
                             "; add the user to it: adduser USER " + group +
                             ", then log in again)"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            OpenComPort(c.path, 2400, true, 1000, true);
            ADD_FAILURE() << "opened";
        } catch (const EComPortError& e) {
            EXPECT_EQ(e.what(),
                      "Unable to open device " + c.path + ": " + strerror(c.error) + c.hint);
        }
    }
    unlink(forbidden.c_str());
    CloseComPort(held, false);
}

TEST(RealDevice, OpensExclusivelyAndRefusesUnknownSpeeds) {
    TPty pty;
    EXPECT_THROW(OpenComPort("/nonexistent/ttyX", 2400, true, 1000, true), EComPortError);
    try {
        OpenComPort(pty.Slave, 12345, true, 1000, true);
        ADD_FAILURE() << "no exception";
    } catch (const EComPortError& e) {
        EXPECT_STREQ(e.what(), "Error setting port parameters");
    }
    const THandle h = OpenComPort(pty.Slave, 2400, true, 1000, true);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_THROW(OpenComPort(pty.Slave, 2400, true, 1000, true), EComPortError);
    // Raw transfer: every byte value passes untranslated both ways.
    std::string all;
    for (int i = 0; i < 256; ++i) all += char(i);
    ASSERT_EQ(write(pty.Master, all.data(), all.size()), 256);
    for (int i = 0; i < 256; ++i) {
        uint8_t b = 0;
        ASSERT_TRUE(ReadComByte(h, b, true));
        ASSERT_EQ(b, i);
    }
    EXPECT_TRUE(WriteComByte(h, 0x0D, true));
    uint8_t echoed = 0;
    ASSERT_EQ(read(pty.Master, &echoed, 1), 1);
    EXPECT_EQ(echoed, 0x0D);
    EXPECT_TRUE(CloseComPort(h, false));
}

// The exclusive flag belongs to the tty and outlives our descriptor when
// another holds the tty open (the simulator does; so may a getty). Left set,
// it refused every later open by an ordinary user: no reconnection, ever.
TEST(RealDevice, CloseClearsTheExclusiveFlag) {
    TPty pty;
    const int other = open(pty.Slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    const THandle h = OpenComPort(pty.Slave, 2400, true, 1000, true);
    int exclusive = -1;
    ASSERT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    EXPECT_TRUE(CloseComPort(h, false));
    ASSERT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    const THandle again = OpenComPort(pty.Slave, 2400, true, 1000, true);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseComPort(again, false);
    close(other);
}

TEST(RealDevice, ReadTimesOutAfterAboutTAndFailsAtOnceWhenClosed) {
    TPty pty;
    const THandle h = OpenComPort(pty.Slave, 2400, true, 1000, true);
    std::string text;
    auto start = Clock::now();
    EXPECT_FALSE(ReadComLine(h, text, 2048, false));
    auto spent = Clock::now() - start;
    EXPECT_GE(spent, 990ms);
    EXPECT_LT(spent, 3000ms);
    CloseComPort(h, false);

    start = Clock::now();
    EXPECT_THROW(ReadComLine(INVALID_HANDLE_VALUE, text, 2048, true), EComPortError);
    EXPECT_LT(Clock::now() - start, 200ms);
}

// ------------------------------------------------------------------- helpers

TEST(SplitText, SplitsAtTheSeparatorWithQuotedParts) {
    struct Case {
        std::string text;
        std::vector<std::string> parts;
    } cases[] = {
        {"", {}},
        {"3.!$.XYZ", {"3", "!$", "XYZ"}},
        {"3.!$.", {"3", "!$"}},
        {"a..b", {"a", "", "b"}},
        {"abc", {"abc"}},
        {".", {""}},
        {"\"a.b\".c", {"a.b", "c"}},
        {"\"a.b\"xc", {"a.b", "c"}},     // the quote and one character after it are skipped
        {"\"open.end", {"\"open.end"}},  // an unclosed quote: the rest is the last part
        {"x.\"", {"x", "\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> parts;
        EXPECT_EQ(SplitText(c.text, ".", parts), int(c.parts.size()));
        EXPECT_EQ(parts, c.parts);
    }
}

TEST(RatedPower, FirstDigitRunAndWattsRoundedOnce) {
    struct Case {
        const char* model;
        int32_t va;
        double watts;
    } cases[] = {
        {"SMART-UPS 1225", 1225, 857}, {"SMART-UPS 700", 700, 490}, {"UPS5", 5, 3},
        {"SUA1500I", 1500, 1050},      {"SMART-UPS", -1, -1},       {"", -1, -1},
        {"X 99999999999", -1, -1},     {"15 VA", 15, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(RatedVAFromModel(c.model), c.va);
        EXPECT_EQ(RatedWattsFromVA(c.va), c.watts);
    }
}

// ------------------------------------------------------------------ exchange

class ExchangeTest : public FakeDeviceTest {
protected:
    void SetUp() override {
        FakeDeviceTest::SetUp();
        ScriptHealthyUps(Ups);
        Worker = std::make_unique<TThreadComm>("com1", 2400, "Xbcy", 100, &Sink, true, true);
    }
    void TearDown() override {
        Worker.reset();
        FakeDeviceTest::TearDown();
    }
    TRecordingSink Sink;
    std::unique_ptr<TThreadComm> Worker;
};

TEST_F(ExchangeTest, ConnectSendsTheOpeningCommandsAndTakesTheIdentity) {
    ASSERT_TRUE(Worker->Connect());
    std::string sent;
    for (auto& w : Ups.WritesSoFar()) sent += char(w.second);
    EXPECT_EQ(sent, std::string("Y\x01"
                                "axXbcy"));
    const auto m = Sink.Messages();
    ASSERT_EQ(m.size(), 5u);
    const char expected[] = "Xbcy";
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(m[i].Msg, WM_APC_VALUE_RECEIVED);
        EXPECT_EQ(m[i].WParam, uintptr_t(uint8_t(expected[i])) + 0x100);
    }
    EXPECT_EQ(m[1].Reply(), "60.11.I");
    EXPECT_EQ(m[4].Msg, WM_APC_CONNECTION);
    EXPECT_EQ(m[4].LParam, 1);
    TUlmoraCaps caps;
    Worker->GetCaps(caps);
    EXPECT_EQ(caps.Model, "SMART-UPS 700");
    EXPECT_EQ(caps.CapsPart1, "3");
    EXPECT_EQ(caps.AlertChars, "!$%");
    EXPECT_EQ(caps.CapsPart3, "XYZ");
    EXPECT_EQ(caps.XReply, "11/04/11");
    EXPECT_EQ(caps.RatedVA, 700);
    EXPECT_EQ(caps.RatedWatts, 490);
    EXPECT_TRUE(caps.Connected);
}

TEST_F(ExchangeTest, RepliesLoseTheAlertCharactersInFront) {
    ASSERT_TRUE(Worker->Connect());
    struct Case {
        std::string line;
        std::string reply;
        std::string alarms;  // raised in this order, before the value
    } cases[] = {
        {"230.4\r\n", "230.4", ""},
        {"!230\r\n", "230", "!"},
        {"23!0\r\n", "23!0", ""},
        {"!\r\n", "", "!"},
        {"\r\n", "", ""},
        // A burst in front of a reply: the battery-low alarm once got lost here.
        {"!%227.8\r\n", "227.8", "!%"},
        {"%!1$\r\n", "1$", "%!"},
        // An alert character next to bytes that no reply holds is noise
        // itself: line noise once fired the protective shutdown.
        {std::string("\0!\xFF%227.8\r\n", 11), "227.8", ""},
        {"\x80\x81!\x82%\x83"
         "230\r\n",
         "230", ""},
        {"%!\x02"
         "230\r\n",
         "230", "%"},  // a control byte is noise in any reply but a's
        {"\x80\x81"
         "230\r\n",
         "230", ""},
        {"\x80!%230\r\n", "230", "%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Sink.Clear();
        Ups.SetReply('B', c.line);
        std::string reply;
        EXPECT_TRUE(Worker->SendCommand("B", reply, true, true, true));
        EXPECT_EQ(reply, c.reply);
        const auto m = Sink.Messages();
        ASSERT_EQ(m.size(), c.alarms.size() + 1);
        for (size_t i = 0; i < c.alarms.size(); ++i) {
            EXPECT_EQ(m[i].Msg, WM_APC_ALARM);
            EXPECT_EQ(m[i].LParam, c.alarms[i]);
        }
        const TRecordedMessage& value = m.back();
        EXPECT_EQ(value.Msg, WM_APC_VALUE_RECEIVED);
        EXPECT_EQ(value.WParam, 0x142u);
        ASSERT_TRUE(value.HasPayload);
        ASSERT_EQ(value.Payload.size(), 5 + c.reply.size());
        EXPECT_EQ(value.Payload[4], 'B');
        EXPECT_EQ(value.Reply(), c.reply);
    }
}

// Bytes that wait on the line before a command are not its reply: alerts
// among them are raised, everything else is dropped. Alerts stand only at
// the start of a line, so a stale reply that lists them raises nothing.
TEST_F(ExchangeTest, BytesWaitingBeforeACommandAreTakenFirst) {
    struct Case {
        const char* name;
        std::string failedPart;  // what a failed exchange read before them
        std::string waiting;
        std::string alarms;
        size_t noiseLines = 0;
    } cases[] = {
        {"lone alerts", "", "!%", "!%"},
        {"a late reply", "", "229.1\r\n", ""},
        {"a late answer to a", "", "3.!$%.XYZ\r\n", ""},
        {"alerts around a late reply", "", "!229.1\r\n$", "!$"},
        {"the rest of a reply cut short", "3.", "!$%.XYZ\r\n", ""},
        {"the rest of a reply, then an alert", "3.", "!$%.XYZ\r\n%", "%"},
        // Alerts behind line noise were taken for text of a stale reply;
        // those right next to it are noise themselves.
        {"noise, then alerts", "", "\x80\xFF!%", "%", 1},
        {"alerts among NUL bytes", "", std::string("\0!\0%\0", 5), "", 1},
        {"alerts among high bytes", "", "\x80\x81!\x82%\x83", "", 1},
        {"alerts among control bytes", "", "\x02!\x03$", "", 1},
    };
    TRecordingLog log;
    LogMain = &log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        ASSERT_TRUE(Worker->Connect());
        std::string reply;
        if (!c.failedPart.empty()) {
            Ups.SetReply('a', c.failedPart);  // no line end: the read times out inside the line
            EXPECT_FALSE(Worker->SendCommand("a", reply, false, false, true));
        }
        Sink.Clear();
        Ups.Feed(c.waiting);
        Ups.SetReply('B', "27.6\r\n");
        EXPECT_TRUE(Worker->SendCommand("B", reply, true, true, true));
        EXPECT_EQ(reply, "27.6");
        std::string alarms;
        for (const auto& m : Sink.Messages())
            if (m.Msg == WM_APC_ALARM) alarms += char(m.LParam);
        EXPECT_EQ(alarms, c.alarms);
        // However many alerts a burst of noise holds, one line tells of it.
        EXPECT_EQ(log.Count("APC: line noise"), c.noiseLines);
        ScriptHealthyUps(Ups);
        Worker->Disconnect();
    }
}

TEST_F(ExchangeTest, NoAlertCharactersKnownMeansNoReplyIsAltered) {
    Ups.SetReply('a', "3.!$.\r\n");  // two parts: nothing is taken from it
    ASSERT_TRUE(Worker->Connect());
    Ups.SetReply('B', "!230\r\n");
    std::string reply;
    EXPECT_TRUE(Worker->SendCommand("B", reply, true, true, true));
    EXPECT_EQ(reply, "!230");
    TUlmoraCaps caps;
    Worker->GetCaps(caps);
    EXPECT_EQ(caps.AlertChars, "");
    EXPECT_EQ(caps.Model, "");  // stored only together with the parts of "a"
    EXPECT_EQ(caps.RatedVA, 700);
}

TEST_F(ExchangeTest, AFailedExchangeReportsClosesAndLaterOnesFailAtOnce) {
    ASSERT_TRUE(Worker->Connect());
    Sink.Clear();
    std::string reply;
    EXPECT_FALSE(Worker->SendCommand("L", reply, true, true, true));  // no reply scripted
    EXPECT_EQ(reply, "ERROR: Unable to read data");
    EXPECT_FALSE(Worker->IsPortOpen());
    auto m = Sink.Messages();
    EXPECT_EQ(MessageKinds(m),
              (std::vector<uint32_t>{WM_APC_COMM_ERROR, WM_APC_CONNECTION, WM_APC_VALUE_RECEIVED}));
    EXPECT_EQ(m[1].LParam, 0);
    EXPECT_EQ(m[2].Reply(), "ERROR: Unable to read data");
    TUlmoraCaps caps;
    Worker->GetCaps(caps);
    EXPECT_FALSE(caps.Connected);

    const size_t writes = Ups.WritesSoFar().size();
    EXPECT_FALSE(Worker->SendCommand("B", reply, true, true, true));
    EXPECT_EQ(reply, "ERROR: Unable to read data");
    EXPECT_EQ(Ups.WritesSoFar().size(), writes);  // nothing reached a closed port
}

TEST_F(ExchangeTest, WithoutNotifyAFailurePostsNoErrorOrValueButStillCloses) {
    ASSERT_TRUE(Worker->Connect());
    Sink.Clear();
    std::string reply;
    EXPECT_FALSE(Worker->SendCommand("L", reply, false, true, true));
    EXPECT_FALSE(Worker->IsPortOpen());
    EXPECT_EQ(MessageKinds(Sink.Messages()), (std::vector<uint32_t>{WM_APC_CONNECTION}));
}

TEST_F(ExchangeTest, AnUndeliverablePayloadIsFreedAndLogged) {
    TRecordingLog log;
    LogMain = &log;
    ASSERT_TRUE(Worker->Connect());
    Sink.Refuse = true;
    Ups.SetReply('B', "27.6\r\n");
    std::string reply;
    EXPECT_TRUE(Worker->SendCommand("B", reply, true, true, true));
    const auto lines = log.Snapshot();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().second,
              "***Error: TThreadComm.SendCommand SendingCallbackData Unable to post message");
}

// A silent unit fails the first step: the attempt ends there, with one
// communication error and one disconnected notice, rather than with a notice
// and an error for each step that would fail on the closed port after it.
TEST_F(ExchangeTest, ConnectAgainstASilentUnitEndsAtTheFirstFailure) {
    Ups.Replies.clear();
    EXPECT_FALSE(Worker->Connect());
    // The attempt's one communication error, then the line closed.
    EXPECT_EQ(MessageKinds(Sink.Messages()),
              (std::vector<uint32_t>{WM_APC_COMM_ERROR, WM_APC_CONNECTION}));
    EXPECT_EQ(Sink.Messages()[0].LParam, 0);
    EXPECT_EQ(Sink.Messages()[1].LParam, 0);
    std::string sent;
    for (auto& w : Ups.WritesSoFar()) sent += char(w.second);
    EXPECT_EQ(sent, "Y");
    // A unit that falls silent after its model: the same.
    ScriptHealthyUps(Ups);
    Ups.Replies.erase('a');
    Ups.Replies.erase('x');
    Ups.Replies.erase('X');
    Sink.Clear();
    EXPECT_FALSE(Worker->Connect());
    EXPECT_EQ(CountOf(Sink.Messages(), WM_APC_CONNECTION, 0), 1u);
    EXPECT_EQ(CountOf(Sink.Messages(), WM_APC_COMM_ERROR, 0), 1u);
}

// -------------------------------------------------------------- scan list

TEST_F(FakeDeviceTest, ScanListKeepsTheFirstIntervalAndTellsCaseApart) {
    TRecordingSink sink;
    TThreadComm worker("com1", 2400, "", 100, &sink, true, true);
    EXPECT_TRUE(worker.AddScanCommand('f', 1000));
    EXPECT_TRUE(worker.AddScanCommand('F', 2000));
    EXPECT_FALSE(worker.AddScanCommand('f', 50));
    EXPECT_TRUE(worker.AddScanCommand(' ', 100));
    worker.ClearScanList();
    EXPECT_TRUE(worker.AddScanCommand('f', 50));
}

// A tick that runs with the clock from a chosen start, to cross the 2^32 wrap.
struct TOffsetTick : ITickSource {
    static uint32_t Monotonic() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
    }
    explicit TOffsetTick(uint32_t start) : Offset(start - Monotonic()) {}
    uint32_t Now() override { return Monotonic() + Offset; }
    uint32_t Offset;
};

TEST_F(FakeDeviceTest, IntervalsHoldAcrossTheTickWrapAndBlankCommandsAreNeverSent) {
    ScriptHealthyUps(Ups);
    Ups.SetReply('L', "229.3\r\n");
    Ups.SetReply('B', "27.6\r\n");
    TOffsetTick tick(0xFFFFFFFFu - 5500);  // far enough from tick 0 to connect at once
    SetTickSource(&tick);
    TRecordingSink sink;
    {
        TThreadComm worker("com1", 2400, "", 100, &sink, true, true);
        worker.AddScanCommand('L', 1000);
        worker.AddScanCommand(' ', 100);
        worker.AddScanCommand('\x01', 100);
        worker.Start();
        // Seven sends of L, six gaps: the wrap lies among them.
        const auto limit = Clock::now() + 60s;
        auto sendsOfL = [&] {
            size_t n = 0;
            for (auto& w : Ups.WritesSoFar()) n += w.second == 'L';
            return n;
        };
        while (sendsOfL() < 7 && Clock::now() < limit) std::this_thread::sleep_for(20ms);
    }
    SetTickSource(nullptr);
    std::vector<uint32_t> sends;
    for (auto& w : Ups.WritesSoFar()) {
        EXPECT_NE(w.second, ' ');
        if (w.second == 'L') sends.push_back(w.first);
    }
    ASSERT_GE(sends.size(), 6u);
    bool crossedWrap = false;
    for (size_t i = 1; i < sends.size(); ++i) {
        SCOPED_TRACE(i);
        // The interval runs from the moment each send was found due; the
        // write follows a moment later, and that moment varies by a few ms
        // (more when the worker is preempted in between).
        const uint32_t gap = TickElapsed(sends[i - 1], sends[i]);
        EXPECT_GE(gap, 1000u - 20u);
        EXPECT_LE(gap, 1300u);
        crossedWrap |= sends[i] < sends[i - 1];
    }
    EXPECT_TRUE(crossedWrap);
}

// Commands whose intervals come round together go out in one cycle, the
// worker waking once for them (each used to wait a whole MinCycle after the
// other); none goes out before its interval. The values of a cycle reach the
// window together, and an alert in front of a reply keeps its place between
// the values around it.
TEST_F(FakeDeviceTest, CommandsDueTogetherShareACycleAndItsValuesKeepTheirOrder) {
    ScriptHealthyUps(Ups);
    Ups.SetReply('L', "229.3\r\n");
    Ups.SetReply('B', "$27.6\r\n");  // "$": an alert of this unit
    Ups.SetReply('Q', "08\r\n");     // read once after each "$", to confirm it
    TRecordingSink sink;
    {
        TThreadComm worker("com1", 2400, "", 100, &sink, true, true);
        worker.AddScanCommand('L', 1000);
        worker.AddScanCommand('B', 1000);
        worker.Start();
        auto sendsOf = [&](char c) {
            std::vector<uint32_t> at;
            for (auto& w : Ups.WritesSoFar())
                if (w.second == uint8_t(c)) at.push_back(w.first);
            return at;
        };
        const auto limit = Clock::now() + 60s;
        while (sendsOf('B').size() < 4 && Clock::now() < limit) std::this_thread::sleep_for(20ms);
    }
    std::vector<uint32_t> l, b;
    for (auto& w : Ups.WritesSoFar()) {
        if (w.second == 'L') l.push_back(w.first);
        if (w.second == 'B') b.push_back(w.first);
    }
    ASSERT_GE(b.size(), 4u);
    for (size_t i = 0; i < b.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(TickElapsed(l[i], b[i]), 60u);  // the same cycle
        if (i == 0) continue;
        EXPECT_GE(TickElapsed(l[i - 1], l[i]), 1000u - 20u);
        EXPECT_LE(TickElapsed(l[i - 1], l[i]), 1000u + 100u + 300u);
    }

    const auto m = sink.Messages();
    size_t alarms = 0;
    for (size_t i = 0; i < m.size(); ++i) {
        if (m[i].Msg != WM_APC_ALARM) continue;
        SCOPED_TRACE(i);
        ++alarms;
        EXPECT_EQ(m[i].LParam, '$');
        ASSERT_TRUE(i > 0 && i + 1 < m.size());
        EXPECT_EQ(m[i - 1].WParam, 'L' + kValuePayloadFlag);
        EXPECT_EQ(m[i + 1].WParam, 'B' + kValuePayloadFlag);
        EXPECT_EQ(m[i + 1].Reply(), "27.6");
    }
    EXPECT_GE(alarms, 4u);
}

// The window under load: it takes the worker's messages and the log's
// notices, and now and then cannot take a value (the worker logs that).
class TBusyWindow : public IMessageSink {
public:
    bool PostMessage(uint32_t msg, uintptr_t, intptr_t, std::unique_ptr<TPayload>) override {
        std::lock_guard<std::mutex> g(Lock);
        if (msg == WM_APC_VALUE_RECEIVED && ++Values % 50 == 0) {
            ++Refused;
            return false;
        }
        Queue.push_back(msg);
        return true;
    }
    std::vector<uint32_t> Take() {
        std::lock_guard<std::mutex> g(Lock);
        return std::exchange(Queue, {});
    }
    size_t RefusedSoFar() {
        std::lock_guard<std::mutex> g(Lock);
        return Refused;
    }

private:
    std::mutex Lock;
    std::vector<uint32_t> Queue;
    size_t Values = 0, Refused = 0;
};

struct TTextPane : ILogPane {
    std::optional<int> GetTextLength(int) override { return int(Text.size()); }
    bool SetSel(int start, int, int) override {
        Text.resize(std::min<size_t>(size_t(start), Text.size()));
        return true;
    }
    bool ReplaceSel(const std::string& text, int) override {
        Text += text;
        return true;
    }
    void PostScrollToBottom() override {}
    std::string Text;
};

size_t CountText(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Everything that crosses threads, at once and under load (ThreadSanitizer
// runs this suite): the worker polls as fast as it may and logs, while the
// GUI thread rewrites the scan list, copies the identity, logs and moves the
// log's lines into the pane, and a second thread logs too. No line is lost.
TEST_F(FakeDeviceTest, ScanListRewrittenDuringCyclesWhileTheLogAndTheWindowAreBusy) {
    ScriptHealthyUps(Ups);
    for (char c : std::string("LQBf")) Ups.SetReply(c, "229.3\r\n");
    const std::string dir = MakeTempDir("ulmora-busy");
    TBusyWindow window;
    TTextPane pane;
    constexpr int kLines = 500;
    {
        TMyLogClass log(dir + "busy.log", 5, true, false, false, &window, WM_LOG_UPDATE, 1 << 30);
        TThreadComm worker("com1", 2400, "Xbcy", 1, &window, true);
        std::thread writer([] {
            for (int i = 0; i < kLines; ++i) LogAdd("writer " + std::to_string(i));
        });
        const std::string all = "LQBf";
        for (int i = 0; i < kLines || Ups.WritesSoFar().size() < 500; ++i) {
            if (i < kLines) LogAdd("gui " + std::to_string(i));
            worker.ClearScanList();
            for (size_t k = 0; k <= size_t(i) % all.size(); ++k)
                worker.AddScanCommand(uint8_t(all[(size_t(i) + k) % all.size()]), 0);
            TUlmoraCaps caps;
            worker.GetCaps(caps);
            for (uint32_t msg : window.Take())
                if (msg == WM_LOG_UPDATE) log.FlushToControl(&pane);
        }
        writer.join();
        worker.Terminate();
        worker.WaitFor();
        log.FlushToControl(&pane);
        for (const char* who : {"gui ", "writer "}) {
            SCOPED_TRACE(who);
            size_t at = 0;
            for (int i = 0; i < kLines; ++i) {
                at = pane.Text.find(std::string(who) + std::to_string(i) + "\r\n", at);
                ASSERT_NE(at, std::string::npos) << i;  // every line, in order
            }
        }
    }
    const std::string file = ReadFile(dir + "busy.log");
    EXPECT_EQ(CountText(file, "] gui "), size_t(kLines));
    EXPECT_EQ(CountText(file, "] writer "), size_t(kLines));
    EXPECT_GT(window.RefusedSoFar(), 0u);
    EXPECT_EQ(CountText(file, "SendCommand SendingCallbackData Unable to post message"),
              window.RefusedSoFar());
    std::filesystem::remove_all(dir);
}

// ------------------------------------------------- worker against the simulator

class SimulatorTest : public testing::Test {
protected:
    void SetUp() override {
        Dir = MakeTempDir("ulmora-comm");
        LogMain = &Log;
    }
    void TearDown() override {
        Worker.reset();
        LogMain = nullptr;
        Sim.reset();
        std::filesystem::remove_all(Dir);
    }
    void StartSim(std::vector<std::string> args = {}) {
        Sim = std::make_unique<TSimProcess>(Dir, args);
    }
    void StartWorker(std::initializer_list<std::pair<char, int>> scan) {
        if (!Sim) StartSim();
        Worker =
            std::make_unique<TThreadComm>(Sim->LinkPath(), 2400, "Xbcy", 100, &Sink, true, true);
        for (auto& [c, interval] : scan) Worker->AddScanCommand(uint8_t(c), interval);
        Worker->Start();
    }
    bool WaitConnected(size_t count = 1, std::chrono::milliseconds limit = 20s) {
        return Sink.WaitUntil(
            [&](const auto& m) { return CountOf(m, WM_APC_CONNECTION, 1) >= count; }, limit);
    }
    // Waits until `count` value messages for `command` have come.
    bool WaitValues(char command, size_t count, std::chrono::milliseconds limit = 20s) {
        return Sink.WaitUntil(
            [&](const auto& m) {
                size_t n = 0;
                for (const auto& x : m)
                    n += x.Msg == WM_APC_VALUE_RECEIVED &&
                         x.WParam == uint8_t(command) + kValuePayloadFlag;
                return n >= count;
            },
            limit);
    }
    // Waits until the simulator has received L and Q `count` times each
    // since its received byte number `from`.
    bool WaitPollsOfLAndQ(size_t from, size_t count) {
        return Sim->WaitForLog([&](const std::string&) {
            size_t l = 0, q = 0;
            const auto rx = Sim->Received();
            for (size_t i = from; i < rx.size(); ++i) {
                l += rx[i].Byte == 'L';
                q += rx[i].Byte == 'Q';
            }
            return l >= count && q >= count;
        });
    }
    std::vector<uint64_t> TimesOf(uint8_t byte) {
        std::vector<uint64_t> t;
        for (auto& r : Sim->Received())
            if (r.Byte == byte) t.push_back(r.Ms);
        return t;
    }
    // How long the stop takes: the request, the wait for the worker and the close.
    std::chrono::milliseconds TimeTheStop() {
        const auto start = Clock::now();
        Worker.reset();
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }

    std::string Dir;
    std::unique_ptr<TSimProcess> Sim;
    TRecordingSink Sink;
    TRecordingLog Log;
    std::unique_ptr<TThreadComm> Worker;
};

// What each reply of the simulated unit looks like; a reply that reads like
// another command's means the replies have slipped.
bool LooksLikeReplyTo(char command, const std::string& reply) {
    auto digitsAndDot = [&](size_t dot) {
        if (reply.size() != 5 || reply[dot] != '.') return false;
        for (size_t i = 0; i < reply.size(); ++i)
            if (i != dot && !std::isdigit(uint8_t(reply[i]))) return false;
        return true;
    };
    switch (command) {
        case 'L':
            return digitsAndDot(3);
        case 'B':
            return digitsAndDot(2);
        case 'Q':
            return reply == "08" || reply == "10" || reply == "50";
        case 'X':
            return reply == "OK";
        case 'b':
            return reply == "60.11.I";
        case 'c':
            return reply == "UPS_IDEN";
        case 'y':
            return reply == "(C) APCC";
    }
    return false;
}

TEST_F(SimulatorTest, ConnectsPollsEachCommandAtItsIntervalAndStops) {
    StartWorker({{'L', 1000}, {'Q', 3000}});
    ASSERT_TRUE(WaitConnected());
    ASSERT_TRUE(Sim->WaitReceived('L', 5));
    ASSERT_TRUE(Sim->WaitReceived('Q', 2));
    Worker.reset();

    std::string wire;
    for (auto& r : Sim->Received()) wire += char(r.Byte);
    EXPECT_EQ(wire.substr(0, 8), std::string("Y\x01"
                                             "axXbcy"));

    const auto m = Sink.Messages();
    size_t connectedAt = 0;
    while (connectedAt < m.size() && m[connectedAt].Msg != WM_APC_CONNECTION) ++connectedAt;
    ASSERT_EQ(connectedAt, 4u);  // the four one-shot replies come first
    EXPECT_EQ(m[0].WParam, 'X' + 0x100u);
    EXPECT_EQ(m[0].Reply(), "OK");
    EXPECT_EQ(m.back().Msg, WM_APC_CONNECTION);  // the destructor's disconnected notice
    EXPECT_EQ(m.back().LParam, 0);

    const auto l = TimesOf('L');
    for (size_t i = 1; i < l.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(l[i] - l[i - 1], 990u);  // receive times wobble by a few ms
        EXPECT_LE(l[i] - l[i - 1], 1400u);
    }
    const auto q = TimesOf('Q');
    EXPECT_GE(q[1] - q[0], 2990u);

    bool sawValue = false;
    for (const auto& x : m)
        if (x.Msg == WM_APC_VALUE_RECEIVED && x.WParam == 'L' + 0x100u) {
            sawValue = true;
            EXPECT_TRUE(LooksLikeReplyTo('L', x.Reply())) << x.Reply();
        }
    EXPECT_TRUE(sawValue);
}

TEST_F(SimulatorTest, KeepsUpWithAUnitThatAnswersWithARealUnitsTiming) {
    StartSim({"--pace"});
    StartWorker({{'L', 1000}, {'a', 1000}});  // "a": 0.6 to 0.9 s to think, 0.3 s on the wire
    ASSERT_TRUE(WaitConnected());
    ASSERT_TRUE(WaitValues('a', 2));
    for (const auto& m : Sink.Messages()) {
        EXPECT_NE(m.Msg, WM_APC_COMM_ERROR);
        if (m.Msg == WM_APC_VALUE_RECEIVED && m.WParam == 'a' + 0x100u) {
            EXPECT_EQ(m.Reply().substr(0, 11), "3.!$%+?=#|.");
        }
    }
}

TEST_F(SimulatorTest, IdentityAndAlertsWhileTheScanListIsEmpty) {
    StartWorker({});
    ASSERT_TRUE(WaitConnected());
    TUlmoraCaps caps;
    Worker->GetCaps(caps);
    EXPECT_EQ(caps.Model, "SMART-UPS 1000");
    EXPECT_EQ(caps.AlertChars, "!$%+?=#|");
    EXPECT_EQ(caps.RatedVA, 1000);
    EXPECT_EQ(caps.RatedWatts, 700);
    EXPECT_TRUE(caps.Connected);

    // With an empty scan list the worker listens for lone alert characters:
    // each of a burst is raised in order. Q is not polled, so a power alert
    // is followed by one reading of it, for the decisions that wait for it.
    Sink.Clear();
    Sim->Control("alert !");
    ASSERT_TRUE(WaitValues('Q', 1));
    Sim->Control("alert %$");
    Sim->Control("alert ?");
    ASSERT_TRUE(
        Sink.WaitUntil([](const auto& m) { return CountOf(m, WM_APC_ALARM, '?') == 1; }, 20s));
    ASSERT_TRUE(WaitValues('Q', 2));
    std::string alarms;
    for (const auto& m : Sink.Messages()) {
        if (m.Msg == WM_APC_ALARM) alarms += char(m.LParam);
        if (m.Msg == WM_APC_VALUE_RECEIVED) {
            EXPECT_EQ(m.Reply(), "08");
        }
    }
    EXPECT_EQ(alarms, "!%$?");
    EXPECT_GE(Log.Count("APC: Q is not polled: asked once to confirm the alert \"!\""), 1u);
    // Bytes that are no alert are dropped, and an alert next to them is noise.
    Sink.Clear();
    Sim->Control("send \x80\x81!\x82%\x83");
    ASSERT_TRUE(
        Log.WaitFor("***Warning: APC: line noise: \"!%\" in \"\\x80\\x81!\\x82%\\x83\" "
                    "stood next to bytes no reply holds: not taken as alerts"));
    Sim->Control("alert $");
    ASSERT_TRUE(
        Sink.WaitUntil([](const auto& m) { return CountOf(m, WM_APC_ALARM, '$') == 1; }, 20s));
    EXPECT_EQ(CountOf(Sink.Messages(), WM_APC_ALARM, '!'), 0u);
    EXPECT_EQ(CountOf(Sink.Messages(), WM_APC_ALARM, '%'), 0u);
}

// Index of the first message of kind `msg` that has `count` messages after it, or -1.
int FirstWithFollowers(const std::vector<TRecordedMessage>& m, uint32_t msg, size_t count) {
    for (size_t i = 0; i < m.size(); ++i)
        if (m[i].Msg == msg && i + count < m.size()) return int(i);
    return -1;
}

TEST_F(SimulatorTest, AnOverlongLineFailsTheExchange) {
    StartWorker({{'L', 500}});
    ASSERT_TRUE(WaitConnected());
    Sink.Clear();
    Sim->Control("longline");
    ASSERT_TRUE(Sink.WaitUntil(
        [](const auto& m) { return FirstWithFollowers(m, WM_APC_COMM_ERROR, 2) >= 0; }, 20s));
    const auto m = Sink.Messages();
    const size_t i = size_t(FirstWithFollowers(m, WM_APC_COMM_ERROR, 2));
    EXPECT_EQ(m[i + 1].Msg, WM_APC_CONNECTION);
    EXPECT_EQ(m[i + 1].LParam, 0);
    EXPECT_EQ(m[i + 2].Msg, WM_APC_VALUE_RECEIVED);
    EXPECT_EQ(m[i + 2].Reply(), "ERROR: Received string is too long!");
}

// A late, interrupted or alert-laden reply costs at most its own exchange:
// every later reply is the reply to its own command, and no alert is lost
// or made up. Each case runs the connection and then polls L and Q.
TEST_F(SimulatorTest, LateSplitAndBurstRepliesNeverShiftLaterOnes) {
    struct Case {
        const char* name;
        std::vector<std::string> beforeStart;  // control lines before the worker starts
        std::vector<std::string> connected;    // control lines once it is connected
        std::string alarms;                    // raised, in this order
        std::string alertChars;                // learned from "a"
        std::string xReply;
        bool reconnects;  // the fault closes the port once
    } cases[] = {
        {"a late answer to a", {"late a 1150"}, {}, "", "", "11/04/11", false},
        {"a pause inside the answer to a", {"split a 1500"}, {}, "", "", "11/04/11", false},
        {"a late answer to x",
         {"late x 1300"},
         {},
         "",
         "!$%+?=#|",
         "ERROR: Unable to read data",
         false},
        {"two alerts in front of a reply", {}, {"burst !%"}, "!%", "!$%+?=#|", "11/04/11", false},
        {"a late poll reply, then a late a at the reconnection",
         {},
         {"late a 1150", "late L 1300"},
         "",
         "!$%+?=#|",
         "11/04/11",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sink.Clear();
        StartSim({"--pace"});
        for (const auto& line : c.beforeStart) Sim->Control(line);
        StartWorker({{'L', 200}, {'Q', 200}});
        ASSERT_TRUE(WaitConnected());
        for (const auto& line : c.connected) Sim->Control(line);
        if (c.reconnects) {
            ASSERT_TRUE(WaitConnected(2, 30s));
        }
        // Enough replies after the fault, the burst included.
        const size_t before = Sim->Received().size();
        ASSERT_TRUE(WaitPollsOfLAndQ(before, 4));
        TUlmoraCaps caps;
        Worker->GetCaps(caps);
        Worker.reset();

        EXPECT_EQ(caps.AlertChars, c.alertChars);
        EXPECT_EQ(caps.XReply, c.xReply);
        std::string alarms;
        size_t errors = 0;
        for (const auto& m : Sink.Messages()) {
            if (m.Msg == WM_APC_ALARM) alarms += char(m.LParam);
            if (m.Msg != WM_APC_VALUE_RECEIVED) continue;
            const char command = char(m.Payload.at(4));
            if (m.Reply().rfind("ERROR: ", 0) == 0) {
                ++errors;
                continue;
            }
            EXPECT_TRUE(LooksLikeReplyTo(command, m.Reply()))
                << "the reply to " << command << " reads " << m.Reply();
        }
        EXPECT_EQ(alarms, c.alarms);
        EXPECT_EQ(errors, c.reconnects ? 1u : 0u);
        Sim.reset();
    }
}

// A read that fails for good (the device has gone) closes the port as a
// failed exchange does, polling or not, and the usual reconnection follows.
TEST_F(SimulatorTest, AVanishedDeviceIsClosedAndReconnected) {
    struct Case {
        const char* name;
        std::initializer_list<std::pair<char, int>> scan;
        bool duringRead;  // unplugged once a poll waits for its (late) reply
    } cases[] = {
        {"while polling", {{'L', 300}}, false},
        {"with an empty scan list", {}, false},
        {"while a reply is awaited", {{'L', 300}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sink.Clear();
        StartSim();
        StartWorker(c.scan);
        ASSERT_TRUE(WaitConnected());
        if (c.duringRead) {
            Sim->Control("late L 5000");
            ASSERT_TRUE(Sim->WaitForLog([](const std::string& log) {
                return log.find(" rx 0x4C ", log.rfind(" control ")) != std::string::npos;
            }));
        }
        Sim->Control("unplug");
        ASSERT_TRUE(Sink.WaitUntil(
            [](const auto& m) {
                const int i = FirstWithFollowers(m, WM_APC_COMM_ERROR, 1);
                return i >= 0 && m[i + 1].Msg == WM_APC_CONNECTION && m[i + 1].LParam == 0;
            },
            20s));
        Sim->Control("replug");
        EXPECT_TRUE(WaitConnected(2, 30s));
        Worker.reset();
        Sim.reset();
    }
}

TEST_F(SimulatorTest, ReconnectsNoSoonerThanFiveSecondsAfterThePreviousAttempt) {
    StartWorker({{'L', 500}});
    ASSERT_TRUE(WaitConnected());
    // Let the first attempt lie more than 5 s back: a poll that late.
    const auto y0 = TimesOf('Y');
    ASSERT_TRUE(Sim->WaitForLog([&](const std::string&) {
        const auto l = TimesOf('L');
        return !l.empty() && l.back() > y0.at(0) + 5500;
    }));
    Sink.Clear();
    Sim->Control("unplug");
    // The failed exchange closes the port; the next cycle tries at once and
    // cannot open the vanished device.
    const std::string failedLine = "***Error: TThreadComm.Execute Unable to open device ";
    auto failedAttempt = [&] {
        for (auto& [tick, text] : Log.Snapshot())
            if (text.rfind(failedLine, 0) == 0) return tick;
        return 0u;
    };
    ASSERT_TRUE(Sim->WaitForLog([&](const std::string&) { return failedAttempt() != 0; }));
    Sim->Control("replug");
    ASSERT_TRUE(WaitConnected(1, 20s));

    const auto y = TimesOf('Y');
    ASSERT_EQ(y.size(), 2u);
    EXPECT_GE(TickElapsed(failedAttempt(), uint32_t(y[1])), 4990u);
    EXPECT_LE(TickElapsed(failedAttempt(), uint32_t(y[1])), 6500u);
}

TEST_F(SimulatorTest, ASilentUnitIsRetriedEveryFiveSeconds) {
    StartSim();
    Sim->Control("silence on");
    StartWorker({{'L', 200}});
    ASSERT_TRUE(Sim->WaitReceived('Y', 2));
    const auto y = TimesOf('Y');
    EXPECT_GE(y[1] - y[0], 4990u);
    EXPECT_LE(y[1] - y[0], 5600u);
    // Each failed attempt tells its communication error once, with the line
    // closed right after it.
    ASSERT_TRUE(Sink.WaitUntil(
        [](const auto& m) { return CountOf(m, WM_APC_COMM_ERROR, 0) >= 2; }, 20s));
    Worker.reset();
    const auto m = Sink.Messages();
    size_t errors = 0;
    for (size_t i = 0; i < m.size(); ++i) {
        EXPECT_FALSE(m[i].Msg == WM_APC_CONNECTION && m[i].LParam == 1);
        if (m[i].Msg != WM_APC_COMM_ERROR) continue;
        ++errors;
        ASSERT_LT(i + 1, m.size());
        EXPECT_EQ(m[i + 1].Msg, WM_APC_CONNECTION);
        EXPECT_EQ(m[i + 1].LParam, 0);
    }
    EXPECT_LE(errors, TimesOf('Y').size());
}

// STOP never waits for the exchange under way: the worker gives up at its
// next byte, whatever it was doing. The bound allows one byte time-out
// (1001 ms) and a busy machine; without the stop between bytes the first two
// cases took 3 s and 8 s.
TEST_F(SimulatorTest, StopEndsWithinAboutOneByteTimeoutInEveryState) {
    struct Case {
        const char* name;
        std::vector<std::string> simArgs;
        std::vector<std::string> beforeStart;
        std::initializer_list<std::pair<char, int>> scan;
        bool waitConnected;
        std::vector<std::string> connected;
        uint8_t stopAfter;  // stop once the simulator has received this byte after the last
                            // control line; 0: at once, or once the port has been closed
        bool stopOnceClosed;
    } cases[] = {
        {"connecting to a unit that answers only Y and Ctrl-A",
         {},
         {"only Y\\x01"},
         {},
         false,
         {},
         'a',
         false},
        {"reading an over-long line at 2400 baud",
         {"--pace"},
         {},
         {{'L', 300}},
         true,
         {"longline"},
         'L',
         false},
        {"polling a silent unit", {}, {}, {{'L', 100}}, true, {"silence on"}, 'L', false},
        {"waiting for a late reply to pass",
         {},
         {"late a 1150"},
         {{'L', 100}},
         false,
         {},
         'a',
         false},
        {"listening for alerts", {}, {}, {}, true, {}, 0, false},
        {"waiting to reconnect", {}, {}, {{'L', 100}}, true, {"unplug"}, 0, true},
    };
    std::chrono::milliseconds worst{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartSim(c.simArgs);
        for (const auto& line : c.beforeStart) Sim->Control(line);
        StartWorker(c.scan);
        if (c.waitConnected) {
            ASSERT_TRUE(WaitConnected());
        }
        for (const auto& line : c.connected) Sim->Control(line);
        if (c.stopAfter) {
            char marker[16];
            std::snprintf(marker, sizeof marker, " rx 0x%02X ", c.stopAfter);
            ASSERT_TRUE(Sim->WaitForLog([&](const std::string& log) {
                const size_t control = log.rfind(" control ");
                return log.find(marker, control == std::string::npos ? 0 : control) !=
                       std::string::npos;
            }));
        }
        if (c.stopOnceClosed) {
            ASSERT_TRUE(Sink.WaitUntil(
                [](const auto& m) { return CountOf(m, WM_APC_CONNECTION, 0) > 0; }, 20s));
        }
        const auto spent = TimeTheStop();
        worst = std::max(worst, spent);
        EXPECT_LT(spent, 2000ms);
        const auto m = Sink.Messages();
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(m.back().Msg, WM_APC_CONNECTION);  // STOP has taken effect
        EXPECT_EQ(m.back().LParam, 0);
        Sink.Clear();
        Sim.reset();
    }
    RecordProperty("worst_stop_ms", int(worst.count()));
    std::printf("worst STOP latency: %lld ms\n", (long long)worst.count());
}

// ------------------------------------------------------------ fault scenarios

// Entries of a /proc folder: the process's descriptors or its threads.
size_t CountEntries(const char* dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

// What a fault may not leave behind: descriptors and threads of this process.
struct TProcessFootprint {
    size_t Descriptors = CountEntries("/proc/self/fd");
    size_t Threads = CountEntries("/proc/self/task");
    bool operator==(const TProcessFootprint&) const = default;
};
std::ostream& operator<<(std::ostream& out, const TProcessFootprint& f) {
    return out << f.Descriptors << " descriptors, " << f.Threads << " threads";
}
// The footprint once it is back to `before`, or as it is after a generous
// wait: a thread just joined may still be listed for a moment, the longer
// the slower the build (ThreadSanitizer).
TProcessFootprint SettledFootprint(const TProcessFootprint& before) {
    TProcessFootprint now;
    for (int i = 0; i < 500 && !(now == before); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = TProcessFootprint();
    }
    return now;
}

// A tick that runs kFactor times as fast as the clock, so that the 5 s
// reconnection spacing and a silent minute pass in a fraction of the time.
// The worker's rules hold in its own clock, which is what the tests check;
// its sleeps, measured in this clock, pass kFactor times as fast too.
struct TFastTick : ITickSource {
    static constexpr uint32_t kFactor = 10;
    uint32_t Now() override { return Start + (TOffsetTick::Monotonic() - Start) * kFactor; }
    uint32_t RealMs(uint32_t ticks) override { return std::max(1u, ticks / kFactor); }
    const uint32_t Start = TOffsetTick::Monotonic();
};

// The real device, noting the tick and the outcome of every open.
class TOpenRecorder : public TPosixSerialDevice {
public:
    struct TAttempt {
        uint32_t Tick;
        bool Opened;
    };
    THandle Open(const std::string& path) override {
        const uint32_t tick = GetTickCount();
        const THandle handle = TPosixSerialDevice::Open(path);
        std::lock_guard<std::mutex> g(Lock);
        Attempts.push_back({tick, handle != INVALID_HANDLE_VALUE});
        return handle;
    }
    std::vector<TAttempt> Snapshot() {
        std::lock_guard<std::mutex> g(Lock);
        return Attempts;
    }
    size_t Count(bool opened) {
        size_t n = 0;
        for (const TAttempt& a : Snapshot()) n += a.Opened == opened;
        return n;
    }

private:
    std::mutex Lock;
    std::vector<TAttempt> Attempts;
};

class FaultTest : public SimulatorTest {
protected:
    void SetUp() override {
        SimulatorTest::SetUp();
        SetTickSource(&Tick);
        SetSerialDevice(&Device);
    }
    void TearDown() override {
        SimulatorTest::TearDown();
        SetSerialDevice(nullptr);
        SetTickSource(nullptr);
    }
    bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
        return Sim->WaitForLog([&](const std::string&) { return done(); }, limit);
    }
    // Attempts to open lie more than 5000 ms apart in the worker's clock. The
    // tick is noted just after the worker read its own, so a preempted
    // worker may note an attempt late: 50 real milliseconds are allowed.
    void ExpectSpacedAttempts() {
        const auto attempts = Device.Snapshot();
        for (size_t i = 1; i < attempts.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_GE(TickElapsed(attempts[i - 1].Tick, attempts[i].Tick),
                      kReconnectSpacingMs - 50 * TFastTick::kFactor);
        }
    }
    TFastTick Tick;
    TOpenRecorder Device;
};

TEST_F(FaultTest, TenUnplugsAndReplugsReconnectOnceEachAndLeaveNothingBehind) {
    StartWorker({{'L', 400}});
    ASSERT_TRUE(WaitConnected());
    const TProcessFootprint before;
    for (size_t cycle = 1; cycle <= 10; ++cycle) {
        SCOPED_TRACE(cycle);
        const size_t refused = Device.Count(false);
        Sim->Control("unplug");
        // The worker notices, closes, and tries again in vain at least once.
        ASSERT_TRUE(WaitUntil([&] { return Device.Count(false) > refused; }));
        Sim->Control("replug");
        ASSERT_TRUE(WaitConnected(cycle + 1));
        EXPECT_EQ(SettledFootprint(before), before);
    }
    ASSERT_TRUE(WaitValues('L', 3));
    Worker.reset();
    EXPECT_EQ(CountOf(Sink.Messages(), WM_APC_CONNECTION, 1), 11u);
    EXPECT_EQ(Device.Count(true), 11u);  // one open for each connection
    EXPECT_EQ(TimesOf('Y').size(), 11u);
    ExpectSpacedAttempts();
}

TEST_F(FaultTest, AUnitSilentForAMinuteIsRetriedEveryFiveSecondsThenAnswersAgain) {
    StartWorker({{'L', 400}, {'Q', 400}});
    ASSERT_TRUE(WaitConnected());
    const TProcessFootprint before;
    Sim->Control("silence on");
    const size_t attemptsBefore = Device.Snapshot().size();
    const size_t ysBefore = TimesOf('Y').size();
    const uint32_t silentFrom = GetTickCount();
    ASSERT_TRUE(WaitUntil([&] { return TickElapsed(silentFrom, GetTickCount()) >= 60000; }, 60s));
    const size_t attempts = Device.Snapshot().size() - attemptsBefore;
    const size_t ys = TimesOf('Y').size() - ysBefore;
    EXPECT_EQ(CountOf(Sink.Messages(), WM_APC_CONNECTION, 1), 1u);
    Sim->Control("silence off");
    // Each attempt sends Y alone (the one under way may not have yet) and
    // waits one byte time-out for it; a minute holds at most 12 attempts 5 s
    // apart.
    EXPECT_GE(attempts, 4u);
    EXPECT_LE(attempts, 13u);
    EXPECT_LE(ys, attempts);
    EXPECT_GE(ys + 1, attempts);
    // The disconnection at the loss belongs to no attempt; each failed
    // attempt's own is numbered, 1 for the first, so that the failures of a
    // line that stays down can be summarised.
    std::vector<uintptr_t> numbers;
    for (const auto& m : Sink.Messages())
        if (m.Msg == WM_APC_CONNECTION && m.LParam == 0) numbers.push_back(m.WParam);
    ASSERT_GE(numbers.size(), 4u);
    EXPECT_EQ(numbers[0], 0u);
    for (size_t i = 1; i < numbers.size(); ++i) {
        EXPECT_GE(numbers[i], numbers[i - 1]);
        EXPECT_LE(numbers[i], numbers[i - 1] + 1);
    }
    EXPECT_GE(numbers.back(), 4u);

    ASSERT_TRUE(WaitConnected(2));
    Sink.Clear();
    ASSERT_TRUE(WaitValues('L', 3));
    ASSERT_TRUE(WaitValues('Q', 3));
    EXPECT_EQ(SettledFootprint(before), before);
    Worker.reset();
    for (const auto& m : Sink.Messages()) {
        EXPECT_NE(m.Msg, WM_APC_COMM_ERROR);
        if (m.Msg == WM_APC_VALUE_RECEIVED) {
            EXPECT_TRUE(LooksLikeReplyTo(char(m.Payload.at(4)), m.Reply())) << m.Reply();
        }
    }
    ExpectSpacedAttempts();
}

// An unplugged adapter: every attempt fails to open the device. The first
// three attempts log their error as always; after that the same error is
// counted and logged once a minute with its count.
TEST_F(FaultTest, AnUnpluggedAdapterLogsThreeAttemptsThenACountAMinute) {
    RepeatedFailures().Flush();
    StartWorker({{'L', 400}});
    ASSERT_TRUE(WaitConnected());
    const std::string error = "***Error: TThreadComm.Execute Unable to open device";
    const std::string repeated = Utf8ToCp1251(" … повторилось ");
    const auto lines = [&](const std::string& part) {
        std::vector<std::string> found;
        for (const auto& [tick, text] : Log.Snapshot())
            if (text.find(part) != std::string::npos) found.push_back(text);
        return found;
    };
    Sim->Control("unplug");
    ASSERT_TRUE(WaitUntil([&] { return lines(error).size() >= 3; }));
    const size_t refused = Device.Count(false);
    ASSERT_TRUE(WaitUntil([&] { return !lines(repeated).empty(); }, 60s));
    // A minute of attempts, and only the first three logged whole; the
    // summary counts the others (each refused open, bar the one under way).
    const std::vector<std::string> errors = lines(error);
    ASSERT_EQ(errors.size(), 4u);
    ASSERT_EQ(errors[3].find(repeated), errors[0].size()) << errors[3];
    const int counted = std::atoi(errors[3].c_str() + errors[0].size() + repeated.size());
    EXPECT_GE(counted, 3);
    EXPECT_GE(Device.Count(false), refused + size_t(counted));
    Sim->Control("replug");
    ASSERT_TRUE(WaitConnected(2));
    RepeatedFailures().Flush();
}

// The port held by another program, as a second monitor holds it: the
// worker never writes to it, tries again every 5 s, and connects once it is
// free.
// The other program sets the exclusive flag and takes the lock, or takes only
// the lock: then the refused opens must not leave the flag set on the tty, or
// an ordinary user could never open the port again once it is free.
class HeldPortTest : public FaultTest, public testing::WithParamInterface<bool> {};

TEST_P(HeldPortTest, APortHeldByAnotherProgramIsRetriedUntilItIsFree) {
    const bool withExclusiveFlag = GetParam();
    StartSim();
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // Only async-signal-safe calls after the fork.
        close(ready[0]);
        close(release[1]);
        const int fd = open(Sim->LinkPath().c_str(), O_RDWR | O_NOCTTY);
        const char held =
            fd >= 0 && (!withExclusiveFlag || ioctl(fd, TIOCEXCL) == 0) && flock(fd, LOCK_EX) == 0;
        if (write(ready[1], &held, 1) != 1) _exit(1);
        char byte;
        while (read(release[0], &byte, 1) > 0) {
        }
        if (withExclusiveFlag) ioctl(fd, TIOCNXCL);
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char held = 0;
    ASSERT_EQ(read(ready[0], &held, 1), 1);
    close(ready[0]);
    ASSERT_EQ(held, 1);

    StartWorker({{'L', 400}});
    ASSERT_TRUE(WaitUntil([&] { return Device.Count(false) >= 3; }));
    EXPECT_EQ(Device.Count(true), 0u);
    EXPECT_TRUE(Sim->Received().empty());
    close(release[1]);  // the other program ends
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(WaitConnected());
    Worker.reset();
    EXPECT_EQ(Device.Count(true), 1u);
    ExpectSpacedAttempts();
}
INSTANTIATE_TEST_SUITE_P(FaultTest, HeldPortTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Flag" : "LockOnly"; });

// Noise on the line (bytes that no reply and no alert holds) costs neither
// an alert nor a reply, between exchanges or in front of a reply.
TEST_F(SimulatorTest, NoiseOnTheLineCostsNoAlertAndNoReply) {
    struct Case {
        const char* name;
        std::vector<std::string> controls;
        std::string alarms;
    } cases[] = {
        // The alert right after the garbage stands next to it: noise. (One
        // control line: two would reach the line in either order.)
        {"garbage, then alerts", {"send \\x80\\xC1\\x92\\xFF!%"}, "%"},
        {"NUL bytes around an alert", {"send \\x00\\x00$\\x00"}, ""},
        {"alerts among noise", {"send \\xFF!\\x00%\\x80"}, ""},
        {"alerts among high bytes", {"send \\x80\\x81!\\x82%\\x83"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartSim({"--pace"});
        StartWorker({{'L', 200}, {'Q', 200}});
        ASSERT_TRUE(WaitConnected());
        Sink.Clear();
        for (const auto& line : c.controls) Sim->Control(line);
        const size_t before = Sim->Received().size();
        ASSERT_TRUE(WaitPollsOfLAndQ(before, 4));
        Worker.reset();
        std::string alarms;
        for (const auto& m : Sink.Messages()) {
            EXPECT_NE(m.Msg, WM_APC_COMM_ERROR);
            if (m.Msg == WM_APC_ALARM) alarms += char(m.LParam);
            if (m.Msg == WM_APC_VALUE_RECEIVED) {
                EXPECT_TRUE(LooksLikeReplyTo(char(m.Payload.at(4)), m.Reply())) << m.Reply();
            }
        }
        EXPECT_EQ(alarms, c.alarms);
        EXPECT_EQ(CountOf(Sink.Messages(), WM_APC_CONNECTION, 1), 0u);
        EXPECT_GE(Log.Count("APC: line noise: "), 1u);
        Log.Clear();
        Sim.reset();
    }
}

// STOP and START pressed again and again, in every state of the worker:
// each STOP ends with the disconnected notice, nothing is left behind, and
// the unit answers the next START as it did the first.
TEST_F(SimulatorTest, StopAndStartPressedRapidlyManyTimes) {
    StartWorker({{'L', 200}});
    ASSERT_TRUE(WaitConnected());
    Worker.reset();
    const TProcessFootprint before;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        Sink.Clear();
        StartWorker({{'L', 200}});
        if (round % 4 == 3) {
            ASSERT_TRUE(WaitConnected());
        }
        Worker.reset();
        const auto m = Sink.Messages();
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(m.back().Msg, WM_APC_CONNECTION);
        EXPECT_EQ(m.back().LParam, 0);
        EXPECT_EQ(SettledFootprint(before), before);
    }
    Sink.Clear();
    StartWorker({{'L', 200}});
    ASSERT_TRUE(WaitConnected());
    ASSERT_TRUE(WaitValues('L', 3));
    Worker.reset();
    for (const auto& m : Sink.Messages()) {
        EXPECT_NE(m.Msg, WM_APC_COMM_ERROR);
        if (m.Msg == WM_APC_VALUE_RECEIVED && m.WParam == 'L' + kValuePayloadFlag) {
            EXPECT_TRUE(LooksLikeReplyTo('L', m.Reply())) << m.Reply();
        }
    }
}

}  // namespace

// The client of another NUT server: the reader of its replies and the list
// parser on tables of replies, hostile ones among them; the connection and
// the source against a server of the test's own on loopback, scripted line
// by line (one that answers as upsd does, one that never answers, one that
// floods). NUT's own upsd is the peer of tests/nut_source_test.sh.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "RecordingLog.h"
#include "RecordingSink.h"
#include "comm/NutClient.h"
#include "comm/NutPoller.h"
#include "comm/NutSource.h"
#include "monitor/MonitorRun.h"
#include "monitor/MonitorState.h"
#include "settings/UpsSettings.h"
#include "support/RepeatedLines.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> AllLines(TNutReplyReader& reader) {
    std::vector<std::string> lines;
    while (auto line = reader.Next()) lines.push_back(*line);
    return lines;
}

TEST(NutReplyReader, CutsLinesAndRefusesWhatNoReplyHolds) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
        TNutReadError error;
    };
    const std::string longest(kMaxNutLine, 'v');
    const Case cases[] = {
        {"one line", {"OK\n"}, {"OK"}, TNutReadError::None},
        {"CR LF", {"OK\r\n"}, {"OK"}, TNutReadError::None},
        {"in pieces",
         {"BEGIN LI", "ST VAR u\nVAR u a \"", "1\"\nEND"},
         {"BEGIN LIST VAR u", "VAR u a \"1\""},
         TNutReadError::None},
        {"an empty line", {"\n\n"}, {"", ""}, TNutReadError::None},
        {"UTF-8 passes", {"VAR u d \"Ввод\"\n"}, {"VAR u d \"Ввод\""}, TNutReadError::None},
        {"the longest line", {longest + "\r\n"}, {longest}, TNutReadError::None},
        {"a line too long", {longest + "vv"}, {}, TNutReadError::LineTooLong},
        {"a line too long in pieces",
         {longest.substr(0, 10), longest.substr(10) + "vv\n"},
         {},
         TNutReadError::LineTooLong},
        {"NUL", {std::string("OK\0\n", 4)}, {}, TNutReadError::Binary},
        {"a control character", {"OK\x1b[2J\n"}, {}, TNutReadError::Binary},
        {"DEL", {"OK\x7f\n"}, {}, TNutReadError::Binary},
        {"a CR inside a line", {"O\rK\n"}, {}, TNutReadError::Binary},
        {"a line before the binary one", {"OK\n\x01\n"}, {"OK"}, TNutReadError::Binary},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TNutReplyReader reader;
        std::vector<std::string> lines;
        for (const std::string& piece : c.pieces) {
            reader.Append(piece);
            for (const std::string& line : AllLines(reader)) lines.push_back(line);
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(reader.Error(), c.error);
    }
}

TEST(NutWords, QuotesAndEscapes) {
    using W = std::vector<std::string>;
    EXPECT_EQ(NutWords("VAR ups ups.status \"OB LB\""), (W{"VAR", "ups", "ups.status", "OB LB"}));
    EXPECT_EQ(NutWords("VAR u d \"say \\\"hi\\\" \\\\ \""), (W{"VAR", "u", "d", "say \"hi\" \\ "}));
    EXPECT_EQ(NutWords("  a\t b  "), (W{"a", "b"}));
    EXPECT_EQ(NutWords("VAR u v \"\""), (W{"VAR", "u", "v", ""}));
    EXPECT_EQ(NutWords("VAR u v \"open"), std::nullopt);
    EXPECT_EQ(NutErrorWord("ERR DATA-STALE"), "DATA-STALE");
    EXPECT_EQ(NutErrorWord("ERR ACCESS-DENIED extra"), "ACCESS-DENIED");
    EXPECT_EQ(NutErrorWord("OK"), "");
    EXPECT_EQ(NutErrorWord("ERROR"), "");
    EXPECT_EQ(NutQuoted("plain"), "plain");
    EXPECT_EQ(NutQuoted("pw with \"quotes\""), "\"pw with \\\"quotes\\\"\"");
    EXPECT_EQ(NutQuoted(""), "\"\"");
}

TEST(NutVarList, ReadsAListOrTheServersWord) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        TNutVarList::TStep last;
        std::map<std::string, std::string> vars;
        std::string error;
        int skipped = 0;
    };
    const Case cases[] = {
        {"a list",
         {"BEGIN LIST VAR u", "VAR u ups.status \"OL\"", "VAR u battery.charge \"100\"",
          "END LIST VAR u"},
         TNutVarList::TStep::Done,
         {{"ups.status", "OL"}, {"battery.charge", "100"}},
         ""},
        {"an empty list", {"BEGIN LIST VAR u", "END LIST VAR u"}, TNutVarList::TStep::Done, {}, ""},
        {"stale", {"ERR DATA-STALE"}, TNutVarList::TStep::Failed, {}, "DATA-STALE"},
        {"no such UPS", {"ERR UNKNOWN-UPS"}, TNutVarList::TStep::Failed, {}, "UNKNOWN-UPS"},
        {"an error inside the list",
         {"BEGIN LIST VAR u", "VAR u a \"1\"", "ERR DRIVER-NOT-CONNECTED"},
         TNutVarList::TStep::Failed,
         {{"a", "1"}},
         "DRIVER-NOT-CONNECTED"},
        {"another UPS's list", {"BEGIN LIST VAR other"}, TNutVarList::TStep::Failed, {}, ""},
        {"no list at all", {"OK"}, TNutVarList::TStep::Failed, {}, ""},
        {"garbage inside is skipped",
         {"BEGIN LIST VAR u", "VAR other a \"1\"", "VAR u b", "hello", "VAR u c \"3\"",
          "END LIST VAR u"},
         TNutVarList::TStep::Done,
         {{"c", "3"}},
         "",
         3},
        {"a list that does not end",
         {"BEGIN LIST VAR u", "VAR u a \"1\""},
         TNutVarList::TStep::More,
         {{"a", "1"}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TNutVarList list("u");
        TNutVarList::TStep step = TNutVarList::TStep::More;
        for (const std::string& line : c.lines) step = list.Take(line);
        EXPECT_EQ(step, c.last);
        EXPECT_EQ(list.Vars(), c.vars);
        EXPECT_EQ(list.ErrorWord(), c.error);
        EXPECT_EQ(list.Skipped(), c.skipped);
        if (step == TNutVarList::TStep::Failed && c.error.empty()) {
            EXPECT_FALSE(list.Problem().empty());
        }
    }
}

// ups.status becomes the status register by the unit's own bits; the
// readings come in the form the unit sends them.
TEST(NutReadings, TheVariablesAsTheUnitsReplies) {
    const std::pair<const char*, const char*> registers[] = {
        {"OL", "08"},      {"OB", "10"},        {"OB LB", "50"},  {"OL RB", "88"},
        {"OL TRIM", "0A"}, {"OL BOOST", "0C"},  {"OL CAL", "09"}, {"OL OVER", "28"},
        {"OL CHRG", "08"}, {"FSD OB LB", "50"}, {"", "00"},       {"OLD OBX", "00"},
    };
    for (const auto& [status, reg] : registers) EXPECT_EQ(NutStatusRegister(status), reg) << status;
    EXPECT_TRUE(NutStatusHas("FSD OB LB", "FSD"));
    EXPECT_FALSE(NutStatusHas("OB LB", "FSD"));

    const std::map<std::string, std::string> vars = {
        {"ups.status", "OB LB"},
        {"battery.charge", "95"},
        {"battery.runtime", "2730"},
        {"input.voltage", "229.4"},
        {"output.voltage", "230"},
        {"ups.load", "23.5"},
        {"ups.temperature", "36.9"},
        {"battery.voltage", "27.4"},
        {"input.frequency", "50"},
        {"ups.model", "Smart-UPS 1500"},
        {"ups.serial", "AS0123"},
        {"battery.date", "2024/05/01"},
        {"ups.test.result", "Passed"},
        {"battery.runtime.low", "120"},
        {"input.transfer.low", "196"},
        {"ups.delay.shutdown", "20"},
        // Not numbers where the unit sends one: left out.
        {"input.frequency.nominal", "x"},
        {"ambient.temperature", "n/a"},
        {"ambient.humidity", "1e99"},
    };
    std::map<char, std::string> replies;
    for (const TNutReading& r : NutReadings(vars)) replies[r.Command] = r.Reply;
    EXPECT_EQ(NutReadings(vars).front().Command, 'Q');
    const std::map<char, std::string> expected = {
        {'Q', "50"},         {'f', "095.0"}, {'j', "0045:"}, {'L', "229.4"}, {'O', "230.0"},
        {'P', "023.5"},      {'C', "036.9"}, {'B', "27.40"}, {'F', "50.00"}, {'n', "AS0123"},
        {'x', "2024/05/01"}, {'X', "OK"},    {'q', "02"},    {'l', "196"},   {'p', "020"},
    };
    EXPECT_EQ(replies, expected);
    for (const auto& [command, reply] : expected)
        EXPECT_NE(NutPolledCommands().find(command), std::string::npos) << command;
    // A result the table does not know comes as it came.
    EXPECT_EQ(NutReadings({{"ups.test.result", "In progress"}}).front().Reply, "In progress");
}

// A server of the test's own: one client at a time, each line it gets
// answered by `answer` (nothing sent when it gives "").
class TScriptedServer {
public:
    explicit TScriptedServer(std::function<std::string(const std::string&)> answer)
        : FAnswer(std::move(answer)) {
        FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        EXPECT_EQ(bind(FListen, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &length);
        Port = ntohs(address.sin_port);
        listen(FListen, 4);
        FStop = eventfd(0, EFD_CLOEXEC);
        FThread = std::thread([this] { Run(); });
    }
    ~TScriptedServer() {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(FStop, &one, sizeof one);
        FThread.join();
        close(FListen);
        close(FStop);
    }
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> guard(FLock);
        return FRequests;
    }
    std::atomic<int> Connections{0};
    int Port = 0;

private:
    void Run() {
        for (;;) {
            pollfd fds[2] = {{FListen, POLLIN, 0}, {FStop, POLLIN, 0}};
            poll(fds, 2, -1);
            if (fds[1].revents) return;
            const int client = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            ++Connections;
            Serve(client);
            close(client);
        }
    }
    void Serve(int client) {
        std::string got;
        for (;;) {
            pollfd fds[2] = {{client, POLLIN, 0}, {FStop, POLLIN, 0}};
            poll(fds, 2, -1);
            if (fds[1].revents) return;
            char buffer[512];
            const ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            got.append(buffer, size_t(n));
            for (size_t end; (end = got.find('\n')) != std::string::npos;) {
                const std::string line = got.substr(0, end);
                got.erase(0, end + 1);
                {
                    std::lock_guard<std::mutex> guard(FLock);
                    FRequests.push_back(line);
                }
                const std::string reply = FAnswer(line);
                if (reply == "CLOSE") return;
                if (!reply.empty()) send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
    }
    std::function<std::string(const std::string&)> FAnswer;
    int FListen = -1, FStop = -1;
    std::mutex FLock;
    std::vector<std::string> FRequests;
    std::thread FThread;
};

// A source of the UPS "rack" of the scripted server on loopback's `port`.
TNutSourceSettings RackOn(int port) {
    TNutSourceSettings settings;
    settings.Host = "127.0.0.1";
    settings.Port = port;
    settings.Ups = "rack";
    return settings;
}

std::string List(const std::string& ups, const std::map<std::string, std::string>& vars) {
    std::string text = "BEGIN LIST VAR " + ups + "\n";
    for (const auto& [name, value] : vars)
        text += "VAR " + ups + " " + name + " \"" + value + "\"\n";
    return text + "END LIST VAR " + ups + "\n";
}

TEST(NutConnection, EveryReadIsBoundedAndTheWakeUpEndsAnyWait) {
    struct Case {
        const char* name;
        std::string reply;  // to LIST VAR
        int timeoutMs;
        TNutAnswer::TKind kind;
        std::string words;  // in the problem or the error word
    };
    const Case cases[] = {
        {"a list", List("u", {{"ups.status", "OL"}}), 5000, TNutAnswer::TKind::Ok, ""},
        {"stale", "ERR DATA-STALE\n", 5000, TNutAnswer::TKind::ServerError, "DATA-STALE"},
        {"never answers", "", 300, TNutAnswer::TKind::Failed, "no reply in time"},
        {"a line too long", std::string(5000, 'x') + "\n", 5000, TNutAnswer::TKind::Failed,
         "longer than 1024"},
        {"binary", std::string("BEGIN LIST VAR u\n\0\0\0", 20), 5000, TNutAnswer::TKind::Failed,
         "binary"},
        {"a list too long",
         [] {
             std::string flood = "BEGIN LIST VAR u\n";
             for (int i = 0; flood.size() <= kMaxNutReply; ++i)
                 flood += "VAR u v" + std::to_string(i) + " \"" + std::string(200, 'a') + "\"\n";
             return flood;
         }(),
         5000, TNutAnswer::TKind::Failed, "reply longer than"},
        {"closed", "CLOSE", 5000, TNutAnswer::TKind::Failed, "closed the connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TScriptedServer server([&](const std::string&) { return c.reply; });
        TNutConnection connection;
        std::string problem;
        ASSERT_TRUE(connection.Open("127.0.0.1", server.Port, 2000, problem)) << problem;
        const TNutAnswer answer = connection.ListVar("u", c.timeoutMs);
        EXPECT_EQ(answer.Kind, c.kind);
        const std::string said =
            answer.Kind == TNutAnswer::TKind::ServerError ? answer.ErrorWord : answer.Problem;
        EXPECT_NE(said.find(c.words), std::string::npos) << said;
        if (c.kind == TNutAnswer::TKind::Failed) {
            EXPECT_FALSE(connection.IsOpen());
        }
    }
    // A wait on a server that never answers ends as soon as the owner says so.
    TScriptedServer silent([](const std::string&) { return std::string(); });
    const int wake = eventfd(0, EFD_CLOEXEC);
    TNutConnection connection(wake);
    std::string problem;
    ASSERT_TRUE(connection.Open("127.0.0.1", silent.Port, 2000, problem));
    std::thread waker([wake] {
        std::this_thread::sleep_for(200ms);
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wake, &one, sizeof one);
    });
    const auto started = std::chrono::steady_clock::now();
    const TNutAnswer answer = connection.Ask("GET VAR u ups.status", 60000);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(answer.Problem, "stopped");
    waker.join();
    close(wake);
    // Nothing listens: refused, with the system's reason.
    const int port = silent.Port;
    TNutConnection nobody;
    EXPECT_FALSE(nobody.Open("127.0.0.1", 1, 2000, problem));
    EXPECT_NE(problem.find("cannot connect"), std::string::npos) << problem << port;
}

bool Has(const std::vector<TRecordedMessage>& messages, uint32_t msg, intptr_t lParam) {
    for (const TRecordedMessage& m : messages)
        if (m.Msg == msg && m.LParam == lParam) return true;
    return false;
}

// The source logs in as upsmon does, posts what it reads as the serial
// worker posts what the unit says, obeys FSD at once, and tells a refused
// login and a lost server.
TEST(NutSource, LogsInPostsTheReadingsAndObeysFsd) {
    TRecordingLog log;
    std::atomic<bool> forced{false};
    std::string status = "OL";
    std::mutex statusLock;
    TScriptedServer server([&](const std::string& line) -> std::string {
        if (line.rfind("USERNAME ", 0) == 0 || line.rfind("PASSWORD ", 0) == 0) return "OK\n";
        if (line == "LOGIN rack") return "OK\n";
        if (line == "PRIMARY rack") return "OK PRIMARY-GRANTED\n";
        if (line == "GET VAR rack ups.status") {
            std::lock_guard<std::mutex> guard(statusLock);
            return "VAR rack ups.status \"" + status + "\"\n";
        }
        if (line == "LIST VAR rack") {
            std::lock_guard<std::mutex> guard(statusLock);
            return List("rack", {{"ups.status", status},
                                 {"battery.charge", "100"},
                                 {"ups.model", "Smart-UPS 1500"},
                                 {"battery.date", "2024/05/01"},
                                 {"driver.name", "dummy-ups"}});
        }
        return "ERR UNKNOWN-COMMAND\n";
    });
    TRecordingSink sink;
    TNutSourceSettings settings = RackOn(server.Port);
    settings.User = "mon";
    settings.Password = "s3cret pw";
    settings.Primary = true;
    settings.PollMs = 100;
    settings.StaleMs = 1000;  // the status told again every 333 ms
    std::map<std::string, std::string> published;
    std::mutex publishedLock;
    TNutSourceHooks hooks;
    std::string by;
    hooks.Forced = [&](const std::string& who) {
        by = who;
        forced = true;
    };
    hooks.Variables = [&](const std::map<std::string, std::string>& vars) {
        std::lock_guard<std::mutex> guard(publishedLock);
        published = vars;
    };
    auto source = std::make_unique<TNutSource>(settings, &sink, hooks);
    ASSERT_TRUE(sink.WaitUntil(
        [](const auto& m) {
            return Has(m, WM_APC_CONNECTION, 1) &&
                   std::count_if(m.begin(), m.end(), [](const TRecordedMessage& r) {
                       return r.Msg == WM_APC_VALUE_RECEIVED &&
                              r.WParam == ('Q' | kValuePayloadFlag);
                   }) >= 2;
        },
        10s));
    const std::vector<std::string> requests = server.Requests();
    ASSERT_GE(requests.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(requests.begin(), requests.begin() + 5),
              (std::vector<std::string>{"USERNAME mon", "PASSWORD \"s3cret pw\"", "LOGIN rack",
                                        "PRIMARY rack", "LIST VAR rack"}));
    TUlmoraCaps caps;
    source->GetCaps(caps);
    EXPECT_TRUE(caps.Connected);
    EXPECT_EQ(caps.Model, "Smart-UPS 1500");
    EXPECT_EQ(caps.XReply, "2024/05/01");
    EXPECT_EQ(caps.RatedVA, 1500);
    for (const TRecordedMessage& m : sink.Messages())
        if (m.Msg == WM_APC_VALUE_RECEIVED && m.WParam == ('Q' | kValuePayloadFlag)) {
            EXPECT_EQ(m.Reply(), "08");
        }
    {
        std::lock_guard<std::mutex> guard(publishedLock);
        EXPECT_EQ(published.at("driver.name"), "dummy-ups");  // every variable kept
    }
    EXPECT_FALSE(forced);
    {
        std::lock_guard<std::mutex> guard(statusLock);
        status = "FSD OB LB";
    }
    ASSERT_TRUE(log.WaitFor("FSD: the server's primary is shutting down"));
    EXPECT_TRUE(forced);
    EXPECT_EQ(by, "rack@127.0.0.1:" + std::to_string(server.Port));
    for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos);

    // Terminate ends it within about a second; the last notice: down.
    const auto started = std::chrono::steady_clock::now();
    source->Terminate();
    source->WaitFor();
    source.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(sink.Messages().back().Msg, WM_APC_CONNECTION);
    EXPECT_EQ(sink.Messages().back().LParam, 0);
    RepeatedFailures().Flush();
}

TEST(NutSource, ARefusedLoginOrALostServerIsOneLineWithItsWords) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> answer;
        std::string line;
        bool reconnects = true;  // the connection closed after each failure
    };
    const Case cases[] = {
        {"a wrong password",
         [](const std::string& line) -> std::string {
             return line.rfind("LOGIN", 0) == 0 ? "ERR ACCESS-DENIED\n" : "OK\n";
         },
         "the server refused the login of user mon (LOGIN: ERR ACCESS-DENIED)"},
        {"no such UPS",
         [](const std::string& line) -> std::string {
             return line.rfind("LOGIN", 0) == 0 ? "ERR UNKNOWN-UPS\n" : "OK\n";
         },
         "LOGIN: ERR UNKNOWN-UPS"},
        {"stale",
         [](const std::string& line) -> std::string {
             return line.rfind("LIST", 0) == 0 ? "ERR DATA-STALE\n" : "OK\n";
         },
         "LIST VAR: ERR DATA-STALE", false},
        {"garbage", [](const std::string&) { return std::string("\x01\x02\x03\n"); },
         "USERNAME: binary bytes in a reply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TRecordingLog log;
        TScriptedServer server(c.answer);
        TRecordingSink sink;
        TNutSourceSettings settings = RackOn(server.Port);
        settings.User = "mon";
        settings.Password = "pw";
        settings.PollMs = 50;
        settings.LogPrefix = "P: ";
        {
            TNutSource source(settings, &sink);
            // Tried again and again, each time lost; the line counted after
            // the first few.
            ASSERT_TRUE(sink.WaitUntil(
                [](const auto& m) {
                    return std::count_if(m.begin(), m.end(), [](const TRecordedMessage& r) {
                               return r.Msg == WM_APC_COMM_ERROR;
                           }) >= 6;
                },
                20s));
        }
        EXPECT_FALSE(Has(sink.Messages(), WM_APC_CONNECTION, 1));
        if (c.reconnects) {
            EXPECT_GE(server.Connections.load(), 2);
        }
        const size_t lines =
            log.Count("P: NUT rack@127.0.0.1:" + std::to_string(server.Port) + ": " + c.line);
        EXPECT_GE(lines, 1u);
        EXPECT_LE(lines, size_t(TRepeatedLines::kVerbatimAttempts) + 1);
        RepeatedFailures().Flush();
    }
}

// The tick a value payload carries (its first four bytes).
uint32_t TickOf(const TRecordedMessage& m) {
    uint32_t tick = 0;
    for (size_t i = 0; i < 4 && i < m.Payload.size(); ++i) tick |= uint32_t(m.Payload[i]) << (8 * i);
    return tick;
}

// Each poll asks ups.status alone; the whole list comes every StaleMs less a
// poll, at once when the status changes, and every poll on battery. Between
// two lists only the status is posted again, and only when the next list
// could come too late: the data never gets older than StaleMs.
TEST(NutSource, AsksTheStatusEachPollAndTheListWhenItMatters) {
    TRecordingLog log;
    std::mutex lock;
    std::string status = "OL";
    TScriptedServer server([&](const std::string& line) -> std::string {
        std::lock_guard<std::mutex> guard(lock);
        if (line == "GET VAR rack ups.status") return "VAR rack ups.status \"" + status + "\"\n";
        if (line == "LIST VAR rack")
            return List("rack", {{"ups.status", status}, {"battery.charge", "100"}});
        return "ERR UNKNOWN-COMMAND\n";
    });
    TRecordingSink sink;
    TNutSourceSettings settings = RackOn(server.Port);
    settings.PollMs = 20;
    settings.StaleMs = 1000;  // a list every (1000 - 20) / 20 = 49 polls
    constexpr size_t kListEvery = 49;
    const std::string list = "LIST VAR rack", get = "GET VAR rack ups.status";
    const auto lists = [&] {
        const auto requests = server.Requests();
        return size_t(std::count(requests.begin(), requests.end(), list));
    };
    const auto isValue = [](const TRecordedMessage& m, char command) {
        return m.Msg == WM_APC_VALUE_RECEIVED && m.WParam == (uintptr_t(command) | kValuePayloadFlag);
    };
    auto source = std::make_unique<TNutSource>(settings, &sink);
    // Four lists asked, and read: a reply is taken at the next poll.
    for (int i = 0; i < 1000 && lists() < 4; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(lists(), 4u);
    ASSERT_TRUE(sink.WaitUntil(
        [&](const auto& m) {
            return std::count_if(m.begin(), m.end(),
                                 [&](const TRecordedMessage& r) { return isValue(r, 'f'); }) >= 4;
        },
        10s));
    std::vector<std::string> requests = server.Requests();
    std::vector<size_t> at;
    for (size_t i = 0; i < requests.size(); ++i) {
        if (requests[i] == list) at.push_back(i);
        else EXPECT_EQ(requests[i], get);
    }
    ASSERT_GE(at.size(), 4u);
    // The first status is new: read again at the next poll.
    EXPECT_EQ(at[0], 0u);
    EXPECT_EQ(at[1], 1u);
    at.erase(at.begin());
    EXPECT_EQ(at[1] - at[0], kListEvery);
    EXPECT_EQ(at[2] - at[1], kListEvery);
    // The charge once a list; the status at every list, and between them
    // when a list would come late: never as old as StaleMs.
    const std::vector<TRecordedMessage> posted = sink.Messages();
    const auto charges = std::count_if(posted.begin(), posted.end(),
                                       [&](const TRecordedMessage& m) { return isValue(m, 'f'); });
    EXPECT_GE(size_t(charges), at.size());  // at[] lacks the first list now
    EXPECT_LE(size_t(charges), at.size() + 1);
    std::vector<uint32_t> ticks;
    for (const TRecordedMessage& m : posted)
        if (isValue(m, 'Q')) ticks.push_back(TickOf(m));
    ASSERT_GE(ticks.size(), 4u);
    for (size_t i = 1; i < ticks.size(); ++i) EXPECT_LT(ticks[i] - ticks[i - 1], 1000u);

    // On battery: the list at once, and every poll after it.
    size_t from = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        status = "OB";
        from = server.Requests().size();  // every request from here on hears OB
    }
    for (int i = 0; i < 1000 && server.Requests().size() < from + 6; ++i)
        std::this_thread::sleep_for(10ms);
    requests = server.Requests();
    ASSERT_GE(requests.size(), from + 6);
    const size_t first = requests[from] == list ? from : from + 1;
    EXPECT_EQ(requests[first], list);
    for (size_t i = first; i < requests.size(); ++i) EXPECT_EQ(requests[i], list);
    ASSERT_TRUE(sink.WaitUntil(
        [&](const auto& m) {
            return std::any_of(m.begin(), m.end(), [&](const TRecordedMessage& r) {
                return isValue(r, 'Q') && r.Reply() == "10";
            });
        },
        10s));

    // Back on line: the list at once and at the next poll (the state
    // confirms the change by two readings), then the status alone again.
    {
        std::lock_guard<std::mutex> guard(lock);
        status = "OL";
        from = server.Requests().size();
    }
    for (int i = 0; i < 1000 && server.Requests().size() < from + 8; ++i)
        std::this_thread::sleep_for(10ms);
    requests = server.Requests();
    ASSERT_GE(requests.size(), from + 8);
    // Every request from `from` on hears OL; on battery each poll was a list.
    EXPECT_EQ(requests[from], list);      // OL: a new status,
    EXPECT_EQ(requests[from + 1], list);  // read again at the next poll
    for (size_t i = from + 2; i < requests.size(); ++i) EXPECT_EQ(requests[i], get);
    source.reset();
    RepeatedFailures().Flush();
}

// A server that takes the request and never answers: Terminate ends the
// source at once, not after its time-out.
TEST(NutSource, TerminateEndsAWaitOnASilentServer) {
    TRecordingLog log;
    TScriptedServer server([](const std::string&) { return std::string(); });
    TRecordingSink sink;
    TNutSourceSettings settings = RackOn(server.Port);
    settings.StaleMs = 120000;
    auto source = std::make_unique<TNutSource>(settings, &sink);
    for (int i = 0; i < 200 && server.Requests().empty(); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_EQ(server.Requests(), std::vector<std::string>{"LIST VAR rack"});
    const auto started = std::chrono::steady_clock::now();
    source->Terminate();
    source->WaitFor();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    source.reset();
    // No failure is told for a wait the owner ended.
    EXPECT_EQ(log.Count("NUT rack@"), 0u);
}

// StartMonitoring gives a Driver=nut UPS its source: the server's FSD
// reaches the UPS's forced-shutdown flag, named by the UPS at its server,
// and every variable is kept in its state.
TEST(NutSource, StartMonitoringFeedsTheUpssStateByDriver) {
    TRecordingLog log;
    std::atomic<bool> fsd{false};
    TScriptedServer server([&](const std::string& line) -> std::string {
        if (line != "LIST VAR nas") return "ERR UNKNOWN-COMMAND\n";
        return List("nas",
                    {{"ups.status", fsd ? "FSD OB LB" : "OB"}, {"driver.name", "dummy-ups"}});
    });
    TMonitorState state("remote", "", Utf8ToCp1251("ИБП remote: "));
    TUpsSettings ups;
    ups.Name = "remote";
    ups.Driver = "nut";
    ups.Host = "127.0.0.1";
    ups.Port = server.Port;
    ups.Ups = "nas";
    ups.PortName = "nas@127.0.0.1:" + std::to_string(server.Port);
    ups.PollSeconds = 1;
    TRecordingSink sink;
    std::unique_ptr<IUpsSource> source = StartMonitoring(state, ups, &sink);
    ASSERT_TRUE(log.WaitFor("ups.status \"OB\""));
    EXPECT_EQ(state.Snapshot().Variables.at("driver.name"), "dummy-ups");
    EXPECT_EQ(state.Snapshot().PortName, ups.PortName);
    EXPECT_FALSE(state.Snapshot().ForcedShutdown);
    fsd = true;
    ASSERT_TRUE(log.WaitFor("FSD: the server's primary"));
    EXPECT_TRUE(state.Snapshot().ForcedShutdown);
    EXPECT_EQ(state.Snapshot().ForcedBy, ups.PortName);
    StopMonitoring(state, source);
    EXPECT_EQ(source, nullptr);
    EXPECT_EQ(log.Count("ИБП remote: Terminated."), 1u);
    RepeatedFailures().Flush();
}

// A UPS another NUT server serves: the self-test goes to that server as
// INSTCMD with the settings' user; the server's word is W's answer.
TEST(NutSource, TheSelfTestIsAnInstantCommandToTheServer) {
    for (const char* word : {"OK", "ERR ACCESS-DENIED"}) {
        SCOPED_TRACE(word);
        TRecordingLog log;
        TScriptedServer server([&](const std::string& line) -> std::string {
            if (line.rfind("USERNAME ", 0) == 0 || line.rfind("PASSWORD ", 0) == 0) return "OK\n";
            if (line == "LOGIN nas") return "OK\n";
            if (line == "INSTCMD nas test.battery.start") return std::string(word) + "\n";
            if (line != "LIST VAR nas") return "ERR UNKNOWN-COMMAND\n";
            return List("nas", {{"ups.status", "OL"}, {"battery.charge", "100"}});
        });
        TMonitorState state("remote");
        TUpsSettings ups;
        ups.Name = "remote";
        ups.Driver = "nut";
        ups.Host = "127.0.0.1";
        ups.Port = server.Port;
        ups.Ups = "nas";
        ups.User = "tester";
        ups.Password = "pw";
        ups.PortName = "nas@127.0.0.1:" + std::to_string(server.Port);
        ups.PollSeconds = 1;
        TRecordingSink sink;
        std::unique_ptr<IUpsSource> source = StartMonitoring(state, ups, &sink);
        ASSERT_TRUE(
            sink.WaitUntil([](const auto& m) { return Has(m, WM_APC_CONNECTION, 1); }, 10s));
        // The sink is no window: the state is fed by hand.
        state.Connection(true, {});
        EXPECT_FALSE(state.AskSelfTest("someone").has_value());
        ASSERT_TRUE(log.WaitFor(
            "INSTCMD test.battery.start (asked by someone): " + std::string(word), 1, 5s))
            << ::testing::PrintToString(log.Lines());
        // The answer reaches the state after its line.
        for (int i = 0; i < 500 && state.Snapshot().SelfTest.Answer != word; ++i)
            std::this_thread::sleep_for(10ms);
        const TSelfTestRecord t = state.Snapshot().SelfTest;
        EXPECT_EQ(t.Running, std::string(word) == "OK");
        EXPECT_EQ(t.Answer, word);
        const std::vector<std::string> requests = server.Requests();
        EXPECT_EQ(std::count(requests.begin(), requests.end(), "INSTCMD nas test.battery.start"),
                  1);
        StopMonitoring(state, source);
        RepeatedFailures().Flush();
    }
}

// A member of a poller that records what the poller's thread does with it;
// with a port, its own connection goes to the server there.
class TRecordedMember : public INutPolled {
public:
    TRecordedMember(std::string name, std::vector<std::string>& steps, std::mutex& lock,
                    std::set<std::thread::id>& threads, int port = 0)
        : FName(std::move(name)), FSteps(steps), FLock(lock), FThreads(threads) {
        std::string problem;
        if (port > 0) EXPECT_TRUE(FConnection.Open("127.0.0.1", port, 2000, problem)) << problem;
    }
    int PollMs() const override { return 50; }
    int TimeoutMs() const override { return 2000; }
    std::optional<TNutPollRequest> Begin() override {
        Record("begin " + FName);
        if (!FConnection.IsOpen()) return std::nullopt;
        return TNutPollRequest{FName, false};
    }
    TNutConnection* Own() override { return FConnection.IsOpen() ? &FConnection : nullptr; }
    void Finish(const TNutAnswer* answer) override {
        Record("finish " + FName + " " +
               (answer ? answer->Vars.count("ups.status") ? answer->Vars.at("ups.status")
                                                            : "ERR " + answer->ErrorWord
                       : std::string("alone")));
        // A member whose server keeps it waiting, until it is let go.
        while (Hold.load()) std::this_thread::sleep_for(1ms);
    }
    std::atomic<bool> Hold{false};

private:
    void Record(const std::string& what) {
        std::lock_guard<std::mutex> guard(FLock);
        FSteps.push_back(what);
        FThreads.insert(std::this_thread::get_id());
    }
    const std::string FName;
    std::vector<std::string>& FSteps;
    std::mutex& FLock;
    std::set<std::thread::id>& FThreads;
    TNutConnection FConnection;
};

// The UPS of one server are polled on one thread, in rounds: each asks over
// its own connection, all the requests first, and the replies are read at
// the next round; a UPS that asks nothing (it connects) polls alone there
// and then; one removed while another waits is let go at once.
TEST(NutPoller, OneThreadAsksTheUpsOfAServerInRounds) {
    TScriptedServer serverA([](const std::string& line) -> std::string {
        return line == "GET VAR a ups.status" ? "VAR a ups.status \"OL\"\n" : "ERR UNKNOWN-UPS\n";
    });
    TScriptedServer serverB([](const std::string& line) -> std::string {
        return line == "GET VAR b ups.status" ? "ERR DATA-STALE\n" : "ERR UNKNOWN-UPS\n";
    });
    std::vector<std::string> steps;
    std::mutex lock;
    std::set<std::thread::id> threads;
    TRecordedMember a("a", steps, lock, threads, serverA.Port),
        b("b", steps, lock, threads, serverB.Port), c("c", steps, lock, threads);
    const auto count = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return steps.size();
    };
    // Waits for the step to come after the first `from`.
    const auto waitFor = [&](const std::string& step, size_t from) {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard<std::mutex> guard(lock);
                if (std::find(steps.begin() + std::min(from, steps.size()), steps.end(), step) !=
                    steps.end())
                    return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    };
    std::shared_ptr<TNutPoller> poller = TNutPoller::Of("127.0.0.1", serverA.Port);
    EXPECT_EQ(TNutPoller::Of("127.0.0.1", serverA.Port), poller);
    EXPECT_NE(TNutPoller::Of("127.0.0.1", serverB.Port), poller);
    poller->Add(&a);
    poller->Add(&b);
    poller->Add(&c);
    for (int i = 0; i < 500 && count() < 24; ++i) std::this_thread::sleep_for(10ms);
    {
        std::lock_guard<std::mutex> guard(lock);
        ASSERT_GE(steps.size(), 24u);
        // The first round may have begun before all three were in. What a
        // round asks is read at the next, before it begins again: the
        // replies have come while the thread slept.
        const std::vector<std::string> round = {"finish a OL", "finish b ERR DATA-STALE",
                                                "begin a",     "begin b",
                                                "begin c",     "finish c alone"};
        size_t at = 0;
        while (at < 12 && !std::equal(round.begin(), round.end(), steps.begin() + at)) ++at;
        ASSERT_LT(at, 12u) << ::testing::PrintToString(steps);
        EXPECT_EQ(std::vector<std::string>(steps.begin() + at + 6, steps.begin() + at + 12), round);
        EXPECT_EQ(threads.size(), 1u);
        EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    }
    // Each over its one connection, for all the rounds.
    EXPECT_EQ(serverA.Connections.load(), 1);
    EXPECT_EQ(serverB.Connections.load(), 1);
    for (const auto& [server, request] :
         {std::pair{&serverA, "GET VAR a ups.status"}, std::pair{&serverB, "GET VAR b ups.status"}}) {
        const std::vector<std::string> requests = server->Requests();
        EXPECT_GE(requests.size(), 3u);
        for (const std::string& r : requests) EXPECT_EQ(r, request);
    }
    // a waits in its Finish: b and c are removed without waiting for it.
    a.Hold = true;
    ASSERT_TRUE(waitFor("finish a OL", count()));
    const auto started = std::chrono::steady_clock::now();
    poller->Remove(&b);
    poller->Remove(&c);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    a.Hold = false;
    // Alone now, a goes on as before.
    EXPECT_TRUE(waitFor("finish a OL", count()));
    poller->Remove(&a);
    // Nothing is called on a member once Remove has returned.
    const size_t after = count();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(count(), after);
    poller.reset();  // the last owner: its thread ends
}

}  // namespace

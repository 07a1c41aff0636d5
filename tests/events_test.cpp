// The power events: derived from the monitor's state with their delays and
// margins (time through the injectable tick), the command line without a
// shell, the child process's limits, the mail and the webhook's texts, and
// the runner's limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "events/ActionRunner.h"
#include "events/ChildProcess.h"
#include "events/EventActions.h"
#include "events/PowerEvents.h"
#include "support/CommandLine.h"
#include "support/Tick.h"
#include "tests/RecordingLog.h"
#include "tests/StepTick.h"
#include "tests/TestFiles.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ------------------------------------------------------------ the tracker

// The monitor and a tracker, time in quarter seconds as the service looks.
struct TRig {
    explicit TRig(TEventLimits limits = {}) : Tracker(limits) {
        SetTickSource(&Tick);
        Monitor.Start("/dev/ttyS0", "QfjPCX");
        Monitor.Connection(true, {});
        Q("08");
        Q("08");
    }
    ~TRig() { SetTickSource(nullptr); }
    void Look() {
        for (const TPowerEvent& e : Tracker.Update(Monitor.Snapshot(), Tick.Value)) {
            Told.push_back(EventName(e.Kind));
            Events.push_back(e);
        }
    }
    void Step(double seconds) {
        const uint32_t end = Tick.Value + uint32_t(seconds * 1000);
        do {
            Tick.Value = int32_t(end - Tick.Value) > 250 ? Tick.Value + 250 : end;
            Look();
        } while (Tick.Value != end);
    }
    void Q(const char* reply) { Reply('Q', reply); }
    void Reply(char command, const char* reply) {
        Monitor.Reply(command, reply, Tick.Value), Look();
    }

    TStepTick Tick{0xFFFFF000u};  // the counter wraps during the tests
    TMonitorState Monitor;
    TEventTracker Tracker;
    std::vector<std::string> Told;
    std::vector<TPowerEvent> Events;
};

using Names = std::vector<std::string>;

TEST(EventTracker, APowerFailureAndItsEnd) {
    TRecordingLog log;
    TRig r;
    r.Reply('f', "80.0");
    r.Q("10");
    EXPECT_TRUE(r.Told.empty());  // one reading is no word yet
    r.Q("10");
    r.Step(30);
    r.Q("50"), r.Q("50");
    r.Q("08"), r.Q("08");
    r.Step(5);
    EXPECT_EQ(r.Told, (Names{"ONBATT", "LOWBATT", "ONLINE"}));
    // A reply that cannot be read changes nothing.
    r.Q("ERROR: timeout"), r.Q("FF"), r.Q("FF");
    EXPECT_EQ(r.Told.size(), 3u);
}

// OnBatteryDelay: a shorter failure is one line and nothing else; LOWBATT,
// SHUTDOWN and FSD do not wait and bring ONBATT with them.
TEST(EventTracker, ABlipShorterThanTheDelayIsQuiet) {
    TRecordingLog log;
    TEventLimits limits;
    limits.OnBatteryDelaySeconds = 10;
    TRig r(limits);
    r.Q("10"), r.Q("10");
    r.Step(9.5);
    r.Q("08"), r.Q("08");
    r.Step(60);
    EXPECT_TRUE(r.Told.empty());
    EXPECT_EQ(log.Count("События: питание от батарей меньше 10 с (OnBatteryDelay)"), 1u);

    r.Q("10"), r.Q("10");
    r.Step(10);
    EXPECT_EQ(r.Told, (Names{"ONBATT"}));
    r.Q("08"), r.Q("08");
    r.Q("10"), r.Q("10");
    r.Step(1);
    r.Q("50"), r.Q("50");
    EXPECT_EQ(r.Told, (Names{"ONBATT", "ONLINE", "ONBATT", "LOWBATT"}));

    r.Q("08"), r.Q("08");
    r.Told.clear();
    r.Q("10"), r.Q("10");
    TShutdownRecord shutdown;
    shutdown.Armed = true, shutdown.Stage = TShutdownStage::Countdown;
    shutdown.Decisions = 1, shutdown.Reason = "x";
    r.Monitor.SetShutdownRecord(shutdown);
    r.Step(0);
    shutdown.Stage = TShutdownStage::Idle, shutdown.Cancellations = 1;
    r.Monitor.SetShutdownRecord(shutdown);
    r.Step(0);
    r.Monitor.ForceShutdown("upsmon@127.0.0.2");
    r.Step(0);
    EXPECT_EQ(r.Told, (Names{"ONBATT", "SHUTDOWN", "SHUTDOWNCANCEL", "FSD"}));
}

// The protective shutdown as its policy records it: each decision with the
// seconds of its countdown (also one of 0 s, whose stage is past before the
// look: it was once missed), and each end of the command with its exit status.
TEST(EventTracker, EachDecisionAndEachEndOfTheCommandIsTold) {
    TRig r;
    TShutdownRecord shutdown;
    shutdown.Armed = true, shutdown.Stage = TShutdownStage::Countdown;
    shutdown.Decisions = 1, shutdown.CountdownSeconds = 30;
    shutdown.Reason = "\xc1\xe0\xf2\xe0\xf0\xe5\xff.";  // "Батарея." in Windows-1251
    r.Monitor.SetShutdownRecord(shutdown), r.Look();
    shutdown.Stage = TShutdownStage::Command, shutdown.Decisions = 2;
    shutdown.CountdownSeconds = 0, shutdown.CommandStarted = true, shutdown.CommandsRun = 1;
    r.Monitor.SetShutdownRecord(shutdown), r.Look();
    struct {
        bool started;
        int exitStatus, signal;
        const char* message;
    } const ends[] = {
        {true, 3, 0, "Команда выключения компьютера завершилась с кодом 3"},
        {true, 137, 9, "Команда выключения компьютера прервана сигналом 9"},
        {false, 127, 0, "Команда выключения компьютера не запустилась"},
    };
    for (const auto& end : ends) {
        shutdown.CommandStarted = end.started, shutdown.ExitStatus = end.exitStatus;
        shutdown.Signal = end.signal, ++shutdown.CommandsEnded;
        r.Monitor.SetShutdownRecord(shutdown), r.Look();
    }
    ASSERT_EQ(r.Told, (Names{"SHUTDOWN", "SHUTDOWN", "SHUTDOWNCMD", "SHUTDOWNCMD", "SHUTDOWNCMD"}));
    EXPECT_EQ(r.Events[0].Message, "Выключение компьютера через 30 с: Батарея.");
    EXPECT_EQ(r.Events[1].Message, "Выключение компьютера сейчас: Батарея.");
    EXPECT_FALSE(r.Events[0].ExitStatus);
    for (size_t i = 0; i < std::size(ends); ++i) {
        SCOPED_TRACE(ends[i].message);
        EXPECT_EQ(r.Events[2 + i].Message, ends[i].message);
        EXPECT_EQ(r.Events[2 + i].ExitStatus, ends[i].exitStatus);
    }
}

TEST(EventTracker, ALostLineIsToldAfterItsDelayAndItsReturnOnlyThen) {
    TRecordingLog log;
    TEventLimits limits;
    limits.LinkLostDelaySeconds = 30;
    TRig r(limits);
    r.Monitor.Connection(false, {}), r.Step(29);
    r.Monitor.Connection(true, {}), r.Step(60);
    EXPECT_TRUE(r.Told.empty());
    EXPECT_EQ(log.Count("связь с ИБП прерывалась ненадолго"), 1u);
    r.Monitor.Connection(false, {}), r.Step(31);
    r.Monitor.Connection(true, {}), r.Step(1);
    EXPECT_EQ(r.Told, (Names{"COMMBAD", "COMMOK"}));
    // STOP and a new START are no loss.
    r.Monitor.Stop(), r.Monitor.Connection(false, {}), r.Step(60);
    r.Monitor.Start("/dev/ttyS0", "Q"), r.Step(60);
    EXPECT_EQ(r.Told.size(), 2u);
}

// Each threshold once as it is passed, not again on the edge, and again
// only after it has cleared by its margin.
TEST(EventTracker, ThresholdsWithTheirMargins) {
    TRecordingLog log;
    TEventLimits limits;
    limits.LoadAbovePercent = 80;
    limits.RuntimeBelowMinutes = 10;
    limits.TemperatureAboveC = 40;
    TRig r(limits);
    for (const char* load : {"79.0", "81.0", "79.0", "81.0", "75.0", "80.5"}) r.Reply('P', load);
    EXPECT_EQ(r.Told, (Names{"LOADHIGH", "LOADHIGH"}));
    r.Told.clear();
    r.Reply('j', "0005:");  // on line: no runtime event
    EXPECT_TRUE(r.Told.empty());
    r.Q("10"), r.Q("10");
    r.Reply('j', "0009"), r.Reply('j', "0011"), r.Reply('j', "0009"), r.Reply('j', "0013");
    r.Reply('j', "0008");
    r.Reply('j', "garbage");
    EXPECT_EQ(r.Told, (Names{"ONBATT", "RUNTIMELOW", "RUNTIMELOW"}));
    r.Told.clear();
    for (const char* c : {"39.0", "41.0", "38.0", "41.0", "37.0", "40.1"}) r.Reply('C', c);
    EXPECT_EQ(r.Told, (Names{"TEMPHIGH", "TEMPHIGH"}));
    r.Told.clear();
    for (const char* x : {"OK", "BT", "BT", "NO", "NG", "OK", "NG"}) r.Reply('X', x);
    EXPECT_EQ(r.Told, (Names{"SELFTESTFAIL", "SELFTESTFAIL", "SELFTESTFAIL"}));
}

TEST(EventNames, EveryNameAndBack) {
    for (int i = 0; i < kEventKinds; ++i) {
        const std::string name = EventName(TEventKind(i));
        EXPECT_EQ(EventByName(name), TEventKind(i));
        std::string lower = name;
        for (char& c : lower) c = char(std::tolower(uint8_t(c)));
        EXPECT_EQ(EventByName(lower), TEventKind(i));
        EXPECT_FALSE(EventMessage(TEventKind(i), {}).empty());
    }
    EXPECT_FALSE(EventByName("ONBAT"));
    // Critical on the desktop: the power failing, the battery low, a shutdown.
    for (int i = 0; i < kEventKinds; ++i) {
        const TEventKind kind = TEventKind(i);
        const bool critical = kind == TEventKind::OnBattery || kind == TEventKind::LowBattery ||
                              kind == TEventKind::Shutdown || kind == TEventKind::ForcedShutdown ||
                              kind == TEventKind::ShutdownCommand;
        EXPECT_EQ(EventUrgency(kind), critical ? TUrgency::Critical : TUrgency::Normal);
    }
    TEventReadings r;
    r.Charge = 81;
    r.Temperature = 36.5;
    EXPECT_EQ(ParseReadingsText(ReadingsText(r)).Charge, 81);
    EXPECT_EQ(ParseReadingsText(ReadingsText(r)).Temperature, 36.5);
    EXPECT_FALSE(ParseReadingsText("charge=x\nload\n").Charge);
}

// ------------------------------------------------- without a shell, verbatim

TEST(CommandLine, BlanksSplitAndDoubleQuotesGroupNothingElse) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {"  /bin/echo   a\tb ", {"/bin/echo", "a", "b"}},
        {"notify \"two words\" x\"y z\"w", {"notify", "two words", "xy zw"}},
        {"a \"\" b", {"a", "", "b"}},
        {"$(id) ; `id` 'q' \\n *", {"$(id)", ";", "`id`", "'q'", "\\n", "*"}},
        {"open \"to the end", {"open", "to the end"}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;
}

class ChildTest : public testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        Dir = MakeTempDir("ulmora-child");
    }
    void TearDown() override { fs::remove_all(Dir); }
    std::string Dir;
    std::atomic<bool> Stop{false};
};

TEST_F(ChildTest, ArgumentsAndEnvironmentArriveVerbatim) {
    const std::string hostile = "$(touch " + Dir + "pwned); `id` \"q\" 'q' ; Батарея разряжена";
    const TChildResult r = RunChild(
        {"/bin/sh", "-c", "printf '%s|' \"$@\"; printf '%s' \"$NOTIFYTYPE=$ULMORA_MESSAGE\"", "sh",
         hostile, "two words"},
        {"NOTIFYTYPE=ONBATT", "ULMORA_MESSAGE=" + hostile}, "", 30, Stop);
    ASSERT_TRUE(r.Started) << r.StartError;
    EXPECT_EQ(r.ExitStatus, 0);
    EXPECT_EQ(r.Output, hostile + "|two words|ONBATT=" + hostile);
    EXPECT_FALSE(fs::exists(Dir + "pwned"));
}

TEST_F(ChildTest, TheInputGoesInAndAMissingProgramIsTold) {
    TChildResult r = RunChild({"cat"}, {}, "the mail\n", 30, Stop);
    EXPECT_EQ(r.Output, "the mail\n");
    r = RunChild({Dir + "no-such-program"}, {}, "", 30, Stop);
    EXPECT_FALSE(r.Started);
    EXPECT_THAT(r.StartError, testing::HasSubstr("No such file"));
}

// A command past its time is ended with its whole group: a child it left
// running in the background goes too.
TEST_F(ChildTest, AHangingCommandIsEndedWithItsGroup) {
    const std::string pidFile = Dir + "grandchild";
    const auto start = std::chrono::steady_clock::now();
    const TChildResult r = RunChild(
        {"/bin/sh", "-c", "sleep 300 & echo $! > " + pidFile + "; sleep 300"}, {}, "", 1, Stop);
    EXPECT_TRUE(r.TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    const pid_t grandchild = std::stoi(ReadFile(pidFile));
    // Gone, or a zombie of init's that no signal reaches any more.
    for (int i = 0;
         i < 200 && kill(grandchild, 0) == 0 &&
         ReadFile("/proc/" + std::to_string(grandchild) + "/stat").find(" Z ") == std::string::npos;
         ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(kill(grandchild, 0) != 0 ||
                ReadFile("/proc/" + std::to_string(grandchild) + "/stat").find(" Z ") !=
                    std::string::npos);
}

// --------------------------------------------------- the mail and the webhook

TEST(EventTexts, TheMailIsEncodedForAnyMailSystem) {
    TPowerEvent e;
    e.Kind = TEventKind::LowBattery;
    e.Message = "Батарея ИБП разряжена, заряд батареи 9 %, осталось 3 мин — и ещё длинный текст";
    e.Time = 1797500000;
    e.Readings.Charge = 9;
    const std::string mail = MailText(e, "rack", "ups@example.org", {"a@example.org", "b@x.org"});
    const size_t bodyAt = mail.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos);
    const std::string headers = mail.substr(0, bodyAt);
    EXPECT_THAT(headers, testing::HasSubstr("To: a@example.org, b@x.org\r\n"));
    EXPECT_THAT(headers, testing::HasSubstr("Content-Type: text/plain; charset=UTF-8"));
    // Nothing but ASCII in the headers, and no line of it longer than 78.
    for (const char c : mail) ASSERT_LT(uint8_t(c), 0x80);
    size_t start = 0;
    for (size_t end; (end = mail.find("\r\n", start)) != std::string::npos; start = end + 2)
        EXPECT_LE(end - start, 78u) << mail.substr(start, end - start);
    EXPECT_THAT(headers, testing::HasSubstr("Subject: =?UTF-8?B?"));
}

TEST(EventTexts, TheWebhookBodyAndWhatTheLogMaySayOfAUrl) {
    TPowerEvent e;
    e.Kind = TEventKind::OnBattery;
    e.Message = "a \"quoted\"\nline\\ и \x01";
    e.Time = 0;
    e.Readings.Load = 42.5;
    const std::string json = WebhookJson(e, "ups");
    EXPECT_THAT(json, testing::HasSubstr(R"("event":"ONBATT")"));
    EXPECT_THAT(json, testing::HasSubstr(R"("message":"a \"quoted\"\nline\\ и \u0001")"));
    EXPECT_THAT(json, testing::HasSubstr(R"("readings":{"load":42.5})"));
    EXPECT_EQ(UrlForLog("https://user:token@ntfy.example.org:8443/topic?auth=secret#x"),
              "https://ntfy.example.org");
    EXPECT_EQ(UrlForLog("http://127.0.0.1:9/hook"), "http://127.0.0.1");
    EXPECT_EQ(UrlForLog("not a url"), "");
    EXPECT_THAT(IsoTime(0),
                testing::MatchesRegex(
                    "19(69|70)-[0-9]+-[0-9]+T[0-9]+:[0-9]+:[0-9]+[+-][0-9][0-9]:[0-9][0-9]"));
}

// ------------------------------------------------------------- the runner

// An action that counts its runs and may hold them until released.
class TFakeAction : public IEventAction {
public:
    std::string Name() const override { return "fake"; }
    TActionOutcome Run(const TPowerEvent& event, const std::atomic<bool>& stop) override {
        std::unique_lock<std::mutex> lock(Lock);
        ++Running;
        MaxRunning = std::max(MaxRunning, Running);
        Messages.push_back(event.Message);
        Changed.notify_all();
        // The stop flag is looked at as the real actions look at it.
        while (!Changed.wait_for(lock, 10ms, [&] { return !Hold || stop; })) {
        }
        --Running;
        ++Done;
        Changed.notify_all();
        return {true, "ok"};
    }
    bool WaitDone(int n) {
        std::unique_lock<std::mutex> lock(Lock);
        return Changed.wait_for(lock, 30s, [&] { return Done >= n; });
    }
    bool WaitRunning(int n) {
        std::unique_lock<std::mutex> lock(Lock);
        return Changed.wait_for(lock, 30s, [&] { return Running >= n; });
    }
    void Release() {
        std::lock_guard<std::mutex> guard(Lock);
        Hold = false;
        Changed.notify_all();
    }
    std::mutex Lock;
    std::condition_variable Changed;
    bool Hold = false;
    int Running = 0, MaxRunning = 0, Done = 0;
    std::vector<std::string> Messages;
};

TPowerEvent Event(TEventKind kind, const std::string& message) {
    TPowerEvent e;
    e.Kind = kind;
    e.Message = message;
    return e;
}

// A flood: the actions of ten events in the minute, the rest counted and
// told once the minute is over, in one line and one last action.
TEST(ActionRunner, AFloodIsBoundedAndSummarised) {
    TRecordingLog log;
    TStepTick tick;
    SetTickSource(&tick);
    auto owned = std::make_unique<TFakeAction>();
    TFakeAction& action = *owned;
    std::vector<std::unique_ptr<IEventAction>> actions;
    actions.push_back(std::move(owned));
    {
        TActionRunner runner(std::move(actions));
        for (int i = 0; i < 40; ++i)
            runner.Submit(Event(i % 2 ? TEventKind::OnLine : TEventKind::OnBattery,
                                "event " + std::to_string(i)));
        ASSERT_TRUE(action.WaitDone(10));
        EXPECT_EQ(log.Count("больше 10 событий в минуту"), 1u);
        tick.Value += TActionRunner::kMinuteMs;
        ASSERT_TRUE(action.WaitDone(11));
        EXPECT_TRUE(log.WaitFor("за минуту без действий осталось событий: 30 (ONBATT, ONLINE)"));
        EXPECT_THAT(action.Messages.back(),
                    testing::HasSubstr("event 39; и ещё событий без уведомления за минуту: 30"));
        std::lock_guard<std::mutex> guard(action.Lock);
        EXPECT_EQ(action.Done, 11);
    }
    SetTickSource(nullptr);
}

// Four at once; the rest wait; stopping ends those that run.
TEST(ActionRunner, FourAtOnceAndTheStopEndsThem) {
    TRecordingLog log;
    std::vector<std::unique_ptr<IEventAction>> actions;
    std::vector<TFakeAction*> fakes;
    for (int i = 0; i < 6; ++i) {
        actions.push_back(std::make_unique<TFakeAction>());
        fakes.push_back(static_cast<TFakeAction*>(actions.back().get()));
        fakes.back()->Hold = true;
    }
    {
        TActionRunner runner(std::move(actions));
        runner.Submit(Event(TEventKind::OnBattery, "x"));
        int running = 0;
        for (int i = 0; i < 2000 && running < 4; ++i) {
            running = 0;
            for (TFakeAction* f : fakes) {
                std::lock_guard<std::mutex> guard(f->Lock);
                running += f->Running;
            }
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(running, 4);
        EXPECT_EQ(runner.Busy(), 6u);
    }
    EXPECT_EQ(log.Count("при остановке не запущено действий: 2"), 1u);
}

}  // namespace

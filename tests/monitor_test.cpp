// The monitor's state without a window: the power state from the register,
// the alerts and the line; lost and regained lines; the latest replies and
// their freshness on the tick; the forced-shutdown latch; the observers; and
// the feed that the window and the headless monitor share.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "monitor/MonitorFeed.h"
#include "monitor/MonitorState.h"
#include "monitor/PowerStatus.h"
#include "monitor/ReadingText.h"
#include "monitor/SelfTest.h"
#include "monitor/SelfTestSchedule.h"
#include "monitor/UpsSet.h"
#include "settings/_globals.h"
#include "support/Cp1251.h"
#include "support/RepeatedLines.h"
#include "support/Tick.h"
#include "tests/RecordingLog.h"
#include "tests/StepTick.h"
#include "tests/TestFiles.h"

namespace {

// Each row starts from a fresh monitor that has been given START but no connection, plays its
// events in order and names the state they must leave. Because the rows share nothing, one can be
// added or moved without touching the others.
TEST(MonitorState, PowerStateFollowsTheRegisterTheAlertsAndTheLine) {
    struct Case {
        const char* name;
        std::function<void(TMonitorState&)> events;
        TPowerState state;
    };
    // Connects with empty capabilities, so a row's outcome comes from its events and not from
    // anything known of the unit.
    const auto connected = [](TMonitorState& s) { s.Connection(true, {}); };
    // Feeds a status register reply as two hex digits. The digits are bits that combine: 50 is 10
    // (on battery) with 40 (battery low), and 28 is 08 (on line) with 20 (overload), which shows
    // as a fault although the mains is there.
    const auto q = [](TMonitorState& s, const char* reply) { s.Reply('Q', reply, 1); };
    const Case cases[] = {
        {"never connected", [](TMonitorState&) {}, TPowerState::Disconnected},
        {"connected, nothing heard", connected, TPowerState::OnLine},
        {"register on line", [&](TMonitorState& s) { connected(s), q(s, "08"); },
         TPowerState::OnLine},
        {"register on battery", [&](TMonitorState& s) { connected(s), q(s, "10"); },
         TPowerState::OnBattery},
        {"register on battery and low", [&](TMonitorState& s) { connected(s), q(s, "50"); },
         TPowerState::BatteryLow},
        {"register overload", [&](TMonitorState& s) { connected(s), q(s, "28"); },
         TPowerState::Fault},
        {"register replace battery and overload",
         [&](TMonitorState& s) { connected(s), q(s, "A8"); }, TPowerState::Fault},
        {"not available yet leaves the alert",
         [&](TMonitorState& s) { connected(s), s.Alert('!'), q(s, "SM"); }, TPowerState::OnBattery},
        {"a failed poll leaves the alert",
         [&](TMonitorState& s) { connected(s), s.Alert('!'), q(s, "ERROR: timeout 10"); },
         TPowerState::OnBattery},
        {"alert on battery", [&](TMonitorState& s) { connected(s), s.Alert('!'); },
         TPowerState::OnBattery},
        {"alert back on line", [&](TMonitorState& s) { connected(s), s.Alert('!'), s.Alert('$'); },
         TPowerState::OnLine},
        {"low battery stays low on line until recharged",
         [&](TMonitorState& s) { connected(s), s.Alert('!'), s.Alert('%'), s.Alert('$'); },
         TPowerState::BatteryLow},
        {"recharged", [&](TMonitorState& s) { connected(s), s.Alert('%'), s.Alert('+'); },
         TPowerState::OnLine},
        {"abnormal until cleared", [&](TMonitorState& s) { connected(s), s.Alert('?'); },
         TPowerState::Fault},
        {"abnormal cleared", [&](TMonitorState& s) { connected(s), s.Alert('?'), s.Alert('='); },
         TPowerState::OnLine},
        {"replace battery", [&](TMonitorState& s) { connected(s), s.Alert('#'); },
         TPowerState::Fault},
        {"load about to go off", [&](TMonitorState& s) { connected(s), s.Alert('*'); },
         TPowerState::BatteryLow},
        {"the register overrules an older alert",
         [&](TMonitorState& s) { connected(s), s.Alert('!'), q(s, "08"); }, TPowerState::OnLine},
        {"accessory alarm changes nothing", [&](TMonitorState& s) { connected(s), s.Alert('&'); },
         TPowerState::OnLine},
        {"a lost line shows no state",
         [&](TMonitorState& s) { connected(s), s.Alert('!'), s.Connection(false, {}); },
         TPowerState::Disconnected},
        // The UPS's word on the battery holds across the line's loss: only
        // the UPS itself ($, +, a register) takes it back.
        {"a new line keeps what the UPS said of its battery",
         [&](TMonitorState& s) {
             // The alerts leave the UPS on battery and low. The loss hides that as Disconnected,
             // and the reconnection must bring back BatteryLow without any new word from the UPS.
             connected(s), s.Alert('!'), s.Alert('%'), s.Connection(false, {}), connected(s);
         },
         TPowerState::BatteryLow},
        {"and forgets the rest",
         [&](TMonitorState& s) {
             // Either alert alone shows a fault. Neither outlives the lost line, so the
             // reconnected monitor falls back to OnLine as if nothing had been heard.
             connected(s), s.Alert('?'), s.Alert('#'), s.Connection(false, {}), connected(s);
         },
         TPowerState::OnLine},
        {"a new START knows nothing yet",
         [&](TMonitorState& s) {
             // Stop and Start between the two connections are what separate this row from a mere
             // line loss: here even the on-battery alert is dropped, and OnLine is the state of a
             // connection with nothing heard.
             connected(s), s.Alert('!'), s.Stop(), s.Start("", ""), connected(s);
         },
         TPowerState::OnLine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TMonitorState monitor;
        // Without Start the rows would not test the line at all, since a monitor that was never
        // started counts as Stopped.
        monitor.Start("/dev/ttyS0", "Q");
        c.events(monitor);
        EXPECT_EQ(monitor.State(), c.state);
        // The state is worked out in two places, on the live monitor and on a copied snapshot.
        // Both must give the same answer for the same events.
        EXPECT_EQ(monitor.Snapshot().State(), c.state);
    }
}

// What decides (the protective shutdown, the status served to other
// machines) goes by the UPS's word twice: two register readings in a row, or
// an alert and a reading after it. The latest word alone, one reading or one
// alert, changes what the window shows and nothing else.
TEST(MonitorState, TheConfirmedPowerNeedsTheUpssWordTwice) {
    struct Case {
        const char* name;
        const char* events;  // a register reading as two hex digits, else an alert
        // The two flags are confirmed separately. In "10 50" both readings say on battery but only
        // the second says low, so the first flag is set and the second is not.
        bool onBattery, batteryLow;
    };
    // Order matters within a pair: "! 10" confirms because the reading follows the alert, while
    // "10 !" does not. FF sets 08 and 10 together, so it is skipped and does not break the pair
    // around it in "10 FF 10". Taking a flag back needs two words as well: in "50 50 $ 08" the
    // alert and the reading clear on battery, but low stays until + and another 08.
    const Case cases[] = {
        {"one register", "50", false, false},
        {"two registers", "50 50", true, true},
        {"two registers that disagree on the battery", "10 50", true, false},
        {"an alert and a register", "! 10", true, false},
        {"alerts and a register", "! % 50", true, true},
        {"a register and an alert", "10 !", false, false},
        {"two alerts", "! !", false, false},
        {"a register the alert contradicts", "10 $ 10", false, false},
        {"the same, once more", "10 $ 10 10", true, false},
        {"on line and on battery at once is no reading", "10 FF 10", true, false},
        {"nor is it one when repeated", "FF FF", false, false},
        {"not available yet is no reading", "! SM 10", true, false},
        {"power back needs it twice too", "50 50 08", true, true},
        {"power back", "50 50 $ 08", false, true},
        {"recharged", "50 50 $ 08 + 08", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TMonitorState monitor;
        monitor.Start("/dev/ttyS0", "Q");
        monitor.Connection(true, {});
        std::istringstream events(c.events);
        for (std::string e; events >> e;) {
            // The length alone tells the kinds apart: one character is an alert, anything longer
            // goes in as a register reply. That is how "SM" reaches the register path and can be
            // ignored there.
            if (e.size() == 1)
                monitor.Alert(uint8_t(e[0]));
            else
                monitor.Reply('Q', e, 1);
        }
        // The flags are read from one snapshot, so both belong to the same moment.
        const TPowerFlags p = monitor.Snapshot().Power;
        EXPECT_EQ(p.OnBatteryConfirmed, c.onBattery);
        EXPECT_EQ(p.BatteryLowConfirmed, c.batteryLow);
        // What the UPS said last still shows.
        if (std::string(c.events) == "one register") {
            EXPECT_EQ(monitor.State(), TPowerState::BatteryLow);
        }
    }
    // The confirmed word holds across a lost line, and a new START forgets it.
    TMonitorState monitor;
    // Two equal readings confirm low battery before the line drops, so the flag checked after the
    // reconnection can only come from before the loss.
    monitor.Start("/dev/ttyS0", "Q");
    monitor.Connection(true, {});
    monitor.Reply('Q', "50", 1);
    monitor.Reply('Q', "50", 2);
    monitor.Connection(false, {});
    monitor.Connection(true, {});
    EXPECT_TRUE(monitor.Snapshot().Power.BatteryLowConfirmed);
    monitor.Stop();
    monitor.Start("/dev/ttyS0", "Q");
    // A single 50 after the new START. Had the earlier readings survived, this one would make a
    // pair and the flag would be set; it must start again from one word.
    monitor.Reply('Q', "50", 3);
    EXPECT_FALSE(monitor.Snapshot().Power.BatteryLowConfirmed);
}

TEST(MonitorState, OnlyALineThatHadBeenConnectedIsLostAndRegained) {
    using C = TConnectionChange;
    using R = TRunState;
    struct Case {
        const char* name;
        // One character per event keeps the order readable: "S+-+" is START, connected, lost,
        // regained.
        const char* events;  // S START, T STOP, + connected, - disconnected
        // Holds an entry for each + or - only, as START and STOP return no change. "S+T-"
        // therefore expects two entries, not four.
        std::vector<C> changes;
        R run;  // at the end
    };
    // Lost needs a connection before it, Regained needs a loss before it, and repeated notices of
    // the same kind give None. STOP ends the run: notices that come after it change neither the
    // result nor the Stopped state. A new START forgets the loss, so the next connection is a
    // first one and not Regained.
    const Case cases[] = {
        {"first connection", "S+", {C::None}, R::Connected},
        {"no unit at START", "S---", {C::None, C::None, C::None}, R::Starting},
        {"lost once, however many notices", "S+---", {C::None, C::Lost, C::None, C::None}, R::Lost},
        {"lost and regained", "S+-+", {C::None, C::Lost, C::Regained}, R::Connected},
        {"twice", "S+-+-+", {C::None, C::Lost, C::Regained, C::Lost, C::Regained}, R::Connected},
        {"STOP is the operator's doing", "S+T-", {C::None, C::None}, R::Stopped},
        {"even a late connected notice", "S+T+-", {C::None, C::None, C::None}, R::Stopped},
        {"a new START after a loss", "S+-TS+", {C::None, C::Lost, C::None}, R::Connected},
        {"never started", "", {}, R::Stopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TMonitorState monitor;
        std::vector<C> changes;
        for (const char* e = c.events; *e; ++e) {
            if (*e == 'S') monitor.Start("/dev/ttyS0", "Q");
            if (*e == 'T') monitor.Stop();
            if (*e == '+' || *e == '-') changes.push_back(monitor.Connection(*e == '+', {}));
        }
        EXPECT_EQ(changes, c.changes);
        // Checked apart from the changes, since a late connected notice after STOP could return
        // None and still wrongly move the run state.
        EXPECT_EQ(monitor.Snapshot().Run, c.run);
    }
}

TEST(MonitorState, RepliesAreKeptWithTheirTimeAndGoStaleAfterFifteenSeconds) {
    TStepTick tick;
    // This is 4096 ms before the 32-bit counter wraps, so adding 14000 brings it to 9904. Ages
    // have to be taken by unsigned subtraction; comparing the ticks directly would make the new
    // reply look older than the connection.
    tick.Value = 0xFFFFF000u;  // across the counter's wrap
    SetTickSource(&tick);
    TMonitorState monitor;
    monitor.Start("/dev/ttyUSB0", "LQ");
    // Started but not connected: there is no data yet, so even the current tick is not fresh.
    EXPECT_FALSE(monitor.Snapshot().Fresh(tick.Value));
    TUlmoraCaps caps;
    caps.Model = "SMART-UPS 1000";
    caps.RatedVA = 1000;
    monitor.Connection(true, caps);
    TMonitorSnapshot s = monitor.Snapshot();
    // The connection itself counts as data. A unit that has just answered is fresh before its
    // first polled reply.
    EXPECT_TRUE(s.Fresh(tick.Value));
    EXPECT_EQ(s.Caps.Model, "SMART-UPS 1000");
    EXPECT_EQ(s.PortName, "/dev/ttyUSB0");
    // Polls answers from the command list given to Start, "LQ", whatever has or has not been
    // replied so far.
    EXPECT_TRUE(s.Polls('L'));
    EXPECT_FALSE(s.Polls('C'));

    tick.Value += 14000;
    // The reply restarts the fifteen seconds from its own tick, 14 seconds after the connection.
    monitor.Reply('L', "229.3", tick.Value);
    // The limit is inclusive: an age of 15000 ms is still fresh and 15001 ms is not.
    EXPECT_TRUE(monitor.Snapshot().Fresh(tick.Value + 15000));
    EXPECT_FALSE(monitor.Snapshot().Fresh(tick.Value + 15001));
    // ASSERT and not EXPECT, because the next lines follow this pointer and a null one would crash
    // the whole test program.
    ASSERT_NE(monitor.Snapshot().Reply('L'), nullptr);
    EXPECT_EQ(monitor.Snapshot().Reply('L')->Text, "229.3");
    EXPECT_EQ(monitor.Snapshot().Reply('L')->Tick, tick.Value.load());

    // A failed exchange takes the value away but is no data: freshness stays
    // with the last reply. The tooltip's record keeps the last text.
    tick.Value += 10000;
    // The version must grow on a failure too, so that whoever compares versions learns that a
    // value has gone.
    const uint64_t before = monitor.Version();
    monitor.Reply('L', "ERROR: Unable to read data", tick.Value);
    EXPECT_GT(monitor.Version(), before);
    s = monitor.Snapshot();
    // Reply hides a record whose latest exchange failed, while the Replies map still holds it with
    // its old text. Code that wants the current value should ask Reply and not the map.
    EXPECT_EQ(s.Reply('L'), nullptr);
    EXPECT_EQ(s.Replies.at('L').Text, "229.3");
    // The last good reply is 10000 ms old here, so 5001 more makes 15001 and passes the limit. Had
    // the failure counted as data, this would still be fresh.
    EXPECT_FALSE(s.Fresh(tick.Value + 5001));
    // A command never heard of gets no record from a failure.
    monitor.Reply('C', "ERROR: Unable to read data", tick.Value);
    EXPECT_EQ(monitor.Snapshot().Replies.count('C'), 0u);

    // A lost line ends freshness at once, however young the last reply is.
    monitor.Connection(false, {});
    EXPECT_FALSE(monitor.Snapshot().Fresh(tick.Value));
    monitor.Stop();
    EXPECT_EQ(monitor.Snapshot().Run, TRunState::Stopped);
    // The tick source is a local of this test, so it must be taken back before the test returns or
    // later tests would read a dead object.
    SetTickSource(nullptr);
}

// A set of UPS: each state carries its UPS's name, a log prefix only among
// several, and a NUT server's data holds for its StaleSeconds.
TEST(UpsSet, EachStateKnowsItsUps) {
    TUpsSettings a, b;
    a.Name = "a";
    b.Name = "b";
    b.Driver = "nut";
    b.StaleSeconds = 40;
    b.Description = "Ввод Б";
    TUpsSet set({a, b});
    // ASSERT because the lines below use index 1.
    ASSERT_EQ(set.Size(), 2u);
    EXPECT_EQ(set.IndexOf("b"), 1);
    // Names are compared with their case, and an unknown one gives -1 here and a null pointer from
    // Find, so callers must check before using either.
    EXPECT_EQ(set.IndexOf("B"), -1);
    EXPECT_EQ(set.Find("zz"), nullptr);
    EXPECT_EQ(set.State(1).Snapshot().Ups, "b");
    EXPECT_EQ(set.State(1).Snapshot().Description, "Ввод Б");
    // The prefix is in CP1251 while this source is UTF-8, so it is converted before the
    // comparison.
    EXPECT_EQ(Cp1251ToUtf8(set.State(0).LogPrefix()), "ИБП a: ");
    // A set of one has nothing to tell apart, so its log lines carry no name.
    EXPECT_EQ(TUpsSet::One("x")->State(0).LogPrefix(), "");
    for (size_t i = 0; i < 2; ++i) {
        set.State(i).Start("/dev/null", "Q");
        set.State(i).Connection(true, {});
    }
    // No tick source is set here, so the clock is the real one. Measuring from the recorded tick
    // keeps the checks independent of how long the test takes.
    const uint32_t since = set.State(1).Snapshot().LastDataTick;
    EXPECT_TRUE(set.State(1).Snapshot().Fresh(since + 30000));
    EXPECT_FALSE(set.State(1).Snapshot().Fresh(since + 40001));
    // The same 30 seconds of silence that b allows with its StaleSeconds of 40 are too long for a,
    // which keeps the default.
    EXPECT_FALSE(set.State(0).Snapshot().Fresh(set.State(0).Snapshot().LastDataTick + 30000));
    // One subscription hears every UPS, with its index.
    std::vector<size_t> heard;
    const int id = set.Subscribe([&](size_t index) { heard.push_back(index); });
    set.State(1).Alert('!');
    set.State(0).Alert('!');
    // The alert after this must not be heard, which is why the list ends at two entries. They
    // stand in the order of the events, 1 then 0, not in the order of the set.
    set.Unsubscribe(id);
    set.State(1).Alert('$');
    EXPECT_EQ(heard, (std::vector<size_t>{1, 0}));
}

TEST(MonitorState, TheForcedShutdownFlagIsALatch) {
    TMonitorState monitor;
    // The flag can be raised before START and survives STOP and a new START. The first caller's
    // name stays: the second call does not replace it.
    monitor.ForceShutdown("upsmon@127.0.0.1");
    monitor.ForceShutdown("other@::1");
    monitor.Stop();
    monitor.Start("/dev/ttyS0", "Q");
    monitor.Connection(true, {});
    const TMonitorSnapshot s = monitor.Snapshot();
    EXPECT_TRUE(s.ForcedShutdown);
    EXPECT_EQ(s.ForcedBy, "upsmon@127.0.0.1");
}

TEST(MonitorState, ObserversHearEveryChangeUntilTheyLeave) {
    TMonitorState monitor;
    std::atomic<int> calls{0};
    // Exactly four of the next five calls are heard: Start, Connection, the reply and the first
    // alert.
    const int id = monitor.Subscribe([&] { ++calls; });
    monitor.Start("/dev/ttyS0", "Q");
    monitor.Connection(true, {});
    monitor.Reply('Q', "08", 1);
    monitor.Alert('!');
    monitor.Alert('&');  // means nothing: no change
    EXPECT_EQ(calls, 4);
    // A burst taken in at once calls them once, when the last batch ends;
    // a batch without a change, never.
    {
        // Batches nest. The end of the inner one must stay silent, so the count is still 4 there,
        // and the single call comes when the outer one goes out of scope.
        const TMonitorState::TChangeBatch outer(monitor);
        {
            const TMonitorState::TChangeBatch inner(monitor);
            monitor.Reply('L', "229.3", 2);
            monitor.Reply('f', "100.0", 2);
        }
        EXPECT_EQ(calls, 4);
        monitor.Alert('!');
    }
    EXPECT_EQ(calls, 5);
    { const TMonitorState::TChangeBatch nothing(monitor); }
    EXPECT_EQ(calls, 5);
    monitor.Unsubscribe(id);
    // This alert does change the state, so a count that stays at 5 shows that the observer is gone
    // and not that there was nothing to tell.
    monitor.Alert('$');
    EXPECT_EQ(calls, 5);

    // Fed on one thread, read on another: snapshots are whole.
    std::atomic<bool> stop{false};
    // The thread holds references to the monitor and the stop flag, so it must be joined before
    // either goes out of scope.
    std::thread reader([&] {
        while (!stop) {
            const TMonitorSnapshot s = monitor.Snapshot();
            if (const TReplyRecord* r = s.Reply('L')) {
                // Both texts written below are five characters long, so any other size would mean
                // that a snapshot was copied while a reply was being written.
                EXPECT_EQ(r->Text.size(), 5u);
            }
        }
    });
    for (int i = 0; i < 2000; ++i) monitor.Reply('L', i % 2 ? "229.3" : "230.1", uint32_t(i));
    // Set before the join, or the reader would loop for good and the join would never return.
    stop = true;
    reader.join();
}

TEST(MonitorFeed, LogsNothingWithoutALogAndFeedsTheState) {
    TMonitorState monitor;
    monitor.Start("/dev/ttyS0", "Q");
    TUlmoraCaps caps;
    caps.Model = "SMART-UPS 700";
    EXPECT_EQ(FeedConnection(monitor, true, caps), TConnectionChange::None);
    // The feed unpacks the payload, hands the reply to the state and returns it, so the caller
    // needs no second parse for display.
    const TValueReply r = FeedValue(monitor, BuildValuePayload(7, "Q", "50"));
    EXPECT_EQ(r.Letter, 'Q');
    EXPECT_EQ(r.Reply, "50");
    EXPECT_EQ(monitor.State(), TPowerState::BatteryLow);
    FeedAlarm(monitor, '+');
    // The + alert takes back only the low battery. The on-battery bit of register 50 still stands,
    // so the state drops to OnBattery and not to OnLine.
    EXPECT_EQ(monitor.State(), TPowerState::OnBattery);
    // A payload too short to read throws, so callers must be ready for it. The connection is
    // untouched, as the Lost result on the next line shows.
    EXPECT_THROW(FeedValue(monitor, TPayload{1, 2, 3}), std::runtime_error);
    EXPECT_EQ(FeedConnection(monitor, false, {}), TConnectionChange::Lost);
}

TEST(MonitorFeed, ARegisterThatIsNoiseIsLoggedAsSuch) {
    // Nothing is handed this log, yet it gathers the lines, so it has to exist before the calls
    // whose lines are counted.
    TRecordingLog log;
    TMonitorState monitor;
    monitor.Start("/dev/ttyS0", "Q");
    FeedConnection(monitor, true, {});
    // Each noisy reading is logged whole, three for three; they are not gathered into a count as
    // the failures of a dead line are.
    for (int i = 0; i < 3; ++i) FeedValue(monitor, BuildValuePayload(7, "Q", "FF"));
    FeedValue(monitor, BuildValuePayload(7, "Q", "50"));
    EXPECT_EQ(log.Count("***Warning: APC: line noise: the status register \"FF\" says on line and "
                        "on battery at once: not taken as the UPS's word"),
              3u);
    // Counts every mention of noise, so it would also catch a wrong warning about the valid 50
    // that came last.
    EXPECT_EQ(log.Count("line noise"), 3u);
}

// The worker numbers the notices of its reconnection attempts: a line that
// stays down logs its first three attempts whole and then counts; the
// connection, or STOP's disconnection (no attempt's), logs the counts first.
TEST(MonitorFeed, ALineThatStaysDownIsSummarisedUntilItComesBack) {
    TStepTick tick;
    SetTickSource(&tick);
    // The counts of repeated failures are shared by the whole program. Flushing them before the
    // log exists keeps what earlier tests left out of the lines compared below.
    RepeatedFailures().Flush();
    TRecordingLog log;
    TMonitorState monitor;
    monitor.Start("/dev/ttyS0", "Q");
    // One attempt of the worker: an error, then a disconnection, both with the same number, and
    // five seconds of simulated time.
    const auto attempt = [&](int number) {
        FeedCommError(monitor, number);
        FeedConnection(monitor, false, {}, number);
        tick.Value += 5000;
    };
    FeedConnection(monitor, true, {});
    // Number 0 marks the loss itself, which is no attempt and does not use up one of the three
    // whole ones. The log thus shows four full pairs, the loss and attempts 1 to 3, and then one
    // line for each kind that stands for attempts 4 to 6.
    FeedCommError(monitor, 0);
    FeedConnection(monitor, false, {}, 0);
    for (int number = 1; number <= 6; ++number) attempt(number);
    FeedConnection(monitor, true, {});
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "APC: Connected",
                               "APC: communication error",
                               "APC: Disconnected",
                               "APC: communication error",
                               "APC: Disconnected",
                               "APC: communication error",
                               "APC: Disconnected",
                               "APC: communication error",
                               "APC: Disconnected",
                               "APC: communication error … повторилось 3 раза",
                               "APC: Disconnected … повторилось 3 раза",
                               "APC: Connected",
                           }));
    // Lost again: whole again; then STOP.
    log.Clear();
    // After the connection the counting starts afresh: attempts 1 to 3 are logged whole and the
    // fourth is only counted.
    for (int number = 1; number <= 4; ++number) attempt(number);
    FeedConnection(monitor, false, {}, 0);
    // Three whole lines and the summary of the fourth attempt, which contains the same words.
    EXPECT_EQ(log.Count("APC: communication error"), 4u);
    EXPECT_EQ(log.Lines().back(), "APC: Disconnected");
    // The summary must come before STOP's own line, so that the log reads in the order in which
    // things happened.
    EXPECT_EQ(log.Lines()[log.Lines().size() - 2], "APC: Disconnected … повторилось 1 раз");
    SetTickSource(nullptr);
}

TEST(Globals, PolledCommandsAreTheScanListsAndTheOneShotOnes) {
    // The scan list is global, so it is reset before the test and again after it, to keep this
    // list from reaching other tests.
    ResetGlobals();
    // The first of each pair is a character code in decimal: 76 is L, 81 is Q and 88 is X. The
    // entry 1104 yields no letter. The second number does not affect the order.
    ScanList = {{"76", 1000}, {"1104", 1000}, {"81", 500}, {"88", 1000}};
    // The scan list's letters come first, in its order, and b, c and y follow as the one-shot
    // commands.
    EXPECT_EQ(PolledCommands(), "LQXbcy");
    ResetGlobals();
}

// ------------------------------------------------------------ how people read replies

TEST(ReadingText, AQuantityAsNutServesItCodesInWordsTheRestAsItCame) {
    struct TCase {
        char command;
        const char* reply;
        const char* units;
        const char* text;
    };
    for (const TCase& c : {
             TCase{'C', "036.9", "°C", "36.9"},
             TCase{'P', "044.8", "%", "44.8"},
             TCase{'j', "0045", "мин", "45"},
             TCase{'L', "000.0", "В", "0.0"},
             TCase{'g', "024", "В", "24"},
             TCase{'B', "NA", "В", "NA"},
             TCase{'B', "ERROR: Unable to read data", "В", "ERROR: Unable to read data"},
             TCase{'G', "L", "", "низкое напряжение"},
             TCase{'G', "O", "", "переходов на батарею не было"},
             TCase{'G', "Z", "", "Z"},
             TCase{'X', "BT", "", "BT (мала ёмкость батареи)"},
             TCase{'X', "??", "", "??"},
             TCase{'Q', "08", "", "08 (от сети)"},
             TCase{'Q', "50", "", "50 (от батареи, бат.разряжена)"},
             TCase{'Q', "SM", "", "SM"},
             // Digits that are no quantity keep their zeros: a serial
             // number, a code, a register.
             TCase{'n', "0123456789", "", "0123456789"},
             TCase{'e', "00", "", "00"},
             TCase{'9', "00", "", "00"},
             TCase{'c', "UPS_IDEN", "", "UPS_IDEN"},
         }) {
        SCOPED_TRACE(std::string(1, c.command) + " " + c.reply);
        // ReadingText takes and returns CP1251, so the units go in converted and the result is
        // converted back to compare with the UTF-8 literals.
        EXPECT_EQ(Cp1251ToUtf8(ReadingText(c.command, c.reply, Utf8ToCp1251(c.units))), c.text);
    }
}

TEST(ReadingText, TheStatusReportReadsTheRepliesAndPutsWhatNamesTheUnitApart) {
    ResetGlobals();
    // An empty result means the table was loaded. ASSERT stops here with the loader's message,
    // which says more than a string of failed report lines would.
    ASSERT_EQ(LoadCommandTable(std::string(ULMORA_SOURCE_DIR) + "/data/"), "");
    TStepTick tick;
    SetTickSource(&tick);
    TMonitorState monitor;
    monitor.Start("/dev/ttyS0", "QCPjGXbcyn");
    TUlmoraCaps caps;
    // The model and the battery date come with the connection and not as polled replies, yet they
    // must appear in the same box as the identity replies.
    caps.Model = "SMART-UPS 1000";
    caps.XReply = "11/04/11";
    monitor.Connection(true, caps);
    for (const auto& [command, reply] :
         std::initializer_list<std::pair<char, const char*>>{{'Q', "08"},
                                                             {'C', "036.9"},
                                                             {'P', "044.8"},
                                                             {'j', "0045"},
                                                             {'G', "L"},
                                                             {'X', "OK"},
                                                             {'b', "60.11.I"},
                                                             {'c', "UPS_IDEN"},
                                                             {'y', "(C) APCC"},
                                                             {'n', "QS0123456789"}})
        monitor.Reply(command, reply, tick.Value);
    // The report is made at the tick of the replies, which is why the ages below read exactly 0
    // seconds.
    const std::string report = Cp1251ToUtf8(StatusReport(monitor.Snapshot(), tick.Value));
    // The heading on its own line splits the report. The newlines around it keep the match from
    // landing on the same word inside a label.
    const size_t box = report.find("\nИБП\n");
    ASSERT_NE(box, std::string::npos) << report;
    const std::string readings = report.substr(0, box);
    // Two of the expected lines stop at the opening bracket, so what the report puts after it is
    // left open. The others are matched from newline to newline.
    for (const char* line :
         {"\nРегистр состояния: 08 (от сети)\n", "\nТемпература внутри ИБП: 36.9 °C (0 с назад)\n",
          "\nНагрузка: 44.8 % (0 с назад)\n",
          "\nОставшееся время работы от батареи: 45 мин (0 с назад)\n",
          "\nПричина последнего перехода на батарею: низкое напряжение (",
          "\nРезультат последнего самотестирования: OK (в порядке) ("})
        EXPECT_NE(readings.find(line), std::string::npos) << line << "\n" << report;
    // What names the unit must not also stand among the readings.
    for (const char* identity : {"UPS_IDEN", "(C) APCC", "60.11.I", "SMART-UPS", "QS0123456789"})
        EXPECT_EQ(readings.find(identity), std::string::npos) << identity << "\n" << report;
    // Compared whole up to the end of the report, so an added, missing or reordered identity line
    // fails here.
    EXPECT_EQ(report.substr(box + 1),
              "ИБП\n"
              "  Модель ИБП: SMART-UPS 1000\n"
              "  Версия микропрограммы: 60.11.I\n"
              "  Имя ИБП: UPS_IDEN\n"
              "  Сведения об авторских правах: (C) APCC\n"
              "  Серийный номер: QS0123456789\n"
              "  Дата последней замены батареи: 11/04/11\n");
    SetTickSource(nullptr);
    ResetGlobals();
}

}  // namespace

namespace {

// A snapshot of a connected UPS on line at this charge.
TMonitorSnapshot OnLineAt(double charge) {
    // The power flags keep their defaults, so a test sets only what makes its case differ.
    TMonitorSnapshot s;
    s.Run = TRunState::Connected;
    char text[16];
    // Writes the charge in the UPS's own form, zero-padded to five characters: 85 becomes 085.0
    // and 100 becomes 100.0.
    std::snprintf(text, sizeof text, "%05.1f", charge);
    s.Replies['f'] = TReplyRecord{text, 1, 1, false};
    return s;
}

// Local midnight of the day of `ms`, plus hours.
int64_t LocalDayAt(int64_t ms, int hour) {
    const std::time_t t = std::time_t(ms / 1000);
    std::tm local{};
    localtime_r(&t, &local);
    // Only the time of day is replaced and the date stays. A moment at 13:00:09 with hour 3 gives
    // 03:00:00 of that same day, which may lie before the moment passed in.
    local.tm_hour = hour;
    local.tm_min = local.tm_sec = 0;
    // Makes mktime decide itself whether summer time holds at the new hour, as the value from
    // localtime_r belongs to the old one.
    local.tm_isdst = -1;
    return int64_t(std::mktime(&local)) * 1000;
}

constexpr int64_t kHourMs = 3600 * 1000;
constexpr int64_t kDayMs = 24 * kHourMs;

}  // namespace

// The schedule in simulated time: every 14 days at 03:00, quiet 24 h after a
// failure. Each case starts the monitor at noon with the latest test some
// days before, and looks at the UPS as it is.
TEST(SelfTestPlan, DueTestsRunWhenAllowedAndWaitOtherwiseWithOneLine) {
    // Widened to 64 bits before the multiplication, since the milliseconds do not fit in an int.
    // Noon puts 03:00 of the same day safely in the past.
    const int64_t start = LocalDayAt(int64_t(1800000000) * 1000, 12);
    TSelfTestScheduleSettings settings;
    settings.EverySeconds = 14 * 86400;
    settings.AtMinute = 3 * 60;
    struct TCase {
        const char* Name;
        int64_t LastDaysAgo;
        // Applied to a snapshot that would allow a test, so the refusal comes from this change
        // alone.
        std::function<void(TMonitorSnapshot&)> Change;
        bool Ask;
        // A part of the expected reason; empty means that nothing may be said.
        const char* Why;
    } cases[] = {
        {"not due yet", 3, [](TMonitorSnapshot&) {}, false, ""},
        // The machine was off at the time: the test runs now.
        {"missed while off, run at the next allowed moment", 20, [](TMonitorSnapshot&) {}, true,
         ""},
        {"on battery", 20, [](TMonitorSnapshot& s) { s.Power.OnBattery = true; }, false,
         "ИБП работает от батареи"},
        {"below 90 %", 20, [](TMonitorSnapshot& s) { s = OnLineAt(85); }, false,
         "заряд батареи ниже 90 %"},
        {"while the shutdown runs", 20,
         [](TMonitorSnapshot& s) { s.Shutdown.Stage = TShutdownStage::Countdown; }, false,
         "идёт защитное выключение"},
        {"not connected: nothing to ask, nothing to say", 20,
         [](TMonitorSnapshot& s) { s.Run = TRunState::Lost; }, false, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TSelfTestPlan plan(settings, start);
        // The last test ended nine seconds after 03:00. The next date must still fall on 03:00
        // sharp, or the schedule would creep later with every test.
        plan.SetLast(LocalDayAt(start - c.LastDaysAgo * kDayMs, 3) + 9000);
        // With the last test 3 days ago the next lies 11 days ahead. With 20 days ago it lies 6
        // days back, so the test is overdue and runs as soon as the UPS allows.
        EXPECT_EQ(plan.NextMs(), LocalDayAt(start + (14 - c.LastDaysAgo) * kDayMs, 3));
        TMonitorSnapshot s = OnLineAt(100);
        c.Change(s);
        const TSelfTestPlan::TLook look = plan.Look(s, start);
        EXPECT_EQ(look.Ask, c.Ask);
        EXPECT_EQ(look.Why.find(c.Why) != std::string::npos, true) << look.Why;
        // Needed beside the line before it, because an empty expected text is found in any string
        // and would let an unwanted reason pass.
        EXPECT_EQ(look.Why.empty(), std::string(c.Why).empty());
        // Said once, not at every look.
        EXPECT_EQ(plan.Look(s, start + 1000).Why, "");
    }
}

TEST(SelfTestPlan, QuietAfterAFailureThenTheNextFromTheTestThatRan) {
    const int64_t start = LocalDayAt(int64_t(1800000000) * 1000, 12);
    TSelfTestScheduleSettings settings;
    settings.EverySeconds = 14 * 86400;
    settings.AtMinute = 3 * 60;
    TSelfTestPlan plan(settings, start);
    plan.SetLast(LocalDayAt(start - 20 * kDayMs, 3));
    // A power failure, then the power back.
    TMonitorSnapshot failure = OnLineAt(100);
    // Both flags are set because this stands for a failure the UPS has confirmed. The plan learns
    // of it only by being shown this snapshot.
    failure.Power.OnBattery = failure.Power.OnBatteryConfirmed = true;
    EXPECT_FALSE(plan.Look(failure, start).Ask);
    const TMonitorSnapshot back = OnLineAt(100);
    // The test is overdue and the UPS is back on line at full charge, so only the quiet time holds
    // it back. It names its setting, which tells the operator what to change.
    const auto quiet = plan.Look(back, start + kHourMs);
    EXPECT_FALSE(quiet.Ask);
    EXPECT_NE(quiet.Why.find("SelfTestQuiet"), std::string::npos) << quiet.Why;
    // The quiet time is left at its default of 24 hours, so 23 is too early and 25 is enough.
    EXPECT_FALSE(plan.Look(back, start + 23 * kHourMs).Ask);
    EXPECT_TRUE(plan.Look(back, start + 25 * kHourMs).Ask);
    // The test ran: the next one 14 days on, at 03:00.
    TMonitorSnapshot done = back;
    done.SelfTest.Done = 1;
    done.SelfTest.EndedMs = start + 25 * kHourMs + 9000;
    // This look is also how the plan takes in the finished test, so it has to come before NextMs
    // is read.
    EXPECT_FALSE(plan.Look(done, start + 26 * kHourMs).Ask);
    // The test ended about 13:00 on the day after the start. The next is counted from that day,
    // not from the missed date, which puts it 15 days after the start at 03:00.
    EXPECT_EQ(plan.NextMs(), LocalDayAt(done.SelfTest.EndedMs + 14 * kDayMs, 3));
    // The self-test's own time on battery is no failure: no quiet time after it.
    TSelfTestPlan other(settings, start);
    // A second plan is used because the first has already seen a failure and a finished test.
    other.SetLast(LocalDayAt(start - 20 * kDayMs, 3));
    TMonitorSnapshot test = failure;
    test.SelfTest.Running = true;
    EXPECT_FALSE(other.Look(test, start).Ask);
    // One second after the test's time on battery the plan asks. Had that time been taken for a
    // failure, the answer would be no for 24 hours.
    EXPECT_TRUE(other.Look(back, start + 1000).Ask);
    // No test known: the first 03:00 after the start.
    TSelfTestPlan fresh(settings, start);
    // The start is at noon, when that day's 03:00 has passed, so the first test falls on the next
    // day.
    EXPECT_EQ(fresh.NextMs(), LocalDayAt(start + kDayMs, 3));
}

TEST(SelfTestPlan, SettingsAndEveryMistakeNamed) {
    EXPECT_EQ(ParseDuration("14d"), 14 * 86400);
    EXPECT_EQ(ParseDuration("24h"), 86400);
    EXPECT_EQ(ParseDuration("90m"), 5400);
    EXPECT_EQ(ParseDuration("600"), 600);
    // One case for each way to go wrong: no text, no number, a space, an unknown unit, zero, a
    // sign, a fraction, and a number whose seconds run far past 32 bits.
    for (const char* bad : {"", "d", "14 d", "14w", "0d", "-1d", "1.5d", "99999999999d"})
        EXPECT_FALSE(ParseDuration(bad)) << bad;
    TRecordingLog log;
    const std::string dir = MakeTempDir("selftest-settings");
    WriteFile(dir + "none.ini", "");
    // A file without the keys gives the defaults and no log line; the check for an empty log
    // further down covers this load too.
    EXPECT_EQ(LoadSelfTestSchedule(TSettingsFile(dir + "none.ini")), TSelfTestScheduleSettings{});
    WriteFile(dir + "set.ini",
              "[battery]\nSelfTestEvery=14d ; fortnightly\nSelfTestAt=03:30\n"
              "SelfTestQuiet=36h\n");
    const TSelfTestScheduleSettings set = LoadSelfTestSchedule(TSettingsFile(dir + "set.ini"));
    EXPECT_EQ(set.EverySeconds, 14 * 86400);
    // The time of day is kept as minutes after midnight: 03:30 is 210.
    EXPECT_EQ(set.AtMinute, 3 * 60 + 30);
    EXPECT_EQ(set.QuietSeconds, 36 * 3600);
    EXPECT_TRUE(log.Lines().empty());
    WriteFile(dir + "bad.ini",
              "[battery]\nSelfTestEvery=14 days\nSelfTestAt=3:00\n"
              "SelfTestQuiet=0h\n");
    const TSelfTestScheduleSettings bad = LoadSelfTestSchedule(TSettingsFile(dir + "bad.ini"));
    // Each bad value falls back to its default and is named in the log on its own. The hour needs
    // two digits, so 3:00 is refused where 03:00 is not.
    EXPECT_EQ(bad, TSelfTestScheduleSettings{});
    EXPECT_EQ(log.Count("[battery] SelfTestEvery=\"14 days\""), 1u);
    EXPECT_EQ(log.Count("[battery] SelfTestAt=\"3:00\""), 1u);
    EXPECT_EQ(log.Count("[battery] SelfTestQuiet=\"0h\""), 1u);
    WriteFile(dir + "often.ini", "[battery]\nSelfTestEvery=1h\n");
    // One hour parses well as a duration but is too short an interval between tests, so it is
    // refused with a log line of its own and the interval comes back as 0.
    EXPECT_EQ(LoadSelfTestSchedule(TSettingsFile(dir + "often.ini")).EverySeconds, 0);
    EXPECT_EQ(log.Count("[battery] SelfTestEvery=\"1h\""), 1u);
    std::filesystem::remove_all(dir);
}

// The state's record of a test, and the one place that says what a power
// failure is: the test's own on-battery time is none, unless the battery
// runs low during it.
TEST(SelfTestState, ATestsOnBatteryTimeIsNoFailureUntilTheBatteryRunsLow) {
    TRecordingLog log;
    TMonitorState state("ups");
    std::vector<std::string> sent;
    // The sender stands in for the worker and records who asked, so the test can see which
    // requests really went out.
    state.SetSelfTestSender([&](const std::string& by) { sent.push_back(by); });
    // AskSelfTest returns the reason for a refusal, so a value means no and an empty result means
    // that the request was sent.
    EXPECT_TRUE(state.AskSelfTest("a").has_value());  // not connected
    state.Start("/dev/null", "QXf");
    state.Connection(true, {});
    state.Reply('Q', "08", 1);
    EXPECT_FALSE(state.AskSelfTest(Utf8ToCp1251("окно")).has_value());
    // Only the accepted request is here: the refusal before the connection must not have reached
    // the sender.
    EXPECT_EQ(sent, (std::vector<std::string>{Utf8ToCp1251("окно")}));
    EXPECT_TRUE(state.AskSelfTest("again").has_value());  // one at a time
    // The UPS's OK to W is what starts the test. The on-battery readings that follow then belong
    // to it.
    state.Reply('W', "OK", 2);
    for (uint32_t t = 3; t < 6; ++t) state.Reply('Q', "10", t);
    TMonitorSnapshot s = state.Snapshot();
    EXPECT_TRUE(s.SelfTest.Running);
    EXPECT_TRUE(s.Power.OnBatteryConfirmed);
    // The readings do confirm that the UPS is on battery, and the flag says so. PowerFailure is
    // the question to ask before acting on it, as it leaves the test's own time out.
    EXPECT_FALSE(s.PowerFailure());
    state.Reply('X', "NO", 6);
    // NO is no result yet, so the test goes on.
    EXPECT_TRUE(state.Snapshot().SelfTest.Running);
    // The result first, then the UPS back on line twice: over.
    state.Reply('X', "OK", 7);
    // The result alone does not end the test while the UPS is still on battery. Ending it here
    // would turn the remaining time on battery into a power failure.
    EXPECT_TRUE(state.Snapshot().SelfTest.Running);
    state.Reply('Q', "08", 8);
    state.Reply('Q', "08", 9);
    s = state.Snapshot();
    EXPECT_FALSE(s.SelfTest.Running);
    EXPECT_EQ(s.SelfTest.Done, 1u);
    EXPECT_EQ(s.SelfTest.Result, "OK");
    // A second test whose battery runs low: a failure as any.
    EXPECT_FALSE(state.AskSelfTest("b").has_value());
    state.Reply('W', "OK", 10);
    state.Reply('Q', "10", 11);
    state.Reply('Q', "10", 12);
    // Two readings confirm on battery as in the first test, but without the low bit it is still
    // only the test.
    EXPECT_FALSE(state.Snapshot().PowerFailure());
    state.Reply('Q', "50", 13);
    // The low battery needs its second reading like any other word of the UPS; after it the
    // running test no longer hides the failure.
    state.Reply('Q', "50", 14);
    EXPECT_TRUE(state.Snapshot().PowerFailure());
    // At most kMaxMs, whatever the UPS says.
    state.Reply('Q', "50", 14 + TSelfTestRecord::kMaxMs);
    s = state.Snapshot();
    // The test began at tick 10, so this reading comes more than kMaxMs later and ends it without
    // a result. It still counts as done, and the failure remains because the battery does.
    EXPECT_FALSE(s.SelfTest.Running);
    EXPECT_EQ(s.SelfTest.Done, 2u);
    EXPECT_TRUE(s.PowerFailure());
    // Refused by the UPS: over at once.
    state.Reply('Q', "08", 20 + TSelfTestRecord::kMaxMs);
    // Two on-line readings take the confirmed battery state back, so the third request starts from
    // a UPS on line.
    state.Reply('Q', "08", 21 + TSelfTestRecord::kMaxMs);
    EXPECT_FALSE(state.AskSelfTest("c").has_value());
    state.Reply('W', "NO", 22 + TSelfTestRecord::kMaxMs);
    s = state.Snapshot();
    // A refused test raises the count as well, so Done tells that a request has ended, not that it
    // succeeded; the outcome has to be asked for.
    EXPECT_EQ(s.SelfTest.Done, 3u);
    EXPECT_EQ(SelfTestOutcome(s.SelfTest), TSelfTestOutcome::Refused);
    // The name given in CP1251 appears in the log as readable text, and just once for its one
    // accepted request.
    EXPECT_EQ(log.Count("Самотестирование батареи (W): просит окно"), 1u);
}

// Tick arithmetic, Windows-1251 helpers, the log entry points and the checks
// of settings' values.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/AutostartEntry.h"
#include "support/Cp1251.h"
#include "support/InstanceLock.h"
#include "support/LogLimiter.h"
#include "support/MyFormStorage.h"
#include "support/MyLog.h"
#include "support/SettingsValues.h"
#include "support/Tick.h"
#include "tests/TestFiles.h"

namespace {

// The subtraction is done modulo 2^32 and read as signed, then negated if below zero. From
// 0xFFFFFF00 to 0x10 it gives 0x110, and the other way round -0x110, which becomes 0x110 too.
TEST(Tick, ElapsedIsTheSigned32BitDifferenceMadePositive) {
    struct Case {
        uint32_t from, to, elapsed;
    } cases[] = {
        {0, 0, 0},
        {1000, 1250, 250},
        {1250, 1000, 250},                  // a clock read out of order still gives a distance
        {0xFFFFFF00u, 0x00000010u, 0x110},  // across the 2^32 wrap
        {0x00000010u, 0xFFFFFF00u, 0x110},
        {0, 0x80000000u, 0x80000000u},  // the one difference whose negation overflows int32
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        EXPECT_EQ(TickElapsed(c.from, c.to), c.elapsed);
    }
}

// A clock that stands still: it returns the same tick until the test changes value.
struct FixedTick : ITickSource {
    uint32_t value = 0;
    uint32_t Now() override { return value; }
};

TEST(Tick, InjectedSourceReplacesTheClockAndCanBeRemoved) {
    FixedTick fixed;
    fixed.value = 0xFFFFFFF0u;
    // The source lives on this stack frame, so it has to be taken out again before the test
    // returns. The check in between is an EXPECT, which lets the removal run even when it fails.
    SetTickSource(&fixed);
    EXPECT_EQ(GetTickCount(), 0xFFFFFFF0u);
    SetTickSource(nullptr);
    const uint32_t a = GetTickCount();
    const uint32_t b = GetTickCount();
    // TickElapsed rather than b - a keeps the bound meaningful whichever reading is the larger,
    // and also if the real tick wraps between the two.
    EXPECT_LT(TickElapsed(a, b), 1000u);
}

// A wait measured in ticks must end when the installed source has moved that
// far: a source faster than the clock (a test's) waits less real time.
TEST(Tick, AWaitInTicksLastsWhatTheSourceTakesToMoveThatFar) {
    EXPECT_EQ(RealMsOfTicks(5001), 5001u);
    FixedTick fixed;
    SetTickSource(&fixed);
    EXPECT_EQ(RealMsOfTicks(5001), 5001u);  // a source runs with the clock unless it says
    struct TTenfold : FixedTick {
        uint32_t RealMs(uint32_t ticks) override { return std::max(1u, ticks / 10); }
    } fast;
    SetTickSource(&fast);
    EXPECT_EQ(RealMsOfTicks(5001), 500u);
    EXPECT_EQ(RealMsOfTicks(3), 1u);
    SetTickSource(nullptr);
}

TEST(Cp1251, RoundTripsCyrillicThroughUtf8) {
    // 20 Cyrillic letters of two bytes and 7 ASCII characters make 47 bytes in UTF-8 and 27 in
    // Windows-1251. The pair ёЁ is included because its codes, 0xB8 and 0xA8, lie outside the
    // unbroken А..я range 0xC0..0xFF.
    const std::string utf8 = "Состояние ИБП: [от сети] ёЁ";
    const std::string cp = Utf8ToCp1251(utf8);
    EXPECT_EQ(cp.size(), 27u);        // one byte per character
    // Where char is signed, the byte 0xD1 would compare as -47, hence the cast.
    EXPECT_EQ(uint8_t(cp[0]), 0xD1);  // С
    EXPECT_EQ(Cp1251ToUtf8(cp), utf8);
}

TEST(Cp1251, UpperCaseCoversCyrillicLetters) {
    // ё and Ё are 16 codes apart while the other Russian letters are 32 apart, so one fixed offset
    // cannot serve both. Latin letters are raised as well, and the spaces stay.
    EXPECT_EQ(Cp1251ToUtf8(Cp1251ToUpper(Utf8ToCp1251("вход input ёж"))), "ВХОД INPUT ЁЖ");
    EXPECT_TRUE(Cp1251EqualNoCase(Utf8ToCp1251("Поле"), Utf8ToCp1251("пОЛЕ")));
    // One string is the beginning of the other: a comparison that stopped at the shorter length
    // would call them equal.
    EXPECT_FALSE(Cp1251EqualNoCase("Desc", "Descr"));
    EXPECT_EQ(Cp1251ToUpper('1'), '1');
}

// Keeps what reaches the log writer, in call order and with its flags, so that a test can check
// what the entry points passed on.
struct RecordingLog : ILogWriter {
    struct Line {
        std::string text;
        int importance;
        bool fileOnly, urgent;
    };
    std::vector<Line> lines;
    void Write(const std::string& text, int importance, bool fileOnly, bool urgent) override {
        lines.push_back({text, importance, fileOnly, urgent});
    }
};

// Text from outside goes into the log readable and unforgeable: no byte of
// it can end a line or pass for another character.
TEST(Cp1251, OutsideTextIsLoggedReadablyAndEscaped) {
    struct Case {
        const char* name;
        std::string bytes;
        // Printable ASCII stays, except the backslash; other bytes become \xNN. The backslash has
        // to be escaped too, or the typed text a\x41 would look the same as an escaped byte.
        std::string escaped;  // EscapedBytes, for the serial line
        // Differs from the serial form for well-formed UTF-8 characters that Windows-1251 has:
        // these stay readable. In D0 81 81 the first two bytes make Ё and the stray third is
        // escaped. Lone bytes such as 0x80 are escaped although Windows-1251 has a character for
        // them.
        std::string logged;   // OutsideTextForLog, as UTF-8
    } cases[] = {
        {"plain ASCII", "upsmon-1", "upsmon-1", "upsmon-1"},
        {"Cyrillic in UTF-8", "Иван", "\\xD0\\x98\\xD0\\xB2\\xD0\\xB0\\xD0\\xBD", "Иван"},
        {"line ends and control bytes", "a\r\nb\x01", "a\\x0D\\x0Ab\\x01", "a\\x0D\\x0Ab\\x01"},
        {"a backslash", "a\\x41", "a\\x5Cx41", "a\\x5Cx41"},
        {"broken UTF-8", "\xD0\x81\x81", "\\xD0\\x81\\x81", "Ё\\x81"},
        {"a character Windows-1251 lacks", "中", "\\xE4\\xB8\\xAD", "\\xE4\\xB8\\xAD"},
        {"line noise", "\x80\x81!\x82", "\\x80\\x81!\\x82", "\\x80\\x81!\\x82"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EscapedBytes(c.bytes), c.escaped);
        // OutsideTextForLog returns Windows-1251, so its result is turned back into UTF-8 to match
        // the literals in this source.
        EXPECT_EQ(Cp1251ToUtf8(OutsideTextForLog(c.bytes)), c.logged);
    }
}

// What the UPS sends reaches --status, --history and the log on one line,
// and cannot drive the terminal: once an ESC [2J cleared the administrator's
// screen, and an LF in the firmware's reply forged a line of --status.
TEST(Cp1251, UpsTextIsShownOnOneLineWithItsControlBytesEscaped) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string shown;  // UpsTextForDisplay, as UTF-8
    } cases[] = {
        {"a model as a unit sends it", "Smart-UPS 1000", "Smart-UPS 1000"},
        {"a screen clear", "\x1B[2J", "\\x1B[2J"},
        {"NUL, BS and CR", std::string("A\0B\bC\rD", 7), "A\\x00B\\x08C\\x0DD"},
        {"a line feed that would forge a line", "60.11.I\n\xCC\xEE\xE4\xE5\xEB\xFC: x",
         "60.11.I\\x0AМодель: x"},
        {"DEL and TAB", "a\x7F\tb", "a\\x7F\\x09b"},
        {"a backslash, so that no text passes for an escape", "a\\x41", "a\\x5Cx41"},
        {"bytes from 0x80 up as Windows-1251", "\xC8\xC1\xCF \x80\xFF", "ИБП Ђя"},
        {"0x98, which Windows-1251 has no character for", "S\x98N", "S\\x98N"},
        {"UTF-8 from the unit is not guessed at", "\xD0\x96", "Р–"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Cp1251ToUtf8(UpsTextForDisplay(c.bytes)), c.shown);
    }
    // The program's own texts around it stay as they are.
    const std::string own = Utf8ToCp1251("Питание от сети, ёмкость 100 %");
    EXPECT_EQ(UpsTextForDisplay(own), own);
    // Whatever byte comes, what a terminal gets is valid UTF-8 without a
    // control character, C1 ones included.
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const std::string shown = Cp1251ToUtf8(UpsTextForDisplay(std::string(1, char(b))));
        for (size_t i = 0; i < shown.size();) {
            const size_t n = Utf8SequenceLength(shown, i);
            ASSERT_GT(n, 0u);
            const auto lead = uint8_t(shown[i]);
            EXPECT_TRUE(lead >= 0x20 && lead != 0x7F);
            // No C1 control (U+0080..U+009F, C2 80..C2 9F).
            EXPECT_FALSE(lead == 0xC2 && uint8_t(shown[i + 1]) < 0xA0);
            i += n;
        }
    }
}

TEST(Cp1251, Utf8SequencesAreTakenOnlyWhenValid) {
    struct Case {
        const char* name;
        std::string bytes;
        size_t length;
    } cases[] = {
        {"ASCII", "a", 1},
        {"NUL", std::string(1, '\0'), 1},
        {"two bytes", "Ж", 2},
        {"three bytes", "中", 3},
        {"four bytes", "\xF0\x9F\x94\x8B", 4},
        {"a continuation byte alone", "\x81", 0},
        {"an overlong two-byte form", "\xC0\xAF", 0},
        {"an overlong three-byte form", "\xE0\x80\xAF", 0},
        {"a surrogate", "\xED\xA0\x80", 0},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 0},
        {"a lead byte UTF-8 never uses", "\xF5\x80\x80\x80", 0},
        {"cut short", "\xE4\xB8", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8SequenceLength(c.bytes, 0), c.length);
    }
}

// A source of lines gets a few a minute and a count; many sources share a
// bound; a quiet minute starts a source afresh.
TEST(LogLimiter, AFewLinesAMinutePerKeyAndACountOfTheRest) {
    TLogLimiter limiter;
    // This start is 4096 ticks before the wrap: the hundred calls below come before it and the end
    // of the minute after it, so a plain comparison of ticks would go wrong.
    uint32_t now = 0xFFFFF000u;  // the tick wraps on the way
    int logged = 0;
    // Allow gives a bool, so the sum counts the lines let through. The first call, at now + 0,
    // starts the interval that the next checks measure to the exact tick.
    for (int i = 0; i < 100; ++i) logged += limiter.Allow("127.0.0.2", now + uint32_t(i));
    EXPECT_EQ(logged, TLogLimiter::kBurst);
    EXPECT_TRUE(limiter.TakeDue(now + TLogLimiter::kIntervalMs - 1).empty());
    using TCounts = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(limiter.TakeDue(now + TLogLimiter::kIntervalMs),
              (TCounts{{"127.0.0.2", 100 - TLogLimiter::kBurst}}));
    // A flood that goes on: one count a minute, no new burst.
    now += TLogLimiter::kIntervalMs;
    // The source had lines held back in the minute just ended, so it is still counted as flooding.
    // This refused call is the single one reported by the next TakeDue, which also shows that
    // taking a count resets it.
    EXPECT_FALSE(limiter.Allow("127.0.0.2", now + 1));
    EXPECT_EQ(limiter.TakeDue(now + TLogLimiter::kIntervalMs), (TCounts{{"127.0.0.2", 1}}));
    // A quiet minute, and it starts afresh.
    now += TLogLimiter::kIntervalMs;
    // No call came in this interval, so there is nothing to report and the source is dropped. That
    // is why Busy turns false and the next Allow succeeds.
    EXPECT_TRUE(limiter.TakeDue(now + TLogLimiter::kIntervalMs).empty());
    EXPECT_FALSE(limiter.Busy());
    EXPECT_TRUE(limiter.Allow("127.0.0.2", now + TLogLimiter::kIntervalMs));

    // Thousands of sources: at most kMaxLines lines, and at most kMaxSummaries counts.
    TLogLimiter many;
    logged = 0;
    int lines = 0;
    // 5000 keys with three calls each make 15000 calls, all at tick 7, so no interval ends on the
    // way and the shared bound alone decides how many pass.
    for (int i = 0; i < 5000; ++i)
        for (int k = 0; k < 3; ++k, ++lines) logged += many.Allow("10.0." + std::to_string(i), 7);
    EXPECT_EQ(logged, TLogLimiter::kMaxLines);
    const TCounts due = many.TakeDue(7 + TLogLimiter::kIntervalMs);
    // An ASSERT, because back() on an empty vector is undefined.
    ASSERT_EQ(due.size(), TLogLimiter::kMaxSummaries);
    // Sources beyond the summary bound are lumped together under one shared key, which comes last.
    EXPECT_EQ(due.back().first, TLogLimiter::kOtherKey);
    int counted = 0;
    for (const auto& [key, count] : due) counted += count;
    // No call is lost: lines let through plus lines counted as held back give 15000 again, the
    // shared entry included.
    EXPECT_EQ(counted + logged, lines);
}

TEST(LogEntryPoints, FormPrefixAndImportance) {
    RecordingLog log;
    LogMain = &log;
    LogAdd("plain");
    LogError("x");
    LogWarning("");
    LogAdd("quiet", true, false);
    // Cleared before the first ASSERT, which may leave the test early: the global pointer must not
    // outlive the local log it points to.
    LogMain = nullptr;
    ASSERT_EQ(log.lines.size(), 4u);
    EXPECT_EQ(log.lines[0].text, "plain");
    EXPECT_EQ(log.lines[0].importance, 3);
    EXPECT_EQ(log.lines[1].text, "***Error: x");
    EXPECT_EQ(log.lines[1].importance, 5);
    // An empty message is still written, as the bare prefix with its trailing space.
    EXPECT_EQ(log.lines[2].text, "***Warning: ");
    EXPECT_EQ(log.lines[2].importance, 3);
    EXPECT_TRUE(log.lines[1].urgent);
    EXPECT_FALSE(log.lines[1].fileOnly);
    EXPECT_TRUE(log.lines[3].fileOnly);
    EXPECT_FALSE(log.lines[3].urgent);
}

// The entry points have to check the pointer themselves; using a null LogMain would crash the test
// program, and getting to the end is the result wanted.
TEST(LogEntryPoints, DoNothingWithoutAMainLog) {
    LogMain = nullptr;
    LogAdd("a");
    LogError("b");
    LogWarning("c");
    SUCCEED();
}

// ------------------------------------------------------------ window placement

struct TFakeWindow : IFormPlacement {
    bool Maximized = false, Resizable = true;
    int Left = 0, Top = 0, Width = 529, Height = 668;
    int ScreenW = 1024, ScreenH = 768;
    // 28 pixels less than the screen height, so tests can tell limits taken from the work area
    // from centring, which uses the whole screen.
    int WorkAreaW = 1024, WorkAreaH = 740;  // a task bar along the bottom
    // Maximising and setting the bounds are noted here in order; the separate width and height
    // setters change the size without leaving a trace.
    std::vector<std::string> Calls;

    bool IsMaximized() const override { return Maximized; }
    bool IsResizable() const override { return Resizable; }
    int OuterWidth() const override { return Width; }
    int OuterHeight() const override { return Height; }
    void SetMaximized() override {
        Maximized = true;
        Calls.push_back("maximize");
    }
    void SetOuterWidth(int w) override { Width = w; }
    void SetOuterHeight(int h) override { Height = h; }
    void SetOuterBounds(int l, int t, int w, int h) override {
        Left = l, Top = t, Width = w, Height = h;
        Calls.push_back("bounds");
    }
    int ScreenWidth() const override { return ScreenW; }
    int ScreenHeight() const override { return ScreenH; }
    int WorkAreaWidth() const override { return WorkAreaW; }
    int WorkAreaHeight() const override { return WorkAreaH; }
};

class FormStorageTest : public testing::Test {
protected:
    void SetUp() override {
        // A fresh folder for each test keeps one test's stored sections out of the next. File
        // names are appended to it with no separator added.
        Dir = MakeTempDir("ulmora-pos");
        File = Dir + "forms.pos";
    }
    void TearDown() override { std::filesystem::remove_all(Dir); }
    std::string Read() const { return ReadFile(File); }
    void Write(const std::string& text) const { WriteFile(File, text); }
    std::string Dir, File;
};

TEST_F(FormStorageTest, FirstRunCentresTheDesignSizeAndCloseWritesTheSection) {
    TFakeWindow w;
    // A file that does not exist yet counts as success, with nothing stored, and the window is
    // centred at its present size.
    EXPECT_TRUE(FormStorage_Load(w, File, "TFormMain"));
    // Each half is rounded down by itself: 512 - 264 = 248, whereas (1024 - 529) / 2 would give
    // 247. The top is 384 - 334 = 50, taken from the screen height and not from the work area.
    EXPECT_EQ(w.Left, 1024 / 2 - 529 / 2);
    EXPECT_EQ(w.Top, 768 / 2 - 668 / 2);
    EXPECT_TRUE(FormStorage_Save(w, File, "TFormMain"));
    EXPECT_EQ(Read(), "[TFormMain]\r\nFormMaximized=0\r\nFormHeight=668\r\nFormWidth=529\r\n\r\n");
}

TEST_F(FormStorageTest, MaximisedCloseKeepsTheEarlierSizeAndOpensMaximised) {
    Write("[TFormMain]\r\nFormMaximized=0\r\nFormHeight=500\r\nFormWidth=600\r\n");
    TFakeWindow w;
    // The window now reports the size of a maximised window, which must not replace the stored 500
    // by 600, or the normal size would be lost.
    w.Maximized = true;
    EXPECT_TRUE(FormStorage_Save(w, File, "TFormMain"));
    EXPECT_EQ(Read(), "[TFormMain]\r\nFormMaximized=1\r\nFormHeight=500\r\nFormWidth=600\r\n\r\n");
    TFakeWindow next;
    EXPECT_TRUE(FormStorage_Load(next, File, "TFormMain"));
    // Exactly one call: a window opened maximised is not given bounds as well.
    EXPECT_EQ(next.Calls, std::vector<std::string>{"maximize"});
    EXPECT_EQ(next.Height, 668);  // the stored size is not applied
}

// A leading $ or 0x marks a hexadecimal number: $29C is 668 and 0x211 is 529. For 1000 by 2000 the
// height is cut to 740 and the width to 1024, which puts the window at left 512 - 512 = 0 and top
// 384 - 370 = 14.
TEST_F(FormStorageTest, StoredValuesAreReadAsTheyStand) {
    struct Case {
        const char* height;
        const char* width;
        int expectHeight, expectWidth, expectLeft, expectTop;
    } cases[] = {
        {"$29C", "0x211", 668, 529, 512 - 264, 384 - 334},
        {"abc", "", 668, 529, 512 - 264, 384 - 334},  // not a number: the current size
        // Fault guarded: 40000 x 40000 made a window of gigabytes, saved back
        // at every close. A size beyond the work area is cut to it, and the
        // window is centred by the size it got.
        {"1000", "2000", 740, 1024, 0, 384 - 370},
        {"40000", "1024", 740, 1024, 0, 384 - 370},
        {"740", "400", 740, 400, 512 - 200, 384 - 370},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.height);
        // The section is found behind another one and although its name is in lower case. It has
        // no FormMaximized key, which is read as not maximised.
        Write(std::string("[Other]\r\nX=1\r\n[tformmain]\r\nFormHeight=") + c.height +
              "\r\nFormWidth=" + c.width + "\r\n");
        TFakeWindow w;
        EXPECT_TRUE(FormStorage_Load(w, File, "TFormMain"));
        EXPECT_EQ(w.Height, c.expectHeight);
        EXPECT_EQ(w.Width, c.expectWidth);
        EXPECT_EQ(w.Left, c.expectLeft);
        EXPECT_EQ(w.Top, c.expectTop);
    }
}

TEST_F(FormStorageTest, OtherSectionsSurviveAndFixedSizeWindowsStoreOnlyTheState) {
    Write(
        "; comment\r\n[Other]\r\n  Key = Value  \r\nloose "
        "line\r\n\r\n[TFormMain]\r\nFormHeight=1\r\n");
    TFakeWindow w;
    w.Resizable = false;
    EXPECT_TRUE(FormStorage_Save(w, File, "TFormMain"));
    // Saving rewrites the whole file: the comment is dropped, spaces around key and value are
    // trimmed, and the loose line stays. FormHeight=1 is kept as it was, and the new key goes
    // after the existing ones in its section.
    EXPECT_EQ(Read(),
              "[Other]\r\nKey=Value\r\nloose line\r\n\r\n[TFormMain]\r\nFormHeight=1\r\n"
              "FormMaximized=0\r\n\r\n");
    TFakeWindow next;
    next.Resizable = false;
    EXPECT_TRUE(FormStorage_Load(next, File, "TFormMain"));
    // A fixed-size window whose stored state is not maximised is neither resized nor centred, so
    // the stored height of 1 has no effect.
    EXPECT_TRUE(next.Calls.empty());
}

TEST_F(FormStorageTest, AFileThatCannotBeWrittenGivesFalseQuietly) {
    TFakeWindow w;
    // Save does not create the missing parent folder.
    EXPECT_FALSE(FormStorage_Save(w, Dir + "missing/forms.pos", "TFormMain"));
    std::filesystem::create_directory(File);  // a directory where the file should be
    // Unlike a missing file, a path that exists but cannot be read as a file is reported as a
    // failure.
    EXPECT_FALSE(FormStorage_Load(w, File, "TFormMain"));
}

// ------------------------------------------------------------ one monitor

class InstanceLockTest : public testing::Test {
protected:
    void SetUp() override { Dir = MakeTempDir("ulmora-lock"); }
    void TearDown() override { std::filesystem::remove_all(Dir); }
    std::string File() const { return Dir + "ulmora-monitor.lock"; }
    std::string Dir;
};

// The first start holds the lock and listens; a second one learns its process
// id and how it runs, and a window hears a knock; once the first has gone, the
// next start is the first again.
TEST_F(InstanceLockTest, ASecondStartFindsTheFirstAndItsWindowHearsTheKnock) {
    using TMode = TInstanceLock::TMode;
    TInstanceLock::TAttempt first = TInstanceLock::Acquire(File(), TMode::Window);
    ASSERT_TRUE(first.Lock) << first.Problem;
    ASSERT_GE(first.Lock->HandoverFd(), 0);
    EXPECT_FALSE(first.Lock->TakeShowRequests());  // nobody knocked

    // Both attempts come from the same process, so the lock must conflict even there; a classic
    // fcntl record lock belongs to the process and would let this one through.
    const TInstanceLock::TAttempt second = TInstanceLock::Acquire(File(), TMode::Window);
    EXPECT_FALSE(second.Lock);
    ASSERT_TRUE(second.Owner);
    EXPECT_EQ(second.Owner->Pid, getpid());
    EXPECT_EQ(second.Owner->Mode, TMode::Window);
    // The knock is answered from the window's loop; here, from a thread.
    std::thread window([&] {
        // AskToShow waits for an answer, so someone else has to serve the descriptor meanwhile. If
        // nothing arrives in 30 seconds the thread just ends, and the failed AskToShow below shows
        // the error.
        pollfd p{first.Lock->HandoverFd(), POLLIN, 0};
        if (poll(&p, 1, 30000) == 1) EXPECT_TRUE(first.Lock->TakeShowRequests());
    });
    EXPECT_TRUE(TInstanceLock::AskToShow(*second.Owner, 30000));
    // The thread uses first.Lock by reference, so it must have finished before the lock is
    // released below.
    window.join();

    first.Lock.reset();
    const TInstanceLock::TAttempt third = TInstanceLock::Acquire(File(), TMode::Headless);
    ASSERT_TRUE(third.Lock);
    EXPECT_LT(third.Lock->HandoverFd(), 0);  // a headless monitor does not listen
    const TInstanceLock::TAttempt fourth = TInstanceLock::Acquire(File(), TMode::Window);
    ASSERT_TRUE(fourth.Owner);
    // The new holder has replaced the details left by the first one; a stale Window mode would
    // make later starts knock where nobody listens.
    EXPECT_EQ(fourth.Owner->Mode, TMode::Headless);
    EXPECT_FALSE(TInstanceLock::AskToShow(*fourth.Owner, 1000));
}

// A monitor killed outright leaves its file behind, and never its lock.
TEST_F(InstanceLockTest, AMonitorThatDiedBlocksNothing) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // A separate process is needed, since the point is a holder that ends without running its
    // destructors.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TInstanceLock::TAttempt a = TInstanceLock::Acquire(File(), TInstanceLock::TMode::Window);
        const char byte = a.Lock ? 1 : 0;
        [[maybe_unused]] ssize_t n = write(ready[1], &byte, 1);
        // Keeps the attempt, and the lock in it, alive until the parent kills the process.
        pause();
        // Leaves without unwinding into the test framework, whose TearDown would delete the folder
        // the parent is still using.
        _exit(0);
    }
    char byte = 0;
    // Blocks until the child has made its attempt; without this wait the parent could get to the
    // lock first.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    const TInstanceLock::TAttempt whileAlive =
        TInstanceLock::Acquire(File(), TInstanceLock::TMode::Window);
    ASSERT_TRUE(whileAlive.Owner);
    EXPECT_EQ(whileAlive.Owner->Pid, child);
    kill(child, SIGKILL);
    // SIGKILL is only sent by kill; waiting makes sure that the process has ended and the system
    // has released what it held before the lock is tried again.
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_TRUE(std::filesystem::exists(File()));
    EXPECT_TRUE(TInstanceLock::Acquire(File(), TInstanceLock::TMode::Window).Lock);
}

// An attempt can end in a third way, with neither a lock nor an owner. A caller must then look at
// Problem, which names the path, and not report a running monitor.
TEST_F(InstanceLockTest, AFolderThatCannotHoldTheFileIsAProblemNotAnOwner) {
    const TInstanceLock::TAttempt a =
        TInstanceLock::Acquire(Dir + "missing/ulmora-monitor.lock", TInstanceLock::TMode::Window);
    EXPECT_FALSE(a.Lock);
    EXPECT_FALSE(a.Owner);
    EXPECT_NE(a.Problem.find("missing/ulmora-monitor.lock"), std::string::npos) << a.Problem;
}

// ------------------------------------------------------------ autostart entry

TEST(AutostartEntry, ExecArgumentsAreQuotedAsTheDesktopEntryFormatWants) {
    // Two layers of escaping apply. Inside the quotes a backslash goes before $, a quote or a
    // backslash, and then each backslash is doubled for the file: one backslash in the path
    // becomes two, then four. A percent sign is doubled instead, since it starts a field code in
    // Exec.
    struct Case {
        const char* argument;
        const char* value;
    } cases[] = {
        {"/usr/bin/ulmora-monitor", "/usr/bin/ulmora-monitor"},
        {"/opt/UPS monitor/ulmora-monitor", "\"/opt/UPS monitor/ulmora-monitor\""},
        {"/home/a$b/x", "\"/home/a\\\\$b/x\""},  // $ escaped, the escape escaped again
        {"/q\"uote", "\"/q\\\\\"uote\""},
        {"/back\\slash", "\"/back\\\\\\\\slash\""},
        {"/100%/x", "\"/100%%/x\""},
        {"/дом/x", "\"/дом/x\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(DesktopExecArgument(c.argument), c.value);
    }
}

TEST(AutostartEntry, WrittenRemovedAndSwitchedOffAsDesktopsDo) {
    const std::string dir = MakeTempDir("ulmora-autostart");
    const std::string file = AutostartEntryFile(dir + "config");
    EXPECT_EQ(file, dir + "config/autostart/ulmora-monitor.desktop");
    EXPECT_FALSE(AutostartEnabled(file));
    std::string problem;
    // The test has not made the config folder or autostart inside it, so writing the entry has to
    // create them.
    ASSERT_TRUE(WriteAutostartEntry(file, "/usr/bin/ulmora-monitor", problem)) << problem;
    EXPECT_TRUE(AutostartEnabled(file));
    const std::string text = ReadFile(file);
    // The line breaks at both ends make this a match of the whole line, so extra arguments or a
    // longer key would fail.
    EXPECT_NE(text.find("\nExec=/usr/bin/ulmora-monitor --hidden --start\n"), std::string::npos);
    // rfind with position 0 can match only at the start, so this checks that the text begins with
    // the group header.
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    // Desktops may switch an entry off by marking it hidden instead of deleting it, so the
    // presence of the file is not enough to call autostart enabled.
    WriteFile(file, text + "Hidden=true\n");
    EXPECT_FALSE(AutostartEnabled(file));
    ASSERT_TRUE(RemoveAutostartEntry(file, problem)) << problem;
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(RemoveAutostartEntry(file, problem));  // already gone: nothing to do

    // A configuration folder that is a file: the entry cannot be made.
    WriteFile(dir + "plain", "");
    EXPECT_FALSE(WriteAutostartEntry(AutostartEntryFile(dir + "plain"), "/x", problem));
    EXPECT_NE(problem.find("plain"), std::string::npos);
    std::filesystem::remove_all(dir);
}

TEST(AutostartEntry, TheConfigurationFolderIsXdgConfigHomeWhenAbsolute) {
    const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
    // Copied at once, because later setenv calls may invalidate the text that getenv points to.
    // After that oldXdg serves just to tell whether the variable was set.
    const std::string saved = oldXdg ? oldXdg : "";
    // Makes sure HOME has a value, since the fallback path is built from it.
    setenv("HOME", std::getenv("HOME") ? std::getenv("HOME") : "/root", 1);
    const std::string home = std::getenv("HOME");
    setenv("XDG_CONFIG_HOME", "/srv/cfg", 1);
    EXPECT_EQ(UserConfigHome(), "/srv/cfg");
    setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // not absolute: ignored
    EXPECT_EQ(UserConfigHome(), home + "/.config");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(UserConfigHome(), home + "/.config");
    // The environment is shared by the whole test program, so the former value is put back. If
    // there was none, the unsetenv above has already restored that state.
    if (oldXdg) setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
}

// ------------------------------------------------------- settings' values

TListenAddress AddressOf(const std::string& text) {
    TListenAddress address;
    address.Family = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
    EXPECT_EQ(inet_pton(address.Family, text.c_str(), address.Bytes.data()), 1) << text;
    return address;
}

// What an administrator writes in Listen: an address stands for itself, a
// name for what /etc/hosts or DNS make of it, and a typo for nothing, with
// the reason. (A Listen of "0.0.0.O,::" once listened on :: alone, without
// a word; "192.168.1" would have been 192.168.0.1 to inet_aton.)
TEST(SettingsValues, ListenEntriesAreAddressesOrNamesThatResolve) {
    struct Case {
        const char* text;
        const char* problem;  // the start of it; "" for none
        const char* address;  // one of those it stands for
    } cases[] = {
        {"127.0.0.1", "", "127.0.0.1"},
        {"0.0.0.0", "", "0.0.0.0"},
        {"::", "", "::"},
        {"::1", "", "::1"},
        {"fe80::1%1", "", "fe80::1"},
        {"localhost", "", "127.0.0.1"},
        {"0.0.0.O", "не адрес IPv4 (нужно четыре числа от 0 до 255 через точку)", nullptr},
        {"192.168.1.300", "не адрес IPv4", nullptr},
        {"192.168.1", "не адрес IPv4", nullptr},
        {"127.1", "не адрес IPv4", nullptr},
        {"010.0.0.1", "не адрес IPv4", nullptr},
        {"10.0.0.1a", "не адрес IPv4", nullptr},
        {"1::2::3", "не адрес IPv6", nullptr},
        {"[::1]", "не адрес IPv6", nullptr},
        {"host/1", "не адрес и не имя компьютера", nullptr},
        {"-lan", "не адрес и не имя компьютера", nullptr},
        {"a..b", "не адрес и не имя компьютера", nullptr},
        {"no-such-host.invalid", "имя не находится (", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const TListenEntry entry = ResolveListenEntry(c.text);
        const std::string problem = Cp1251ToUtf8(entry.Problem);
        EXPECT_EQ(problem.substr(0, std::string(c.problem).size()), c.problem) << problem;
        EXPECT_EQ(problem.empty(), std::string(c.problem).empty()) << problem;
        if (c.address) {
            const TListenAddress wanted = AddressOf(c.address);
            EXPECT_NE(std::find(entry.Addresses.begin(), entry.Addresses.end(), wanted),
                      entry.Addresses.end());
        } else {
            EXPECT_TRUE(entry.Addresses.empty());
        }
    }
}

// Two listeners of ours that the kernel would not both let listen: the
// second bind fails with EADDRINUSE. IPv6 sockets are IPv6-only, so the
// families never meet.
TEST(SettingsValues, ListenersOnOneAddressAndPortOverlap) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, int>> listeners;
        std::vector<std::pair<size_t, size_t>> overlapping;
    } cases[] = {
        {"the same address and port", {{"127.0.0.1", 3493}, {"127.0.0.1", 3493}}, {{0, 1}}},
        {"another port", {{"127.0.0.1", 3493}, {"127.0.0.1", 3495}}, {}},
        {"another address", {{"127.0.0.1", 3493}, {"192.0.2.1", 3493}}, {}},
        {"0.0.0.0 takes every IPv4 address",
         {{"192.0.2.1", 3493}, {"0.0.0.0", 3493}, {"127.0.0.1", 3493}},
         {{0, 1}, {1, 2}}},
        {":: takes every IPv6 address",
         {{"::", 80}, {"::1", 80}, {"fe80::1", 80}},
         {{0, 1}, {0, 2}}},
        {"the families apart", {{"0.0.0.0", 3493}, {"::", 3493}, {"::1", 3495}}, {}},
        {"IPv4 and IPv6 loopback", {{"127.0.0.1", 3493}, {"::1", 3493}}, {}},
        {"port 0 is a new port each time", {{"127.0.0.1", 0}, {"127.0.0.1", 0}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TListener> listeners;
        for (const auto& [address, port] : c.listeners)
            listeners.push_back({AddressOf(address), port});
        EXPECT_EQ(OverlappingListeners(listeners), c.overlapping);
    }
}

// MailTo=admin.example.org once sent the mail to a local user of that name.
TEST(SettingsValues, MailAddresses) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"admin@example.org", true},
        {"ups-alerts+rack1@mail.example.org", true},
        {"root@localhost", true},
        {"o'brien@example.org", true},
        {"ops@[192.0.2.1]", true},
        {"ops@[IPv6:2001:db8::1]", true},
        {"admin.example.org", false},
        {"@example.org", false},
        {"admin@", false},
        {"admin@@example.org", false},
        {"ad min@example.org", false},
        {"a..b@example.org", false},
        {".a@example.org", false},
        {"admin@example..org", false},
        {"admin@-example.org", false},
        {"admin@192.0.2.1", false},
        {"admin@[300.0.0.1]", false},
        {"<admin@example.org>", false},
        {"Admin <admin@example.org>", false},
        {"admin@exa mple.org", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IsMailAddress(c.text), c.valid);
    }
}

TEST(SettingsValues, UrlsOfTheSchemesTheyTake) {
    const std::vector<std::string> web{"http", "https"}, mail{"smtp", "smtps"};
    struct Case {
        const char* url;
        const std::vector<std::string>* schemes;
        const char* problem;  // "" for none
    } cases[] = {
        {"https://ntfy.example.org/ups", &web, ""},
        {"http://127.0.0.1:8080/hook?token=a%20b#x", &web, ""},
        {"https://user:secret@hooks.example.org/", &web, ""},
        {"http://[::1]:8080/", &web, ""},
        {"http://host:/", &web, ""},
        {"smtp://mail.example.org:587", &mail, ""},
        {"smtps://mail.example.org", &mail, ""},
        {"ftp://example.org/", &web, "нужен адрес http:// или https://"},
        {"example.org/hook", &web, "нужен адрес http:// или https://"},
        {"https://mail.example.org", &mail, "нужен адрес smtp:// или smtps://"},
        {"https://", &web, "в адресе нет имени сервера"},
        {"https:///hook", &web, "в адресе нет имени сервера"},
        {"https://user@/", &web, "в адресе нет имени сервера"},
        {"https://exa mple.org/", &web, "в адресе пробел или управляющий знак"},
        {"https://example.org/\x01", &web, "в адресе пробел или управляющий знак"},
        {"https://exa_mple..org/", &web, "в адресе неверное имя сервера"},
        {"http://192.168.1.300/", &web, "в адресе неверное имя сервера"},
        {"http://[::1/", &web, "в адресе неверное имя сервера"},
        {"http://[127.0.0.1]/", &web, "в адресе неверное имя сервера"},
        {"smtp://mail.example.org:99999", &mail, "в адресе порт не число от 1 до 65535"},
        {"smtp://mail.example.org:0", &mail, "в адресе порт не число от 1 до 65535"},
        {"smtp://mail.example.org:25x", &mail, "в адресе порт не число от 1 до 65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(Cp1251ToUtf8(UrlProblem(c.url, *c.schemes)), c.problem);
    }
}

// The kernel asks one class of the mode bits: the owner's, else the
// group's, else the others'.
TEST(SettingsValues, WhoMayOpenADevice) {
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        gid_t group;
        uid_t uid;
        std::vector<gid_t> groups;
        bool may;
    } cases[] = {
        {"a member of the port's group", 0660, 0, 20, 1000, {100, 20}, true},
        {"not a member", 0660, 0, 20, 1000, {100}, false},
        {"read only for the group", 0640, 0, 20, 1000, {20}, false},
        {"the owner of a pseudo-terminal", 0620, 1000, 5, 1000, {100}, true},
        {"the owner without the bits, though the others have them",
         0066,
         1000,
         5,
         1000,
         {5},
         false},
        {"everyone", 0666, 0, 0, 1000, {}, true},
        {"root opens everything", 0000, 1000, 1000, 0, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st {};
        st.st_mode = S_IFCHR | c.mode;
        st.st_uid = c.owner;
        st.st_gid = c.group;
        EXPECT_EQ(MayReadWrite(st, c.uid, c.groups), c.may);
    }
}

}  // namespace

// The application log: file lines, stamps, levels, the pane queue, the
// notifications and writers on two threads.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Cp1251.h"
#include "support/MyLog.h"
#include "support/RepeatedLines.h"
#include "support/Tick.h"
#include "tests/RecordingLog.h"
#include "tests/StepTick.h"
#include "tests/TestFiles.h"

namespace {

namespace fs = std::filesystem;

const std::regex kShortStamp(R"(\[\d\d-\d\d-\d\d\])");
const std::regex kLongStamp(R"(\[\d{4}-\d\d-\d\d, \d\d-\d\d-\d\d\])");

struct RecordingSink : IMessageSink {
    struct Post {
        uint32_t msg;
        uintptr_t wParam;
        intptr_t lParam;
    };
    bool PostMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam,
                     std::unique_ptr<TPayload>) override {
        std::lock_guard lock(Mutex);
        Posts.push_back({msg, wParam, lParam});
        return true;
    }
    size_t Count() {
        std::lock_guard lock(Mutex);
        return Posts.size();
    }
    std::mutex Mutex;
    std::vector<Post> Posts;
};

// A text control: a selection and a text, with exchanges that can be made to
// fail as a hung window's would.
struct FakePane : ILogPane {
    std::optional<int> GetTextLength(int timeoutMs) override {
        Calls.push_back("length/" + std::to_string(timeoutMs));
        if (FailLength) return std::nullopt;
        return int(Text.size());
    }
    bool SetSel(int start, int end, int timeoutMs) override {
        Calls.push_back("select " + std::to_string(start) + "," + std::to_string(end) + "/" +
                        std::to_string(timeoutMs));
        if (start == 0 ? FailTrimSelect : FailAppendSelect) return false;
        SelStart = std::min<size_t>(size_t(start), Text.size());
        SelEnd = std::min<size_t>(size_t(end), Text.size());
        return true;
    }
    bool ReplaceSel(const std::string& text, int timeoutMs) override {
        Calls.push_back("replace/" + std::to_string(timeoutMs));
        Text.replace(SelStart, SelEnd - SelStart, text);
        SelStart = SelEnd = SelStart + text.size();
        return true;
    }
    void PostScrollToBottom() override { Calls.push_back("scroll"); }

    std::string Text;
    size_t SelStart = 0, SelEnd = 0;
    bool FailLength = false, FailTrimSelect = false, FailAppendSelect = false;
    std::vector<std::string> Calls;
};

struct ManualTick : ITickSource {
    uint32_t Now() override { return Value; }
    uint32_t Value = 0;
};

class LogTest : public testing::Test {
protected:
    void SetUp() override {
        Dir = MakeTempDir("ulmora-log");
        File = Dir + "ulmora.log";
        LogMain = nullptr;
    }
    void TearDown() override {
        LogMain = nullptr;
        SetTickSource(nullptr);
        fs::remove_all(Dir);
    }

    std::unique_ptr<TMyLogClass> MakeLog(int level = 5, bool longTimestamps = false,
                                         IMessageSink* sink = nullptr, bool asMain = false) {
        return std::make_unique<TMyLogClass>(File, level, asMain, longTimestamps, false, sink,
                                             WM_LOG_UPDATE, 65000);
    }

    // The file's lines; every line must end in CR LF.
    static std::vector<std::string> FileLines(const std::string& name) {
        return Lines(ReadFile(name));
    }
    static std::vector<std::string> Lines(const std::string& bytes) {
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
            lines.push_back(bytes.substr(start, end - start));
        EXPECT_EQ(start, bytes.size()) << "text after the last CR LF";
        return lines;
    }

    // The texts of stamped lines, without their stamps.
    static std::vector<std::string> Texts(const std::vector<std::string>& lines) {
        std::vector<std::string> texts;
        for (const std::string& line : lines) {
            const size_t end = line.find("] ");
            texts.push_back(line.empty() || end == std::string::npos ? line : line.substr(end + 2));
        }
        return texts;
    }

    std::string Dir, File;
};

TEST(LogStamp, LongAndShortForms) {
    std::tm t{};
    t.tm_year = 2011 - 1900;
    t.tm_mon = 10;
    t.tm_mday = 4;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 7;
    EXPECT_EQ(FormatLogStamp(t, true), "[2011-11-04, 09-05-07]");
    EXPECT_EQ(FormatLogStamp(t, false), "[09-05-07]");
}

TEST_F(LogTest, LevelDecidesWhichLinesAreWritten) {
    // "Log Started" is written at level 5 whatever the level; "Terminated"
    // follows the level like any plain line.
    struct Case {
        int level;
        std::vector<std::string> texts;
    } cases[] = {
        {0, {"Log Started"}},
        {1, {"Log Started", "***Error: e"}},
        {2, {"Log Started", "***Error: e"}},
        {3, {"Log Started", "plain", "***Warning: w", "***Error: e", "Terminated", ""}},
        {4, {"Log Started", "plain", "***Warning: w", "***Error: e", "Terminated", ""}},
        {5, {"Log Started", "plain", "***Warning: w", "***Error: e", "Terminated", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "level " << c.level << " (" << TMyLogClass::kLevelNames[c.level] << ")");
        fs::remove(File);
        auto log = MakeLog(c.level, false, nullptr, /*asMain=*/true);
        LogAdd("plain");
        LogWarning("w");
        LogError("e");
        LogMain = nullptr;
        log.reset();
        EXPECT_EQ(Texts(FileLines(File)), c.texts);
    }
}

TEST_F(LogTest, FirstAndLastLinesAreLongStampedTheRestShort) {
    for (const bool longTimestamps : {false, true}) {
        SCOPED_TRACE(testing::Message() << "LongTimestamps " << longTimestamps);
        fs::remove(File);
        RecordingSink sink;
        FakePane pane;
        auto log = MakeLog(5, longTimestamps, &sink);
        log->Add("x");
        log->FlushToControl(&pane);
        log.reset();

        const std::vector<std::string> lines = FileLines(File);
        ASSERT_EQ(lines.size(), 4u);
        const std::regex& middle = longTimestamps ? kLongStamp : kShortStamp;
        std::smatch m;
        EXPECT_TRUE(std::regex_search(lines[0], m, kLongStamp) && m.position(0) == 0) << lines[0];
        EXPECT_TRUE(std::regex_search(lines[1], m, middle) && m.position(0) == 0) << lines[1];
        EXPECT_TRUE(std::regex_search(lines[2], m, kLongStamp) && m.position(0) == 0) << lines[2];
        EXPECT_EQ(Texts(lines), (std::vector<std::string>{"Log Started", "x", "Terminated", ""}));

        // Pane lines always carry the short stamp.
        std::istringstream paneLines(pane.Text);
        for (std::string line; std::getline(paneLines, line);) {
            SCOPED_TRACE(line);
            EXPECT_TRUE(
                std::regex_match(line, std::regex(R"(\[\d\d-\d\d-\d\d\] (Log Started|x)\r)")));
        }
    }
}

TEST_F(LogTest, StampIsTheCurrentLocalTime) {
    const auto stampNow = [] {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        return FormatLogStamp(local, true);
    };
    const std::string before = stampNow();
    { auto log = MakeLog(0); }
    const std::string after = stampNow();
    const std::string stamp = FileLines(File).at(0).substr(0, before.size());
    EXPECT_TRUE(stamp == before || stamp == after || (before < stamp && stamp < after))
        << before << " " << stamp << " " << after;
}

TEST_F(LogTest, ErrorGoesToFileAndPaneWithItsPrefix) {
    RecordingSink sink;
    FakePane pane;
    auto log = MakeLog(5, false, &sink, /*asMain=*/true);
    LogError("x");
    log->FlushToControl(&pane);
    const std::string last = FileLines(File).back();
    EXPECT_TRUE(std::regex_match(last, std::regex(R"(\[\d\d-\d\d-\d\d\] \*\*\*Error: x)"))) << last;
    EXPECT_TRUE(std::regex_match(pane.Text, std::regex(R"(\[\d\d-\d\d-\d\d\] Log Started\r\n)"
                                                       R"(\[\d\d-\d\d-\d\d\] \*\*\*Error: x\r\n)")))
        << pane.Text;
}

TEST_F(LogTest, FileOnlyLineStaysOutOfThePaneAndPostsNothing) {
    RecordingSink sink;
    FakePane pane;
    auto log = MakeLog(5, false, &sink);
    log->FlushToControl(&pane);
    const size_t posts = sink.Count();
    const std::string paneBefore = pane.Text;
    log->Add("quiet", /*FileOnly=*/true, /*Urgent=*/true);
    log->FlushToControl(&pane);
    EXPECT_EQ(Texts(FileLines(File)).back(), "quiet");
    EXPECT_EQ(sink.Count(), posts);
    EXPECT_EQ(pane.Text, paneBefore);
}

TEST_F(LogTest, WithoutAWindowLinesGoToTheFileOnly) {
    FakePane pane;
    auto log = MakeLog(5, false, nullptr);
    log->Add("x");
    log->FlushToControl(&pane);
    EXPECT_TRUE(pane.Calls.empty());
    EXPECT_EQ(Texts(FileLines(File)).back(), "x");
}

TEST_F(LogTest, EmptyFileNameLogsNothingAnywhere) {
    RecordingSink sink;
    FakePane pane;
    {
        TMyLogClass log("", 5, true, false, true, &sink, WM_LOG_UPDATE, 65000);
        LogError("x");
        log.FlushToControl(&pane);
    }
    EXPECT_EQ(LogMain.load(), nullptr);
    EXPECT_EQ(sink.Count(), 0u);
    EXPECT_TRUE(pane.Calls.empty());
    EXPECT_TRUE(fs::is_empty(Dir));
}

TEST_F(LogTest, QueuedLinesReachThePaneInOrderAndOnlyOnce) {
    RecordingSink sink;
    FakePane pane;
    auto log = MakeLog(5, false, &sink);
    log->Add("a");
    log->Add("b");
    log->FlushToControl(&pane);
    EXPECT_EQ(Texts({pane.Text.substr(0, pane.Text.find("\r\n"))}).at(0), "Log Started");
    EXPECT_NE(pane.Text.find("a\r\n"), std::string::npos);
    EXPECT_LT(pane.Text.find("a\r\n"), pane.Text.find("b\r\n"));
    EXPECT_EQ(pane.Calls.back(), "scroll");

    // The second notification of an urgent line finds the queue emptied.
    pane.Calls.clear();
    log->FlushToControl(&pane);
    EXPECT_TRUE(pane.Calls.empty());

    // Without a pane the queue is drained and the lines are gone.
    log->Add("c");
    log->FlushToControl(nullptr);
    log->FlushToControl(&pane);
    EXPECT_TRUE(pane.Calls.empty());
}

TEST_F(LogTest, NotificationsOncePerLineTwiceWhenUrgentOrLate) {
    ManualTick tick;
    tick.Value = 0xFFFFFFE0u;  // 32 ms before the wrap
    SetTickSource(&tick);
    RecordingSink sink;
    auto log = MakeLog(5, false, &sink);
    EXPECT_EQ(sink.Count(), 2u);  // "Log Started" is urgent
    for (const RecordingSink::Post& post : sink.Posts) {
        EXPECT_EQ(post.msg, WM_LOG_UPDATE);
        EXPECT_EQ(post.wParam, 0u);
        EXPECT_EQ(post.lParam, 0);
    }

    // Each step: advance the tick, write, count the posts of that line.
    struct Step {
        const char* name;
        uint32_t advanceMs;
        bool urgent;
        size_t posts;
    } steps[] = {
        {"not urgent, 30 ms after the last extra post", 30, false, 1},
        {"not urgent, exactly 50 ms after, across the 2^32 wrap", 20, false, 1},
        {"not urgent, 51 ms after", 1, false, 2},
        {"not urgent, at once after that", 0, false, 1},
        {"urgent, at once", 0, true, 2},
        {"not urgent, 50 ms after the urgent line", 50, false, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        tick.Value += s.advanceMs;
        const size_t before = sink.Count();
        log->Add("x", false, s.urgent);
        EXPECT_EQ(sink.Count() - before, s.posts);
    }
}

TEST_F(LogTest, PaneIsCutBy1023CharactersOnlyBeyondTheLimit) {
    struct Case {
        size_t length;
        bool cut;
    } cases[] = {{65000, false}, {65001, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        RecordingSink sink;
        FakePane pane;
        {
            TMyLogClass paneLog(File, 5, false, false, false, &sink, WM_LOG_UPDATE, 65000);
            paneLog.FlushToControl(nullptr);  // drop "Log Started"
            std::string old;
            for (size_t i = 0; i < c.length; ++i) old += char('a' + i % 26);
            pane.Text = old;
            paneLog.Add("new");
            paneLog.FlushToControl(&pane);

            const std::string kept = c.cut ? old.substr(1023) : old;
            ASSERT_EQ(pane.Text.substr(0, kept.size()), kept);
            EXPECT_TRUE(std::regex_match(pane.Text.substr(kept.size()),
                                         std::regex(R"(\[\d\d-\d\d-\d\d\] new\r\n)")));
        }
        std::vector<std::string> expected = {"length/250"};
        if (c.cut) expected.insert(expected.end(), {"select 0,1023/250", "replace/250"});
        expected.insert(expected.end(), {"select " + std::to_string(INT_MAX) + "," +
                                             std::to_string(INT_MAX) + "/1000",
                                         "replace/1000", "scroll"});
        EXPECT_EQ(pane.Calls, expected);
    }
}

TEST_F(LogTest, FailedPaneExchangeSkipsItsStepOnly) {
    struct Case {
        const char* name;
        bool failLength, failTrimSelect, failAppendSelect;
        bool cut, appended;
    } cases[] = {
        {"length unknown: no cut", true, false, false, false, true},
        {"cut selection refused: no cut", false, true, false, false, true},
        {"end selection refused: the line is lost", false, false, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        FakePane pane;
        TMyLogClass log(File, 5, false, false, false, &sink, WM_LOG_UPDATE, 10);
        log.FlushToControl(nullptr);
        const std::string old(20, '.');
        pane.Text = old;
        pane.FailLength = c.failLength;
        pane.FailTrimSelect = c.failTrimSelect;
        pane.FailAppendSelect = c.failAppendSelect;
        log.Add("new");
        log.FlushToControl(&pane);

        // With a 20-character text the cut leaves nothing of it.
        const std::string kept = c.cut ? "" : old;
        EXPECT_EQ(pane.Text.substr(0, kept.size()), kept);
        EXPECT_EQ(pane.Text.size() > kept.size(), c.appended);
        EXPECT_EQ(pane.Calls.back(), "scroll");
        pane.Calls.clear();
        log.FlushToControl(&pane);
        EXPECT_TRUE(pane.Calls.empty()) << "the line stayed queued";
    }
}

TEST_F(LogTest, SecondMainLogIsRefusedAndTheFirstStays) {
    auto first = MakeLog(5, false, nullptr, /*asMain=*/true);
    try {
        TMyLogClass second(Dir + "second.log", 5, true, false, false, nullptr, WM_LOG_UPDATE,
                           65000);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "LogMain is allready assigned!");
    }
    EXPECT_EQ(LogMain.load(), first.get());
    EXPECT_FALSE(fs::exists(Dir + "second.log"));

    // A log that is not the main one leaves LogMain alone when destroyed.
    MakeLog(5, false, nullptr, false).reset();
    EXPECT_EQ(LogMain.load(), first.get());
}

// A window that fails to take a message makes Write throw; the write gate
// must still be released, and a main log that failed to start must not stay
// in LogMain.
TEST_F(LogTest, FailingPostReleasesTheGateAndUndoesLogMain) {
    struct FailingSink : IMessageSink {
        bool PostMessage(uint32_t, uintptr_t, intptr_t, std::unique_ptr<TPayload>) override {
            if (Fail) throw std::runtime_error("window gone");
            ++Posts;
            return true;
        }
        bool Fail = false;
        int Posts = 0;
    } sink;

    sink.Fail = true;
    EXPECT_THROW(TMyLogClass(File, 5, true, false, false, &sink, WM_LOG_UPDATE, 65000),
                 std::runtime_error);
    EXPECT_EQ(LogMain.load(), nullptr);

    sink.Fail = false;
    auto log = MakeLog(5, false, &sink, /*asMain=*/true);
    sink.Fail = true;
    EXPECT_THROW(LogAdd("a"), std::runtime_error);
    sink.Fail = false;
    LogAdd("b");  // would wait for the gate for ever if the failed line kept it
    EXPECT_EQ(sink.Posts, 4);
    const std::vector<std::string> texts = Texts(FileLines(File));
    EXPECT_EQ(std::vector<std::string>(texts.end() - 2, texts.end()),
              (std::vector<std::string>{"a", "b"}));
}

TEST_F(LogTest, LoggingAfterTheMainLogIsGoneDoesNothing) {
    for (const bool clearedFirst : {true, false}) {
        SCOPED_TRACE(clearedFirst ? "cleared before delete" : "left to the destructor");
        fs::remove(File);
        auto log = MakeLog(5, false, nullptr, /*asMain=*/true);
        if (clearedFirst) LogMain = nullptr;
        log.reset();
        EXPECT_EQ(LogMain.load(), nullptr);
        const std::vector<std::string> lines = FileLines(File);
        LogAdd("late");
        LogError("late");
        LogWarning("late");
        EXPECT_EQ(FileLines(File), lines);
    }
}

TEST_F(LogTest, FileIsAppendedToAndDeletedOnlyOnRequest) {
    std::ofstream(File, std::ios::binary) << "old line\r\n";
    MakeLog(5).reset();
    EXPECT_EQ(FileLines(File).front(), "old line");

    { TMyLogClass log(File, 5, false, false, /*DeleteOld=*/true, nullptr, WM_LOG_UPDATE, 65000); }
    EXPECT_EQ(Texts(FileLines(File)), (std::vector<std::string>{"Log Started", "Terminated", ""}));
}

// LogEncoding=UTF-8: the same lines in UTF-8 with LF, for tail and grep, the
// pane and the old CR LF inside a text (the closing line's) alike.
TEST_F(LogTest, AUtf8FileHasTheSameLinesInUtf8WithLf) {
    {
        TMyLogClass log(File, 5, false, false, false, nullptr, WM_LOG_UPDATE, 65000, -1,
                        /*Utf8File=*/true);
        log.Add(Utf8ToCp1251("Батарея разряжена"));
    }
    const std::string bytes = ReadFile(File);
    EXPECT_EQ(bytes.find('\r'), std::string::npos);
    std::vector<std::string> texts;
    std::istringstream in(bytes);
    for (std::string line; std::getline(in, line);)
        texts.push_back(line.empty() ? line : line.substr(line.find("] ") + 2));
    EXPECT_EQ(texts,
              (std::vector<std::string>{"Log Started", "Батарея разряжена", "Terminated", ""}));
}

// Short stamps say no date: the first line of a new day comes after one
// that does. The day is moved by the time zone, as a clock past midnight
// would move it.
TEST_F(LogTest, ANewDayGetsALineWithTheDate) {
    const char* const savedZone = std::getenv("TZ");
    const std::string saved = savedZone ? savedZone : "";
    const auto zone = [](const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    };
    zone("UTC-14");  // 14 hours ahead of UTC
    {
        auto log = MakeLog();
        log->Add("one");
        log->Add("two");
        zone("UTC+12");  // 26 hours behind the first: always another day
        log->Add("three");
    }
    if (savedZone)
        zone(saved.c_str());
    else {
        unsetenv("TZ");
        tzset();
    }
    const std::vector<std::string> lines = FileLines(File);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(Texts(lines)[1], "one");
    EXPECT_EQ(Texts(lines)[2], "two");
    EXPECT_TRUE(
        std::regex_match(lines[3], std::regex(R"(\[\d{4}-\d\d-\d\d, \d\d-\d\d-\d\d\] )" +
                                              Utf8ToCp1251("Дата: ") + R"(\d{4}-\d\d-\d\d)")))
        << lines[3];
    EXPECT_EQ(Texts(lines)[4], "three");
}

TEST_F(LogTest, FileNameTemplateTakesDateAndTimeInAnyCase) {
    const std::string name = Dir + "run-%D_%t.log";
    { TMyLogClass log(name, 5, false, false, false, nullptr, WM_LOG_UPDATE, 65000); }
    const std::regex expanded(R"(run-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log)");
    int files = 0;
    for (const auto& entry : fs::directory_iterator(Dir)) {
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_TRUE(std::regex_match(entry.path().filename().string(), expanded));
        ++files;
    }
    EXPECT_GE(files, 1);  // two when the second turned between the lines
}

// A log file that cannot be opened or is not a regular file: the pane still
// gets every line, and the operator is told once why nothing is recorded. A
// FIFO without a reader must not block the open.
TEST_F(LogTest, UnwritableFileStillFeedsThePaneAndIsReportedOnce) {
    ASSERT_EQ(mkfifo((Dir + "fifo").c_str(), 0600), 0);
    const std::string notRegular = Utf8ToCp1251("это не обычный файл");
    struct Case {
        std::string name;
        std::string reason;
    } cases[] = {
        {Dir + "no/such/dir/x.log", SystemErrorText(ENOENT)},
        {Dir, notRegular},
        {Dir + "fifo", notRegular},
        {"/dev/null", notRegular},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        FakePane pane;
        TMyLogClass log(c.name, 5, false, false, false, &sink, WM_LOG_UPDATE, 65000);
        log.Add("x");
        log.Add("y");
        const std::string notice =
            Utf8ToCp1251("Журнал не записывается в файл ") + c.name + ": " + c.reason;
        EXPECT_EQ(log.TakeFileProblem(), notice);
        EXPECT_EQ(log.TakeFileProblem(), std::nullopt);
        log.FlushToControl(&pane);
        // Log Started and its notice, x, y: the notice posts once more.
        EXPECT_EQ(sink.Count(), 7u);
        EXPECT_EQ(Texts(Lines(pane.Text)),
                  (std::vector<std::string>{"Log Started", notice, "x", "y"}));
    }
    EXPECT_EQ(ReadFile("/dev/null"), "");
}

// A full disk takes a line whole or not at all, and the first line that fits
// again starts on a line of its own. A file that a crash or another program
// left without a line end gets one before the next run's first line.
TEST_F(LogTest, AFullDiskNeverCutsOrGluesLines) {
    WriteFile(File, "[01-55-");
    RecordingSink sink;
    auto log = MakeLog(5, false, &sink);
    EXPECT_EQ(Texts(FileLines(File)), (std::vector<std::string>{"[01-55-", "Log Started"}));
    EXPECT_EQ(log->TakeFileProblem(), std::nullopt);

    // No SIGXFSZ: a write beyond the limit fails with EFBIG.
    const auto previous = signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = fs::file_size(File) + 12;  // room for part of a line only
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    log->Add("APC: Connected");
    log->Add("Power failure");
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, previous);

    EXPECT_EQ(Texts(FileLines(File)), (std::vector<std::string>{"[01-55-", "Log Started"}));
    const auto problem = log->TakeFileProblem();
    ASSERT_TRUE(problem.has_value());
    EXPECT_NE(problem->find(SystemErrorText(EFBIG)), std::string::npos);
    log->Add("Power restored");
    log.reset();
    EXPECT_EQ(
        Texts(FileLines(File)),
        (std::vector<std::string>{"[01-55-", "Log Started", "Power restored", "Terminated", ""}));
}

// With a size limit, a line that would take the file past it moves the file
// to "<name>.1" (replacing the older one) and opens a new file with the
// usual first line and a pointer to the older lines. No file passes the
// limit, no line is cut, none is lost but to a full disk, and the pane
// still gets every line.
TEST_F(LogTest, AFullFileMovesToDotOneAndANewFileStarts) {
    RecordingSink sink;
    auto log = MakeLog(5, false, &sink);
    constexpr uint64_t kLimit = 400;
    log->SetMaxFileSize(kLimit);
    const std::string older = File + ".1";
    const std::string pointer = Utf8ToCp1251("Прежние строки журнала: ") + older;
    std::vector<std::string> written;
    auto add = [&](int i) {
        written.push_back("line " + std::to_string(i) + " " + std::string(40, '#'));
        log->Add(written.back());
    };
    int next = 0;
    while (!fs::exists(older) && next < 100) add(next++);
    ASSERT_TRUE(fs::exists(older));
    std::vector<std::string> first = Texts(FileLines(older));
    std::vector<std::string> second = FileLines(File);
    ASSERT_EQ(second.size(), 3u);
    // The new file's first line has the long stamp, like every first line.
    EXPECT_EQ(second[0].rfind("[", 0), 0u);
    EXPECT_EQ(Texts(second), (std::vector<std::string>{"Log Started", pointer, written.back()}));
    EXPECT_EQ(first.front(), "Log Started");
    EXPECT_EQ(std::vector<std::string>(first.begin() + 1, first.end()),
              std::vector<std::string>(written.begin(), written.end() - 1));
    EXPECT_LE(fs::file_size(older), kLimit);

    // The next time the file fills, the older file is replaced.
    while (Texts(FileLines(older))[1] != pointer) {
        ASSERT_LT(next, 200);
        add(next++);
        ASSERT_LE(fs::file_size(File), kLimit);
    }
    EXPECT_EQ(Texts(FileLines(older)).back(), written[written.size() - 2]);
    EXPECT_EQ(Texts(FileLines(File)),
              (std::vector<std::string>{"Log Started", pointer, written.back()}));

    // A full disk when the new file starts: the line is lost whole, and the
    // first line that fits again still brings the file's first lines.
    while (fs::file_size(File) + 60 <= kLimit) add(next++);
    const auto previous = signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    add(next++);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, previous);
    EXPECT_EQ(fs::file_size(File), 0u);
    EXPECT_TRUE(log->TakeFileProblem().has_value());
    add(next++);
    EXPECT_EQ(Texts(FileLines(File)),
              (std::vector<std::string>{"Log Started", pointer, written.back()}));

    // The pane is no part of it: every line reached it.
    FakePane pane;
    log->FlushToControl(&pane);
    EXPECT_NE(pane.Text.find(written[0]), std::string::npos);
    EXPECT_NE(pane.Text.find(written.back()), std::string::npos);
}

// Writers on two threads, with the GUI thread draining the pane queue at the
// same time: every file line and every pane line arrives whole, and each
// thread's lines keep their order. With two log objects on one file, the file
// lock keeps the lines whole as well.
TEST_F(LogTest, TwoThreadsNeverInterleaveLines) {
    for (const bool sharedLog : {true, false}) {
        SCOPED_TRACE(sharedLog ? "one log" : "two logs on one file");
        fs::remove(File);
        constexpr int kLines = 300;
        const auto workerLine = [](int t, int i) {
            return std::string("T") + std::to_string(t) + " " + std::to_string(i) + " " +
                   std::string(200, '#');
        };
        RecordingSink sink;
        FakePane pane;
        // A pane limit that is never reached: a cut would split lines by design.
        auto logA = std::make_unique<TMyLogClass>(File, 5, false, false, false, &sink,
                                                  WM_LOG_UPDATE, INT_MAX);
        auto logB = sharedLog ? nullptr : MakeLog(5, false, nullptr);
        TMyLogClass* writers[2] = {logA.get(), sharedLog ? logA.get() : logB.get()};

        std::atomic<int> running{2};
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i) writers[t]->Add(workerLine(t, i));
                --running;
            });
        while (running > 0) logA->FlushToControl(&pane);
        for (std::thread& th : threads) th.join();
        logA->FlushToControl(&pane);
        logA.reset();
        logB.reset();

        // Each thread's lines, whole and in order, between the log's own lines.
        const auto checkLines = [&](const std::vector<std::string>& texts, int expectedOwn) {
            int next[2] = {0, 0}, own = 0;
            for (const std::string& text : texts) {
                if (text.rfind("T0 ", 0) == 0 || text.rfind("T1 ", 0) == 0) {
                    const int t = text[1] - '0';
                    ASSERT_EQ(text, workerLine(t, next[t]));
                    ++next[t];
                } else {
                    ASSERT_TRUE(text == "Log Started" || text == "Terminated" || text.empty())
                        << text.substr(0, 80);
                    ++own;
                }
            }
            EXPECT_EQ(next[0], kLines);
            EXPECT_EQ(next[1], kLines);
            EXPECT_EQ(own, expectedOwn);
        };
        // Started, Terminated and the empty line, for each log.
        checkLines(Texts(FileLines(File)), sharedLog ? 3 : 6);

        if (sharedLog) {
            std::vector<std::string> paneLines;
            std::istringstream lines(pane.Text);
            for (std::string line; std::getline(lines, line);) {
                ASSERT_TRUE(line.size() > 11 && line.back() == '\r') << line.substr(0, 80);
                ASSERT_TRUE(std::regex_match(line.substr(0, 10), kShortStamp));
                paneLines.push_back(line.substr(11, line.size() - 12));
            }
            checkLines(paneLines, 1);
        }
    }
}

// ------------------------------------------------------ repeated failures

TEST(RepeatedLines, RussianCountsTakeTheirForm) {
    const std::pair<int, const char*> cases[] = {
        {1, "раз"},  {2, "раза"}, {4, "раза"},  {5, "раз"},    {11, "раз"},  {12, "раз"},
        {14, "раз"}, {21, "раз"}, {22, "раза"}, {104, "раза"}, {111, "раз"}, {112, "раз"},
    };
    for (const auto& [count, word] : cases)
        EXPECT_EQ(Cp1251ToUtf8(TRepeatedLines::RepeatedSuffix(count)),
                  " … повторилось " + std::to_string(count) + " " + word);
}

// A line that stays down: each step is one failure line of one attempt, at
// a time in seconds; the log must show what the table says, in order.
TEST(RepeatedLines, TheFirstAttemptsAsAlwaysThenCountsOnceAMinuteAndEveryNewKindAtOnce) {
    using K = TRepeatedLines::TKind;
    struct Step {
        int attempt;  // 0: flush (the line is back, or STOP)
        K kind;
        const char* text;
        uint32_t second;
        std::vector<std::string> logged;
    };
    const std::string open = "open: No such file";
    const std::vector<Step> steps = {
        // Attempts 1 to 3 log every line, repeats within one attempt too.
        {1, K::Plain, "lost", 0, {"lost"}},
        {1, K::Plain, "lost", 0, {"lost"}},
        {1, K::Error, "busy", 0, {"***Error: busy"}},
        {2, K::Plain, "lost", 5, {"lost"}},
        {3, K::Error, "busy", 10, {"***Error: busy"}},
        // From the fourth, what was seen is counted...
        {4, K::Plain, "lost", 15, {}},
        {4, K::Plain, "lost", 15, {}},
        {4, K::Error, "busy", 15, {}},
        // ...but a new kind of error shows at once, and is counted after.
        {5, K::Error, open.c_str(), 20, {"***Error: " + open}},
        {6, K::Error, open.c_str(), 25, {}},
        // The same text at another level is another kind.
        {6, K::Plain, "busy", 25, {"busy"}},
        // A line that belongs to no attempt is always logged.
        {0, K::Plain, "no attempt", 30, {"no attempt"}},
        // A minute after the first count, the counts, in the order first counted.
        {20,
         K::Plain,
         "lost",
         75,
         {"lost … повторилось 2 раза", "***Error: busy … повторилось 1 раз",
          "***Error: open: No such file … повторилось 1 раз"}},
        {21, K::Plain, "lost", 80, {}},
    };
    TRecordingLog log;
    TRepeatedLines lines;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i);
        log.Clear();
        lines.Failure(s.kind, s.text, s.attempt, 1000 + s.second * 1000);
        EXPECT_EQ(log.Lines(), s.logged);
    }
    // The line is back: what was counted is logged, and what was seen is
    // forgotten, so the next failure logs its first attempts again.
    log.Clear();
    lines.Flush();
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"lost … повторилось 2 раза"}));
    log.Clear();
    lines.Flush();
    EXPECT_TRUE(log.Lines().empty());
    lines.Failure(K::Plain, "lost", 4, 200000);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"lost"}));
}

// A unit left silent for an hour, the line retried every tenth of a second
// of the test clock: what a month unplugged would write is a few lines a
// minute, and every failure is still accounted for (logged, or counted in a
// summary).
TEST_F(LogTest, AnHourOfASilentUnitAtATenthOfASecondLogsAFewLinesAMinute) {
    TStepTick tick;
    SetTickSource(&tick);
    auto log = MakeLog(5, false, nullptr, /*asMain=*/true);
    TRepeatedLines lines;
    using K = TRepeatedLines::TKind;
    // What one attempt against a silent unit logs today.
    const std::vector<std::string> attempt = {"APC: Disconnected",        "APC: Disconnected",
                                              "APC: communication error", "APC: Disconnected",
                                              "APC: communication error", "APC: Disconnected",
                                              "APC: communication error", "APC: Disconnected",
                                              "APC: communication error", "APC: Disconnected"};
    constexpr int kAttempts = 36000;  // an hour, 100 ms apart
    for (int n = 1; n <= kAttempts; ++n) {
        for (const std::string& text : attempt) lines.Failure(K::Plain, text, n, tick.Value);
        tick.Value += 100;
    }
    lines.Flush();
    log.reset();
    SetTickSource(nullptr);

    const std::vector<std::string> texts = Texts(FileLines(File));
    const std::string suffix = Utf8ToCp1251(" … повторилось ");
    long accounted = 0, summaries = 0;
    for (const std::string& text : texts) {
        const size_t at = text.find(suffix);
        if (at == std::string::npos) {
            accounted += text.rfind("APC: ", 0) == 0;
            continue;
        }
        ++summaries;
        accounted += std::atol(text.c_str() + at + suffix.size());
    }
    EXPECT_EQ(accounted, long(kAttempts) * long(attempt.size()));
    // Three attempts whole, then two summaries a minute (and the last part
    // of a minute at the end).
    EXPECT_GE(summaries, 2 * 59);
    EXPECT_LE(summaries, 2 * 61);
    EXPECT_LT(texts.size(), 3 * attempt.size() + 2 * 60 + 5);
    EXPECT_LT(fs::file_size(File), 16u * 1024);
}

}  // namespace

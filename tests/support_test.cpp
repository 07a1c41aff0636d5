// Tick arithmetic, Windows-1251 helpers and the log entry points.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/Cp1251.h"
#include "support/MyFormStorage.h"
#include "support/MyLog.h"
#include "support/Tick.h"
#include "tests/TestFiles.h"

namespace {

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

struct FixedTick : ITickSource {
    uint32_t value = 0;
    uint32_t Now() override { return value; }
};

TEST(Tick, InjectedSourceReplacesTheClockAndCanBeRemoved) {
    FixedTick fixed;
    fixed.value = 0xFFFFFFF0u;
    SetTickSource(&fixed);
    EXPECT_EQ(GetTickCount(), 0xFFFFFFF0u);
    SetTickSource(nullptr);
    const uint32_t a = GetTickCount();
    const uint32_t b = GetTickCount();
    EXPECT_LT(TickElapsed(a, b), 1000u);
}

TEST(Cp1251, RoundTripsCyrillicThroughUtf8) {
    const std::string utf8 = "Состояние ИБП: [от сети] ёЁ";
    const std::string cp = Utf8ToCp1251(utf8);
    EXPECT_EQ(cp.size(), 27u);        // one byte per character
    EXPECT_EQ(uint8_t(cp[0]), 0xD1);  // С
    EXPECT_EQ(Cp1251ToUtf8(cp), utf8);
}

TEST(Cp1251, UpperCaseCoversCyrillicLetters) {
    EXPECT_EQ(Cp1251ToUtf8(Cp1251ToUpper(Utf8ToCp1251("вход input ёж"))), "ВХОД INPUT ЁЖ");
    EXPECT_TRUE(Cp1251EqualNoCase(Utf8ToCp1251("Поле"), Utf8ToCp1251("пОЛЕ")));
    EXPECT_FALSE(Cp1251EqualNoCase("Desc", "Descr"));
    EXPECT_EQ(Cp1251ToUpper('1'), '1');
}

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

TEST(LogEntryPoints, FormPrefixAndImportance) {
    RecordingLog log;
    LogMain = &log;
    LogAdd("plain");
    LogError("x");
    LogWarning("");
    LogAdd("quiet", true, false);
    LogMain = nullptr;
    ASSERT_EQ(log.lines.size(), 4u);
    EXPECT_EQ(log.lines[0].text, "plain");
    EXPECT_EQ(log.lines[0].importance, 3);
    EXPECT_EQ(log.lines[1].text, "***Error: x");
    EXPECT_EQ(log.lines[1].importance, 5);
    EXPECT_EQ(log.lines[2].text, "***Warning: ");
    EXPECT_EQ(log.lines[2].importance, 3);
    EXPECT_TRUE(log.lines[1].urgent);
    EXPECT_FALSE(log.lines[1].fileOnly);
    EXPECT_TRUE(log.lines[3].fileOnly);
    EXPECT_FALSE(log.lines[3].urgent);
}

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
    int WorkAreaW = 1024, WorkAreaH = 740;  // a task bar along the bottom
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
    EXPECT_TRUE(FormStorage_Load(w, File, "TFormMain"));
    EXPECT_EQ(w.Left, 1024 / 2 - 529 / 2);
    EXPECT_EQ(w.Top, 768 / 2 - 668 / 2);
    EXPECT_TRUE(FormStorage_Save(w, File, "TFormMain"));
    EXPECT_EQ(Read(), "[TFormMain]\r\nFormMaximized=0\r\nFormHeight=668\r\nFormWidth=529\r\n\r\n");
}

TEST_F(FormStorageTest, MaximisedCloseKeepsTheEarlierSizeAndOpensMaximised) {
    Write("[TFormMain]\r\nFormMaximized=0\r\nFormHeight=500\r\nFormWidth=600\r\n");
    TFakeWindow w;
    w.Maximized = true;
    EXPECT_TRUE(FormStorage_Save(w, File, "TFormMain"));
    EXPECT_EQ(Read(), "[TFormMain]\r\nFormMaximized=1\r\nFormHeight=500\r\nFormWidth=600\r\n\r\n");
    TFakeWindow next;
    EXPECT_TRUE(FormStorage_Load(next, File, "TFormMain"));
    EXPECT_EQ(next.Calls, std::vector<std::string>{"maximize"});
    EXPECT_EQ(next.Height, 668);  // the stored size is not applied
}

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
    EXPECT_EQ(Read(),
              "[Other]\r\nKey=Value\r\nloose line\r\n\r\n[TFormMain]\r\nFormHeight=1\r\n"
              "FormMaximized=0\r\n\r\n");
    TFakeWindow next;
    next.Resizable = false;
    EXPECT_TRUE(FormStorage_Load(next, File, "TFormMain"));
    EXPECT_TRUE(next.Calls.empty());
}

TEST_F(FormStorageTest, AFileThatCannotBeWrittenGivesFalseQuietly) {
    TFakeWindow w;
    EXPECT_FALSE(FormStorage_Save(w, Dir + "missing/forms.pos", "TFormMain"));
    std::filesystem::create_directory(File);  // a directory where the file should be
    EXPECT_FALSE(FormStorage_Load(w, File, "TFormMain"));
}

}  // namespace

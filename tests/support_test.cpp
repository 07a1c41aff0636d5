// Tick arithmetic, Windows-1251 helpers and the log entry points.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Cp1251.h"
#include "support/MyLog.h"
#include "support/Tick.h"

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
    EXPECT_EQ(cp.size(), 27u);  // one byte per character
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

}  // namespace

// The history tab on real widgets (offscreen) over a store filled in
// simulated time: the ranges and their tiers, stepping back and forward, a
// gap left empty and the failures shaded in the pixels drawn, the readout
// under the pointer, the table's double click, the battery box with and
// without x and X, a slow store that keeps the last picture, and the
// graph moving on when the history writes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "app/HistoryTab.h"
#include "graph/BatteryTrendGraph.h"
#include "graph/HistoryGraph.h"
#include "history/HistoryTexts.h"
#include "settings/_globals.h"
#include "tests/HistoryScene.h"
#include "tests/PumpEvents.h"
#include "tests/TestFiles.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kMinute = THistoryStore::kMinuteMs;
constexpr int64_t kHour = THistoryStore::kHourMs;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kNow = 1772323200000 + 3 * kDay;  // 2026-03-04 00:00 UTC
// The scene's two failures and its silence.
constexpr int64_t kShortFailure = kNow - 2 * kHour;  // 10 minutes
constexpr int64_t kLongFailure = kNow - 30 * kHour;  // 40 minutes
constexpr int64_t kSilence = kNow - 6 * kHour;       // an hour

QApplication& App() {
    static int argc = 1;
    static char name[] = "history_tab_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// A pixel is `under` shaded as a failure.
bool Shaded(const QColor& pixel, const QColor& under) {
    return pixel == HistoryFailureShade(under);
}

struct THistoryTabTest : ::testing::Test {
    std::string Dir = MakeTempDir("history-tab");
    std::string Path = Dir + THistoryStore::kFileName;
    std::unique_ptr<THistoryTab> Tab;

    static void SetUpTestSuite() {
        App();
        // The texts of the times are checked in one zone, whatever the machine's.
        setenv("TZ", "UTC", 1);
        tzset();
        ASSERT_EQ(LoadCommandTable(std::string(ULMORA_SOURCE_DIR) + "/data/"), "");
    }

    void Fill(bool batteryEvents = true) {
        THistoryScene scene;
        scene.FromMs = kNow - 3 * kDay;
        scene.ToMs = kNow;
        scene.Limits = {24, 90, 10};
        scene.Failures = {{kLongFailure, kLongFailure + 40 * kMinute},
                          {kShortFailure, kShortFailure + 10 * kMinute}};
        scene.Silences = {{kSilence, kSilence + kHour}};
        scene.BatteryEvents = batteryEvents;
        FillHistoryScene(Path, scene);
    }

    // A tab at the window's design size, shown, its first picture in.
    void Open(THistoryLoader::TLoad load = LoadHistoryPicture) {
        Tab = std::make_unique<THistoryTab>(nullptr, std::move(load));
        Tab->SetPath(Path);
        Tab->SetClock([] { return kNow; });
        Tab->SetPolled("QLfjPxX");
        Tab->resize(515, 440);
        Tab->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(Tab.get()));
        ASSERT_TRUE(Settled());
    }

    // Every picture asked for has been shown.
    bool Settled() {
        return PumpUntil([&] { return Tab->Requested() > 0 && Tab->Shown() == Tab->Requested(); });
    }

    QImage Grab() { return Tab->Graph->grab().toImage(); }

    // The plot's column of a time.
    int X(int64_t timeMs) {
        return Tab->Graph->PlotRect().left() + Tab->Graph->Chart().ColumnOf(timeMs);
    }

    ~THistoryTabTest() override {
        Tab.reset();
        fs::remove_all(Dir);
    }
};

TEST_F(THistoryTabTest, RangesTiersAndSteppingThroughTime) {
    Fill();
    Open();
    // The first reading the file holds, a day to now, every sample.
    EXPECT_EQ(Tab->cbReading->currentText(), QString::fromUtf8("Входное напряжение"));
    EXPECT_EQ(Tab->cbReading->count(), 4);
    EXPECT_EQ(Tab->cbRange->currentText(), QString::fromUtf8("24 часа"));
    const THistoryPicture& p = Tab->Picture();
    EXPECT_EQ(p.Tier, THistoryTier::Raw);
    EXPECT_EQ(p.ToMs, kNow);
    EXPECT_EQ(p.FromMs, kNow - kDay);
    EXPECT_EQ(int(p.Chart.Columns.size()), Tab->Graph->PlotRect().width());
    EXPECT_FALSE(Tab->bForward->isEnabled());
    EXPECT_TRUE(Tab->lbSpan->text().endsWith(QString::fromUtf8("все показания")));

    struct TCase {
        const char* caption;
        THistoryTier tier;
        int64_t span;
    };
    for (const TCase& c :
         {TCase{"1 час", THistoryTier::Raw, kHour}, TCase{"7 дней", THistoryTier::Minute, 7 * kDay},
          TCase{"30 дней", THistoryTier::Minute, 30 * kDay},
          // The history is three days old: its minutes hold a year.
          TCase{"1 год", THistoryTier::Minute, 365 * kDay}}) {
        SCOPED_TRACE(c.caption);
        const int index = Tab->cbRange->findText(QString::fromUtf8(c.caption));
        ASSERT_GE(index, 0);
        Tab->cbRange->setCurrentIndex(index);
        emit Tab->cbRange->activated(index);
        ASSERT_TRUE(Settled());
        EXPECT_EQ(Tab->Picture().Tier, c.tier);
        EXPECT_EQ(Tab->Picture().ToMs - Tab->Picture().FromMs, c.span);
    }
    // All: from the oldest reading on.
    Tab->SetRange(THistoryRange::All);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Tab->Picture().FromMs, kNow - 3 * kDay);
    EXPECT_FALSE(Tab->bBack->isEnabled());

    // A day back, another, forward again, and back to now.
    Tab->SetRange(THistoryRange::Day);
    QTest::mouseClick(Tab->bBack, Qt::LeftButton);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Tab->Picture().ToMs, kNow - kDay);
    EXPECT_EQ(Tab->Picture().Tier, THistoryTier::Minute);  // raw keeps a day
    EXPECT_TRUE(Tab->bForward->isEnabled());
    QTest::mouseClick(Tab->bBack, Qt::LeftButton);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Tab->Picture().ToMs, kNow - 2 * kDay);
    QTest::mouseClick(Tab->bForward, Qt::LeftButton);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Tab->Picture().ToMs, kNow - kDay);
    // A shorter range keeps the middle of one in the past.
    Tab->SetRange(THistoryRange::Hour);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Tab->Picture().ToMs, kNow - kDay - 12 * kHour + kHour / 2);
    QTest::mouseClick(Tab->bNow, Qt::LeftButton);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Tab->Picture().ToMs, kNow);
    EXPECT_EQ(Tab->EndMs(), 0);

    // Another reading: the charge, in per cent.
    const int charge = Tab->cbReading->findText(QString::fromUtf8("Заряд батареи"));
    ASSERT_GE(charge, 0);
    emit Tab->cbReading->activated(charge);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Tab->Picture().Command, 'f');
    EXPECT_EQ(Tab->cbReading->currentText(), QString::fromUtf8("Заряд батареи"));
}

TEST_F(THistoryTabTest, GapsStayEmptyFailuresAreShadedAndThePointerReadsTheColumn) {
    Fill();
    Open();
    const QImage image = Grab();
    const QRect plot = Tab->Graph->PlotRect();
    const auto colourAt = [&](int x, int y) { return QColor(image.pixel(x, y)); };
    // Down the middle of the silence: nothing but the surface and the
    // dotted value lines.
    const int silence = X(kSilence + 30 * kMinute);
    for (int y = plot.top(); y <= plot.bottom(); ++y) {
        const QColor c = colourAt(silence, y);
        EXPECT_TRUE(c == THistoryGraphColours::Surface || c == THistoryGraphColours::Axis)
            << "y " << y << " " << c.name().toStdString();
    }
    // A failure is shaded above its band (the line was at 0 V).
    const int failure = X(kShortFailure + 5 * kMinute);
    EXPECT_TRUE(Shaded(colourAt(failure, plot.top() + 20), THistoryGraphColours::Surface));
    EXPECT_TRUE(
        Shaded(colourAt(failure, plot.top() + plot.height() / 2), THistoryGraphColours::Surface));
    // The mean at 0 V shows through, tinted.
    const THistoryChart& day = Tab->Graph->Chart();
    const int zero =
        plot.top() + int(std::lround(day.High / (day.High - day.Low) * (plot.height() - 1)));
    EXPECT_TRUE(Shaded(colourAt(failure, zero), THistoryGraphColours::Mean));
    // Before it, the mean line of the input voltage near the top.
    int mean = 0;
    const int before = X(kShortFailure - 30 * kMinute);
    for (int y = plot.top(); y <= plot.bottom(); ++y)
        mean += colourAt(before, y) == THistoryGraphColours::Mean;
    EXPECT_GE(mean, 1);

    // The readout: an hour wide, a column is some eight seconds, so a
    // column holds one reading of the scene's ten-second step.
    Tab->SetRange(THistoryRange::Hour);
    ASSERT_TRUE(Settled());
    const THistoryChart& chart = Tab->Graph->Chart();
    int column = chart.ColumnOf(kNow - 30 * kMinute);
    while (!chart.Columns[size_t(column)].Has) ++column;
    const THistoryColumn& c = chart.Columns[size_t(column)];
    EXPECT_EQ(c.Min, c.Max);
    QTest::mouseMove(Tab->Graph, QPoint(plot.left() + column, plot.center().y()));
    ASSERT_TRUE(PumpUntil([&] { return !Tab->Graph->ReadoutText().isEmpty(); }));
    const QString readout = Tab->Graph->ReadoutText();
    EXPECT_TRUE(readout.startsWith(QString::fromStdString(HistoryTimeText(chart.TimeOf(column)))))
        << readout.toStdString();
    // In the catalogue's format for L, one decimal.
    const QString value = QString::number(c.Min, 'f', 1);
    EXPECT_TRUE(readout.contains(QString::fromUtf8("мин %1").arg(value))) << readout.toStdString();
    EXPECT_TRUE(readout.contains(QString::fromUtf8("макс %1 В").arg(value)))
        << readout.toStdString();
    // In a gap it says so; outside the plot there is none.
    Tab->SetRange(THistoryRange::Day);
    ASSERT_TRUE(Settled());
    QTest::mouseMove(Tab->Graph, QPoint(X(kSilence + 30 * kMinute), plot.center().y()));
    ASSERT_TRUE(PumpUntil(
        [&] { return Tab->Graph->ReadoutText().endsWith(QString::fromUtf8("нет данных")); }));
    QTest::mouseMove(Tab->Graph, QPoint(2, plot.center().y()));
    ASSERT_TRUE(PumpUntil([&] { return Tab->Graph->ReadoutText().isEmpty(); }));
}

TEST_F(THistoryTabTest, TheFailuresTableAndItsDoubleClick) {
    Fill();
    Open();
    QTableWidget* table = Tab->tbFailures;
    ASSERT_EQ(table->rowCount(), 2);
    // The newest first, in words.
    const auto cell = [&](int row, int column) { return table->item(row, column)->text(); };
    EXPECT_EQ(cell(0, 0), QString::fromStdString(HistoryTimeText(kShortFailure)));
    EXPECT_EQ(cell(0, 1), QString::fromUtf8("10 мин 00 с"));
    EXPECT_EQ(cell(0, 2), QString::fromUtf8("низкое напряжение"));
    EXPECT_EQ(cell(0, 3), QString::fromUtf8("80 %"));
    EXPECT_EQ(cell(0, 4), QString::fromUtf8("70 мин"));
    EXPECT_EQ(cell(0, 5), QString::fromUtf8("34.5 %"));
    EXPECT_EQ(cell(1, 1), QString::fromUtf8("40 мин 00 с"));
    EXPECT_EQ(Tab->lbFailures->text(),
              QString::fromUtf8("Отключения питания за месяц: 2, 50 мин 00 с; за год: 2, 50 мин "
                                "00 с; всего: 2, 50 мин 00 с"));
    // Every column is seen whole at the window's width.
    int columns = 0;
    for (int c = 0; c < table->columnCount(); ++c) columns += table->columnWidth(c);
    EXPECT_LE(columns, table->viewport()->width());

    // A double click on the older one, of 40 minutes: a day centred on it.
    const QRect row = table->visualRect(table->model()->index(1, 0));
    // As a person makes it: a click, then the second one.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, row.center());
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, row.center());
    ASSERT_TRUE(Settled());
    const int64_t middle = kLongFailure + 20 * kMinute;
    EXPECT_EQ(Tab->Picture().ToMs, middle + 12 * kHour);
    EXPECT_EQ(Tab->Picture().FromMs, middle - 12 * kHour);
    const QImage image = Grab();
    EXPECT_TRUE(Shaded(QColor(image.pixel(X(middle), Tab->Graph->PlotRect().top() + 20)),
                       THistoryGraphColours::Surface));
    // From a week, the newer one of ten minutes: an hour, centred on it.
    Tab->SetRange(THistoryRange::Week);
    ASSERT_TRUE(Settled());
    Tab->ShowFailure(0);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Tab->Range(), THistoryRange::Hour);
    EXPECT_EQ(Tab->cbRange->currentText(), QString::fromUtf8("1 час"));
    EXPECT_EQ(Tab->Picture().ToMs, kShortFailure + 5 * kMinute + 30 * kMinute);
}

TEST_F(THistoryTabTest, TheBatteryBoxWithAndWithoutXAndx) {
    Fill();
    Open();
    EXPECT_TRUE(Tab->lbBattery->text().startsWith(
        QString::fromUtf8("Дата замены: 11/04/24 (2024-11-04), возраст 1 г. 4 мес.")))
        << Tab->lbBattery->text().toStdString();
    EXPECT_TRUE(
        Tab->lbBattery->text().contains(QString::fromUtf8("Последний самотест: OK (в порядке)")));
    EXPECT_TRUE(Tab->lbBatteryAdvice->isHidden());
    // Three days: the months the runtime at full charge was seen in.
    EXPECT_FALSE(Tab->BatteryGraph->Months().empty());

    // A history without the battery's events, of a scan list without x and X.
    Tab.reset();
    fs::remove(Path);
    Fill(false);
    Open();
    Tab->SetPolled("QLfjP");
    Tab->Reload();
    ASSERT_TRUE(Settled());
    EXPECT_TRUE(Tab->lbBattery->text().contains(
        QString::fromUtf8("Дата замены: не известна (ИБП её не сообщил)")));
    EXPECT_FALSE(Tab->lbBatteryAdvice->isHidden());
    EXPECT_EQ(Tab->lbBatteryAdvice->text(),
              QString::fromUtf8("Добавьте в список опроса ([ScanParams]): x (дата замены батареи), "
                                "X (результат самотеста)"));
    Tab->SetPolled("QLfjPx");
    Tab->Reload();
    ASSERT_TRUE(Settled());
    EXPECT_EQ(
        Tab->lbBatteryAdvice->text(),
        QString::fromUtf8("Добавьте в список опроса ([ScanParams]): X (результат самотеста)"));
}

TEST_F(THistoryTabTest, ASlowStoreKeepsTheLastPictureAndAWriteMovesTheGraphOn) {
    Fill();
    std::mutex lock;
    std::condition_variable released;
    bool hold = false;
    std::atomic<int> loads{0};
    Open([&](const THistoryViewRequest& request) {
        std::unique_lock<std::mutex> guard(lock);
        released.wait(guard, [&] { return !hold; });
        ++loads;
        return LoadHistoryPicture(request);
    });
    const int64_t shownFrom = Tab->Graph->Chart().FromMs;
    {
        std::lock_guard<std::mutex> guard(lock);
        hold = true;
    }
    Tab->SetRange(THistoryRange::Week);
    // The window goes on; the day's picture stays while the week is read.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(Tab->Graph->Chart().FromMs, shownFrom);
    EXPECT_LT(Tab->Shown(), Tab->Requested());
    {
        std::lock_guard<std::mutex> guard(lock);
        hold = false;
    }
    released.notify_all();
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Tab->Graph->Chart().FromMs, kNow - 7 * kDay);

    // The history wrote: a range that ends now is read again, one in the
    // past is not.
    const int before = loads;
    Tab->Stored();
    ASSERT_TRUE(PumpUntil([&] { return loads > before; }));
    ASSERT_TRUE(Settled());
    Tab->StepBack();
    ASSERT_TRUE(Settled());
    const uint64_t requested = Tab->Requested();
    Tab->Stored();
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(Tab->Requested(), requested);
}

TEST_F(THistoryTabTest, NoHistoryYetIsSaidAndWhyWhenItIsNotKept) {
    Open();
    EXPECT_EQ(Tab->Graph->Message(), QString::fromStdString("Истории пока нет: " + Path));
    EXPECT_EQ(Tab->tbFailures->rowCount(), 0);
    const QString off = QString::fromUtf8("История не ведётся: в настройках [history] Enabled=0");
    Tab->SetNotKept(off);
    Tab->Reload();
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Tab->Graph->Message(), off);
    // One kept before is shown all the same.
    Fill();
    Tab->Reload();
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Tab->Graph->Message(), "");
    EXPECT_EQ(Tab->tbFailures->rowCount(), 2);
}

// Each UPS's history in the same file: the tab reads the one it is set to.
TEST_F(THistoryTabTest, SetUpsReadsThatUpsHistory) {
    Fill();
    {
        THistoryStore store(Path, {24, 90, 10}, {"ups", "b"});
        THistoryBatch b;
        b.Ups = "b";
        b.Samples.push_back({kNow - kHour, 'L', 199.0});
        b.Failures.push_back(
            {kNow - 2 * kHour, kNow - kHour, true, kNow - kHour, "T", 50., 9., 40.});
        store.Write(b);
    }
    Open();
    EXPECT_EQ(Tab->tbFailures->rowCount(), 2);
    Tab->SetUps("b");
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Tab->Picture().Ups, "b");
    EXPECT_EQ(Tab->Picture().Series, "L");
    EXPECT_EQ(Tab->tbFailures->rowCount(), 1);
    Tab->SetUps("ups");
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Tab->tbFailures->rowCount(), 2);
    Tab->SetUps("c");
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Tab->Graph->Message(), QString::fromStdString("Истории ИБП c пока нет: " + Path));
    EXPECT_EQ(Tab->tbFailures->rowCount(), 0);
}

}  // namespace

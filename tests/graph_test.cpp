// Trend graphs: the value format, date-times, the history ring, the pixel
// mapping, and the graph panel painted on the offscreen platform.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QEnterEvent>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "graph/GraphHistory.h"
#include "graph/Panel_Graph.h"
#include "graph/ValueFormat.h"
#include "support/Cp1251.h"
#include "support/Tick.h"

namespace {

// One QApplication for the whole run; the offscreen platform comes from the
// test's environment.
class TQtEnvironment : public testing::Environment {
public:
    void SetUp() override { FApp = std::make_unique<QApplication>(FArgc, FArgv); }
    void TearDown() override { FApp.reset(); }

private:
    int FArgc = 1;
    char FName[16] = "graph_test";
    char* FArgv[2] = {FName, nullptr};
    std::unique_ptr<QApplication> FApp;
};
testing::Environment* const g_qt = testing::AddGlobalTestEnvironment(new TQtEnvironment);

constexpr double kT0 = 45000.5;  // 2023-03-15 12:00:00
double Sec(double seconds) { return seconds / kSecondsPerDay; }

// The wall clock and the tick count, both set by hand.
struct TFakeClock : IDateTimeSource {
    double DateTime = kT0;
    uint32_t Tick = 0;
    double Now() override { return DateTime; }
};
struct TTickOf : ITickSource {
    TFakeClock* Clock;
    explicit TTickOf(TFakeClock* clock) : Clock(clock) {}
    uint32_t Now() override { return Clock->Tick; }
};

// --------------------------------------------------------------- value text

TEST(ValueFormat, OnlyOneFloatingConversionAmongLiteralTextIsSafe) {
    struct Case {
        std::string fmt;
        bool safe;
    } cases[] = {
        {"%4.1f", true},
        {"%5.2f", true},
        {"%3.0f", true},
        {"%.f", true},
        {"%G", true},
        {"%-+ #012.10e", true},
        {"%99.99E", true},
        {"U=%4.1f%%", true},
        {"%%%g V", true},
        {"", false},
        {"volts", false},
        {"100%%", false},  // no conversion at all
        {"%", false},
        {"%4.1", false},
        {"%d", false},
        {"%s", false},
        {"%n", false},
        {"%a", false},
        {"%lf", false},
        {"%Lf", false},
        {"%*.1f", false},
        {"%4.*f", false},
        {"%1$f", false},
        {"%100.1f", false},
        {"%4.100f", false},
        {"%4.1f %4.1f", false},
        {"%4.1f%s", false},
        {std::string("%4.1f\0%s", 7), false},  // a NUL would hide the rest from printf
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("format \"" + c.fmt + "\"");
        EXPECT_EQ(IsSafeValueFormat(c.fmt), c.safe);
    }
}

class ValueFormatTest : public testing::Test {
protected:
    void TearDown() override { DecimalSeparator = '.'; }
};

TEST_F(ValueFormatTest, FormatsLikePrintfAndRefusesUnsafeFormats) {
    struct Case {
        std::string fmt;
        double v;
        std::string text;
    } cases[] = {
        {"%4.1f", 0, " 0.0"},
        {"%4.1f", 250, "250.0"},
        {"%5.2f", -1, "-1.00"},
        {"%3.0f", 2.5, "  2"},  // printf rounds halves to even
        {"%-6.1fV", 1.25, "1.2   V"},
        {"%.2e", 1234.5, "1.23e+03"},
        {"load %3.0f%%", 45, "load  45%"},
        {"%s", 230.4, "?fmt 230.4"},
        {"%4.1f %4.1f", 1, "?fmt  1.0"},
        {"", 0, "?fmt  0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("format \"" + c.fmt + "\"");
        EXPECT_EQ(FormatValue(c.fmt, c.v), c.text);
    }
}

TEST_F(ValueFormatTest, DecimalSeparatorReplacesOnlyTheNumbersPoint) {
    DecimalSeparator = ',';
    EXPECT_EQ(FormatValue("%4.1f", 230.4), "230,4");
    EXPECT_EQ(FormatValue("%.1e", 0.25), "2,5e-01");
    EXPECT_EQ(FormatValue("v.%3.0f.", 7), "v.  7.");  // literal points stay
    EXPECT_EQ(FormatValue("%s", 1.5), "?fmt  1,5");
}

TEST_F(ValueFormatTest, SystemSeparatorComesFromTheEnvironmentsLocale) {
    const char* saved = getenv("LC_ALL");
    const std::string previous = saved ? saved : "";
    for (const char* locale : {"C", "xx_XX.no-such-locale"}) {
        SCOPED_TRACE(locale);
        DecimalSeparator = ',';
        setenv("LC_ALL", locale, 1);
        TakeSystemDecimalSeparator();
        EXPECT_EQ(DecimalSeparator.load(), '.');
    }
    if (saved)
        setenv("LC_ALL", previous.c_str(), 1);
    else
        unsetenv("LC_ALL");
}

// ---------------------------------------------------------------- date-time

TEST(DateTime, TimeTextIsHourMinutesSeconds) {
    struct Case {
        double dateTime;
        std::string text;
    } cases[] = {
        {kT0, "12:00:00"},
        {45000 + Sec(9 * 3600 + 5 * 60 + 7), "9:05:07"},
        {45000 + Sec(23 * 3600 + 59 * 60 + 59.4), "23:59:59"},
        {45000 + Sec(59.9996), "0:01:00"},  // rounded to the millisecond first
        {45000 + Sec(86399.9996), "0:00:00"},
        {0, "0:00:00"},
        {-1.25, "6:00:00"},  // before the epoch the time is the fraction's size
        {std::numeric_limits<double>::quiet_NaN(), "?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FormatTimeText(c.dateTime), c.text);
    }
}

TEST(DateTime, NowIsLocalDaysSince1899AndCanBeInjected) {
    const time_t unixNow = time(nullptr);
    tm local{};
    localtime_r(&unixNow, &local);
    const double expected = 25569 + double(unixNow + local.tm_gmtoff) / kSecondsPerDay;
    EXPECT_NEAR(NowDateTime(), expected, Sec(2));

    TFakeClock clock;
    SetDateTimeSource(&clock);
    EXPECT_EQ(NowDateTime(), kT0);
    SetDateTimeSource(nullptr);
    EXPECT_NEAR(NowDateTime(), expected, Sec(2));
}

// --------------------------------------------------------------------- ring

std::vector<double> HeldValues(const TGraphHistory& ring) {
    std::vector<double> values;
    const double inf = std::numeric_limits<double>::infinity();
    const int32_t first = ring.FirstAtOrAfter(-inf);
    if (first < 0) return values;
    const int32_t last = ring.LastAtOrBefore(inf, first);
    for (int32_t slot = first;; slot = ring.Next(slot)) {
        values.push_back(ring.Sample(slot).Value);
        if (slot == last) break;
    }
    return values;
}

TEST(GraphHistory, KeepsOneSlotFreeAndDropsTheOldest) {
    struct Case {
        const char* name;
        int32_t size;
        int adds;  // values 1, 2, 3, ... at times 1, 2, 3, ...
        int32_t writeIndex, oldestIndex, slotCount;
        std::vector<double> held;
    } cases[] = {
        {"size 1 never holds a sample", 1, 3, 0, 0, 1, {}},
        {"size 0 acts as size 1", 0, 2, 0, 0, 1, {}},
        {"negative size acts as size 1", -5, 2, 0, 0, 1, {}},
        {"size 3 empty", 3, 0, 0, 0, 3, {}},
        {"size 3 one value", 3, 1, 1, 0, 3, {1}},
        {"size 3 full", 3, 2, 2, 0, 3, {1, 2}},
        {"size 3 third value drops the first", 3, 3, 0, 1, 3, {2, 3}},
        {"size 3 fourth value", 3, 4, 1, 2, 3, {3, 4}},
        {"size 5 after wrapping twice", 5, 11, 1, 2, 5, {8, 9, 10, 11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TGraphHistory ring(c.size);
        for (int i = 1; i <= c.adds; ++i) ring.AddValue(i, i);
        EXPECT_EQ(ring.Size(), c.slotCount);
        EXPECT_EQ(ring.WriteIndex(), c.writeIndex);
        EXPECT_EQ(ring.OldestIndex(), c.oldestIndex);
        EXPECT_EQ(ring.HeldCount(), int32_t(c.held.size()));
        EXPECT_EQ(ring.Empty(), c.held.empty());
        EXPECT_EQ(HeldValues(ring), c.held);
        EXPECT_EQ(ring.HasValue(), c.adds > 0);
        EXPECT_EQ(ring.LastSample().Value, c.adds > 0 ? c.adds : -1.0);
    }
}

TEST(GraphHistory, ClearEmptiesTheRingButKeepsTheLatestValue) {
    TGraphHistory ring(4);
    ring.AddValue(230.4, kT0);
    ring.AddValue(231.0, kT0 + Sec(1));
    ring.ClearHistory();
    EXPECT_TRUE(ring.Empty());
    EXPECT_EQ(ring.WriteIndex(), 0);
    EXPECT_EQ(ring.OldestIndex(), 0);
    EXPECT_EQ(ring.FirstAtOrAfter(0), -1);
    EXPECT_TRUE(ring.HasValue());
    EXPECT_EQ(ring.LastSample().Value, 231.0);
    EXPECT_EQ(ring.Samples()[1].Value, 231.0);  // slots are not wiped
    ring.AddValue(5, kT0 + Sec(2));
    EXPECT_EQ(HeldValues(ring), std::vector<double>{5});
}

TEST(GraphHistory, WindowWalkFindsFirstAndLastSampleInside) {
    // Size 5 after six values: slots hold times 3, 4, 5, 6 from slot 2 on,
    // wrapping; the walk must follow the ring, not the array.
    TGraphHistory ring(5);
    for (int i = 1; i <= 6; ++i) ring.AddValue(i * 10, i);
    struct Case {
        double from, to;
        double firstTime, lastTime;  // 0: no first sample
    } cases[] = {
        {0, 100, 3, 6}, {3, 6, 3, 6},     {3.5, 5.5, 4, 5},
        {4, 4, 4, 4},   {6.5, 100, 0, 0},  // nothing at or after the start
        {5, 1, 5, 5},                      // nothing before the end: the walk stops at first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << ".." << c.to);
        const int32_t first = ring.FirstAtOrAfter(c.from);
        if (c.firstTime == 0) {
            EXPECT_EQ(first, -1);
            continue;
        }
        ASSERT_GE(first, 0);
        EXPECT_EQ(ring.Sample(first).Time, c.firstTime);
        EXPECT_EQ(ring.Sample(ring.LastAtOrBefore(c.to, first)).Time, c.lastTime);
    }
}

// ------------------------------------------------------------------ mapping

TEST(GraphMapping, RoundsHalvesToEvenAndPinsFarPoints) {
    const TGraphMapping map{0, 4, 0, 4, 10, 10};  // 2.5 px per unit
    struct Case {
        double in;
        int x, y;
    } cases[] = {
        {0, 0, 10},
        {0.2, 0, 10},
        {0.6, 2, 8},  // 0.5 -> 0, 1.5 -> 2
        {1, 2, 8},
        {3, 8, 2},  // 2.5 -> 2, 7.5 -> 8
        {4, 10, 0},
        {-0.2, 0, 10},  // -0.5 -> -0
        {1e300, TGraphMapping::kFarPixel, -TGraphMapping::kFarPixel},
        {std::numeric_limits<double>::quiet_NaN(), -TGraphMapping::kFarPixel,
         -TGraphMapping::kFarPixel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(map.X(c.in), c.x);
        EXPECT_EQ(map.Y(c.in), c.y);
    }
}

TEST(GraphMapping, InverseReadsTheWindowEdges) {
    const TGraphMapping map{kT0, kT0 + Sec(300), 180, 260, 200, 94};
    EXPECT_DOUBLE_EQ(map.TimeAt(199), map.TimeTo);
    EXPECT_DOUBLE_EQ(map.TimeAt(-1), map.TimeFrom);
    EXPECT_DOUBLE_EQ(map.TimeAt(99), kT0 + Sec(150));
    EXPECT_EQ(map.ValueAt(0), 260);
    EXPECT_EQ(map.ValueAt(94), 180);
    EXPECT_EQ(map.ValueAt(47), 220);

    // No time axis or no surface: the readout falls back on the window start
    // and the range bottom instead of dividing by zero.
    for (const TGraphMapping& flat : {TGraphMapping{kT0, kT0, 0, 100, 200, 94},
                                      TGraphMapping{kT0, kT0 - Sec(300), 0, 100, 200, 94},
                                      TGraphMapping{kT0, kT0 + Sec(300), 0, 100, 0, 0}}) {
        EXPECT_EQ(flat.TimeAt(150), kT0);
    }
    EXPECT_EQ((TGraphMapping{kT0, kT0 + Sec(300), 0, 100, 0, 0}.ValueAt(5)), 0);
}

TEST(GraphMapping, LinePixelsIncludeTheStartNotTheEndAndStayOnTheSurface) {
    using TPixels = std::vector<std::pair<int, int>>;
    constexpr int kFar = TGraphMapping::kFarPixel;
    struct Case {
        const char* name;
        int x0, y0, x1, y1;
        TPixels pixels;
    } cases[] = {
        {"rightwards", 0, 0, 3, 0, {{0, 0}, {1, 0}, {2, 0}}},
        {"leftwards", 3, 0, 0, 0, {{3, 0}, {2, 0}, {1, 0}}},
        {"upwards", 0, 3, 0, 0, {{0, 3}, {0, 2}, {0, 1}}},
        {"zero length", 2, 2, 2, 2, {}},
        {"shallow", 0, 0, 4, 2, {{0, 0}, {1, 1}, {2, 1}, {3, 2}}},
        {"shallow backwards", 4, 2, 0, 0, {{4, 2}, {3, 1}, {2, 1}, {1, 0}}},
        {"steep", 0, 0, 1, 3, {{0, 0}, {0, 1}, {1, 2}}},
        {"towards a far top", 1, 2, 1, -kFar, {{1, 2}, {1, 1}, {1, 0}}},
        {"from a far right", kFar, 1, 2, 1, {{4, 1}, {3, 1}}},
        {"beside the surface", 6, 0, 9, 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TPixels pixels;
        ForEachLinePixel(c.x0, c.y0, c.x1, c.y1, 5, 5,
                         [&](int x, int y) { pixels.emplace_back(x, y); });
        EXPECT_EQ(pixels, c.pixels);
    }
}

// -------------------------------------------------------------------- panel

bool IsExactly(QRgb pixel, int r, int g, int b) {
    return qRed(pixel) == r && qGreen(pixel) == g && qBlue(pixel) == b;
}
bool IsYellow(QRgb p) { return IsExactly(p, 255, 255, 0); }
bool IsGreen(QRgb p) { return IsExactly(p, 0, 128, 0); }
bool IsGrey(QRgb p) { return IsExactly(p, 128, 128, 128); }
// Text is antialiased: white ink on black is any grey, yellow ink any dark yellow.
bool IsWhiteInk(QRgb p) {
    return qRed(p) > 0 && qRed(p) == qGreen(p) && qGreen(p) == qBlue(p) && !IsGrey(p);
}
bool IsYellowInk(QRgb p) { return qRed(p) > 0 && qRed(p) == qGreen(p) && qBlue(p) == 0; }

// Bounding box of the matching pixels inside area; null if none.
QRect InkBox(const QImage& image, QRect area, const std::function<bool(QRgb)>& match) {
    area &= image.rect();
    QRect box;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (match(image.pixel(x, y))) box |= QRect(x, y, 1, 1);
    return box;
}
int Count(const QImage& image, const std::function<bool(QRgb)>& match) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) n += match(image.pixel(x, y));
    return n;
}

// Where the ink of text drawn with its top-left at (x, top) lands, on a black
// image of the plot's size.
QRect ReferenceInk(const QFont& font, const QString& text, int x, int top, QSize size) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(x, top + QFontMetrics(font).ascent(), text);
    painter.end();
    return InkBox(image, image.rect(), IsWhiteInk);
}

class PanelTest : public testing::Test {
protected:
    static constexpr int W = 200;  // plot surface
    static constexpr int H = 100;

    void SetUp() override {
        SetDateTimeSource(&FClock);
        SetTickSource(&FTick);
        DecimalSeparator = '.';
        FHost = std::make_unique<QWidget>();
        QFont font("Tahoma");
        font.setPixelSize(11);
        FHost->setFont(font);
    }
    void TearDown() override {
        FHost.reset();
        SetDateTimeSource(nullptr);
        SetTickSource(nullptr);
        DecimalSeparator = '.';
    }

    // A shown panel with a W x H plot, the window [kT0, kT0 + W s] (one pixel
    // per second) and the values 0..H (one pixel per unit: y = H - v).
    TMyPanelGraph* MakePanel(const std::string& format = "%4.1f", int historySize = 100) {
        auto* panel = new TMyPanelGraph(FHost.get(), 66, "Batt", "V", format, historySize);
        panel->setGeometry(0, 0, W + 6, H + 6);
        panel->SetRanges(kT0, kT0 + Sec(W), 0, H);
        FHost->setGeometry(300, 300, W + 6, H + 6);  // away from the pointer at (0, 0)
        FHost->show();
        QApplication::processEvents();
        panel->OnGraphMouseLeave();  // in case the platform reported an enter on show
        return panel;
    }
    void AddAt(TMyPanelGraph* panel, double second, double value) {
        FClock.DateTime = kT0 + Sec(second);
        panel->AddValue(value);
    }
    static QImage Render(const TMyPanelGraph* panel) {
        return panel->PaintBox()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }
    int TextHeight(const TMyPanelGraph* panel) const {
        return QFontMetrics(panel->PaintBox()->font()).height();
    }

    TFakeClock FClock;
    TTickOf FTick{&FClock};
    std::unique_ptr<QWidget> FHost;
};

TEST_F(PanelTest, ConstructionNamesTheRangesAndTheFrame) {
    auto* panel = new TMyPanelGraph(FHost.get(), 1104, "Load", "W", "%4.0f", 10);
    EXPECT_EQ(panel->parent(), FHost.get());
    EXPECT_EQ(panel->objectName(), "_PanelGraph_1104");
    EXPECT_EQ(panel->Tag(), 1104);
    EXPECT_EQ(panel->height(), 80);
    EXPECT_EQ(panel->History().Size(), 10);
    EXPECT_TRUE(panel->History().Empty());
    EXPECT_FALSE(panel->History().HasValue());
    EXPECT_EQ(panel->History().LastSample().Value, -1.0);
    EXPECT_EQ(panel->History().LastSample().Time, 0.0);
    EXPECT_EQ(panel->TimeFrom(), kT0 - Sec(180));
    EXPECT_EQ(panel->TimeTo(), kT0);
    EXPECT_EQ(panel->ValueMin(), 0);
    EXPECT_EQ(panel->ValueMax(), 250);
    EXPECT_FALSE(panel->MouseInside());
    EXPECT_EQ(panel->HoverTime(), 0);
    EXPECT_EQ(panel->HoverValue(), -1.0);
    EXPECT_EQ(panel->MouseX(), 0);
    EXPECT_EQ(panel->MouseY(), 0);
    EXPECT_EQ(panel->LastRepaintTick(), 0u);
    EXPECT_EQ(panel->Description(), "Load");
    EXPECT_EQ(panel->Units(), "W");
    EXPECT_EQ(panel->ValueFormat(), "%4.0f");

    panel->resize(300, 100);
    FHost->show();
    QApplication::processEvents();
    EXPECT_EQ(panel->PaintBox()->geometry(), QRect(3, 3, 294, 94));
    EXPECT_TRUE(panel->autoFillBackground());
    EXPECT_EQ(panel->backgroundRole(), QPalette::Button);
    EXPECT_EQ(panel->PaintBox()->font().pixelSize(), 11);  // inherited from the owner
    const QImage frame = panel->grab().toImage();
    EXPECT_EQ(frame.pixelColor(1, 50), panel->palette().color(QPalette::Button));
    EXPECT_EQ(frame.pixelColor(298, 50), panel->palette().color(QPalette::Button));
}

TEST_F(PanelTest, TextsShowRangesAndTheLatestValue) {
    TMyPanelGraph* panel = MakePanel();
    panel->SetValueRange(0, 250);
    EXPECT_EQ(panel->UpperLabelText(), "250.0V");
    EXPECT_EQ(panel->LowerLabelText(), " 0.0V");
    EXPECT_EQ(panel->ValueLineText(), "Batt ? ");
    panel->AddValue(27.25);
    EXPECT_EQ(panel->ValueLineText(), "Batt 27.2 V");
    panel->ClearHistory();  // the plot empties, the text keeps the value
    EXPECT_TRUE(panel->History().Empty());
    EXPECT_EQ(panel->ValueLineText(), "Batt 27.2 V");

    const std::string description = Utf8ToCp1251("Входное напряжение");
    TMyPanelGraph cyrillic(FHost.get(), 76, description, Utf8ToCp1251("В"), "%s", 0);
    EXPECT_EQ(cyrillic.UpperLabelText(), "?fmt 250.0" + Utf8ToCp1251("В"));
    cyrillic.AddValue(230.4);  // history size 0: nothing held, value still shown
    EXPECT_TRUE(cyrillic.History().Empty());
    EXPECT_EQ(cyrillic.ValueLineText(), description + " ?fmt 230.4 " + Utf8ToCp1251("В"));
}

// The time axis moves with the clock at most once per pixel of time: 300 s
// across the plot's width.
TEST_F(PanelTest, ScrollToNowMovesEveryTimeAndRepaintsOncePerPixelOfTime) {
    TMyPanelGraph* panel = MakePanel();
    panel->SetTimeRange(kT0, kT0 + Sec(300));  // as the display build leaves it
    const uint32_t px = panel->PixelTimeMs();
    ASSERT_EQ(px, uint32_t(300000 / panel->PaintBox()->width()));
    struct Step {
        uint32_t tick;
        bool force;
        uint32_t lastRepaintTick;
    } steps[] = {
        {px, false, px},
        {2 * px - 1, false, px},  // not a pixel later: the window moves, no repaint
        {2 * px, false, 2 * px},
        {2 * px + 50, true, 2 * px + 50},
        {0xFFFFFF00u, false, 0xFFFFFF00u},
        {px - 0x100u, false, px - 0x100u},  // a pixel across the wrap
        {2 * px - 0x101u, false, px - 0x100u},
        {0xFFFFFFF0u, false, px - 0x100u},  // a tick read out of order is not later
    };
    double now = kT0;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "tick " << s.tick);
        now += Sec(7);
        FClock.DateTime = now;
        FClock.Tick = s.tick;
        panel->ScrollToNow(s.force);
        EXPECT_EQ(panel->TimeTo(), now);
        EXPECT_NEAR(panel->TimeTo() - panel->TimeFrom(), Sec(300), 1e-9);
        EXPECT_EQ(panel->LastRepaintTick(), s.lastRepaintTick);
    }
    // A window or a plot without length has no time to move.
    panel->SetTimeRange(kT0, kT0);
    EXPECT_EQ(panel->PixelTimeMs(), 0u);
}

// Counts the paint events that reach a widget.
struct TPaintCounter : QObject {
    int Paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++Paints;
        return false;
    }
};

// Nothing changes on screen, nothing is painted: a sample waits for the
// axis to move (within a pixel of time), the ranges for the next repaint;
// the pointer's readout shows at once.
TEST_F(PanelTest, RepaintsComeFromTheClockAndThePointerOnly) {
    TMyPanelGraph* panel = MakePanel();
    QApplication::processEvents();  // its first paint
    TPaintCounter counter;
    panel->PaintBox()->installEventFilter(&counter);
    const auto paintsAfter = [&](const std::function<void()>& action) {
        counter.Paints = 0;
        action();
        QApplication::processEvents();
        return counter.Paints;
    };
    EXPECT_EQ(paintsAfter([&] {
                  panel->AddValue(1);
                  panel->SetRanges(kT0, kT0 + Sec(300), 0, 5);
                  panel->ClearHistory();
              }),
              0);
    EXPECT_EQ(paintsAfter([&] {
                  panel->OnGraphMouseEnter();
                  panel->OnGraphMouseMove(5, 5);
                  panel->OnGraphMouseMove(6, 5);
              }),
              1);
    EXPECT_EQ(paintsAfter([&] { panel->OnGraphMouseLeave(); }), 1);
    FClock.Tick = 50000;
    EXPECT_EQ(paintsAfter([&] { panel->ScrollToNow(false); }), 1);
    FClock.Tick = 50000 + panel->PixelTimeMs() - 1;
    EXPECT_EQ(paintsAfter([&] { panel->ScrollToNow(false); }), 0);
    EXPECT_EQ(paintsAfter([&] { panel->ScrollToNow(true); }), 1);
}

TEST_F(PanelTest, LabelsEndTwoPixelsFromTheRightEdgeAndTheValueLineStartsAtTwo) {
    TMyPanelGraph* panel = MakePanel();
    const QImage image = Render(panel);
    const QFont font = panel->PaintBox()->font();
    const QFontMetrics metrics(font);
    const int textHeight = metrics.height();
    const QSize size(W, H);
    struct Case {
        const char* text;
        int left, top;
        QRect area;  // where to look for the ink
    } cases[] = {
        {"100.0V", W - metrics.horizontalAdvance("100.0V") - 2, 2, QRect(W / 2, 0, W / 2, 20)},
        {" 0.0V", W - metrics.horizontalAdvance(" 0.0V") - 2, H - 16,
         QRect(W / 2, H - 20, W / 2, 20)},
        {"Batt ? ", 2, H / 2 - 8, QRect(0, H / 2 - 10, W / 2, 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const QRect expected = ReferenceInk(font, c.text, c.left, c.top, size);
        ASSERT_FALSE(expected.isNull());
        EXPECT_TRUE(c.area.contains(expected));
        EXPECT_EQ(InkBox(image, c.area, IsWhiteInk), expected);
        EXPECT_LE(expected.height(), textHeight);
    }
    // Nothing else is drawn; the glyphs' ink may lean one pixel into the
    // right margin (a "V" does), never to the edge itself.
    const QRect all = InkBox(image, image.rect(), IsWhiteInk);
    EXPECT_LE(all.right(), W - 2);
    EXPECT_EQ(Count(image, [](QRgb p) { return p != qRgb(0, 0, 0); }),
              Count(image, IsWhiteInk) + Count(image, IsGrey));
}

TEST_F(PanelTest, OneSampleIsOneYellowPixel) {
    TMyPanelGraph* panel = MakePanel();
    AddAt(panel, 50, 30);
    const QImage image = Render(panel);
    EXPECT_TRUE(IsYellow(image.pixel(50, 70)));
    EXPECT_EQ(Count(image, IsYellow), 1);
    EXPECT_EQ(Count(image, IsGreen), 0);
}

TEST_F(PanelTest, LineRunsFromEachPointBackToItsPredecessorExcludingIt) {
    TMyPanelGraph* panel = MakePanel();
    AddAt(panel, 0, 30);  // exactly at FTimeFrom: column 0
    AddAt(panel, 60, 30);
    AddAt(panel, 70, 20);
    AddAt(panel, W, 20);  // exactly at FTimeTo: column W, off the surface
    const QImage image = Render(panel);
    EXPECT_TRUE(IsYellow(image.pixel(0, 70)));  // the first point keeps its colour
    for (int x = 1; x <= 60; ++x) EXPECT_TRUE(IsGreen(image.pixel(x, 70))) << x;
    EXPECT_TRUE(IsGreen(image.pixel(70, 80)));     // third point, covered by its line
    EXPECT_TRUE(IsGreen(image.pixel(W - 1, 80)));  // towards the point at x = W
    EXPECT_EQ(Count(image, IsYellow), 1);
    // 60 + 10 (a diagonal covers one pixel per column) + 129 columns to x = W - 1.
    EXPECT_EQ(Count(image, IsGreen), 60 + 10 + 129);
}

TEST_F(PanelTest, APointInTheTopRowOrAboveBreaksTheTrace) {
    struct Case {
        const char* name;
        double v2;
        QRect green;  // bounding box of the green pixels
        bool thirdYellow;
    } cases[] = {
        // 100 is FValueMax: row 0; the next point draws no line back to it.
        {"top row", 100, QRect(QPoint(20, 0), QPoint(30, 69)), true},
        // Up out of range and back: the way up is drawn, clipped at the top
        // (where it has come 4 px of its 10 across), the way down is missing.
        {"above the range", 150, QRect(QPoint(20, 0), QPoint(26, 69)), true},
        {"just below the top row", 99, QRect(QPoint(20, 1), QPoint(40, 70)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TMyPanelGraph* panel = MakePanel();
        AddAt(panel, 20, 30);
        AddAt(panel, 30, c.v2);
        AddAt(panel, 40, 30);
        const QImage image = Render(panel);
        EXPECT_EQ(InkBox(image, image.rect(), IsGreen), c.green);
        EXPECT_TRUE(IsYellow(image.pixel(20, 70)));
        EXPECT_EQ(IsYellow(image.pixel(40, 70)), c.thirdYellow);
        delete panel;
    }
}

TEST_F(PanelTest, ValuesAtTheRangeBottomLieJustBelowTheSurface) {
    TMyPanelGraph* panel = MakePanel();
    AddAt(panel, 10, 0);  // FValueMin maps to row H
    AddAt(panel, 20, 0);
    const QImage image = Render(panel);
    EXPECT_EQ(Count(image, IsYellow), 0);
    EXPECT_EQ(Count(image, IsGreen), 0);
}

TEST_F(PanelTest, NothingOfTheTraceWithoutATimeAxisOrAValueRange) {
    struct Case {
        const char* name;
        double timeFrom, timeTo, valueMin, valueMax;
    } cases[] = {
        {"zero window", kT0 + Sec(50), kT0 + Sec(50), 0, H},
        {"negative window", kT0 + Sec(W), kT0, 0, H},
        {"range of 0.001", kT0, kT0 + Sec(W), 50, 50.001},
        {"reversed range", kT0, kT0 + Sec(W), H, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TMyPanelGraph* panel = MakePanel();
        AddAt(panel, 50, 50);
        AddAt(panel, 60, 40);
        AddAt(panel, 70, 45);
        panel->SetRanges(c.timeFrom, c.timeTo, c.valueMin, c.valueMax);
        panel->OnGraphMouseMove(120, 60);
        const QImage image = Render(panel);
        EXPECT_EQ(Count(image, IsGreen), 0);
        // The readouts are yellow too; they stay right of the pointer's column.
        EXPECT_TRUE(InkBox(image, QRect(0, 0, 120, H), IsYellowInk).isNull());
        EXPECT_GT(Count(image, IsWhiteInk), 0);  // labels and value line
        int crosshair = 0;
        for (int y = 0; y < 30; ++y) crosshair += IsGrey(image.pixel(120, y));
        EXPECT_GT(crosshair, 5);
        delete panel;
    }
}

TEST_F(PanelTest, CrosshairAndReadoutsFollowThePointer) {
    const QFontMetrics hostMetrics(FHost->font());
    const int textHeight = hostMetrics.height();
    // From this column on, the time readout ("12:0m:ss", digits of one
    // width) no longer fits right of the pointer; it then also stays clear of
    // the lower range label.
    const int flipX = W - hostMetrics.horizontalAdvance("12:00:00") - 2;
    struct Case {
        const char* name;
        int x, y;
        bool valueAbove;  // value readout above the horizontal line
        bool timeRight;   // time readout right of the vertical line
    } cases[] = {
        {"middle", 100, 50, true, true},
        {"16 px from the top", 100, 16, false, true},
        {"left of the flip", flipX - 1, 50, true, true},
        {"near the right edge", flipX, 50, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TMyPanelGraph* panel = MakePanel();
        const QImage without = Render(panel);
        panel->OnGraphMouseEnter();
        panel->OnGraphMouseMove(c.x, c.y);
        const QImage image = Render(panel);
        int rowGrey = 0, columnGrey = 0;
        for (int x = 0; x < W; ++x) rowGrey += IsGrey(image.pixel(x, c.y));
        for (int y = 0; y < H; ++y) columnGrey += IsGrey(image.pixel(c.x, y));
        EXPECT_GT(rowGrey, W / 4);  // dotted: every other pixel or so
        EXPECT_LT(rowGrey, W);
        EXPECT_GT(columnGrey, H / 4);

        // The readouts, placed by hand from the pointer and the text widths.
        const QFont font = panel->PaintBox()->font();
        const QFontMetrics metrics(font);
        const QString value = QString::fromStdString(FormatValue("%4.1f", panel->HoverValue()));
        const QString time = QString::fromStdString(FormatTimeText(panel->HoverTime()));
        const int valueTop = c.valueAbove ? c.y - 16 : c.y + 2;
        const int valueLeft = W - metrics.horizontalAdvance(value) - 2;
        const int timeLeft = c.timeRight ? c.x + 2 : c.x - metrics.horizontalAdvance(time) - 2;
        const QRect valueInk = ReferenceInk(font, value, valueLeft, valueTop, QSize(W, H));
        const QRect timeInk = ReferenceInk(font, time, timeLeft, H - 16, QSize(W, H));
        EXPECT_EQ(InkBox(image, QRect(0, valueTop, W, textHeight), IsYellowInk), valueInk);
        EXPECT_EQ(InkBox(image, QRect(0, H - 16, W, 16), IsYellowInk), timeInk);
        EXPECT_EQ(InkBox(image, image.rect(), IsYellowInk), valueInk | timeInk);
        if (c.timeRight) {
            EXPECT_GT(timeInk.left(), c.x);
        } else {
            EXPECT_LT(timeInk.right(), c.x);
        }

        panel->OnGraphMouseLeave();
        EXPECT_EQ(Render(panel), without);
        delete panel;
    }
}

TEST_F(PanelTest, HitTestReadsTheEdgesOfWindowAndRange) {
    TMyPanelGraph* panel = MakePanel();
    panel->SetRanges(kT0, kT0 + Sec(300), 180, 260);
    struct Case {
        int x, y;
        double time, value;
    } cases[] = {
        {W - 1, 0, kT0 + Sec(300), 260},
        {-1, H, kT0, 180},
        {W / 2 - 1, H / 2, kT0 + Sec(150), 220},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        double time = 0, value = 0;
        panel->HitTest(c.x, c.y, time, value);
        EXPECT_DOUBLE_EQ(time, c.time);
        EXPECT_DOUBLE_EQ(value, c.value);
    }
    panel->SetTimeRange(kT0 + Sec(5), kT0 + Sec(5) - Sec(300));  // a negative window
    double time = 0, value = 0;
    panel->HitTest(10, 10, time, value);
    EXPECT_EQ(time, kT0 + Sec(5));
}

TEST_F(PanelTest, PointerEventsOfThePaintBoxReachTheHandlers) {
    TMyPanelGraph* panel = MakePanel();
    QWidget* box = panel->PaintBox();
    EXPECT_TRUE(box->hasMouseTracking());

    // Fault guarded: entering kept the pointer of the last move (or 0, 0 and
    // a readout of -1 before any), so a pointer that came to rest on the plot
    // without moving got a crosshair at a stale spot.
    QEnterEvent enter(QPointF(30, 40), box->mapToGlobal(QPointF(30, 40)),
                      box->mapToGlobal(QPointF(30, 40)));
    QApplication::sendEvent(box, &enter);
    EXPECT_TRUE(panel->MouseInside());
    EXPECT_EQ(panel->MouseX(), 30);
    EXPECT_EQ(panel->MouseY(), 40);
    EXPECT_DOUBLE_EQ(panel->HoverTime(), kT0 + Sec(31));
    EXPECT_DOUBLE_EQ(panel->HoverValue(), H - 40);

    QMouseEvent move(QEvent::MouseMove, QPointF(W - 1, 0), box->mapToGlobal(QPointF(W - 1, 0)),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(box, &move);
    EXPECT_EQ(panel->MouseX(), W - 1);
    EXPECT_EQ(panel->MouseY(), 0);
    EXPECT_DOUBLE_EQ(panel->HoverTime(), panel->TimeTo());
    EXPECT_DOUBLE_EQ(panel->HoverValue(), panel->ValueMax());

    // The readout keeps what the last move computed while the window slides.
    FClock.DateTime = kT0 + 1;
    panel->ScrollToNow(true);
    EXPECT_DOUBLE_EQ(panel->HoverTime(), kT0 + Sec(W));

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(box, &leave);
    EXPECT_FALSE(panel->MouseInside());
}

}  // namespace

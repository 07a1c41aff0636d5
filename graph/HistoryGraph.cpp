/*
 * Turns a chart of per-column minimum, mean and maximum into a picture, with value and time axes
 * and a readout under the pointer. SetChart stores the data and raises FChartSerial; paintEvent
 * redraws the cached FPlot only when FPlotDrawn differs from that serial, then adds axes, labels
 * and readout on the widget itself. Pointer moves therefore repaint without rendering the chart
 * again. The free functions for rendering and ticks use none of the widget's state. SetMessage
 * empties the chart and shows a text in its place.
 */
#include "graph/HistoryGraph.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <ctime>

#include "graph/ValueFormat.h"
#include "history/HistoryTexts.h"
#include "support/Cp1251.h"

namespace {

// Room around the plot for the value labels (left) and the times (below).
constexpr int kLeftPx = 46;
constexpr int kRightPx = 6;
constexpr int kTopPx = 4;
constexpr int kBottomPx = 16;
constexpr int kTimeLabelGapPx = 70;
// Intervals rather than lines: the step is never smaller than a quarter of the range, so up to
// five lines can appear.
constexpr int kValueTicks = 4;
constexpr int kTextMarginPx = 3;
// A failure shorter than a column still shows, this wide.
constexpr int kMinFailurePx = 2;

constexpr int64_t kMinuteMs = 60 * 1000;
constexpr int64_t kHourMs = 60 * kMinuteMs;
constexpr int64_t kDayMs = 24 * kHourMs;

int64_t LocalMidnight(int64_t ms) {
    const std::time_t seconds = std::time_t(ms / 1000);
    std::tm t{};
    localtime_r(&seconds, &t);
    t.tm_hour = t.tm_min = t.tm_sec = 0;
    // Makes mktime work out whether summer time applies at midnight; the flag left by localtime_r
    // belongs to the time of ms and would put midnight an hour off on a changeover day.
    t.tm_isdst = -1;
    return int64_t(std::mktime(&t)) * 1000;
}

// The first of the month `months` after the one ms is in, local time.
int64_t MonthStart(int64_t ms, int months) {
    const std::time_t seconds = std::time_t(ms / 1000);
    std::tm t{};
    localtime_r(&seconds, &t);
    // Set before mktime normalises the date, since the 31st moved into a shorter month would spill
    // into the one after.
    t.tm_mday = 1;
    // May go past 11, as mktime carries into the year: November (10) plus 3 gives 13, which is
    // February of the next year.
    t.tm_mon += months;
    t.tm_hour = t.tm_min = t.tm_sec = 0;
    t.tm_isdst = -1;
    return int64_t(std::mktime(&t)) * 1000;
}

int64_t YearStart(int64_t ms) {
    const std::time_t seconds = std::time_t(ms / 1000);
    std::tm t{};
    localtime_r(&seconds, &t);
    t.tm_mon = 0;
    t.tm_mday = 1;
    t.tm_hour = t.tm_min = t.tm_sec = 0;
    t.tm_isdst = -1;
    return int64_t(std::mktime(&t)) * 1000;
}

}  // namespace

const QColor THistoryGraphColours::Surface(0, 0, 0);
const QColor THistoryGraphColours::Band(0, 110, 0);
const QColor THistoryGraphColours::Mean(255, 255, 0);
// The alpha is the weight Shade gives this colour, 120 parts of 255 against the pixel below.
const QColor THistoryGraphColours::Failure(255, 40, 40, 120);
const QColor THistoryGraphColours::Axis(90, 90, 90);
const QColor THistoryGraphColours::Label(255, 255, 255);
const QColor THistoryGraphColours::Readout(255, 255, 0);

namespace {

// A pixel under the see-through failure colour.
QRgb Shade(QRgb under) {
    // Weighted mean of the two colours per channel, with 127 added so that the integer division
    // rounds to nearest. Over black it gives (120, 19, 19). The result is opaque.
    const QColor& f = THistoryGraphColours::Failure;
    const int a = f.alpha();
    const auto mix = [a](int over, int below) {
        return (over * a + below * (255 - a) + 127) / 255;
    };
    return qRgb(mix(f.red(), qRed(under)), mix(f.green(), qGreen(under)),
                mix(f.blue(), qBlue(under)));
}

}  // namespace

// Draws column c at pixel x = c without scaling, in three layers: band, mean, failures. The image
// must have a 32-bit format, because pixels are written as QRgb, and the background must be filled
// already. Columns beyond the image width are dropped.
void RenderHistoryChart(QImage& image, const THistoryChart& chart) {
    const int columns = std::min(int(chart.Columns.size()), image.width());
    const int h = image.height();
    if (columns <= 0 || h <= 0) return;
    const double span = chart.High - chart.Low;
    const auto y = [&](double v) {
        // High is row 0 and Low the bottom row: for 200 to 250 on 101 rows, 240 falls on row 20.
        // The clamp also keeps readings outside the range from writing beyond the image.
        return std::clamp(int(std::lround((chart.High - v) / span * (h - 1))), 0, h - 1);
    };
    // The band: each column from its maximum down to its minimum, written
    // into the image's pixels. Through the painter, a line or a rectangle a
    // column costs several times the mean's whole polyline.
    const QRgb band = THistoryGraphColours::Band.rgb();
    uchar* bits = image.bits();
    const qsizetype stride = image.bytesPerLine();
    for (int c = 0; c < columns; ++c) {
        const THistoryColumn& column = chart.Columns[size_t(c)];
        if (!column.Has) continue;
        // Both ends are included, so a column whose minimum equals its maximum still gets one
        // pixel.
        for (int row = y(column.Max), last = y(column.Min); row <= last; ++row)
            reinterpret_cast<QRgb*>(bits + row * stride)[c] = band;
    }
    {
        // The painter lives in its own block so that it has finished with the image before the
        // failures are blended straight into the pixels.
        QPainter canvas(&image);
        canvas.setRenderHint(QPainter::Antialiasing, false);
        // The mean: a polyline through the columns that have readings,
        // broken where a gap is.
        canvas.setPen(QPen(THistoryGraphColours::Mean, 1));
        std::vector<QPoint> run;
        run.reserve(size_t(columns));
        const auto flush = [&] {
            // A column with gaps on both sides has no neighbour to draw a line to, so it is shown
            // as a point.
            if (run.size() == 1) canvas.drawPoint(run.front());
            if (run.size() > 1) canvas.drawPolyline(run.data(), int(run.size()));
            run.clear();
        };
        for (int c = 0; c < columns; ++c) {
            const THistoryColumn& column = chart.Columns[size_t(c)];
            if (!column.Has) {
                flush();
                continue;
            }
            run.emplace_back(c, y(column.Mean));
        }
        // The last run has no gap after it to trigger the drawing.
        flush();
    }
    // The failures over it all, see-through: the readings of those times
    // stay in view, tinted. Blended here too: the painter hands a
    // see-through rectangle to its threads, which costs more than the
    // pixels.
    bits = image.bits();
    for (const auto& [from, to] : chart.Failures) {
        // A failure that starts left of the picture, say at column -5, is tinted from column 0.
        const int a = std::clamp(chart.ColumnOf(from), 0, columns - 1);
        const int b = std::clamp(chart.ColumnOf(to), a + kMinFailurePx, columns);
        for (int row = 0; row < h; ++row) {
            QRgb* line = reinterpret_cast<QRgb*>(bits + row * stride);
            // Each pixel is read back and mixed, so the band, the mean and the grid stay
            // distinguishable. Where two failures overlap, the tint is applied twice.
            for (int c = a; c < b; ++c) line[c] = Shade(line[c]);
        }
    }
}

// Uses the same arithmetic as the chart, so a colour shown elsewhere matches that colour under a
// failure.
QColor HistoryFailureShade(const QColor& under) { return QColor(Shade(under.rgb())); }

// Returns ticks in ascending order, from fromMs inclusive to toMs exclusive, at the smallest round
// step that leaves at least about minGapPx between them. One day on 700 px with a gap of 70 needs
// 2.4 hours, so the step becomes 3 hours. Beyond 14 days it changes to calendar months.
std::vector<THistoryTimeTick> HistoryTimeTicks(int64_t fromMs, int64_t toMs, int width,
                                               int minGapPx) {
    std::vector<THistoryTimeTick> ticks;
    if (toMs <= fromMs || width <= 0) return ticks;
    const double msPerPx = double(toMs - fromMs) / width;
    const int64_t wanted = int64_t(msPerPx * minGapPx);
    static const int64_t kSteps[] = {kMinuteMs,      2 * kMinuteMs,  5 * kMinuteMs, 10 * kMinuteMs,
                                     15 * kMinuteMs, 30 * kMinuteMs, kHourMs,       2 * kHourMs,
                                     3 * kHourMs,    6 * kHourMs,    12 * kHourMs,  kDayMs,
                                     2 * kDayMs,     7 * kDayMs,     14 * kDayMs};
    int64_t step = 0;
    // The table must stay ascending, as the first step that is large enough wins. If none is, step
    // stays 0 and the month branch below takes over.
    for (const int64_t s : kSteps)
        if (s >= wanted) {
            step = s;
            break;
        }
    if (step > 0) {
        // Counted from local midnight, so that "06:00" is six o'clock.
        const char* format = step < kDayMs ? "%H:%M" : "%d.%m";
        int64_t t = LocalMidnight(fromMs);
        // Steps of 7 and 14 days count from the first of the month and then run on without
        // restarting: 1, 8, 15, 22 and 29 March, then 5 April.
        if (step >= 7 * kDayMs) t = MonthStart(fromMs, 0);
        while (t < fromMs) t += step;
        for (; t < toMs; t += step) ticks.push_back({t, HistoryTimeText(t, format)});
        return ticks;
    }
    // Months: whole ones from the start of the year, as many at a step as
    // the width needs.
    int months = 1;
    // A month counts as 30 days here, for choosing the step only. Three years on 700 px with a gap
    // of 70 need 109.5 days, so 3 months are too few and 6 are taken. If even 120 months are too
    // few, 120 is used.
    for (const int m : {1, 2, 3, 6, 12, 24, 60, 120}) {
        months = m;
        if (double(m) * 30 * kDayMs >= double(wanted)) break;
    }
    const int64_t year = YearStart(fromMs);
    for (int k = 0;; k += months) {
        // Each tick is computed afresh from the start of the year, so differing month lengths
        // never add up to a drift.
        const int64_t t = MonthStart(year, k);
        if (t >= toMs) break;
        if (t >= fromMs) ticks.push_back({t, HistoryTimeText(t, "%m.%Y")});
    }
    return ticks;
}

// Picks a step of 1, 2 or 5 times a power of ten that splits the range into at most count
// intervals, and reports the decimals its labels need. For 218 to 243 and count 4 the raw step
// 6.25 becomes 10, giving 220, 230 and 240 with no decimals. For 0 to 1.5 the step is 0.5, with
// one decimal.
std::vector<double> HistoryValueTicks(double low, double high, int count, int* decimals) {
    std::vector<double> ticks;
    *decimals = 0;
    // Written as a negation so that a NaN limit is refused as well.
    if (!(high > low) || count < 1) return ticks;
    const double raw = (high - low) / count;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    double step = magnitude;
    for (const double m : {1.0, 2.0, 5.0, 10.0})
        if (m * magnitude >= raw) {
            step = m * magnitude;
            break;
        }
    *decimals = std::max(0, int(-std::floor(std::log10(step) + 1e-9)));
    // The small tolerance lets the top tick through when repeated addition has carried v slightly
    // past high. Values that close to zero are stored as 0.0, so no label reads as minus zero.
    for (double v = std::ceil(low / step) * step; v <= high + step * 1e-9; v += step)
        ticks.push_back(std::fabs(v) < step * 1e-9 ? 0.0 : v);
    return ticks;
}

THistoryGraph::THistoryGraph(QWidget* parent) : QWidget(parent) {
    setObjectName("HistoryGraph");
    // Without tracking, Qt reports moves only while a button is held, and the readout would not
    // follow the pointer.
    setMouseTracking(true);
    setMinimumHeight(120);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, THistoryGraphColours::Surface);
    setPalette(colours);
    setAutoFillBackground(true);
}

void THistoryGraph::SetChart(THistoryChart chart, const std::string& units,
                             const std::string& valueFormat, bool seconds) {
    FChart = std::move(chart);
    FUnits = units;
    FValueFormat = valueFormat;
    FSeconds = seconds;
    FMessage.clear();
    // Marks the cached plot as out of date; update() alone would show the old picture again.
    ++FChartSerial;
    update();
}

void THistoryGraph::SetMessage(const QString& text) {
    // With no columns left, ReadoutText returns nothing. The serial can stay as it is, because the
    // cached plot is not shown until SetChart raises it.
    FChart = {};
    FMessage = text;
    update();
}

QRect THistoryGraph::PlotRect() const {
    // At least 1 x 1 even in a tiny widget, so the plot image always has pixels. A widget of 400 x
    // 200 gives 348 x 180.
    return QRect(kLeftPx, kTopPx, std::max(width() - kLeftPx - kRightPx, 1),
                 std::max(height() - kTopPx - kBottomPx, 1));
}

QString THistoryGraph::ReadoutText() const {
    const QRect plot = PlotRect();
    if (FChart.Columns.empty() || FPointerX < plot.left() || FPointerX > plot.right()) return {};
    // After a resize the chart may have fewer columns than the plot has pixels; the pointer then
    // reads the last column.
    const int c = std::clamp(FPointerX - plot.left(), 0, int(FChart.Columns.size()) - 1);
    const int64_t time = FChart.TimeOf(c);
    QString text = QString::fromStdString(
        HistoryTimeText(time, FSeconds ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%d %H:%M"));
    const THistoryColumn& column = FChart.Columns[size_t(c)];
    if (!column.Has) return text + QString::fromUtf8("  нет данных");
    const QString units = FUnits.empty() ? QString() : " " + QString::fromStdString(FUnits);
    // As the state list and the live graphs show the reading.
    const auto number = [this](double v) {
        return QString::fromStdString(Cp1251ToUtf8(FormatValue(FValueFormat, v))).trimmed();
    };
    // All four values go into one arg() call, which replaces them together, so a per cent sign in
    // the units cannot be taken for a place marker.
    return text + QString::fromUtf8("  мин %1  ср %2  макс %3%4")
                      .arg(number(column.Min), number(column.Mean), number(column.Max), units);
}

void THistoryGraph::paintEvent(QPaintEvent*) {
    QPainter canvas(this);
    canvas.setRenderHint(QPainter::Antialiasing, false);
    const QRect plot = PlotRect();
    const QFontMetrics metrics = canvas.fontMetrics();
    if (!FMessage.isEmpty() || FChart.Columns.empty()) {
        canvas.setPen(THistoryGraphColours::Label);
        canvas.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, FMessage);
        return;
    }
    // The value axis: round values with their lines across the plot, under
    // the readings.
    int decimals = 0;
    const double span = FChart.High - FChart.Low;
    const std::vector<double> values =
        HistoryValueTicks(FChart.Low, FChart.High, kValueTicks, &decimals);
    const auto valueY = [&](double v) {
        return int(std::lround((FChart.High - v) / span * (plot.height() - 1)));
    };
    // The plot is drawn once a picture (or a size), then shown as drawn: the
    // pointer's readout repaints it often.
    if (FPlot.size() != plot.size()) FPlot = QImage(plot.size(), QImage::Format_RGB32);
    // A resize ends up here too, since resizeEvent raises the serial; the newly allocated image
    // has undefined contents until it is filled. The grid goes in before the chart so that
    // readings cover it and failures tint it.
    if (FPlotDrawn != FChartSerial) {
        FPlot.fill(THistoryGraphColours::Surface);
        {
            // Must be destroyed before RenderHistoryChart opens its own painter, as an image takes
            // one active painter at a time.
            QPainter grid(&FPlot);
            grid.setPen(QPen(THistoryGraphColours::Axis, 1, Qt::DotLine));
            for (const double v : values) grid.drawLine(0, valueY(v), plot.width() - 1, valueY(v));
        }
        RenderHistoryChart(FPlot, FChart);
        FPlotDrawn = FChartSerial;
    }
    canvas.drawImage(plot.topLeft(), FPlot);
    canvas.setPen(THistoryGraphColours::Axis);
    canvas.drawLine(plot.left() - 1, plot.top(), plot.left() - 1, plot.bottom() + 1);
    canvas.drawLine(plot.left() - 1, plot.bottom() + 1, plot.right(), plot.bottom() + 1);
    canvas.setPen(THistoryGraphColours::Label);
    for (const double v : values) {
        const QString label = QString::number(v, 'f', decimals);
        const int top =
            std::clamp(valueY(v) - metrics.height() / 2, 0, height() - metrics.height());
        canvas.drawText(QRect(0, top, kLeftPx - kTextMarginPx - 1, metrics.height()),
                        Qt::AlignRight | Qt::AlignVCenter, label);
    }
    if (!FUnits.empty()) {
        canvas.setPen(THistoryGraphColours::Label);
        canvas.drawText(plot.left() + kTextMarginPx, plot.top() + metrics.ascent(),
                        QString::fromStdString(FUnits));
    }
    // The time axis.
    for (const THistoryTimeTick& tick :
         HistoryTimeTicks(FChart.FromMs, FChart.ToMs, plot.width(), kTimeLabelGapPx)) {
        const int x = plot.left() + FChart.ColumnOf(tick.TimeMs);
        canvas.setPen(THistoryGraphColours::Axis);
        canvas.drawLine(x, plot.bottom() + 1, x, plot.bottom() + 4);
        canvas.setPen(THistoryGraphColours::Label);
        const QString label = QString::fromStdString(tick.Text);
        const int w = metrics.horizontalAdvance(label);
        const int left = std::clamp(x - w / 2, plot.left() - kLeftPx / 2, width() - w);
        canvas.drawText(left, height() - metrics.descent() - 1, label);
    }

    // Drawn last and on the widget, never into FPlot, so a pointer move leaves no trace in the
    // cached picture.
    const QString readout = ReadoutText();
    if (!readout.isEmpty()) {
        canvas.setPen(QPen(THistoryGraphColours::Axis, 1, Qt::DotLine));
        canvas.drawLine(FPointerX, plot.top(), FPointerX, plot.bottom());
        const int w = metrics.horizontalAdvance(readout);
        // Right of the pointer, but pushed left near the edge: with a plot from 46 to 393 and a
        // text of 200 px, a pointer at 300 puts it at 193. The inner max keeps the clamp's bounds
        // in order when the text is wider than the plot.
        const int left = std::clamp(FPointerX + kTextMarginPx, plot.left(),
                                    std::max(plot.left(), plot.right() - w));
        const QRect box(left - 2, plot.top(), w + 4, metrics.height());
        canvas.fillRect(box, THistoryGraphColours::Surface);
        canvas.setPen(THistoryGraphColours::Readout);
        canvas.drawText(box, Qt::AlignCenter, readout);
    }
}

void THistoryGraph::mouseMoveEvent(QMouseEvent* event) {
    FPointerX = event->position().toPoint().x();
    update();
}

void THistoryGraph::leaveEvent(QEvent*) {
    // Lies left of any plot, so ReadoutText treats it as no pointer.
    FPointerX = -1;
    update();
}

void THistoryGraph::resizeEvent(QResizeEvent*) {
    ++FChartSerial;  // drawn again at the new size
    // Columns map one to one to pixels, so this is the column count that fills the plot. Until
    // another chart is set, the present one is drawn unscaled from the left edge.
    emit PlotWidthChanged(PlotRect().width());
}

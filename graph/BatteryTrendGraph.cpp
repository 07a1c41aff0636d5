/*
 * Draws two trends over the same months, the battery runtime as a solid line with dots and the
 * load as a dashed one. SetMonths replaces the data and schedules a repaint, and paintEvent works
 * everything out again from FMonths, keeping no cached geometry. Months are placed by index and
 * the two ends labelled from the first and last entry, so the caller must pass them in time order.
 */
#include "graph/BatteryTrendGraph.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

#include "graph/HistoryGraph.h"
#include "history/HistoryTexts.h"

namespace {

constexpr int kMarginPx = 3;
const QColor kRuntimeColour(0, 200, 0);
const QColor kLoadColour(255, 160, 0);

}  // namespace

TBatteryTrendGraph::TBatteryTrendGraph(QWidget* parent) : QWidget(parent) {
    setObjectName("BatteryTrendGraph");
    QPalette colours = palette();
    colours.setColor(QPalette::Window, THistoryGraphColours::Surface);
    setPalette(colours);
    // With the Window colour set above, Qt clears the widget to it before each paintEvent, which
    // therefore draws no background itself.
    setAutoFillBackground(true);
    setToolTip(
        QString::fromUtf8("По месяцам: время работы от батареи по оценке ИБП в часы полного заряда "
                          "(зелёная линия, мин) и средняя нагрузка в эти часы (оранжевая, %)"));
}

void TBatteryTrendGraph::SetMonths(std::vector<THistoryReader::TBatteryMonth> months) {
    FMonths = std::move(months);
    update();
}

void TBatteryTrendGraph::paintEvent(QPaintEvent*) {
    QPainter canvas(this);
    const QFontMetrics metrics = canvas.fontMetrics();
    const int line = metrics.height();
    canvas.setPen(THistoryGraphColours::Label);
    if (FMonths.empty()) {
        canvas.drawText(
            rect().adjusted(kMarginPx, kMarginPx, -kMarginPx, -kMarginPx),
            Qt::AlignCenter | Qt::TextWordWrap,
            QString::fromUtf8("Пока нет ни одного часа с полным зарядом (f и j в списке опроса)"));
        return;
    }
    double low = INFINITY, high = -INFINITY;
    for (const auto& m : FMonths) {
        low = std::min(low, m.RuntimeMinutes);
        high = std::max(high, m.RuntimeMinutes);
    }
    // Runtime from zero, so that a fall shows at its real size.
    low = 0;
    // A tenth of headroom keeps the best month below the top edge; the floor of 1.0 keeps the
    // scale above zero when all runtimes are 0, since y() divides by it.
    high = std::max(high * 1.1, 1.0);
    // One text line is kept free above for the latest figures and one below for the dates. With a
    // line of 15 px and a height of 100, the plot starts at 18 and is 64 px high.
    const QRect plot(kMarginPx, line + kMarginPx, width() - 2 * kMarginPx,
                     height() - 2 * line - 2 * kMarginPx);
    if (plot.width() < 4 || plot.height() < 4) return;
    canvas.setPen(kRuntimeColour);
    canvas.drawText(kMarginPx, metrics.ascent() + 1,
                    QString::fromUtf8("%1 мин").arg(std::lround(FMonths.back().RuntimeMinutes)));
    if (FMonths.back().Load) {
        canvas.setPen(kLoadColour);
        const QString load =
            QString::fromUtf8("нагрузка %1 %").arg(std::lround(*FMonths.back().Load));
        canvas.drawText(width() - kMarginPx - metrics.horizontalAdvance(load), metrics.ascent() + 1,
                        load);
    }
    const size_t n = FMonths.size();
    const auto x = [&](size_t i) {
        // A single month goes in the middle, which also avoids dividing by n - 1 = 0. Three months
        // on a plot 101 px wide land at offsets 0, 50 and 100.
        return plot.left() +
               (n == 1 ? plot.width() / 2 : int(i * size_t(plot.width() - 1) / (n - 1)));
    };
    const auto y = [&](double v, double top) {
        return plot.bottom() - int(std::lround(v / top * (plot.height() - 1)));
    };
    std::vector<QPoint> runtime, load;
    for (size_t i = 0; i < n; ++i) {
        runtime.emplace_back(x(i), y(FMonths[i].RuntimeMinutes - low, high - low));
        // A month without a load adds no point, but the others keep their own x, so the dashed
        // line runs straight across the hole.
        if (FMonths[i].Load) load.emplace_back(x(i), y(*FMonths[i].Load, 100));
    }
    canvas.setRenderHint(QPainter::Antialiasing, true);
    canvas.setPen(QPen(kLoadColour, 1, Qt::DashLine));
    if (load.size() > 1) canvas.drawPolyline(load.data(), int(load.size()));
    canvas.setPen(QPen(kRuntimeColour, 2));
    if (runtime.size() > 1) canvas.drawPolyline(runtime.data(), int(runtime.size()));
    // The dots also make a lone month visible, as a polyline needs two points.
    for (const QPoint& p : runtime) canvas.drawEllipse(p, 2, 2);
    canvas.setRenderHint(QPainter::Antialiasing, false);
    canvas.setPen(THistoryGraphColours::Label);
    const QString first = QString::fromStdString(HistoryTimeText(FMonths.front().MonthMs, "%m.%Y"));
    canvas.drawText(kMarginPx, height() - metrics.descent() - 1, first);
    if (n > 1) {
        const QString last =
            QString::fromStdString(HistoryTimeText(FMonths.back().MonthMs, "%m.%Y"));
        canvas.drawText(width() - kMarginPx - metrics.horizontalAdvance(last),
                        height() - metrics.descent() - 1, last);
    }
}

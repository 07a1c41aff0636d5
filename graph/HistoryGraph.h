// THistoryGraph: the history tab's graph of one reading over a range, drawn
// as the live graphs are (black surface, QPainter): each pixel column the
// band from its minimum to its maximum and the mean as a line, gaps left
// empty, power failures shaded across the height, value and time axes, and
// a readout of the column under the pointer.
//
// Thread: GUI thread only; it draws a chart made elsewhere.
#pragma once

#include <QImage>
#include <QString>
#include <QWidget>
#include <string>

#include "history/HistoryChart.h"

// The colours of what the graph draws, for those that look at its pixels.
struct THistoryGraphColours {
    static const QColor Surface, Band, Mean, Failure, Axis, Label, Readout;
};

// Draws the chart's band, mean and failures into `image` (Format_RGB32, as
// the plot's surface is: what is drawn over stays), a pixel column per
// chart column (the chart is made as wide as the plot).
void RenderHistoryChart(QImage& image, const THistoryChart& chart);
// A pixel of `under` as a failure's shade leaves it (Failure is see-through).
QColor HistoryFailureShade(const QColor& under);

// The times along an axis from fromMs to toMs, at a step that leaves at
// least minGapPx between labels on `width` pixels, and their texts (local
// time: "14:30", "17.12", "12.2026").
struct THistoryTimeTick {
    int64_t TimeMs;
    std::string Text;
};
std::vector<THistoryTimeTick> HistoryTimeTicks(int64_t fromMs, int64_t toMs, int width,
                                               int minGapPx);
// Round values from low to high, about `count` of them, and the decimals
// their labels need.
std::vector<double> HistoryValueTicks(double low, double high, int count, int* decimals);

class THistoryGraph : public QWidget {
    Q_OBJECT

public:
    explicit THistoryGraph(QWidget* parent = nullptr);

    // The chart to draw, its reading's units (UTF-8) and value format (the
    // catalogue's, Windows-1251), and whether its times are to the second
    // (raw) or the minute. The last picture stays until the next one comes.
    void SetChart(THistoryChart chart, const std::string& units, const std::string& valueFormat,
                  bool seconds);
    // Shown in place of a graph when there is none (no history, no reading).
    void SetMessage(const QString& text);
    const THistoryChart& Chart() const { return FChart; }
    const QString& Message() const { return FMessage; }

    // Where the columns are drawn; its width is the chart's column count.
    QRect PlotRect() const;
    // The readout of the column under the pointer ("" outside the plot):
    // its time, then the minimum, mean and maximum there, or that there are
    // no readings.
    QString ReadoutText() const;
    int PointerX() const { return FPointerX; }

signals:
    // The plot's width changed: the chart is to be made again at it.
    void PlotWidthChanged(int width);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    THistoryChart FChart;
    std::string FUnits;
    std::string FValueFormat;
    bool FSeconds = true;
    QString FMessage;
    int FPointerX = -1;  // widget pixels; -1 outside
    QImage FPlot;        // the plot as last drawn
    uint64_t FChartSerial = 1, FPlotDrawn = 0;
};

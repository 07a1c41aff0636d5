// TMyPanelGraph: the trend graph of one polled parameter. A panel with a
// 3-pixel frame in the panel colour around a black plot surface (the paint
// box), a bounded history of time-stamped values, and a visible time window
// that the main window's timer slides to the present (ScrollToNow).
//
// Thread: GUI thread only, like every widget; no locks.
#pragma once

#include <QFont>
#include <QFrame>
#include <QStaticText>
#include <QString>
#include <cstdint>
#include <string>

#include "graph/GraphHistory.h"

class QPainter;
class TMyPanelGraph;

// The plot surface: paints through the panel and hands it the pointer.
class TGraphPaintBox : public QWidget {
public:
    explicit TGraphPaintBox(TMyPanelGraph* panel);

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    TMyPanelGraph* FPanel;
};

// A text painted at every repaint: converted, measured and laid out once for
// as long as it and the font stay the same, then drawn as laid out.
class TPaintedText {
public:
    void Set(const std::string& cp1251, const QFont& font);
    int Width() const { return FWidth; }
    // Draws with the top of the text at `top`, as drawText does with the
    // baseline at top + ascent.
    void Draw(QPainter& canvas, int x, int top) const;

private:
    std::string FSource;
    QString FFontKey;
    QStaticText FText;
    int FWidth = 0;
    bool FSet = false;
};

class TMyPanelGraph : public QFrame {
    Q_OBJECT

public:
    // The owner is also the parent and frees the panel. The key (scan-list
    // key) becomes the tag and the object name "_PanelGraph_<key>". Strings
    // are Windows-1251; valueFormat renders one double ("%4.1f").
    TMyPanelGraph(QWidget* owner, int key, const std::string& description, const std::string& units,
                  const std::string& valueFormat, int historySize);

    int Tag() const { return FTag; }

    // Appends a sample stamped NowDateTime(). No repaint.
    void AddValue(double value);
    // Empties the ring; the value line keeps the latest value. No repaint.
    void ClearHistory();
    // The setters store their arguments unchecked and do not repaint.
    void SetTimeRange(double timeFrom, double timeTo);
    void SetValueRange(double valueMin, double valueMax);
    void SetRanges(double timeFrom, double timeTo, double valueMin, double valueMax);
    // Slides the window, keeping its length, so that it ends now; then asks for
    // a repaint of the plot, unless one was asked for less than a pixel of time
    // ago on the tick count (force skips that check). True when it asked.
    bool ScrollToNow(bool force);
    // The time one pixel of the plot stands for, in ms (at least 1); 0 when
    // the window or the plot has no length.
    uint32_t PixelTimeMs() const;
    // The time and value under plot pixel (x, y) at the plot's current size.
    // A window of zero or negative length reads FTimeFrom.
    void HitTest(int x, int y, double& time, double& value) const;

    // Paints the plot onto canvas, which is the size of the paint box.
    void OnPaintGraph(QPainter& canvas) const;
    // Pointer handlers; they record the pointer and ask for a repaint, which
    // shows the readout.
    void OnGraphMouseEnter();
    void OnGraphMouseLeave();
    void OnGraphMouseMove(int x, int y);

    // The texts that painting draws, Windows-1251.
    std::string UpperLabelText() const;
    std::string LowerLabelText() const;
    std::string ValueLineText() const;

    QWidget* PaintBox() const { return FPaintBox; }
    const TGraphHistory& History() const { return FHistory; }
    bool MouseInside() const { return FMouseInside; }
    double HoverTime() const { return FHoverTime; }
    double HoverValue() const { return FHoverValue; }
    int MouseX() const { return FMouseX; }
    int MouseY() const { return FMouseY; }
    const std::string& Description() const { return FDescription; }
    const std::string& Units() const { return FUnits; }
    const std::string& ValueFormat() const { return FValueFormat; }
    double TimeFrom() const { return FTimeFrom; }
    double TimeTo() const { return FTimeTo; }
    double ValueMin() const { return FValueMin; }
    double ValueMax() const { return FValueMax; }
    uint32_t LastRepaintTick() const { return FLastRepaintTick; }

private:
    TGraphMapping Mapping() const;
    void PaintTrace(QPainter& canvas, const TGraphMapping& map) const;

    // The samples (FSamples, FWriteIndex, FOldestIndex, FLastSample,
    // FHasValue) live in the ring.
    TGraphHistory FHistory;
    TGraphPaintBox* FPaintBox = nullptr;
    int FTag = 0;
    bool FMouseInside = false;
    double FHoverTime = 0;  // date-time
    double FHoverValue = -1.0;
    int FMouseX = 0;  // plot pixels
    int FMouseY = 0;
    std::string FDescription;
    std::string FUnits;
    double FTimeFrom = 0;  // date-times
    double FTimeTo = 0;
    double FValueMin = 0;
    double FValueMax = 0;
    std::string FValueFormat;
    uint32_t FLastRepaintTick = 0;
    // The range labels and the value line change far less often than the
    // panel is repainted.
    mutable TPaintedText FUpperLabel, FLowerLabel, FValueLine;
};

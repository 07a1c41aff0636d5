#include "graph/Panel_Graph.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <vector>

#include "graph/ValueFormat.h"
#include "support/Cp1251.h"
#include "support/Tick.h"

namespace {

constexpr int kFramePx = 3;  // panel colour around the plot
constexpr int kInitialHeightPx = 80;
constexpr double kInitialWindowSec = 180;
constexpr double kInitialValueMax = 250;
// Texts keep 2 px from the edges and the lines they belong to; a text that
// sits on the bottom edge or above the pointer has its top 16 px higher.
constexpr int kTextMarginPx = 2;
constexpr int kTextRisePx = 16;
constexpr int kValueLineRisePx = 8;  // above the middle row
// The trace needs a value range wider than this.
constexpr double kMinTraceRange = 0.001;

const QColor kLabelColour(255, 255, 255);
const QColor kCrosshairColour(128, 128, 128);
const QColor kReadoutColour(255, 255, 0);
const QColor kPointColour(255, 255, 0);
const QColor kTraceColour(0, 128, 0);

QString ToDisplay(const std::string& cp1251) { return QString::fromUtf8(Cp1251ToUtf8(cp1251)); }

// A 1-pixel cosmetic pen with flat caps: a line then covers its starting pixel
// but not its end pixel, the way the trace is defined.
QPen LinePen(const QColor& colour, Qt::PenStyle style) {
    QPen pen(colour, 1, style, Qt::FlatCap);
    pen.setCosmetic(true);
    return pen;
}

// Texts are placed by the top of their line; Qt draws at the baseline.
void DrawTextAt(QPainter& canvas, int x, int top, const QString& text) {
    canvas.drawText(QPoint(x, top + canvas.fontMetrics().ascent()), text);
}

int TextWidth(const QPainter& canvas, const QString& text) {
    return canvas.fontMetrics().horizontalAdvance(text);
}

}  // namespace

void TPaintedText::Set(const std::string& cp1251, const QFont& font) {
    // A painter's copy of the same font does not compare equal; its key does.
    const QString fontKey = font.key();
    if (FSet && cp1251 == FSource && fontKey == FFontKey) return;
    FSet = true;
    FSource = cp1251;
    FFontKey = fontKey;
    const QString text = ToDisplay(cp1251);
    FWidth = QFontMetrics(font).horizontalAdvance(text);
    FText.setText(text);
    FText.setTextFormat(Qt::PlainText);
    FText.prepare(QTransform(), font);
}

void TPaintedText::Draw(QPainter& canvas, int x, int top) const {
    canvas.drawStaticText(QPoint(x, top), FText);
}

namespace {

// Pixels of one colour gathered into horizontal and vertical runs: the painter
// fills a few thousand small rectangles far faster than a hundred thousand
// single points, and the trace's lines are mostly such runs.
class TPixelRuns {
public:
    void Add(int x, int y) {
        if (!FRuns.empty() && Extend(FRuns.back(), x, y)) return;
        FRuns.emplace_back(x, y, 1, 1);
    }
    // Paints and forgets the runs gathered so far.
    void Flush(QPainter& canvas, const QColor& colour) {
        if (FRuns.empty()) return;
        canvas.setPen(Qt::NoPen);  // without a pen a rectangle covers exactly its pixels
        canvas.setBrush(colour);
        canvas.drawRects(FRuns.data(), int(FRuns.size()));
        FRuns.clear();
    }

private:
    // Grows run by the pixel (x, y) when it continues the run's row or column.
    static bool Extend(QRect& run, int x, int y) {
        if (run.height() == 1 && y == run.top()) {
            if (x == run.right() + 1) {
                run.setRight(x);
                return true;
            }
            if (x == run.left() - 1) {
                run.setLeft(x);
                return true;
            }
        }
        if (run.width() == 1 && x == run.left()) {
            if (y == run.bottom() + 1) {
                run.setBottom(y);
                return true;
            }
            if (y == run.top() - 1) {
                run.setTop(y);
                return true;
            }
        }
        return false;
    }

    std::vector<QRect> FRuns;
};

}  // namespace

TGraphPaintBox::TGraphPaintBox(TMyPanelGraph* panel) : QWidget(panel), FPanel(panel) {
    QPalette colours = palette();
    colours.setColor(QPalette::Window, Qt::black);
    setPalette(colours);
    setAttribute(Qt::WA_OpaquePaintEvent);  // OnPaintGraph fills every pixel
    setMouseTracking(true);
}

void TGraphPaintBox::paintEvent(QPaintEvent*) {
    QPainter canvas(this);
    FPanel->OnPaintGraph(canvas);
}

// A pointer can arrive without moving: resting on the plot when the window
// appears, or uncovered when a dialog above it closes. It is taken where it
// is, as a move would take it, so the readout never shows a stale spot.
void TGraphPaintBox::enterEvent(QEnterEvent* event) {
    FPanel->OnGraphMouseEnter();
    const QPoint at = event->position().toPoint();
    FPanel->OnGraphMouseMove(at.x(), at.y());
}

void TGraphPaintBox::leaveEvent(QEvent*) { FPanel->OnGraphMouseLeave(); }

void TGraphPaintBox::mouseMoveEvent(QMouseEvent* event) {
    const QPoint at = event->position().toPoint();
    FPanel->OnGraphMouseMove(at.x(), at.y());
}

TMyPanelGraph::TMyPanelGraph(QWidget* owner, int key, const std::string& description,
                             const std::string& units, const std::string& valueFormat,
                             int historySize)
    : QFrame(owner),
      FHistory(historySize),
      FTag(key),
      FDescription(description),
      FUnits(units),
      FValueFormat(valueFormat) {
    setObjectName(QStringLiteral("_PanelGraph_%1").arg(key));
    setFrameShape(QFrame::NoFrame);
    // The panel's own colour (button face) rather than the parent's.
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);
    resize(width(), kInitialHeightPx);

    // Qt widgets paint through the window's backing store, which already
    // double-buffers them: the 250 ms repaints do not flicker.
    FPaintBox = new TGraphPaintBox(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kFramePx, kFramePx, kFramePx, kFramePx);
    layout->setSpacing(0);
    layout->addWidget(FPaintBox);

    const double now = NowDateTime();
    SetRanges(now - kInitialWindowSec / kSecondsPerDay, now, 0, kInitialValueMax);
}

void TMyPanelGraph::AddValue(double value) { FHistory.AddValue(value, NowDateTime()); }

void TMyPanelGraph::ClearHistory() { FHistory.ClearHistory(); }

void TMyPanelGraph::SetTimeRange(double timeFrom, double timeTo) {
    FTimeFrom = timeFrom;
    FTimeTo = timeTo;
}

void TMyPanelGraph::SetValueRange(double valueMin, double valueMax) {
    FValueMin = valueMin;
    FValueMax = valueMax;
}

void TMyPanelGraph::SetRanges(double timeFrom, double timeTo, double valueMin, double valueMax) {
    SetTimeRange(timeFrom, timeTo);
    SetValueRange(valueMin, valueMax);
}

bool TMyPanelGraph::ScrollToNow(bool force) {
    const double span = FTimeTo - FTimeFrom;
    const double now = NowDateTime();
    SetTimeRange(now - span, now);
    // The window moves on every call; the repaint only once a pixel of time
    // has passed. Elapsed ticks are the signed 32-bit difference, so the
    // counter's wrap is harmless.
    const uint32_t tick = GetTickCount();
    if (!force && TickElapsed(FLastRepaintTick, tick) < PixelTimeMs()) return false;
    FLastRepaintTick = tick;
    FPaintBox->update();
    return true;
}

uint32_t TMyPanelGraph::PixelTimeMs() const {
    const double spanMs = (FTimeTo - FTimeFrom) * 86400e3;
    const int width = FPaintBox->width();
    if (!(spanMs > 0) || width <= 0) return 0;
    // (A microsecond added: date-times near today carry about that much
    // rounding, and 300 s over 200 pixels must be 1500 ms, not 1499.)
    return uint32_t(std::clamp(spanMs / width + 1e-3, 1.0, double(UINT32_MAX / 2)));
}

TGraphMapping TMyPanelGraph::Mapping() const {
    return {FTimeFrom, FTimeTo, FValueMin, FValueMax, FPaintBox->width(), FPaintBox->height()};
}

void TMyPanelGraph::HitTest(int x, int y, double& time, double& value) const {
    const TGraphMapping map = Mapping();
    time = map.TimeAt(x);
    value = map.ValueAt(y);
}

std::string TMyPanelGraph::UpperLabelText() const {
    return FormatValue(FValueFormat, FValueMax) + FUnits;
}

std::string TMyPanelGraph::LowerLabelText() const {
    return FormatValue(FValueFormat, FValueMin) + FUnits;
}

std::string TMyPanelGraph::ValueLineText() const {
    if (!FHistory.HasValue()) return FDescription + " ? ";
    return FDescription + " " + FormatValue(FValueFormat, FHistory.LastSample().Value) + " " +
           FUnits;
}

void TMyPanelGraph::OnPaintGraph(QPainter& canvas) const {
    const TGraphMapping map = Mapping();
    const int w = map.Width;
    const int h = map.Height;
    canvas.setRenderHint(QPainter::Antialiasing, false);  // pixels land exactly
    canvas.fillRect(QRect(0, 0, w, h), FPaintBox->palette().color(QPalette::Window));
    canvas.setFont(FPaintBox->font());
    canvas.setBackgroundMode(Qt::TransparentMode);

    canvas.setPen(kLabelColour);
    FUpperLabel.Set(UpperLabelText(), canvas.font());
    FUpperLabel.Draw(canvas, w - FUpperLabel.Width() - kTextMarginPx, kTextMarginPx);
    FLowerLabel.Set(LowerLabelText(), canvas.font());
    FLowerLabel.Draw(canvas, w - FLowerLabel.Width() - kTextMarginPx, h - kTextRisePx);
    FValueLine.Set(ValueLineText(), canvas.font());
    FValueLine.Draw(canvas, kTextMarginPx, h / 2 - kValueLineRisePx);

    if (FMouseInside && FMouseX >= 0 && FMouseX <= w && FMouseY >= 0 && FMouseY <= h) {
        canvas.setPen(LinePen(kCrosshairColour, Qt::DotLine));
        canvas.drawLine(0, FMouseY, w, FMouseY);
        canvas.drawLine(FMouseX, 0, FMouseX, h);

        canvas.setPen(kReadoutColour);
        const QString value = ToDisplay(FormatValue(FValueFormat, FHoverValue));
        const int valueTop =
            FMouseY > kTextRisePx ? FMouseY - kTextRisePx : FMouseY + kTextMarginPx;
        DrawTextAt(canvas, w - TextWidth(canvas, value) - kTextMarginPx, valueTop, value);
        const QString time = ToDisplay(FormatTimeText(FHoverTime));
        const int timeWidth = TextWidth(canvas, time);
        const int timeLeft = FMouseX < w - timeWidth - kTextMarginPx
                                 ? FMouseX + kTextMarginPx
                                 : FMouseX - timeWidth - kTextMarginPx;
        DrawTextAt(canvas, timeLeft, h - kTextRisePx, time);
    }

    PaintTrace(canvas, map);
}

// Each sample becomes a yellow pixel; a green line then runs from it back to
// its predecessor, covering the new point but not the old one. A predecessor
// in the top row or above (y <= 0) gets no line, so a trace that leaves the
// range upwards shows the way up but not the way back. Points and lines are
// not clamped: what lies off the surface is clipped.
//
// The lines are rasterised here rather than by QPainter::drawLine, whose
// pixels run from the lower to the higher coordinate whichever end is the
// start. A point whose own line starts on it turns green at once, so only the
// points without a line are painted yellow; green pixels are collected and
// painted in one call before each yellow point, which keeps the order in
// which overlapping pixels are painted.
void TMyPanelGraph::PaintTrace(QPainter& canvas, const TGraphMapping& map) const {
    // A window of zero or negative length has no time axis to place samples on.
    if (!(map.ValueMax - map.ValueMin > kMinTraceRange) || !map.HasTimeAxis()) return;
    if (FHistory.Empty()) return;
    const int32_t first = FHistory.FirstAtOrAfter(map.TimeFrom);
    if (first < 0) return;
    const int32_t last = FHistory.LastAtOrBefore(map.TimeTo, first);

    TPixelRuns green;
    const QRect surface(0, 0, map.Width, map.Height);
    QPoint previous;
    for (int32_t slot = first, k = 0;; slot = FHistory.Next(slot), ++k) {
        const TGraphSample& sample = FHistory.Sample(slot);
        const QPoint point(map.X(sample.Time), map.Y(sample.Value));
        const bool lineFromHere = k > 0 && previous.y() > 0 && point != previous;
        if (lineFromHere) {
            ForEachLinePixel(point.x(), point.y(), previous.x(), previous.y(), map.Width,
                             map.Height, [&](int x, int y) { green.Add(x, y); });
        } else if (surface.contains(point)) {
            green.Flush(canvas, kTraceColour);
            canvas.fillRect(QRect(point, QSize(1, 1)), kPointColour);
        }
        previous = point;
        if (slot == last) break;
    }
    green.Flush(canvas, kTraceColour);
}

void TMyPanelGraph::OnGraphMouseEnter() {
    FMouseInside = true;
    FPaintBox->update();
}

void TMyPanelGraph::OnGraphMouseLeave() {
    FMouseInside = false;
    FPaintBox->update();
}

void TMyPanelGraph::OnGraphMouseMove(int x, int y) {
    FMouseInside = true;
    FMouseX = x;
    FMouseY = y;
    double time = 0;
    double value = 0;
    HitTest(x, y, time, value);
    FHoverTime = time;
    FHoverValue = value;
    FPaintBox->update();
}

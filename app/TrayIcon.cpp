#include "app/TrayIcon.h"

#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>
#include <QWidget>

namespace {

// Drawn at this size and scaled; the tray asks for 16 to 48 pixels.
constexpr int kDrawSize = 64;

const QColor kOutline(0x30, 0x30, 0x30);
const QColor kGreen(0x2e, 0xa0, 0x43);
const QColor kAmber(0xf0, 0xa0, 0x1e);
const QColor kRed(0xd8, 0x2a, 0x2a);
const QColor kGrey(0x9a, 0x9a, 0x9a);
const QColor kYellow(0xff, 0xd8, 0x28);

// A battery lying on its side with its terminal to the right; level 0..1 of
// its inside is filled with the colour.
void DrawBattery(QPainter& p, const QColor& fill, double level) {
    const QRectF body(4, 16, 50, 32);
    p.setPen(Qt::NoPen);
    p.setBrush(kOutline);
    p.drawRoundedRect(QRectF(53, 25, 8, 14), 2, 2);
    p.setPen(QPen(kOutline, 4));
    p.setBrush(Qt::white);
    p.drawRoundedRect(body, 6, 6);
    const QRectF inside = body.adjusted(5, 5, -5, -5);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRect(QRectF(inside.left(), inside.top(), inside.width() * level, inside.height()));
}

void DrawBolt(QPainter& p) {
    QPainterPath bolt;
    bolt.moveTo(33, 19);
    bolt.lineTo(20, 34);
    bolt.lineTo(29, 34);
    bolt.lineTo(25, 45);
    bolt.lineTo(39, 29);
    bolt.lineTo(30, 29);
    bolt.closeSubpath();
    p.setPen(QPen(kOutline, 1.5));
    p.setBrush(Qt::white);
    p.drawPath(bolt);
}

// An exclamation mark, white on the battery or dark on the warning sign.
void DrawExclamation(QPainter& p, const QPointF& top, double height, const QColor& colour) {
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    const double w = height / 4.5;
    p.drawRoundedRect(QRectF(top.x() - w / 2, top.y(), w, height * 0.62), w / 3, w / 3);
    p.drawEllipse(QRectF(top.x() - w / 2, top.y() + height * 0.75, w, w));
}

void DrawWarningSign(QPainter& p) {
    QPainterPath sign;
    sign.moveTo(44, 30);
    sign.lineTo(63, 62);
    sign.lineTo(25, 62);
    sign.closeSubpath();
    p.setPen(QPen(kOutline, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(kYellow);
    p.drawPath(sign);
    DrawExclamation(p, QPointF(44, 40), 19, kOutline);
}

}  // namespace

TTrayIcon::TTrayIcon(QWidget* window) : QObject(window), FWindow(window) {
    FIcon = new QSystemTrayIcon(this);
    connect(FIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick)
            BringToFront(FWindow);
    });
}

void TTrayIcon::Update(TPowerState state, const QString& toolTip) {
    if (FShown && state == FState && toolTip == FToolTip) return;
    if (!FShown || state != FState) FIcon->setIcon(QIcon(DrawStateIcon(state, kDrawSize)));
    if (!FShown || toolTip != FToolTip) FIcon->setToolTip(toolTip);
    FState = state;
    FToolTip = toolTip;
    if (!FShown) FIcon->show();
    FShown = true;
}

QPixmap TTrayIcon::DrawStateIcon(TPowerState state, int size) {
    QPixmap pixmap(kDrawSize, kDrawSize);
    pixmap.fill(Qt::transparent);
    {
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        switch (state) {
            case TPowerState::Disconnected:
                DrawBattery(p, kGrey, 0);
                p.setPen(QPen(kOutline, 5, Qt::SolidLine, Qt::RoundCap));
                p.drawLine(QPointF(10, 56), QPointF(52, 8));
                break;
            case TPowerState::OnLine:
                DrawBattery(p, kGreen, 1);
                DrawBolt(p);
                break;
            case TPowerState::OnBattery:
                DrawBattery(p, kAmber, 0.6);
                break;
            case TPowerState::BatteryLow:
                DrawBattery(p, kRed, 0.2);
                DrawExclamation(p, QPointF(36, 22), 21, kRed);
                break;
            case TPowerState::Fault:
                DrawBattery(p, kGreen, 1);
                DrawWarningSign(p);
                break;
        }
    }
    return size == kDrawSize
               ? pixmap
               : pixmap.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

void TTrayIcon::BringToFront(QWidget* window) {
    if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

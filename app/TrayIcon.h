// The tray icon: a picture of the UPS's state drawn by the program, a tooltip
// with the model and the latest readings, and a click that brings the main
// window to the front.
//
// GUI thread only. On a desktop without a tray the icon is simply not shown;
// the window works as it does everywhere else.
#pragma once

#include <QObject>
#include <QPixmap>

#include "monitor/PowerStatus.h"

class QSystemTrayIcon;
class QWidget;

class TTrayIcon : public QObject {
    Q_OBJECT

public:
    // window: what a click on the icon brings to the front.
    explicit TTrayIcon(QWidget* window);

    void Update(TPowerState state, const QString& toolTip);
    TPowerState State() const { return FState; }
    QString ToolTip() const { return FToolTip; }
    QSystemTrayIcon* Icon() const { return FIcon; }

    // The state's picture, size x size pixels on a transparent ground: a
    // battery, green with a lightning bolt on line, amber and part-full on
    // battery, red and nearly empty when low, green with a warning sign on a
    // fault, grey and struck through without a connection.
    static QPixmap DrawStateIcon(TPowerState state, int size);

    // Brings the window to the front, restoring it when it is minimised.
    static void BringToFront(QWidget* window);

private:
    QWidget* FWindow;
    QSystemTrayIcon* FIcon = nullptr;
    TPowerState FState = TPowerState::Disconnected;
    QString FToolTip;
    bool FShown = false;
};

/*
 * Answers the placement storage's questions about a Qt window and applies stored outer sizes to
 * it. Qt's resize() takes the client size, so the size setters first subtract the frame measured
 * by FrameExtra, through ClientLength. Screen and work area figures come from the primary screen,
 * whichever screen the window is on.
 */
#include "app/FormPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <climits>
#include <cstdint>

int ClientLength(int outer, int frame) {
    // With a frame of 8, an outer 300 gives 292 and INT_MIN gives 0.
    return int(std::clamp<int64_t>(int64_t(outer) - frame, 0, INT_MAX));
}

bool TQtFormPlacement::IsMaximized() const { return FWindow->isMaximized(); }

bool TQtFormPlacement::IsResizable() const {
    return FWindow->minimumSize() != FWindow->maximumSize();
}

QSize TQtFormPlacement::FrameExtra() const {
    // Zero in both directions while the window has no frame, so outer and client sizes then
    // coincide.
    return FWindow->frameGeometry().size() - FWindow->geometry().size();
}

int TQtFormPlacement::OuterWidth() const { return FWindow->frameGeometry().width(); }
int TQtFormPlacement::OuterHeight() const { return FWindow->frameGeometry().height(); }

void TQtFormPlacement::SetMaximized() {
    // Adding the flag leaves the other state bits, such as minimised, as they are.
    FWindow->setWindowState(FWindow->windowState() | Qt::WindowMaximized);
}

void TQtFormPlacement::SetOuterWidth(int width) {
    FWindow->resize(ClientLength(width, FrameExtra().width()), FWindow->height());
}

void TQtFormPlacement::SetOuterHeight(int height) {
    FWindow->resize(FWindow->width(), ClientLength(height, FrameExtra().height()));
}

void TQtFormPlacement::SetOuterBounds(int left, int top, int width, int height) {
    const QSize extra = FrameExtra();
    FWindow->resize(ClientLength(width, extra.width()), ClientLength(height, extra.height()));
    FWindow->move(left, top);  // move() places the frame's top-left corner
}

int TQtFormPlacement::ScreenWidth() const {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry().width() : 0;
}

int TQtFormPlacement::ScreenHeight() const {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry().height() : 0;
}

int TQtFormPlacement::WorkAreaWidth() const {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // The available area leaves out what panels and taskbars reserve; without a screen it counts
    // as 0.
    return screen ? screen->availableGeometry().width() : 0;
}

int TQtFormPlacement::WorkAreaHeight() const {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry().height() : 0;
}

// The placement storage's view of a Qt top-level window. Outer sizes include
// the frame and caption that the window manager adds.
#pragma once

#include <QWidget>

#include "support/MyFormStorage.h"

// The client length of an outer length: outer minus the frame, never below 0.
// A damaged forms.pos may ask for any outer size, INT_MIN included, so the
// difference is taken without overflow.
int ClientLength(int outer, int frame);

class TQtFormPlacement : public IFormPlacement {
public:
    explicit TQtFormPlacement(QWidget* window) : FWindow(window) {}
    bool IsMaximized() const override;
    bool IsResizable() const override;
    int OuterWidth() const override;
    int OuterHeight() const override;
    void SetMaximized() override;
    void SetOuterWidth(int width) override;
    void SetOuterHeight(int height) override;
    void SetOuterBounds(int left, int top, int width, int height) override;
    int ScreenWidth() const override;
    int ScreenHeight() const override;
    int WorkAreaWidth() const override;
    int WorkAreaHeight() const override;

private:
    QSize FrameExtra() const;  // outer size minus client size
    QWidget* FWindow;
};

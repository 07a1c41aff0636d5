// The protective shutdown on the desktop: the countdown dialog with the
// reason and the seconds left, "Отменить" and "Выключить сейчас", and the
// countdown in the tray's tooltip (the critical notification of the decision
// is the power event SHUTDOWN's). It drives the policy from a timer on the
// GUI thread.
//
// The dialog never takes the keyboard from the window the operator works in:
// it is shown without being activated, and stays on top.
//
// GUI thread only.
#pragma once

#include <QDialog>
#include <QObject>
#include <atomic>

#include "monitor/ShutdownPolicy.h"

class QLabel;
class QPushButton;
class QTimer;
class TFormMain;

class TFormShutdown : public QDialog {
    Q_OBJECT

public:
    TFormShutdown();
    // The reason (Windows-1251) and the seconds left.
    void Show(const std::string& reason, int secondsLeft);

    QLabel* lbReason = nullptr;
    QLabel* lbLeft = nullptr;
    QPushButton* bCancel = nullptr;
    QPushButton* bNow = nullptr;
};

class TShutdownView : public QObject {
    Q_OBJECT

public:
    static constexpr int kTickMs = 250;

    TShutdownView(TFormMain* window, TShutdownPolicy& policy);
    ~TShutdownView() override;
    // Drives the policy and shows what it decided; the timer calls it while
    // the policy needs time, and a change of the monitor when it does not.
    void Tick();
    TFormShutdown* Dialog() const { return FDialog; }
    bool Ticking() const { return FTicking; }

private:
    void Present();

    TFormMain* FWindow;
    TShutdownPolicy& FPolicy;
    TFormShutdown* FDialog;  // a window of its own, owned here
    QTimer* FTimer;
    int FObserver = 0;
    // Whether the timer runs; read by the monitor's observer on any thread.
    std::atomic<bool> FTicking{false};
    int FShownLeft = -1;
};

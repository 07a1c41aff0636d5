/*
 * Shows the countdown to the computer's shutdown and passes the operator's choice to the policy,
 * which decides. Each tick updates the policy with the current time, shows or hides the dialog to
 * match its phase, then starts or stops the timer as the policy asks. While the timer stands
 * still, monitor changes queue a tick instead. The buttons tick at once, so the dialog does not
 * wait for the timer.
 */
#include "app/ShutdownView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/Form_Main.h"
#include "monitor/PowerStatus.h"
#include "settings/_globals.h"
#include "support/Cp1251.h"
#include "support/Tick.h"

namespace {
QString Ui(const std::string& cp1251) { return QString::fromUtf8(Cp1251ToUtf8(cp1251)); }
}  // namespace

TFormShutdown::TFormShutdown() {
    setObjectName("FormShutdown");
    setWindowTitle(QString::fromUtf8("Ulmora Monitor: выключение компьютера"));
    // Shown on top of everything but never activated: the operator's typing
    // stays in the window it was going to.
    setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setModal(false);

    auto* column = new QVBoxLayout(this);
    auto* title =
        new QLabel(QString::fromUtf8("ИБП работает от батарей: компьютер будет выключен."));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    column->addWidget(title);
    lbReason = new QLabel(this);
    lbReason->setObjectName("lbReason");
    lbReason->setWordWrap(true);
    column->addWidget(lbReason);
    lbLeft = new QLabel(this);
    lbLeft->setObjectName("lbLeft");
    column->addWidget(lbLeft);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    bCancel = new QPushButton(QString::fromUtf8("Отменить"), this);
    bCancel->setObjectName("bCancel");
    bNow = new QPushButton(QString::fromUtf8("Выключить сейчас"), this);
    bNow->setObjectName("bNow");
    // Neither button answers Enter typed for another window.
    bCancel->setAutoDefault(false);
    bNow->setAutoDefault(false);
    buttons->addWidget(bCancel);
    buttons->addWidget(bNow);
    column->addLayout(buttons);
    setMinimumWidth(420);
}

void TFormShutdown::Show(const std::string& reason, int secondsLeft) {
    lbReason->setText(Ui(reason));
    lbLeft->setText(QString::fromUtf8("Выключение через %1 с.").arg(secondsLeft));
    // A dialog the operator closed during the countdown comes back with the next change of the
    // seconds; a visible one only gets new text.
    if (!isVisible()) show();
}

TShutdownView::TShutdownView(TFormMain* window, TShutdownPolicy& policy)
    : FWindow(window), FPolicy(policy), FDialog(new TFormShutdown) {
    connect(FDialog->bCancel, &QPushButton::clicked, this, [this] {
        FPolicy.Cancel(GetTickCount());
        Tick();
    });
    connect(FDialog->bNow, &QPushButton::clicked, this, [this] {
        FPolicy.Now(GetTickCount());
        Tick();
    });
    FTimer = new QTimer(this);
    FTimer->setInterval(kTickMs);
    connect(FTimer, &QTimer::timeout, this, [this] { Tick(); });
    // A disabled policy gets neither an observer nor a first tick, so the timer stays stopped and
    // the dialog hidden.
    if (!FPolicy.Enabled()) return;
    // While the timer stands still (before START), a change of the monitor
    // (START, a primary's FSD) brings a tick, from whatever thread made it.
    FObserver = FWindow->Monitor().Subscribe([this] {
        // The observer only queues the tick, because the dialog and the timer must be touched on
        // their own thread.
        if (!FTicking)
            QMetaObject::invokeMethod(
                this, [this] { Tick(); }, Qt::QueuedConnection);
    });
    Tick();
}

TShutdownView::~TShutdownView() {
    if (FObserver) FWindow->Monitor().Unsubscribe(FObserver);
    // The dialog was created without a parent, so it has to be deleted here.
    delete FDialog;
}

void TShutdownView::Tick() {
    // Present goes first: it updates the policy, and the question about further ticks must see the
    // result.
    Present();
    const bool ticking = FPolicy.NeedsTicks();
    if (ticking && !FTimer->isActive())
        FTimer->start();
    else if (!ticking && FTimer->isActive())
        FTimer->stop();
    FTicking = ticking;
}

void TShutdownView::Present() {
    const uint32_t now = GetTickCount();
    FPolicy.Update(now);
    const bool counting = FPolicy.Phase() == TShutdownPhase::Countdown;
    if (!counting) {
        if (FDialog->isVisible()) FDialog->hide();
        // FShownLeft is -1 unless a countdown was shown, so the tray is refreshed once when it
        // ends, not on each idle tick.
        if (FShownLeft >= 0) FWindow->UpdateTray();
        FShownLeft = -1;
        return;
    }
    const int left = FPolicy.SecondsLeft(now);
    // A tick with the same seconds left stops here: 30, 30, 29 refreshes the dialog and the tray
    // twice.
    if (left == FShownLeft) return;
    FShownLeft = left;
    FDialog->Show(FPolicy.Reason(), left);
    FWindow->UpdateTray();
}

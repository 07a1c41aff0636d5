// Ulmora Monitor: start-up. Creates the main window and runs the message loop;
// the log is closed after the window is gone, so its last line is written
// once the worker has ended.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QSocketNotifier>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <utility>

#include "app/Form_Main.h"
#include "app/TrayIcon.h"
#include "app/_globals.h"
#include "graph/ValueFormat.h"

namespace {

// SIGTERM, SIGINT and SIGHUP close the window as its close box does, so the
// placement is saved, the worker stopped and the log finished. The handler
// only writes to a pipe; the GUI thread does the rest once its loop runs, so
// the handler is installed first of all: a signal that comes while the
// display is being opened, or while the start-up error box is up, waits in
// the pipe.
int g_signalPipe[2] = {-1, -1};
TFormMain* g_window = nullptr;  // once created
bool g_closeRequested = false;  // a signal came before the window existed

void OnSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

void InstallSignalHandlers() {
    // A file size limit must fail the write (the log takes its line back)
    // rather than kill the program.
    signal(SIGXFSZ, SIG_IGN);
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

void CloseOnSignals(QObject* owner) {
    if (g_signalPipe[0] < 0) return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [] {
        char byte = 0;
        while (read(g_signalPipe[0], &byte, 1) == 1) {
        }
        // An open dialog (the start-up error box, the about box) goes first.
        if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
        if (g_window)
            g_window->close();
        else
            g_closeRequested = true;
    });
}

// The window while the message loop runs. When the display goes away, the
// toolkit ends the process with exit() from inside the loop: the window is
// never closed, and the worker would go on posting and logging while static
// objects are destroyed. This exit handler, registered after the toolkit's
// own statics exist, runs before they go: it stops the worker and lets the
// log write its closing line.
TFormMain* g_runningWindow = nullptr;

void StopWorkerAtExit() {
    TFormMain* window = std::exchange(g_runningWindow, nullptr);
    if (!window) return;
    window->StopThread();
    ReleaseApplicationLog();
}

}  // namespace

int main(int argc, char** argv) {
    InstallSignalHandlers();
    QApplication app(argc, argv);
    CloseOnSignals(&app);
    QApplication::setApplicationName(QString::fromStdString(AppName));
    // The window is the menu entry's (ulmora-monitor.desktop), with its icon:
    // the picture the installed icon file holds, drawn rather than looked up
    // in the icon theme, which costs start-up time.
    QApplication::setDesktopFileName(QStringLiteral("ulmora-monitor"));
    QApplication::setWindowIcon(QIcon(TTrayIcon::DrawStateIcon(TPowerState::OnLine, 64)));
    // Numbers are formatted by the C library in the "C" locale; the system's
    // decimal separator is put in on top until the first reply switches it to ".".
    TakeSystemDecimalSeparator();
    std::setlocale(LC_NUMERIC, "C");

    int result = 0;
    {
        auto* window = new TFormMain(QCoreApplication::applicationFilePath().toStdString());
        g_window = window;
        if (g_closeRequested) {
            // Asked to end during start-up: the window was never shown.
            result = window->StartupFailed() ? 1 : 0;
        } else {
            if (!window->StartupFailed()) window->show();
            g_runningWindow = window;
            std::atexit(StopWorkerAtExit);
            result = app.exec();
            g_runningWindow = nullptr;
        }
        g_window = nullptr;
        delete window;
    }
    ReleaseApplicationLog();
    return result;
}

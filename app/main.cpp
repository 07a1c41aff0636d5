// Ulmora Monitor: start-up. Creates the main window and runs the message loop;
// the log is closed after the window is gone, so its last line is written
// once the worker has ended.
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <clocale>
#include <cstdlib>
#include <utility>

#include "app/Form_Main.h"
#include "app/_globals.h"
#include "graph/ValueFormat.h"

namespace {

// SIGTERM, SIGINT and SIGHUP close the window as its close box does, so the
// placement is saved, the worker stopped and the log finished. The handler
// only writes to a pipe; the GUI thread does the rest.
int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(g_signalPipe[1], &byte, 1);
}

void CloseOnSignals(QWidget* window) {
    if (pipe(g_signalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
        char byte = 0;
        [[maybe_unused]] ssize_t n = read(g_signalPipe[0], &byte, 1);
        window->close();
    });
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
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
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromStdString(AppName));
    // Numbers are formatted by the C library in the "C" locale; the system's
    // decimal separator is put in on top until the first reply switches it to ".".
    TakeSystemDecimalSeparator();
    std::setlocale(LC_NUMERIC, "C");

    int result = 0;
    {
        auto* window = new TFormMain(QCoreApplication::applicationFilePath().toStdString());
        CloseOnSignals(window);
        if (!window->StartupFailed()) window->show();
        g_runningWindow = window;
        std::atexit(StopWorkerAtExit);
        result = app.exec();
        g_runningWindow = nullptr;
        delete window;
    }
    ReleaseApplicationLog();
    return result;
}

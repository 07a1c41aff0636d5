#include "service/Headless.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "monitor/MonitorFeed.h"
#include "monitor/MonitorRun.h"
#include "service/MonitorServices.h"
#include "settings/_globals.h"
#include "support/Cp1251.h"
#include "support/MessageQueue.h"
#include "support/MyLog.h"
#include "support/Tick.h"
#include "tables/MyTablesLite.h"

namespace {

// How often the protective shutdown looks at the monitor.
constexpr int kPolicyTickMs = 250;

// The worker's messages, as the window's handlers take them, without the window.
void Dispatch(TMonitorState& monitor, IUpsSource* worker, TQueuedMessage& message) {
    try {
        switch (message.Msg) {
            case WM_APC_VALUE_RECEIVED:
                if (message.Payload) FeedValue(monitor, *message.Payload);
                break;
            case WM_APC_CONNECTION: {
                TUlmoraCaps caps;
                const bool connected = message.LParam == 1;
                if (connected && worker) worker->GetCaps(caps);
                FeedConnection(monitor, connected, caps, int(message.WParam));
                break;
            }
            case WM_APC_COMM_ERROR:
                if (message.LParam == kPortUnavailable)
                    FeedPortUnavailable(monitor);
                else
                    FeedCommError(monitor, int(message.WParam));
                break;
            case WM_APC_ALARM:
                FeedAlarm(monitor, uint8_t(message.LParam & 0xFF));
                break;
            default:
                break;
        }
    } catch (const std::exception& e) {
        LogError(std::string("Headless.Dispatch ") + e.what());
    }
}

void DispatchAll(TMonitorState& monitor, IUpsSource* worker, TMessageQueue& queue) {
    // What came together (a NUT server's list of readings) wakes the state's
    // observers once.
    const TMonitorState::TChangeBatch batch(monitor);
    for (TQueuedMessage& message : queue.Take()) Dispatch(monitor, worker, message);
}

}  // namespace

int RunHeadless(TMonitorStart& start, int signalFd) {
    TMessageQueue queue;
    // The face: every line also on standard error, no pane.
    TMyLogClass log(start.Folders().LogFile, 5, true, false, false, nullptr, WM_LOG_UPDATE, 0,
                    STDERR_FILENO, start.LogInUtf8());
    start.LogFolderProblems();
    LogAdd(AppName + " " + AppVersion + Utf8ToCp1251(": без окна (--headless), настройки ") +
           Utf8ToCp1251(start.Folders().SettingsFile));
    if (const std::string error = start.LoadCatalogue(); !error.empty()) {
        LogError(error);
        return 1;
    }
    start.LoadSettings(&log);
    // A service without its settings guards nothing it was meant to: it
    // ends, loudly, rather than watch /dev/ttyS0 with no shutdown.
    if (!start.SettingsRead()) {
        LogError(Utf8ToCp1251("Без файла настроек монитор без окна не работает: ") +
                 Utf8ToCp1251(start.Folders().SettingsFile));
        return 1;
    }

    // One worker for each UPS, each posting to a queue of its own: what
    // comes from a queue is that UPS's.
    TUpsSet& ups = start.Ups();
    std::unique_ptr<TMonitorServices> services = start.StartServices();
    TShutdownPolicy& shutdown = services->Shutdown;
    std::vector<std::unique_ptr<TMessageQueue>> queues;
    std::vector<std::unique_ptr<IUpsSource>> workers;
    for (size_t i = 0; i < ups.Size(); ++i) {
        queues.push_back(std::make_unique<TMessageQueue>());
        workers.push_back(StartMonitoring(ups.State(i), ups.Settings(i), queues.back().get()));
    }

    // The countdown runs in the log alone; the policy looks at the monitor
    // after every notice and a few times a second.
    std::vector<pollfd> waits{{signalFd, POLLIN, 0}};
    for (const auto& queue : queues) waits.push_back({queue->Fd(), POLLIN, 0});
    bool stop = false;
    while (!stop) {
        // The policy ticks while it is armed: a reload may arm it.
        if (poll(waits.data(), nfds_t(waits.size()), shutdown.Enabled() ? kPolicyTickMs : -1) <
                0 &&
            errno != EINTR)
            break;
        for (size_t i = 0; i < queues.size(); ++i)
            if (waits[i + 1].revents) DispatchAll(ups.State(i), workers[i].get(), *queues[i]);
        if (waits[0].revents) {
            unsigned char signals[16];
            const ssize_t n = read(signalFd, signals, sizeof signals);
            for (ssize_t i = 0; i < n; ++i) {
                if (signals[i] == SIGHUP)
                    start.Reload(*services, &log, GetTickCount());
                else
                    stop = true;
            }
            if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) stop = true;
        }
        shutdown.Update(GetTickCount());
    }
    // Every worker is told to end first, so that they end together.
    for (size_t i = 0; i < workers.size(); ++i) {
        ups.State(i).Stop();
        workers[i]->Terminate();
    }
    for (size_t i = 0; i < workers.size(); ++i) StopMonitoring(ups.State(i), workers[i]);
    // The workers' last notices (their disconnection) are logged before the end.
    for (size_t i = 0; i < queues.size(); ++i) DispatchAll(ups.State(i), nullptr, *queues[i]);
    // The services' threads (the server's, the local channel's) read the
    // catalogue: they end first.
    services.reset();
    CommandTable.reset();
    return 0;
}

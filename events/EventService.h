// The power events of one monitor, told as the settings say: a thread of
// its own looks at the monitor after every change (and a few times a
// second while a delay runs), derives the events (TEventTracker), logs
// them when there are actions, hands those the settings choose to the
// action runner, and every one to the listener (the window's desktop
// notifications), so that what people are told never disagrees. It works
// the same in the window and without one.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "events/ActionRunner.h"
#include "events/EventSettings.h"
#include "monitor/MonitorState.h"

class TEventService {
public:
    // How often the delays are looked at while one runs.
    static constexpr int kTickMs = 250;

    // listener: called on the service's thread for every event; it must
    // not block (post to its own thread).
    using TListener = std::function<void(const TPowerEvent&)>;
    TEventService(TMonitorState& monitor, const TEventSettings& settings,
                  const std::string& upsName, TListener listener = {});
    ~TEventService();
    TEventService(const TEventService&) = delete;
    TEventService& operator=(const TEventService&) = delete;

private:
    void Run();

    TMonitorState& FMonitor;
    const TEventSettings FSettings;
    TEventTracker FTracker;
    TActionRunner FRunner;
    const TListener FListener;
    std::mutex FLock;  // guards FChanged and FStopping
    std::condition_variable FWake;
    bool FChanged = true;
    bool FStopping = false;
    int FObserver = 0;
    std::thread FThread;
};

// The power events of one monitor, told as the settings say: a thread of
// its own looks at each UPS of the set after every change of it (and a few
// times a second while a delay runs), derives its events (a TEventTracker
// per UPS, each event named by the UPS's snapshot), logs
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
#include "monitor/UpsSet.h"

class TEventService {
public:
    // How often the delays are looked at while one runs.
    static constexpr int kTickMs = 250;

    // listener: called on the service's thread for every event; it must
    // not block (post to its own thread).
    using TListener = std::function<void(const TPowerEvent&)>;
    TEventService(TUpsSet& ups, const TEventSettings& settings, TListener listener = {});
    ~TEventService();
    TEventService(const TEventService&) = delete;
    TEventService& operator=(const TEventService&) = delete;

private:
    void Run();

    TUpsSet& FUps;
    const TEventSettings FSettings;
    std::vector<TEventTracker> FTrackers;  // per UPS, the service's thread only
    TActionRunner FRunner;
    const TListener FListener;
    std::mutex FLock;  // guards FChanged and FStopping
    std::condition_variable FWake;
    std::vector<char> FChanged;  // per UPS: it changed since the last look
    bool FStopping = false;
    int FObserver = 0;
    std::thread FThread;
};

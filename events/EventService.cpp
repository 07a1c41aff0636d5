#include "events/EventService.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "support/Cp1251.h"
#include "support/MyLog.h"
#include "support/Tick.h"

TEventService::TEventService(TUpsSet& ups, const TEventSettings& settings, TListener listener)
    : FUps(ups),
      FSettings(settings),
      FRunner(MakeEventActions(settings),
              [&ups](const TPowerEvent& event) {
                  const TMonitorState* state = ups.Find(event.Ups);
                  return state ? state->LogPrefix() : std::string();
              }),
      FListener(std::move(listener)),
      FChanged(ups.Size(), 1) {
    for (size_t i = 0; i < FUps.Size(); ++i)
        FTrackers.emplace_back(settings.Limits, FUps.State(i).LogPrefix());
    FObserver = FUps.Subscribe([this](size_t index) {
        {
            std::lock_guard<std::mutex> guard(FLock);
            FChanged[index] = 1;
        }
        FWake.notify_one();
    });
    FThread = std::thread([this] { Run(); });
}

TEventService::~TEventService() {
    FUps.Unsubscribe(FObserver);
    {
        std::lock_guard<std::mutex> guard(FLock);
        FStopping = true;
    }
    FWake.notify_one();
    FThread.join();
}

void TEventService::Run() {
    pthread_setname_np(pthread_self(), "events");
    const auto changed = [this] {
        return FStopping || std::find(FChanged.begin(), FChanged.end(), 1) != FChanged.end();
    };
    std::unique_lock<std::mutex> lock(FLock);
    while (!FStopping) {
        const bool waiting = std::any_of(FTrackers.begin(), FTrackers.end(),
                                         [](const TEventTracker& t) { return t.Waiting(); });
        if (waiting)
            FWake.wait_for(lock, std::chrono::milliseconds(kTickMs), changed);
        else
            FWake.wait(lock, changed);
        if (FStopping) break;
        std::vector<char> looks(FChanged.size(), 0);
        looks.swap(FChanged);
        lock.unlock();
        const uint32_t now = GetTickCount();
        for (size_t i = 0; i < FTrackers.size(); ++i) {
            // A UPS whose delay runs is looked at as time goes; the others
            // when they change.
            if (!looks[i] && !FTrackers[i].Waiting()) continue;
            const std::string& prefix = FUps.State(i).LogPrefix();
            for (const TPowerEvent& event : FTrackers[i].Update(FUps.State(i).Snapshot(), now)) {
                if (FListener) FListener(event);
                if (!FSettings.AnyAction()) continue;
                const bool acts = FSettings.Events.test(size_t(event.Kind));
                LogAdd(prefix + Utf8ToCp1251(std::string("События: ") + EventName(event.Kind) +
                                             " - " + event.Message +
                                             (acts ? "" : " (в Events не выбрано, действий нет)")));
                if (acts) FRunner.Submit(event);
            }
        }
        lock.lock();
    }
}

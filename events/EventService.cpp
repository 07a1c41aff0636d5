#include "events/EventService.h"

#include <pthread.h>

#include <chrono>

#include "support/Cp1251.h"
#include "support/MyLog.h"
#include "support/Tick.h"

TEventService::TEventService(TMonitorState& monitor, const TEventSettings& settings,
                             const std::string& upsName, TListener listener)
    : FMonitor(monitor),
      FSettings(settings),
      FTracker(settings.Limits, upsName),
      FRunner(MakeEventActions(settings)),
      FListener(std::move(listener)) {
    FObserver = FMonitor.Subscribe([this] {
        {
            std::lock_guard<std::mutex> guard(FLock);
            FChanged = true;
        }
        FWake.notify_one();
    });
    FThread = std::thread([this] { Run(); });
}

TEventService::~TEventService() {
    FMonitor.Unsubscribe(FObserver);
    {
        std::lock_guard<std::mutex> guard(FLock);
        FStopping = true;
    }
    FWake.notify_one();
    FThread.join();
}

void TEventService::Run() {
    pthread_setname_np(pthread_self(), "events");
    std::unique_lock<std::mutex> lock(FLock);
    while (!FStopping) {
        if (FTracker.Waiting())
            FWake.wait_for(lock, std::chrono::milliseconds(kTickMs),
                           [this] { return FStopping || FChanged; });
        else
            FWake.wait(lock, [this] { return FStopping || FChanged; });
        if (FStopping) break;
        FChanged = false;
        lock.unlock();
        for (const TPowerEvent& event : FTracker.Update(FMonitor.Snapshot(), GetTickCount())) {
            if (FListener) FListener(event);
            if (!FSettings.AnyAction()) continue;
            const bool acts = FSettings.Events.test(size_t(event.Kind));
            LogAdd(Utf8ToCp1251(std::string("События: ") + EventName(event.Kind) + " - " +
                                event.Message +
                                (acts ? "" : " (в Events не выбрано, действий нет)")));
            if (acts) FRunner.Submit(event);
        }
        lock.lock();
    }
}

#include "history/HistoryLoader.h"

#include <pthread.h>

THistoryLoader::THistoryLoader(TDone done, TLoad load)
    : FDone(std::move(done)), FLoad(std::move(load)), FThread([this] { Run(); }) {}

THistoryLoader::~THistoryLoader() {
    {
        std::lock_guard<std::mutex> guard(FLock);
        FStopping = true;
    }
    FWake.notify_one();
    FThread.join();
}

void THistoryLoader::Request(THistoryViewRequest request) {
    {
        std::lock_guard<std::mutex> guard(FLock);
        FNext = std::move(request);
    }
    FWake.notify_one();
}

void THistoryLoader::Run() {
    pthread_setname_np(pthread_self(), "history-view");
    std::unique_lock<std::mutex> lock(FLock);
    for (;;) {
        FWake.wait(lock, [this] { return FStopping || FNext; });
        if (FStopping) return;
        const THistoryViewRequest request = std::move(*FNext);
        FNext.reset();
        lock.unlock();
        FDone(FLoad(request));
        lock.lock();
    }
}

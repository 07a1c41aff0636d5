// Reads the history tab's pictures on a thread of its own, so that the
// window never waits for the store: the newest request replaces one that
// waits, and each picture goes to `done` on the loader's thread (the tab
// posts it on to the window's).
//
// Threads: Request and the destructor on the owner's thread; `done` on the
// loader's. FLock guards FNext, FStopping.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "history/HistoryView.h"

class THistoryLoader {
public:
    using TDone = std::function<void(THistoryPicture&&)>;
    using TLoad = std::function<THistoryPicture(const THistoryViewRequest&)>;
    explicit THistoryLoader(TDone done, TLoad load = LoadHistoryPicture);
    // A request under way is finished (its picture handed on); one waiting
    // is dropped.
    ~THistoryLoader();
    THistoryLoader(const THistoryLoader&) = delete;
    THistoryLoader& operator=(const THistoryLoader&) = delete;

    void Request(THistoryViewRequest request);

private:
    void Run();

    const TDone FDone;
    const TLoad FLoad;
    std::mutex FLock;
    std::condition_variable FWake;
    std::optional<THistoryViewRequest> FNext;
    bool FStopping = false;
    std::thread FThread;
};

// Window messages without a window: the posted messages wait in a queue that
// one thread takes them from, in posting order. Its descriptor is readable
// while messages wait, so that the reader can wait for it beside others
// (poll). The headless monitor's main thread reads the worker's messages so.
//
// Threads: PostMessage from any thread; Fd and Take on the reading thread.
// FLock guards FQueue, and is held only to move messages in or out.
#pragma once

#include <deque>
#include <mutex>

#include "support/MessageSink.h"

struct TQueuedMessage {
    uint32_t Msg = 0;
    uintptr_t WParam = 0;
    intptr_t LParam = 0;
    std::unique_ptr<TPayload> Payload;
};

class TMessageQueue : public IMessageSink {
public:
    TMessageQueue();
    ~TMessageQueue() override;
    TMessageQueue(const TMessageQueue&) = delete;
    TMessageQueue& operator=(const TMessageQueue&) = delete;

    bool PostMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam,
                     std::unique_ptr<TPayload> payload = nullptr) override;
    int Fd() const { return FEvent; }
    // Every message waiting, oldest first.
    std::deque<TQueuedMessage> Take();

private:
    int FEvent = -1;  // eventfd
    std::mutex FLock;
    std::deque<TQueuedMessage> FQueue;
};

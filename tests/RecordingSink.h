// Test stand-in for the window: records every posted message in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/MessageSink.h"

struct TRecordedMessage {
    uint32_t Msg = 0;
    uintptr_t WParam = 0;
    intptr_t LParam = 0;
    bool HasPayload = false;
    TPayload Payload;

    // The reply text of a value payload (after the tick and the command byte).
    std::string Reply() const {
        return Payload.size() > 5 ? std::string(Payload.begin() + 5, Payload.end()) : std::string();
    }
};

class TRecordingSink : public IMessageSink {
public:
    bool PostMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam,
                     std::unique_ptr<TPayload> payload) override {
        std::lock_guard<std::mutex> guard(FLock);
        if (Refuse) return false;
        TRecordedMessage m{msg, wParam, lParam, payload != nullptr,
                           payload ? *payload : TPayload{}};
        FMessages.push_back(std::move(m));
        FChanged.notify_all();
        return true;
    }

    std::vector<TRecordedMessage> Messages() {
        std::lock_guard<std::mutex> guard(FLock);
        return FMessages;
    }

    void Clear() {
        std::lock_guard<std::mutex> guard(FLock);
        FMessages.clear();
    }

    // Waits until `done` holds for the messages so far, or the time is up.
    bool WaitUntil(const std::function<bool(const std::vector<TRecordedMessage>&)>& done,
                   std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> guard(FLock);
        return FChanged.wait_for(guard, limit, [&] { return done(FMessages); });
    }

    bool Refuse = false;  // set before use: posting then fails

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<TRecordedMessage> FMessages;
};

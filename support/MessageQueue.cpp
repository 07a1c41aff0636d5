#include "support/MessageQueue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

TMessageQueue::TMessageQueue() : FEvent(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (FEvent < 0) throw std::runtime_error("Unable to create the message queue");
}

TMessageQueue::~TMessageQueue() { close(FEvent); }

bool TMessageQueue::PostMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam,
                                std::unique_ptr<TPayload> payload) {
    bool first = false;
    {
        std::lock_guard<std::mutex> guard(FLock);
        first = FQueue.empty();
        FQueue.push_back({msg, wParam, lParam, std::move(payload)});
    }
    // Only the first message of a batch signals: the reader clears the
    // descriptor before it takes the queue, so whatever follows the signal is
    // taken with it, and a message posted after the take finds the queue
    // empty and signals again. The counter cannot overflow in practice.
    if (first) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(FEvent, &one, sizeof one);
    }
    return true;
}

std::deque<TQueuedMessage> TMessageQueue::Take() {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(FEvent, &count, sizeof count);
    std::lock_guard<std::mutex> guard(FLock);
    return std::exchange(FQueue, {});
}

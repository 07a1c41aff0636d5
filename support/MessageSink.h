// The posting interface that stands in for window messages.
//
// The worker thread and the log never touch a window: they post a message
// number with two values, and optionally a byte payload whose ownership passes
// to the receiver with the message. An implementation must deliver messages to
// the GUI thread asynchronously and in posting order. A payload that cannot be
// delivered is freed by the unique_ptr, so nothing leaks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// The value payload: a memory stream of bytes (tick, command, reply).
using TPayload = std::vector<uint8_t>;

class IMessageSink {
public:
    virtual ~IMessageSink() = default;
    // Queues the message; returns false when it could not be queued (the
    // payload is then destroyed). Callable from any thread; never blocks on
    // the receiver.
    virtual bool PostMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam,
                             std::unique_ptr<TPayload> payload = nullptr) = 0;
};

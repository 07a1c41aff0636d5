// Window messages on Qt: a posted event that carries the message number, the
// two values and the payload, and the posting interface that sends such
// events to a window on the GUI thread.
//
// Qt keeps posted events to one receiver in posting order. Events still
// queued for a window that is destroyed are deleted with it, which frees
// their payloads.
#pragma once

#include <QEvent>
#include <QObject>
#include <memory>
#include <mutex>

#include "support/MessageSink.h"

class TWindowMessageEvent : public QEvent {
public:
    TWindowMessageEvent(uint32_t msg, uintptr_t wParam, intptr_t lParam,
                        std::unique_ptr<TPayload> payload);
    static QEvent::Type EventType();

    const uint32_t Msg;
    const uintptr_t WParam;
    const intptr_t LParam;
    std::unique_ptr<TPayload> Payload;  // taken by the handler that reads it
};

// Callable from any thread. The window calls Detach() before it goes away;
// from then on posting fails and the payload is freed at once.
class TQtMessageSink : public IMessageSink {
public:
    explicit TQtMessageSink(QObject* receiver) : FReceiver(receiver) {}
    void Detach();
    bool PostMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam,
                     std::unique_ptr<TPayload> payload = nullptr) override;

private:
    std::mutex FLock;  // guards FReceiver
    QObject* FReceiver;
};

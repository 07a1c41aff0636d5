#include "monitor/MonitorFeed.h"

#include "support/MyLog.h"
#include "support/RepeatedLines.h"
#include "support/Tick.h"

TValueReply FeedValue(TMonitorState& monitor, const TPayload& payload) {
    TValueReply r = DecodeValuePayload(payload);
    monitor.Reply(r.Letter, r.Reply, r.Tick);
    return r;
}

TConnectionChange FeedConnection(TMonitorState& monitor, bool connected, const TUlmoraCaps& caps,
                                 int attempt) {
    if (connected) {
        RepeatedFailures().Flush();
        LogAdd("APC: Connected");
    } else {
        if (attempt == 0) RepeatedFailures().Flush();
        RepeatedFailures().Failure(TRepeatedLines::TKind::Plain, "APC: Disconnected", attempt,
                                   GetTickCount());
    }
    return monitor.Connection(connected, caps);
}

void FeedCommError(int attempt) {
    RepeatedFailures().Failure(TRepeatedLines::TKind::Plain, "APC: communication error", attempt,
                               GetTickCount());
}

void FeedAlarm(TMonitorState& monitor, uint8_t alert) {
    LogAdd(AlarmLine(alert));
    monitor.Alert(alert);
}

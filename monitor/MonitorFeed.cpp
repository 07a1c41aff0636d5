#include "monitor/MonitorFeed.h"

#include "support/MyLog.h"

TValueReply FeedValue(TMonitorState& monitor, const TPayload& payload) {
    TValueReply r = DecodeValuePayload(payload);
    monitor.Reply(r.Letter, r.Reply, r.Tick);
    return r;
}

TConnectionChange FeedConnection(TMonitorState& monitor, bool connected, const TUlmoraCaps& caps) {
    LogAdd(connected ? "APC: Connected" : "APC: Disconnected");
    return monitor.Connection(connected, caps);
}

void FeedCommError() { LogAdd("APC: communication error"); }

void FeedAlarm(TMonitorState& monitor, uint8_t alert) {
    LogAdd(AlarmLine(alert));
    monitor.Alert(alert);
}

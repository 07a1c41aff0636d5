#include "monitor/MonitorFeed.h"

#include "support/Cp1251.h"
#include "support/LogLimiter.h"
#include "support/MyLog.h"
#include "support/RepeatedLines.h"
#include "support/Tick.h"

namespace {

// A noisy line can garble every reading: a few lines a minute say so.
TLogLimiter& NoiseLines() {
    static TLogLimiter lines;
    return lines;
}

}  // namespace

TValueReply FeedValue(TMonitorState& monitor, const TPayload& payload) {
    TValueReply r = DecodeValuePayload(payload);
    const uint32_t now = GetTickCount();
    if (!monitor.Reply(r.Letter, r.Reply, r.Tick) &&
        NoiseLines().Allow("noisy status registers", now))
        LogWarning(monitor.LogPrefix() + "APC: line noise: the status register \"" + EscapedBytes(r.Reply) +
                   "\" says on line and on battery at once: not taken as the UPS's word");
    for (const auto& [key, count] : NoiseLines().TakeDue(now))
        LogWarning(monitor.LogPrefix() + TLogLimiter::LeftOutLine("APC: ", key, count));
    return r;
}

TConnectionChange FeedConnection(TMonitorState& monitor, bool connected, const TUlmoraCaps& caps,
                                 int attempt) {
    if (connected) {
        RepeatedFailures().Flush();
        LogAdd(monitor.LogPrefix() + "APC: Connected");
    } else {
        if (attempt == 0) RepeatedFailures().Flush();
        RepeatedFailures().Failure(TRepeatedLines::TKind::Plain,
                                   monitor.LogPrefix() + "APC: Disconnected", attempt,
                                   GetTickCount());
    }
    return monitor.Connection(connected, caps);
}

void FeedCommError(const TMonitorState& monitor, int attempt) {
    RepeatedFailures().Failure(TRepeatedLines::TKind::Plain,
                               monitor.LogPrefix() + "APC: communication error", attempt,
                               GetTickCount());
}

void FeedPortUnavailable(TMonitorState& monitor) { monitor.PortUnavailable(); }

void FeedAlarm(TMonitorState& monitor, uint8_t alert) {
    LogAdd(monitor.LogPrefix() + AlarmLine(alert));
    monitor.Alert(alert);
}

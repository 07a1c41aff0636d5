// The worker's notices as the monitor takes them in: the GUI-free half of the
// window's message handlers. Each notice is logged as the monitor has always
// logged it and fed to the monitor state; the window then presents it, and
// the headless monitor does nothing more.
//
// On the thread that receives the worker's messages, in the order posted.
#pragma once

#include <cstdint>

#include "monitor/MonitorState.h"
#include "monitor/ReplyPresentation.h"

// A value payload: decoded and fed. Throws std::runtime_error when the
// payload cannot hold a command letter.
TValueReply FeedValue(TMonitorState& monitor, const TPayload& payload);
// A connection notice; `caps` is the worker's identity snapshot when connected.
// `attempt` is the reconnection attempt that a disconnection ends (the
// message's wParam): the failures of a line that stays down are summarised
// (RepeatedFailures); a connection, or a disconnection that is no attempt's,
// logs the summary first.
TConnectionChange FeedConnection(TMonitorState& monitor, bool connected, const TUlmoraCaps& caps,
                                 int attempt = 0);
void FeedCommError(const TMonitorState& monitor, int attempt = 0);
// The port could not be opened: the monitor says so to its clients until
// the next connection.
void FeedPortUnavailable(TMonitorState& monitor);
void FeedAlarm(TMonitorState& monitor, uint8_t alert);

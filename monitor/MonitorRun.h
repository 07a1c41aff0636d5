// One monitoring run of one UPS, as START begins it and STOP ends it: the
// worker on the UPS's port with its scan list's polled commands, and its
// monitor told of both. The window's buttons and the headless monitor use
// the same two, once for each UPS of the set.
//
// On the thread that owns the worker (the GUI thread, or the headless main).
#pragma once

#include <memory>

#include "comm/Thread_Comm.h"
#include "monitor/MonitorState.h"
#include "settings/UpsSettings.h"

// A running worker for `ups` that posts to `notify`.
std::unique_ptr<TThreadComm> StartMonitoring(TMonitorState& monitor, const TUpsSettings& ups,
                                             IMessageSink* notify);
// The same for the globals' port and scan list ([comm], [ScanParams]).
std::unique_ptr<TThreadComm> StartMonitoring(TMonitorState& monitor, IMessageSink* notify);
// Ends the worker and waits for it; nothing when there is none.
void StopMonitoring(TMonitorState& monitor, std::unique_ptr<TThreadComm>& worker);

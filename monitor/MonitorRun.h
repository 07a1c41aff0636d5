// One monitoring run, as START begins it and STOP ends it: the worker on the
// settings' port with the scan list's polled commands, and the monitor told
// of both. The window's buttons and the headless monitor use the same two.
//
// On the thread that owns the worker (the GUI thread, or the headless main).
#pragma once

#include <memory>

#include "comm/Thread_Comm.h"
#include "monitor/MonitorState.h"

// A running worker that posts to `notify`.
std::unique_ptr<TThreadComm> StartMonitoring(TMonitorState& monitor, IMessageSink* notify);
// Ends the worker and waits for it; nothing when there is none.
void StopMonitoring(TMonitorState& monitor, std::unique_ptr<TThreadComm>& worker);

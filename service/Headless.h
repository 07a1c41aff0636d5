// The monitor without a window (ulmora-monitor --headless): the settings and
// the catalogue by the same folder rules as the window, monitoring from the
// start as START begins it, every log line also on standard error, and the
// NUT server as configured. The signal handler writes each signal's number
// to signalFd as a byte: SIGHUP reads the settings again, any other ends it
// through the usual stop.
//
// Runs on the program's main thread; no Qt is used.
#pragma once

#include <string>
#include <vector>

#include "service/MonitorStart.h"

// The start sequence of TMonitorStart with the log on standard error as its
// face. Returns the exit status: 0 after a stop, 1 when the catalogue or the
// settings file cannot be read (a missing settings file included).
int RunHeadless(TMonitorStart& start, int signalFd);

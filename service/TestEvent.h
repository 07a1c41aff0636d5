// ulmora-monitor --test-event NAME: the actions of [events] run once for the
// event NAME, with the message marked as a test and the running monitor's
// latest readings when it answers, without pulling the plug. Each action's
// outcome is printed. It touches neither the running monitor nor its log.
#pragma once

#include <string>

#include "service/MonitorStart.h"

// Prints to outFd, problems to errFd (UTF-8). Returns 0 when every action
// succeeded, 1 when one failed or none is set, 2 for an unknown event.
int RunTestEvent(const TMonitorStart& start, const std::string& eventName,
                 const std::string& monitorSocket, int outFd, int errFd);

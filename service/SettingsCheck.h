// ulmora-monitor --check: the settings and the catalogue read as a start
// would read them, every problem and the start-up summary printed, and an
// exit status that says whether the monitor would run as written (as
// `nginx -t` and `upsd -t` do). Nothing is opened: no port, no listener, no
// log file.
#pragma once

#include "service/MonitorStart.h"

// Prints to outFd, in UTF-8. Returns 0 when nothing was an error or a
// warning, 1 otherwise.
int RunSettingsCheck(TMonitorStart& start, int outFd);

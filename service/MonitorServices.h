// What serves the monitor's state beyond its own window, the same with a
// window and without: the NUT network server and the protective shutdown,
// both as the settings file read at start says, and the local channel of
// --status and --cancel-shutdown.
//
// Made and destroyed on the thread that owns the monitor, after the log.
#pragma once

#include <memory>

#include "monitor/MonitorState.h"
#include "monitor/ShutdownActions.h"
#include "monitor/ShutdownPolicy.h"
#include "nut/NutServer.h"
#include "service/AppFolders.h"
#include "service/ControlChannel.h"
#include "support/SettingsFile.h"

struct TMonitorServices {
    TMonitorServices(TMonitorState& monitor, const TAppFolders& folders,
                     const TSettingsFile& settings);

    std::unique_ptr<TNutServer> Server;  // none when off or listening nowhere
    TShutdownActions Actions;
    TShutdownPolicy Shutdown;
    TControlChannel Control;
};

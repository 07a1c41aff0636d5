#include "service/MonitorServices.h"

TMonitorServices::TMonitorServices(TMonitorState& monitor, const TAppFolders& folders)
    : Server(StartNutServer(monitor, folders.SettingsFile)),
      Actions(
          monitor, [this] { return Server ? Server->LoggedIn() : 0; }, folders.StateDir),
      Shutdown(LoadShutdownSettings(folders.SettingsFile), monitor, Actions) {}

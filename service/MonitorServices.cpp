#include "service/MonitorServices.h"

TMonitorServices::TMonitorServices(TMonitorState& monitor, const TAppFolders& folders,
                                   const TSettingsFile& settings)
    : Server(StartNutServer(monitor, settings)),
      Actions(
          monitor, [this] { return Server ? Server->LoggedIn() : 0; }, folders.StateDir),
      Shutdown(LoadShutdownSettings(settings), monitor, Actions),
      Control(monitor, TControlChannel::SocketPath(folders.StateDir)) {
    Control.Start();
}

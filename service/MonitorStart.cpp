#include "service/MonitorStart.h"

#include "settings/_globals.h"

TMonitorStart::TMonitorStart(const std::string& exePath,
                             const std::function<TStandardFolders()>& standardFolders)
    : FFolders(ResolveAppFolders(exePath, standardFolders)),
      FFolderProblems(PrepareUserFolders(FFolders)) {}

void TMonitorStart::LogFolderProblems() const {
    for (const std::string& problem : FFolderProblems) LogWarning(problem);
}

std::string TMonitorStart::LoadCatalogue() const { return LoadCommandTable(FFolders.CatalogueDir); }

void TMonitorStart::LoadSettings(TMyLogClass* log) {
    FSettings = TSettingsFile(FFolders.SettingsFile);
    Config_Load(FSettings);
    if (log) log->SetMaxFileSize(LogMaxSize);
}

std::unique_ptr<TMonitorServices> TMonitorStart::StartServices(TMonitorState& monitor) const {
    return std::make_unique<TMonitorServices>(monitor, FFolders, FSettings);
}

#include "app/UserFolders.h"

#include <QDir>
#include <QStandardPaths>
#include <QtGlobal>

TStandardFolders UserStandardFolders() {
    TStandardFolders folders;
    folders.ConfigHome =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString();
#if QT_VERSION >= QT_VERSION_CHECK(6, 7, 0)
    folders.StateHome =
        QStandardPaths::writableLocation(QStandardPaths::GenericStateLocation).toStdString();
#else
    // Qt knows the state folder from 6.7 on; before that, the XDG rule: an
    // absolute XDG_STATE_HOME, or ~/.local/state.
    const QString state = qEnvironmentVariable("XDG_STATE_HOME");
    folders.StateHome =
        (QDir::isAbsolutePath(state) ? state : QDir::homePath() + "/.local/state").toStdString();
#endif
    for (const QString& dir :
         QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation))
        folders.DataDirs.push_back(dir.toStdString());
    // systemd may give several folders, separated by ':'; the first is ours.
    const auto service = [](const char* variable) {
        const std::string dirs = qEnvironmentVariable(variable).toStdString();
        const std::string first = dirs.substr(0, dirs.find(':'));
        return !first.empty() && first.front() == '/' ? first : std::string();
    };
    folders.ServiceConfigDir = service("CONFIGURATION_DIRECTORY");
    folders.ServiceStateDir = service("STATE_DIRECTORY");
    folders.ServiceLogsDir = service("LOGS_DIRECTORY");
    return folders;
}

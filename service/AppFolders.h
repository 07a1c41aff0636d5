// Where the program's files are.
//
// A portable folder (the catalogue beside the executable) keeps everything
// there: the catalogue, the settings file and the log named after the
// executable, and forms.pos. An installed program (no catalogue beside it)
// reads the catalogue from its data folder, share/ulmora-monitor, and keeps
// the settings file and forms.pos in the user's configuration folder and the
// log in the user's state folder; the settings file starts as a copy of the
// installed sample. When no data folder holds a catalogue either, the
// portable layout stands, so the error names the file beside the executable.
//
// GUI thread, at start-up.
#pragma once

#include <functional>
#include <string>
#include <vector>

// The user's base folders (XDG), without the program's own name. A system
// service gets its own folders from systemd instead (ConfigurationDirectory=,
// StateDirectory=, LogsDirectory=: /etc/ulmora-monitor, /var/lib/..., /var/log/...),
// which are the program's folders themselves; empty outside a service.
struct TStandardFolders {
    std::string ConfigHome;             // ~/.config
    std::string StateHome;              // ~/.local/state
    std::vector<std::string> DataDirs;  // /usr/local/share, /usr/share, ...
    std::string ServiceConfigDir;       // $CONFIGURATION_DIRECTORY
    std::string ServiceStateDir;        // $STATE_DIRECTORY
    std::string ServiceLogsDir;         // $LOGS_DIRECTORY
};

struct TAppFolders {
    bool Portable = true;
    std::string CatalogueDir;  // holds apc_commands_list.csv; ends with '/'
    std::string SettingsFile;
    std::string SampleSettingsFile;  // copied to SettingsFile when that is missing; "" if none
    std::string FormsPosFile;
    std::string LogFile;
    std::string StateDir;  // what the program keeps between runs; ends with '/'
};

// The folder under the base folders, and the name of the installed sample.
extern const char* const kAppFolderName;  // "ulmora-monitor"

// The system service's folders, as its unit has systemd make them
// (data/ulmora-monitor.service: ConfigurationDirectory=, StateDirectory=,
// LogsDirectory=); each ends with '/'.
extern const char* const kServiceConfigDir;  // "/etc/ulmora-monitor/"
extern const char* const kServiceStateDir;   // "/var/lib/ulmora-monitor/"
extern const char* const kServiceLogsDir;    // "/var/log/ulmora-monitor/"

// The folders root's --check reads by: root's own, or, when root keeps no
// state folder of its own and the system service has one, the service's,
// as systemd gives them to the service. Anyone else, and a service given
// its folders already, keeps its own.
TStandardFolders WithServiceFoldersForRoot(TStandardFolders folders, bool root);

// Decides the layout for the executable exePath. Reads nothing but whether
// the catalogue files exist; changes nothing. The standard folders are asked
// for only when the executable's folder is not a portable one.
TAppFolders ResolveAppFolders(const std::string& exePath,
                              const std::function<TStandardFolders()>& standardFolders);
inline TAppFolders ResolveAppFolders(const std::string& exePath, const TStandardFolders& standard) {
    return ResolveAppFolders(exePath, [&standard] { return standard; });
}

// The layout with the settings file chosen on the command line (--config):
// the other folders stay, and no sample is copied to a file that is not there.
TAppFolders WithSettingsFile(TAppFolders folders, const std::string& settingsFile);

// For an installed layout: makes the configuration and state folders and
// copies the sample settings file when the user has none. Returns what went
// wrong, one line each ("" when nothing did); the program goes on either way.
std::vector<std::string> PrepareUserFolders(const TAppFolders& folders);

// The start of a monitor, one sequence for both faces: the window
// (TFormMain::FormCreate, then main) and the program without one
// (RunHeadless). The steps and their order are the same; the face decides
// only where the log's lines show, how a catalogue that cannot be read is
// told (an error box, or the exit status), and how the countdown is shown.
//
//   1. the folders, made where missing (TMonitorStart's constructor);
//   2. the log opens (the face's), and the folder problems go into it;
//   3. the catalogue;
//   4. the settings file, read once, into the globals and the log's limit;
//   5. the monitor's services (the NUT server, the protective shutdown),
//      from the same settings.
//
// On the thread that starts the monitor.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "monitor/MonitorState.h"
#include "service/AppFolders.h"
#include "service/MonitorServices.h"
#include "support/MyLog.h"
#include "support/SettingsFile.h"

class TMonitorStart {
public:
    // The folders for the executable exePath (the user's standard folders are
    // asked for only when it is installed), made where missing; what could
    // not be made is kept for the log.
    TMonitorStart(const std::string& exePath,
                  const std::function<TStandardFolders()>& standardFolders);

    const TAppFolders& Folders() const { return FFolders; }
    // Once the log is open: each folder problem, as a warning.
    void LogFolderProblems() const;
    // The catalogue into CommandTable: "" or the error as the operator is to read it.
    std::string LoadCatalogue() const;
    // The settings file, read once, into the globals; the log (none: no
    // log) takes its size limit from them.
    void LoadSettings(TMyLogClass* log);
    const TSettingsFile& Settings() const { return FSettings; }
    // The settings file was there and could be read: without it a service
    // would guard nothing it was meant to (defaults: /dev/ttyS0, no users,
    // no shutdown).
    bool SettingsRead() const { return FSettings.Exists() && FSettings.Error().empty(); }
    // The services both faces run, as the settings say.
    std::unique_ptr<TMonitorServices> StartServices(TMonitorState& monitor) const;

private:
    TAppFolders FFolders;
    std::vector<std::string> FFolderProblems;
    TSettingsFile FSettings;
};

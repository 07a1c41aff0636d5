// The user's autostart entry: a desktop entry in the XDG autostart folder
// ($XDG_CONFIG_HOME/autostart, ~/.config/autostart by default) that the
// desktop runs at every login. Its command starts this program hidden in the
// tray and monitoring.
//
// Any thread; each call reads or writes the file once.
#pragma once

#include <string>

// The entry's file: <configHome>/autostart/ulmora-monitor.desktop.
std::string AutostartEntryFile(const std::string& configHome);
// $XDG_CONFIG_HOME when it is an absolute path, otherwise $HOME/.config
// (empty when neither is known).
std::string UserConfigHome();

// One argument of an Exec line, quoted as the desktop entry format wants:
// in double quotes when it holds anything but plain path characters, with
// '"', '`', '$' and '\' escaped, and '%' doubled.
std::string DesktopExecArgument(const std::string& argument);
// The entry's text for the program at exePath.
std::string AutostartEntryText(const std::string& exePath);

// Whether the entry is there and not switched off (Hidden=true, or
// X-GNOME-Autostart-enabled=false, as desktops switch it off).
bool AutostartEnabled(const std::string& file);
// Writes the entry (making its folder), or removes it. On failure, false and
// what went wrong in problem.
bool WriteAutostartEntry(const std::string& file, const std::string& exePath, std::string& problem);
bool RemoveAutostartEntry(const std::string& file, std::string& problem);

// The UPS the monitor watches, each as one record: its name (as NUT clients
// know it), where its readings come from, its scan list, and how many of
// this machine's power supplies it feeds.
//
// The first UPS is the one today's file describes: [comm] (PortName,
// BaudRate, PowerValue) with [ScanParams], named by [nut] UpsName and
// described by [nut] Description. Each further one is a section
// [ups NAME]: Driver (serial), PortName, BaudRate, ScanParams=SECTION (a
// section of [ScanParams]' form; [ScanParams] itself by default),
// Description and PowerValue (0 by default: watched only).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "settings/ScanList.h"
#include "support/SettingsFile.h"

// The most UPS one monitor watches, the first included.
constexpr size_t kMaxUps = 32;
// The most power supplies one UPS can be said to feed.
constexpr int kMaxPowerValue = 64;

struct TUpsSettings {
    std::string Name = "ups";
    std::string Section = "comm";  // where it is set: "comm", or "ups NAME"
    std::string Driver = "serial";
    std::string PortName;
    uint32_t BaudRate = 2400;
    std::string ScanSection = "ScanParams";
    TScanList Scan;
    std::string Description;  // as written (UTF-8 in a UTF-8 file)
    int PowerValue = 1;
    bool operator==(const TUpsSettings&) const = default;
};

// A name as NUT allows one: letters, digits, '-', '_' and '.'; at most 64.
bool IsUpsName(const std::string& name);

// Every UPS of the file: the first from the globals as Config_Load left them
// ([comm], [ScanParams]) with [nut]'s name and description and [comm]
// PowerValue, then each valid [ups NAME] in the file's order. Each mistake
// is an error in the log naming the section: a name NUT would not allow, a
// name twice, more than kMaxUps, an unknown Driver, a serial UPS without a
// port or on the port of another, a ScanParams= that names no section (the
// UPS then polls [ScanParams]'s list). A section with any of these but the
// last is left out: it is not watched.
std::vector<TUpsSettings> ReadUpsList(const TSettingsFile& file);

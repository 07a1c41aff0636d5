// The settings file, read once per start. The globals, the window, the
// headless loop and every service take their sections from this one object,
// each by its own documented rules: the first sections ([main], [comm],
// [ScanParams]) as text converted from a UTF-8 editor's file with quotes
// around values stripped, the network and command sections ([nut],
// [shutdown]) as the bytes stand, their comments and quotes read by
// TSettingsSection.
//
// Not thread-safe: made on the thread that starts the monitor, read there.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "support/IniFile.h"

// The known name nearest to `name` (letter case aside), when it is near
// enough to be a typo of it: the "может быть, X?" of a misspelt key, and
// of a misspelt value from a fixed list.
std::optional<std::string> NearestName(const std::string& name, const std::set<std::string>& known);

class TSettingsFile {
public:
    // No file: every section is empty and every key has its default.
    TSettingsFile() = default;
    // Reads the file now. A missing file is empty; a file that cannot be
    // read is empty too, and Error() says why.
    explicit TSettingsFile(std::string fileName);

    const std::string& FileName() const { return FFileName; }
    // The file was there to read (whether it could be read or not).
    bool Exists() const { return FExists; }
    // The system's text (Windows-1251) when the file exists but could not be
    // read; empty otherwise.
    const std::string& Error() const { return FError; }
    // [main], [comm], [ScanParams]: converted to Windows-1251, quotes stripped.
    const TIniFile& Converted() const { return FConverted; }
    // [nut], [shutdown]: the bytes as they stand (a UTF-8 byte-order mark aside).
    const TIniFile& AsIs() const { return FAsIs; }

    // Once every reader has taken its sections: one warning for each key
    // that none of them asked for and each section none looked in (a
    // misspelt name is silently no setting at all), with the nearest name
    // that is read there, and for each entry of [ScanParams] numbered past
    // its count. Returns how many lines it logged.
    int ReportUnread() const;

private:
    std::string FFileName;
    std::string FError;
    bool FExists = false;
    TIniFile FConverted{/*StripQuotes=*/true};
    TIniFile FAsIs{/*StripQuotes=*/false};
};

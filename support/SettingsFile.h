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

#include <string>

#include "support/IniFile.h"

class TSettingsFile {
public:
    // No file: every section is empty and every key has its default.
    TSettingsFile() = default;
    // Reads the file now. A missing file is empty; a file that cannot be
    // read is empty too, and Error() says why.
    explicit TSettingsFile(std::string fileName);

    const std::string& FileName() const { return FFileName; }
    // The system's text (Windows-1251) when the file exists but could not be
    // read; empty otherwise.
    const std::string& Error() const { return FError; }
    // [main], [comm], [ScanParams]: converted to Windows-1251, quotes stripped.
    const TIniFile& Converted() const { return FConverted; }
    // [nut], [shutdown]: the bytes as they stand (a UTF-8 byte-order mark aside).
    const TIniFile& AsIs() const { return FAsIs; }

private:
    std::string FFileName;
    std::string FError;
    TIniFile FConverted{/*StripQuotes=*/true};
    TIniFile FAsIs{/*StripQuotes=*/false};
};

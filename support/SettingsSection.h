// One section of the settings file as the newer sections ([nut], [shutdown])
// read it: a value may end in a comment, "; ..." after a blank, as in the
// documented examples; quotes around a value keep a ';' in it. A value that
// does not parse, or lies out of its range, is a warning in the log naming
// the key and the value, and the key keeps its default.
#pragma once

#include <string>

#include "support/IniFile.h"

class TSettingsSection {
public:
    TSettingsSection(const TIniFile& ini, std::string section)
        : FIni(ini), FSection(std::move(section)) {}

    const std::string& Name() const { return FSection; }
    bool Has(const std::string& key) const { return FIni.ValueExists(FSection, key); }
    // The value without its comment and its quotes; the default when missing.
    std::string String(const std::string& key, const std::string& fallback) const;
    // A whole number from min to max (decimal, or hexadecimal after "0x" or "$").
    int Integer(const std::string& key, int fallback, int min, int max) const;
    // 0 or 1.
    bool Bool(const std::string& key, bool fallback) const;
    // Logs that key's value is not what `expected` says, and that the
    // default `used` stands.
    void Refuse(const std::string& key, const std::string& expected, const std::string& used) const;

private:
    const TIniFile& FIni;
    std::string FSection;
};

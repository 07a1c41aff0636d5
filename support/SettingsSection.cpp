#include "support/SettingsSection.h"

#include "support/Cp1251.h"
#include "support/MyLog.h"

std::string TSettingsSection::String(const std::string& key, const std::string& fallback) const {
    if (!Has(key)) return fallback;
    return TIniFile::ValueWithoutComment(FIni.ReadString(FSection, key, ""));
}

int TSettingsSection::Integer(const std::string& key, int fallback, int min, int max) const {
    if (!Has(key)) return fallback;
    const auto value = ParseIniInteger(String(key, ""));
    if (value && *value >= min && *value <= max) return *value;
    Refuse(key,
           Utf8ToCp1251("нужно целое число от ") + std::to_string(min) + Utf8ToCp1251(" до ") +
               std::to_string(max),
           std::to_string(fallback));
    return fallback;
}

bool TSettingsSection::Bool(const std::string& key, bool fallback) const {
    return Integer(key, fallback ? 1 : 0, 0, 1) != 0;
}

void TSettingsSection::Refuse(const std::string& key, const std::string& expected,
                              const std::string& used) const {
    LogWarning(Utf8ToCp1251("Настройки [") + FSection + "] " + key + "=\"" +
               FIni.ReadString(FSection, key, "") + "\": " + expected +
               Utf8ToCp1251("; действует ") + (used.empty() ? "\"\"" : used));
}

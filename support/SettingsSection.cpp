#include "support/SettingsSection.h"

#include "support/Cp1251.h"
#include "support/MyLog.h"

namespace {

// The value up to a ';' that follows a blank outside quotes, trimmed, and
// without the quotes around it.
std::string StripComment(const std::string& raw) {
    size_t end = raw.size();
    char quote = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ';' && i > 0 && (raw[i - 1] == ' ' || raw[i - 1] == '\t')) {
            end = i;
            break;
        }
    }
    std::string value = raw.substr(0, end);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

}  // namespace

std::string TSettingsSection::String(const std::string& key, const std::string& fallback) const {
    if (!Has(key)) return fallback;
    return StripComment(FIni.ReadString(FSection, key, ""));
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

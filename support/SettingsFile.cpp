#include "support/SettingsFile.h"

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>

#include "support/Cp1251.h"
#include "support/MyLog.h"

namespace {

// Edits (insertions, deletions, substitutions) between two upper-cased names.
size_t Distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

std::string Cp(const char* utf8) { return Utf8ToCp1251(utf8); }

}  // namespace

std::optional<std::string> NearestName(const std::string& name,
                                       const std::set<std::string>& known) {
    const std::string upper = Cp1251ToUpper(name);
    std::optional<std::string> best;
    size_t bestDistance = std::max<size_t>(2, upper.size() / 3) + 1;
    for (const std::string& candidate : known) {
        const size_t d = Distance(upper, Cp1251ToUpper(candidate));
        if (d < bestDistance) {
            bestDistance = d;
            best = candidate;
        }
    }
    return best;
}

TSettingsFile::TSettingsFile(std::string fileName) : FFileName(std::move(fileName)) {
    try {
        if (const std::optional<std::string> bytes = TIniFile::ReadFileBytes(FFileName)) {
            FExists = true;
            FConverted.LoadFromBytes(*bytes, /*AsIs=*/false);
            FAsIs.LoadFromBytes(*bytes, /*AsIs=*/true);
        }
    } catch (const std::runtime_error& e) {
        FExists = true;
        FError = e.what();
    }
}

int TSettingsFile::ReportUnread() const {
    // What the readers asked for, in either form: upper-cased for matching,
    // and spelt as the readers spell them for the suggestions.
    std::set<std::pair<std::string, std::string>> asked;
    std::set<std::string> sections, upperSections;
    std::map<std::string, std::set<std::string>> keysOf;  // by upper-cased section
    for (const TIniFile* ini : {&FConverted, &FAsIs})
        for (const auto& [section, key] : ini->AskedKeys()) {
            const std::string upper = Cp1251ToUpper(section);
            asked.emplace(upper, Cp1251ToUpper(key));
            sections.insert(section);
            upperSections.insert(upper);
            keysOf[upper].insert(key);
        }

    static const std::regex kScanEntry("(CMD|ALT|INT|ASGRAPH|MIN|MAX)([0-9]+)");
    const int count = FConverted.ReadInteger("ScanParams", "count", 0);
    int lines = 0;
    std::set<std::string> reportedSections;
    const auto prefix = [](const std::string& section) {
        return Cp("Настройки [") + section + "]";
    };
    for (const auto& [section, key] : FAsIs.UnaskedKeys()) {
        const std::string upperSection = Cp1251ToUpper(section);
        if (asked.count({upperSection, Cp1251ToUpper(key)})) continue;
        if (!upperSections.count(upperSection)) {
            // A user section the server refused has had its line already.
            if (upperSection.rfind("NUT.USER ", 0) == 0 ||
                !reportedSections.insert(upperSection).second)
                continue;
            const auto near = NearestName(section, sections);
            LogWarning(prefix(section) + Cp(": такого раздела нет, его строки не действуют") +
                       (near ? Cp("; может быть, [") + *near + "]?" : std::string()));
            ++lines;
            continue;
        }
        std::smatch entry;
        const std::string upperKey = Cp1251ToUpper(key);
        // [ScanParams], or a further UPS's scan list in its form.
        const int sectionCount = upperSection == "SCANPARAMS"
                                     ? count
                                     : FConverted.ReadInteger(section, "count", 0);
        if (asked.count({upperSection, "COUNT"}) && std::regex_match(upperKey, entry, kScanEntry) &&
            std::stoll(entry[2].str().substr(0, 9)) >= sectionCount) {
            LogWarning(prefix(section) + " " + key + Cp(": номер не меньше count=") +
                       std::to_string(sectionCount) + Cp(", параметр не опрашивается"));
            ++lines;
            continue;
        }
        const auto near = NearestName(key, keysOf[upperSection]);
        LogWarning(prefix(section) + " " + key + Cp(": такого ключа нет, строка не действует") +
                   (near ? Cp("; может быть, ") + *near + "?" : std::string()));
        ++lines;
    }
    return lines;
}

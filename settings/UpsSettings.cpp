#include "settings/UpsSettings.h"

#include <cctype>
#include <cstdlib>
#include <memory>

#include "settings/_globals.h"
#include "support/Cp1251.h"
#include "support/MyLog.h"
#include "support/SettingsSection.h"

namespace {

constexpr const char* kUpsSectionPrefix = "ups ";
constexpr uint32_t kMaxBaudRate = 921600;

std::string Cp(const char* utf8) { return Utf8ToCp1251(utf8); }

void Refused(const std::string& section, const std::string& why) {
    LogError(Cp("Настройки [") + section + "]: " + why + Cp("; этот ИБП не наблюдается"));
}

bool StartsWithUps(const std::string& section) {
    if (section.size() <= 4) return false;
    for (size_t i = 0; i < 4; ++i)
        if (std::tolower(uint8_t(section[i])) != kUpsSectionPrefix[i]) return false;
    return true;
}

// Letter case aside, as the file's sections are told apart.
bool SameName(const std::string& a, const std::string& b) {
    return Cp1251ToUpper(a) == Cp1251ToUpper(b);
}

// The device a port name leads to, links followed, when it is there.
std::string DeviceOf(const std::string& port) {
    std::unique_ptr<char, decltype(&std::free)> real(realpath(port.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : port;
}

}  // namespace

bool IsUpsName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.')
            return false;
    return true;
}

std::vector<TUpsSettings> ReadUpsList(const TSettingsFile& file) {
    std::vector<TUpsSettings> list(1);
    TUpsSettings& first = list.front();  // until the next one is added
    const TSettingsSection nut(file.AsIs(), "nut");
    const std::string upsName = nut.String("UpsName", "ups");
    first.Name = IsUpsName(upsName) ? upsName : "ups";  // a name refused is told by [nut]'s reader
    first.Description = nut.String("Description", "");
    first.PortName = PortName;
    first.BaudRate = uint32_t(BaudRate);
    first.Scan = GlobalScanList();
    first.PowerValue = TSettingsSection(file.Converted(), "comm")
                           .Integer("PowerValue", 1, 0, kMaxPowerValue);

    for (const std::string& section : file.AsIs().SectionNames()) {
        if (!StartsWithUps(section)) continue;
        const TSettingsSection ups(file.AsIs(), section);
        TUpsSettings entry;
        entry.Section = section;
        entry.Name = section.substr(4);
        entry.PowerValue = 0;
        if (!IsUpsName(entry.Name)) {
            Refused(section, Cp("имя ИБП только из латинских букв, цифр, '-', '_' и '.', не "
                                "длиннее 64"));
            continue;
        }
        bool twice = false;
        for (const TUpsSettings& other : list) twice = twice || SameName(other.Name, entry.Name);
        if (twice) {
            Refused(section, Cp("ИБП с именем ") + entry.Name + Cp(" уже есть"));
            continue;
        }
        if (list.size() >= kMaxUps) {
            Refused(section, Cp("больше ") + std::to_string(kMaxUps) +
                                 Cp(" ИБП один монитор не наблюдает"));
            continue;
        }
        entry.Driver = ups.String("Driver", "serial");
        if (entry.Driver != "serial") {
            Refused(section, "Driver=\"" + entry.Driver + Cp("\": нужно serial"));
            continue;
        }
        entry.PortName = ups.String("PortName", "");
        if (entry.PortName.empty()) {
            Refused(section, Cp("не задан PortName"));
            continue;
        }
        bool shared = false;
        for (const TUpsSettings& other : list)
            if (!shared && other.Driver == "serial" &&
                DeviceOf(other.PortName) == DeviceOf(entry.PortName)) {
                Refused(section, Cp("порт ") + entry.PortName + Cp(" уже у ИБП ") + other.Name);
                shared = true;
            }
        if (shared) continue;
        entry.BaudRate = uint32_t(ups.Integer("BaudRate", int(list.front().BaudRate), 50, kMaxBaudRate));
        entry.Description = ups.String("Description", "");
        entry.PowerValue = ups.Integer("PowerValue", 0, 0, kMaxPowerValue);
        entry.ScanSection = ups.String("ScanParams", "ScanParams");
        if (SameName(entry.ScanSection, "ScanParams")) {
            entry.ScanSection = "ScanParams";
            entry.Scan = list.front().Scan;
        } else if (!file.Converted().SectionExists(entry.ScanSection)) {
            LogError(Cp("Настройки [") + section + "] ScanParams=\"" + entry.ScanSection +
                     Cp("\": такого раздела нет; опрашивается список [ScanParams]"));
            entry.ScanSection = "ScanParams";
            entry.Scan = list.front().Scan;
        } else {
            entry.Scan = ReadScanList(file.Converted(), entry.ScanSection);
        }
        list.push_back(std::move(entry));
    }
    return list;
}

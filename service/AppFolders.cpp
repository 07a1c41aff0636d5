#include "service/AppFolders.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "settings/_globals.h"
#include "support/Cp1251.h"

namespace fs = std::filesystem;

const char* const kAppFolderName = "ulmora-monitor";
const char* const kServiceConfigDir = "/etc/ulmora-monitor/";
const char* const kServiceStateDir = "/var/lib/ulmora-monitor/";
const char* const kServiceLogsDir = "/var/log/ulmora-monitor/";

namespace {

constexpr const char* kCatalogueFile = "apc_commands_list.csv";

bool IsFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::string WithSlash(const fs::path& dir) {
    std::string text = dir.lexically_normal().string();
    if (text.empty() || text.back() != '/') text += '/';
    return text;
}

}  // namespace

TAppFolders ResolveAppFolders(const std::string& exePath,
                              const std::function<TStandardFolders()>& standardFolders) {
    const fs::path exe(exePath);
    const fs::path exeDir = exe.parent_path();
    const std::string name = exe.stem().string();

    TAppFolders portable;
    portable.Portable = true;
    portable.CatalogueDir = WithSlash(exeDir);
    portable.SettingsFile = ChangeFileExt(exePath, ".ini");
    portable.FormsPosFile = portable.CatalogueDir + "forms.pos";
    portable.LogFile = ChangeFileExt(exePath, ".log");
    portable.StateDir = portable.CatalogueDir;
    if (IsFile(exeDir / kCatalogueFile)) return portable;
    const TStandardFolders standard = standardFolders();

    // Installed: the data folder beside the executable's bin/ first, so that
    // an installation anywhere (a prefix, a package unpacked into a folder)
    // finds its own files, then the system's data folders.
    std::vector<fs::path> candidates{exeDir.parent_path() / "share" / kAppFolderName};
    for (const std::string& dir : standard.DataDirs)
        if (!dir.empty()) candidates.push_back(fs::path(dir) / kAppFolderName);
    for (const fs::path& dataDir : candidates) {
        if (!IsFile(dataDir / kCatalogueFile)) continue;
        if (standard.ConfigHome.empty() || standard.StateHome.empty()) break;
        TAppFolders installed;
        installed.Portable = false;
        installed.CatalogueDir = WithSlash(dataDir);
        const auto own = [](const std::string& service, const std::string& base) {
            return WithSlash(service.empty() ? fs::path(base) / kAppFolderName : fs::path(service));
        };
        const std::string config = own(standard.ServiceConfigDir, standard.ConfigHome);
        const std::string state = own(standard.ServiceStateDir, standard.StateHome);
        const std::string logs =
            standard.ServiceLogsDir.empty() ? state : WithSlash(standard.ServiceLogsDir);
        installed.SettingsFile = config + name + ".ini";
        const fs::path sample = dataDir / (std::string(kAppFolderName) + ".ini");
        if (IsFile(sample)) installed.SampleSettingsFile = sample.string();
        installed.FormsPosFile = config + "forms.pos";
        installed.LogFile = logs + name + ".log";
        installed.StateDir = state;
        return installed;
    }
    return portable;
}

TAppFolders WithSettingsFile(TAppFolders folders, const std::string& settingsFile) {
    if (settingsFile.empty()) return folders;
    std::error_code ec;
    const fs::path absolute = fs::absolute(settingsFile, ec);
    folders.SettingsFile = (ec ? fs::path(settingsFile) : absolute).lexically_normal().string();
    folders.SampleSettingsFile.clear();
    return folders;
}

std::vector<std::string> PrepareUserFolders(const TAppFolders& folders) {
    std::vector<std::string> problems;
    if (folders.Portable) return problems;
    auto note = [&problems](const std::string& what, const std::error_code& ec) {
        problems.push_back(Utf8ToCp1251(what) + ": " + SystemErrorText(ec.value()));
    };
    for (const std::string& file :
         {folders.SettingsFile, folders.LogFile, folders.StateDir + "."}) {
        std::error_code ec;
        fs::create_directories(fs::path(file).parent_path(), ec);
        if (ec) note("Unable to create folder " + fs::path(file).parent_path().string(), ec);
    }
    std::error_code ec;
    if (folders.SampleSettingsFile.empty() || fs::exists(folders.SettingsFile, ec)) return problems;
    // Copied once, at the first start; the user's file is never replaced.
    fs::copy_file(folders.SampleSettingsFile, folders.SettingsFile, fs::copy_options::none, ec);
    if (ec)
        note("Unable to copy " + folders.SampleSettingsFile + " to " + folders.SettingsFile, ec);
    return problems;
}

TStandardFolders WithServiceFoldersForRoot(TStandardFolders folders, bool root) {
    if (!root || !folders.ServiceStateDir.empty() || folders.StateHome.empty()) return folders;
    std::error_code ec;
    if (fs::exists(fs::path(folders.StateHome) / kAppFolderName, ec) ||
        !fs::is_directory(kServiceStateDir, ec))
        return folders;
    folders.ServiceConfigDir = kServiceConfigDir;
    folders.ServiceStateDir = kServiceStateDir;
    folders.ServiceLogsDir = kServiceLogsDir;
    return folders;
}

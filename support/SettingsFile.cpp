#include "support/SettingsFile.h"

#include <optional>
#include <stdexcept>

TSettingsFile::TSettingsFile(std::string fileName) : FFileName(std::move(fileName)) {
    try {
        if (const std::optional<std::string> bytes = TIniFile::ReadFileBytes(FFileName)) {
            FConverted.LoadFromBytes(*bytes, /*AsIs=*/false);
            FAsIs.LoadFromBytes(*bytes, /*AsIs=*/true);
        }
    } catch (const std::runtime_error& e) {
        FError = e.what();
    }
}

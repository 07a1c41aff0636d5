// The settings loader: a fuzzed settings file against a fuzzed catalogue.
// Input: the catalogue, the marker line "[[ini]]", the settings file (without
// the marker the whole input is the settings file and the catalogue is the
// one shipped in data/).
#include <cstdint>
#include <memory>
#include <string>

#include "settings/_globals.h"
#include "tests/fuzz/FuzzFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto [catalogue, settings] = SplitAtMarker(input, "\n[[ini]]\n");
    ResetGlobals();
    try {
        if (catalogue.data()) {
            WriteFuzzFile(FuzzDir() + "catalogue.csv", catalogue);
            CommandTable = std::make_unique<TMyTable>(FuzzDir(), "catalogue");
        } else {
            CommandTable =
                std::make_unique<TMyTable>(ULMORA_SOURCE_DIR "/data/", "apc_commands_list");
        }
    } catch (const ETableError&) {
        // A catalogue that cannot be read: the loader meets no catalogue.
    }
    WriteFuzzFile(FuzzDir() + "settings.ini", settings);
    Config_Load(FuzzDir() + "settings.ini");
    // The lists stay in step, every key is unique and names a command code.
    if (ScanAsGraph.size() != ScanList.size() || ScanMin.size() != ScanList.size() ||
        ScanMax.size() != ScanList.size())
        abort();
    for (size_t i = 0; i < ScanList.size(); ++i) {
        const int key = ScanKeyOf(ScanList[i]);
        if (key < 0 || key % kScanKeyAlt > 255 || key > kScanKeyAlt + 255) abort();
        if (ScanListIndexOf(ScanList[i].Key) != int(i)) abort();
    }
    if (ViewHistoryPointsCount > 1000000) abort();
    ResetGlobals();
    return 0;
}

// The table reader on any file: loading, then Locate and MaskMatch on what
// was loaded. Input: the file's bytes.
#include <cstdint>
#include <string>

#include "tables/MyTablesLite.h"
#include "tests/fuzz/FuzzFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    WriteFuzzFile(FuzzDir() + "fuzzed.csv", bytes);
    try {
        TMyTable table(FuzzDir(), "fuzzed");
        const auto& names = table.GetFieldNames();
        if (int(names.size()) != table.GetFieldCount()) abort();
        for (const std::string& name : names) {
            if (table.FieldIndex(name, false) < 0) abort();
            for (int row = 0; row < table.GetRowCount() && row < 8; ++row) {
                const std::string cell = table.GetField(row, name, "");
                // A cell without wildcards is found at its own row or before it.
                if (cell.find_first_of("*?") == std::string::npos) {
                    const int found = table.Locate(name, cell, 0);
                    if (found < 0 || found > row) abort();
                }
                table.Locate(name, cell + "*", row);
                MaskMatch(bytes, cell, true);
                MaskMatch(cell, name, false);
            }
        }
        table.Locate("Cmd", "76");
    } catch (const ETableError&) {
    }
    // The mask matcher on its own: the first half of the input as the text,
    // the second as the mask.
    MaskMatch(bytes.substr(0, size / 2), bytes.substr(size / 2), size % 2 == 0);
    return 0;
}

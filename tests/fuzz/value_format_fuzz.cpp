// The graphs' value text: the check of a catalogue format and the
// formatter. Input: 8 bytes of the value, then the format.
#include <cstdint>
#include <cstring>
#include <string>

#include "graph/ValueFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < sizeof(double)) return 0;
    double v = 0;
    std::memcpy(&v, data, sizeof v);
    const std::string fmt(reinterpret_cast<const char*>(data) + sizeof v, size - sizeof v);
    const bool safe = IsSafeValueFormat(fmt);
    for (char separator : {'.', ','}) {
        DecimalSeparator = separator;
        const std::string text = FormatValue(fmt, v);
        // A refused format is marked, never handed to the C library.
        if (!safe && text.rfind(kUnsafeFormatMark, 0) != 0) abort();
        if (safe && text.size() > fmt.size() + 500) abort();
    }
    DecimalSeparator = '.';
    return 0;
}

// The Windows-1251 helpers on any bytes, read as Windows-1251 and as UTF-8.
#include <cstdint>
#include <string>
#include <string_view>

#include "support/Cp1251.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string utf8 = Cp1251ToUtf8(text);
    Utf8ToCp1251(utf8);
    Utf8ToCp1251(text);
    const std::string upper = Cp1251ToUpper(text);
    if (upper.size() != text.size()) abort();
    if (!Cp1251EqualNoCase(text, text)) abort();
    const size_t half = size / 2;
    Cp1251EqualNoCase(text.substr(0, half), text.substr(half));
    return 0;
}

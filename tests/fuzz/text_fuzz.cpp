// The worker's text helpers: SplitText on the reply to "a" and the rated
// power rule on the model text. Input: the separator length (1 byte), the
// separator, the text.
#include <cstdint>
#include <string>
#include <vector>

#include "comm/Thread_Comm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t sepLength = std::min<size_t>(data[0] % 4, size - 1);
    const std::string separator(reinterpret_cast<const char*>(data) + 1, sepLength);
    const std::string text(reinterpret_cast<const char*>(data) + 1 + sepLength,
                           size - 1 - sepLength);
    std::vector<std::string> parts;
    const int n = SplitText(text, separator, parts);
    if (n != int(parts.size())) abort();
    size_t total = 0;
    for (const std::string& part : parts) total += part.size();
    if (total > text.size()) abort();  // parts are pieces of the text
    if (text.empty() != parts.empty()) abort();

    const int32_t va = RatedVAFromModel(text);
    if (va < -1) abort();
    const double watts = RatedWattsFromVA(va);
    if (va >= 0 && (watts < 0 || watts > double(va))) abort();
    if (va == -1 && watts != -1) abort();
    return 0;
}

// What /api/history is asked, from anyone who can reach the port: whatever
// the arguments' bytes, the query is taken with a range from before to, or
// refused with a reason; and every text the answers carry stays JSON and
// UTF-8. Input: name, from, to and ups, cut at the first three line feeds
// (a part that is missing is an argument not given).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "http/HistoryQuery.h"
#include "http/JsonText.h"

namespace {

constexpr int64_t kNowMs = 1798761600000;  // 2027-01-01 00:00 UTC

// A JSON string as JsonString makes it: quoted, no raw control byte, and
// every byte above 0x7F part of a well-formed UTF-8 sequence.
bool WellFormed(const std::string& json) {
    if (json.size() < 2 || json.front() != '"' || json.back() != '"') return false;
    for (size_t i = 1; i + 1 < json.size();) {
        const uint8_t c = uint8_t(json[i]);
        if (c < 0x20 || c == 0x7F) return false;
        const size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (n == 0 || i + n > json.size() - 1) return false;
        for (size_t k = 1; k < n; ++k)
            if ((uint8_t(json[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    size_t at = 0;
    for (size_t end; parts.size() < 3 && (end = input.find('\n', at)) != std::string::npos;
         at = end + 1)
        parts.push_back(input.substr(at, end - at));
    parts.push_back(input.substr(at));
    // The library hands the arguments over as C strings: cut at a NUL.
    const auto arg = [&](size_t k) { return k < parts.size() ? parts[k].c_str() : nullptr; };
    const std::vector<std::string> names = {"ups", "rack-b"};
    const auto query = ParseHistoryQuery(arg(3), arg(0), arg(1), arg(2), names, "LfjP", kNowMs);
    if (const auto* q = std::get_if<THistoryQuery>(&query)) {
        if (q->FromMs >= q->ToMs) std::abort();
        if (q->Ups != "ups" && q->Ups != "rack-b") std::abort();
        if (std::string("LfjP").find(q->Command) == std::string::npos) std::abort();
    } else if (!WellFormed(JsonString(std::get<std::string>(query)))) {
        std::abort();
    }
    if (!WellFormed(JsonString(input))) std::abort();
    return 0;
}

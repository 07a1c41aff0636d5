// What /api/history is asked: the reading (name: its command letter or its
// catalogue description, in any case, as --history-csv takes it) and the
// range (from and to: milliseconds since 1970, or a time as --since takes
// it). The arguments come from anyone who can reach the port: each is
// bounded and parsed whole, never passed on.
//
// Threads: any (the catalogue is read, not changed).
#pragma once

#include <cstdint>
#include <string>
#include <variant>

struct THistoryQuery {
    char Command = 0;
    int64_t FromMs = 0, ToMs = 0;
};

// The longest argument taken; longer is refused.
constexpr size_t kMaxHistoryArgument = 200;
// An argument that is not there is nullptr. from defaults to a day before
// to, to to now. The reason a query cannot be taken is in Russian (UTF-8).
std::variant<THistoryQuery, std::string> ParseHistoryQuery(const char* name, const char* from,
                                                           const char* to,
                                                           const std::string& series,
                                                           int64_t nowMs);

// What /api/history is asked: the UPS (ups: its name as written; the first
// of the set when not given, as before there were several), the reading
// (name: its command letter or its catalogue description, in any case, as
// --history-csv takes it) and the range (from and to: milliseconds since
// 1970, or a time as --since takes it). The arguments come from anyone who
// can reach the port: each is bounded and parsed whole, never passed on.
//
// Threads: any (the catalogue is read, not changed).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct THistoryQuery {
    std::string Ups;
    char Command = 0;
    int64_t FromMs = 0, ToMs = 0;
};

// The longest argument taken; longer is refused.
constexpr size_t kMaxHistoryArgument = 200;
// The UPS of ups= among the set's names (at least one): the first when it
// is nullptr; none for a name not among them (or too long).
std::optional<std::string> ParseHistoryUps(const char* ups, const std::vector<std::string>& names);
// Why ParseHistoryUps took no UPS, in Russian (UTF-8): it names those there are.
std::string UnknownUpsText(const std::vector<std::string>& names);
// An argument that is not there is nullptr. from defaults to a day before
// to, to to now. series: the readings the history holds of that UPS. The
// reason a query cannot be taken is in Russian (UTF-8).
std::variant<THistoryQuery, std::string> ParseHistoryQuery(const char* ups, const char* name,
                                                           const char* from, const char* to,
                                                           const std::vector<std::string>& upsNames,
                                                           const std::string& series,
                                                           int64_t nowMs);

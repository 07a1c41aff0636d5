#include "http/HistoryQuery.h"

#include <charconv>
#include <cstring>
#include <optional>

#include "history/HistoryReport.h"
#include "support/Cp1251.h"

namespace {

constexpr int64_t kDayMs = 24 * 60 * 60 * 1000;
// Later than any history (the year 9999), so that a sum cannot overflow.
constexpr int64_t kLatestMs = 253402300799000;

std::optional<int64_t> Time(const char* text, bool endOfDay) {
    const size_t length = std::strlen(text);
    int64_t ms = 0;
    const auto [end, error] = std::from_chars(text, text + length, ms);
    if (error == std::errc() && end == text + length)
        return ms >= 0 && ms <= kLatestMs ? std::optional<int64_t>(ms) : std::nullopt;
    return ParseHistoryTime(text, endOfDay);
}

}  // namespace

std::optional<std::string> ParseHistoryUps(const char* ups, const std::vector<std::string>& names) {
    if (!ups) return names.empty() ? std::nullopt : std::optional(names.front());
    if (std::strlen(ups) > kMaxHistoryArgument) return std::nullopt;
    for (const std::string& name : names)
        if (name == ups) return name;
    return std::nullopt;
}

std::string UnknownUpsText(const std::vector<std::string>& names) {
    std::string known;
    for (const std::string& name : names) known += (known.empty() ? "" : ", ") + name;
    return "ups: нет такого ИБП (есть: " + known + ")";
}

std::variant<THistoryQuery, std::string> ParseHistoryQuery(const char* ups, const char* name,
                                                           const char* from, const char* to,
                                                           const std::vector<std::string>& upsNames,
                                                           const std::string& series,
                                                           int64_t nowMs) {
    for (const char* argument : {ups, name, from, to})
        if (argument && std::strlen(argument) > kMaxHistoryArgument)
            return std::string("слишком длинный аргумент");
    THistoryQuery query;
    const std::optional<std::string> chosen = ParseHistoryUps(ups, upsNames);
    if (!chosen) return UnknownUpsText(upsNames);
    query.Ups = *chosen;
    if (!name || !*name) return std::string("нужен name: буква команды или её описание");
    // The page's text is UTF-8; the catalogue's Windows-1251.
    const std::optional<char> command = HistorySeriesByCp1251Name(Utf8ToCp1251(name), series);
    if (!command) return std::string("в истории нет такого показания");
    query.Command = *command;
    const std::optional<int64_t> until = to && *to ? Time(to, true) : std::optional(nowMs);
    if (!until) return std::string("to: нужно время в мс с 1970 года или ГГГГ-ММ-ДД[ ЧЧ:ММ[:СС]]");
    const std::optional<int64_t> since =
        from && *from ? Time(from, false) : std::optional(*until - kDayMs);
    if (!since)
        return std::string("from: нужно время в мс с 1970 года или ГГГГ-ММ-ДД[ ЧЧ:ММ[:СС]]");
    if (*since >= *until) return std::string("from должно быть раньше to");
    query.FromMs = *since;
    query.ToMs = *until;
    return query;
}

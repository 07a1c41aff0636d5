#include "history/HistoryReport.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>

#include "monitor/ReplyPresentation.h"
#include "settings/_globals.h"
#include "support/Cp1251.h"
#include "support/FileWrite.h"

namespace {

constexpr int64_t kSecondMs = 1000;

std::tm Local(int64_t ms) {
    const std::time_t seconds = std::time_t(ms / kSecondMs);
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

std::string TimeText(int64_t ms, const char* format = "%Y-%m-%d %H:%M:%S") {
    const std::tm local = Local(ms);
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

// ISO 8601 with the offset as "+03:00".
std::string IsoTime(int64_t ms) {
    std::string text = TimeText(ms, "%Y-%m-%dT%H:%M:%S%z");
    if (text.size() > 2) text.insert(text.size() - 2, ":");
    return text;
}

int64_t StartOfMonth(int64_t nowMs, bool year) {
    std::tm t = Local(nowMs);
    t.tm_mday = 1;
    if (year) t.tm_mon = 0;
    t.tm_hour = t.tm_min = t.tm_sec = 0;
    t.tm_isdst = -1;
    return int64_t(std::mktime(&t)) * kSecondMs;
}

std::string Duration(int64_t ms) {
    const int64_t seconds = std::max<int64_t>(ms, 0) / kSecondMs;
    const int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    char text[64];
    if (h > 0)
        std::snprintf(text, sizeof text, "%lld ч %02lld мин", (long long)h, (long long)m);
    else if (m > 0)
        std::snprintf(text, sizeof text, "%lld мин %02lld с", (long long)m, (long long)s);
    else
        std::snprintf(text, sizeof text, "%lld с", (long long)s);
    return text;
}

// A value with the point as its decimal point whatever the locale says,
// without trailing zeros.
std::string Number(double value) {
    char text[64];
    const auto [end, error] =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 3);
    std::string s(text, error == std::errc() ? end : text);
    if (s.find('.') != std::string::npos) {
        s.erase(s.find_last_not_of('0') + 1);
        if (s.back() == '.') s.pop_back();
    }
    return s == "-0" ? "0" : s;
}

// Pads to a width in characters (UTF-8 counts one per character).
std::string Pad(const std::string& text, size_t width) {
    size_t chars = 0;
    for (const char c : text) chars += (uint8_t(c) & 0xC0) != 0x80;
    return chars >= width ? text + " " : text + std::string(width - chars, ' ');
}

std::string CauseText(const std::string& cause) {
    if (cause == "L") return "низкое напряжение";
    if (cause == "H") return "высокое напряжение";
    if (cause == "T") return "скачок напряжения";
    if (cause == "R") return "резкое изменение напряжения";
    if (cause == "S") return "тест";
    return "не известна";
}

std::string SelfTestText(const std::string& result) {
    if (result == "OK") return "OK (в порядке)";
    if (result == "BT") return "BT (мала ёмкость батареи)";
    if (result == "NG") return "NG (перегрузка)";
    if (result == "NO") return "NO (теста давно не было)";
    return result;
}

int64_t FailureLength(const TPowerFailure& f) {
    return (f.EndMs > 0 ? f.EndMs : f.SeenMs) - f.StartMs;
}

std::string Summary(const char* label, const std::vector<TPowerFailure>& all, int64_t fromMs) {
    int count = 0;
    int64_t total = 0, longest = 0;
    for (const TPowerFailure& f : all) {
        if (f.StartMs < fromMs) continue;
        ++count;
        total += FailureLength(f);
        longest = std::max(longest, FailureLength(f));
    }
    std::string line = "  " + Pad(label, 16) + std::to_string(count);
    if (count > 0)
        line += ", на батарее " + Duration(total) + ", самое долгое " + Duration(longest);
    return line + "\n";
}

// "11/04/11" (month/day/year, as the UPS keeps it) as a time.
std::optional<int64_t> BatteryDate(const std::string& text) {
    int month = 0, day = 0, year = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%2d/%2d/%2d%c", &month, &day, &year, &tail) != 3 || month < 1 ||
        month > 12 || day < 1 || day > 31)
        return std::nullopt;
    std::tm t{};
    t.tm_year = 100 + year;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return int64_t(std::mktime(&t)) * kSecondMs;
}

std::string Age(int64_t fromMs, int64_t nowMs) {
    const std::tm a = Local(fromMs), b = Local(nowMs);
    int months = (b.tm_year - a.tm_year) * 12 + (b.tm_mon - a.tm_mon) - (b.tm_mday < a.tm_mday);
    if (months < 0) return "дата в будущем";
    return std::to_string(months / 12) + " г. " + std::to_string(months % 12) + " мес.";
}

std::string Description(char command) {
    if (!CommandTable) return "";
    const int row = CommandTable->Locate("Cmd", std::to_string(int(uint8_t(command))), 0);
    return row < 0 ? "" : CommandTable->GetField(row, "Desc", "");
}

int Fail(int err, const std::string& path, const TSqliteError& error) {
    const std::string reason =
        error.SystemErrno ? Cp1251ToUtf8(SystemErrorText(error.SystemErrno)) : error.what();
    WriteAll(err, "ulmora-monitor: история " + path + " не читается: " + reason + "\n");
    return 1;
}

// The file is there: SQLite would otherwise say only that it cannot open it.
bool Exists(int err, const std::string& path) {
    if (access(path.c_str(), F_OK) == 0) return true;
    WriteAll(err, "ulmora-monitor: истории нет: " + path +
                      " (монитор её ещё не вёл, или в настройках [history] Enabled=0)\n");
    return false;
}

}  // namespace

std::string HistoryReportText(THistoryReader& reader, int64_t nowMs) {
    std::string out;
    const std::vector<TPowerFailure> failures = reader.Failures();
    out += "Отключения питания\n";
    out += Summary("в этом месяце:", failures, StartOfMonth(nowMs, false));
    out += Summary("в этом году:", failures, StartOfMonth(nowMs, true));
    out += Summary("всего:", failures, 0);
    if (!failures.empty()) {
        out += "\nПоследние отключения\n  " + Pad("Начало", 21) + Pad("Длительность", 24) +
               Pad("Причина", 29) + Pad("Заряд мин.", 12) + Pad("Время мин.", 12) +
               "Нагрузка макс.\n";
        const size_t first =
            failures.size() > kReportedFailures ? failures.size() - kReportedFailures : 0;
        for (size_t i = first; i < failures.size(); ++i) {
            const TPowerFailure& f = failures[i];
            std::string length = Duration(FailureLength(f));
            if (f.EndMs == 0)
                length = "идёт, " + length;
            else if (!f.EndKnown)
                length = "не менее " + length;
            const auto value = [](const std::optional<double>& v, const char* unit) {
                return v ? Number(*v) + unit : std::string("-");
            };
            out += "  " + Pad(TimeText(f.StartMs), 21) + Pad(length, 24) +
                   Pad(CauseText(f.Cause), 29) + Pad(value(f.MinCharge, " %"), 12) +
                   Pad(value(f.MinRuntime, " мин"), 12) + value(f.MaxLoad, " %") + "\n";
        }
        if (failures.back().EndMs == 0)
            out += "  (\"идёт\": конец ещё не записан; данные до " +
                   TimeText(failures.back().SeenMs) + ")\n";
        if (std::any_of(failures.begin(), failures.end(),
                        [](const TPowerFailure& f) { return f.EndMs > 0 && !f.EndKnown; }))
            out += "  (\"не менее\": монитор не видел конца, длительность до последних данных)\n";
    }

    out += "\nБатарея\n";
    const std::vector<THistoryEvent> dates = reader.Events("BATTERYDATE");
    if (dates.empty()) {
        out += "  дата замены: не известна (команда x не опрашивается)\n";
    } else {
        const std::string& date = dates.back().Detail;
        const auto when = BatteryDate(date);
        out += "  дата замены: " + date +
               (when ? " (" + TimeText(*when, "%Y-%m-%d") + "), возраст " + Age(*when, nowMs)
                     : std::string()) +
               "\n";
    }
    const std::vector<THistoryEvent> tests = reader.Events("SELFTEST");
    if (tests.empty())
        out += "  последний самотест: не известен (команда X не опрашивается)\n";
    else
        out += "  последний самотест: " + SelfTestText(tests.back().Detail) + ", прочитан " +
               TimeText(tests.back().TimeMs) + "\n";
    int replace = 0;
    int64_t lastReplace = 0;
    for (const THistoryEvent& e : reader.Events("ALARM"))
        if (e.Detail.rfind('#', 0) == 0) {
            ++replace;
            lastReplace = e.TimeMs;
        }
    out += "  сигналы \"замените батарею\": " +
           (replace ? std::to_string(replace) + ", последний " + TimeText(lastReplace)
                    : std::string("не было")) +
           "\n";
    return out;
}

std::string HistoryCsvText(const std::vector<THistoryPoint>& points) {
    std::string out = "time,min,mean,max\n";
    for (const THistoryPoint& p : points)
        out += IsoTime(p.TimeMs) + "," + Number(p.Min) + "," + Number(p.Mean) + "," +
               Number(p.Max) + "\n";
    return out;
}

std::optional<int64_t> ParseHistoryTime(const std::string& text, bool endOfDay) {
    std::tm t{};
    int used = 0;
    char separator = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &t.tm_year, &t.tm_mon, &t.tm_mday, &used) != 3 ||
        used != 10)
        return std::nullopt;
    bool dateOnly = true;
    if (text.size() > 10) {
        int more = 0;
        const int fields = std::sscanf(text.c_str() + 10, "%c%2d:%2d%n:%2d%n", &separator,
                                       &t.tm_hour, &t.tm_min, &more, &t.tm_sec, &more);
        if (fields < 3 || (separator != ' ' && separator != 'T') ||
            10 + size_t(more) != text.size())
            return std::nullopt;
        dateOnly = false;
    }
    if (t.tm_mon < 1 || t.tm_mon > 12 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 ||
        t.tm_min > 59 || t.tm_sec > 60)
        return std::nullopt;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    if (dateOnly && endOfDay) t.tm_mday += 1;
    t.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&t);
    if (seconds == std::time_t(-1)) return std::nullopt;
    return int64_t(seconds) * kSecondMs;
}

std::optional<char> HistorySeriesByName(const std::string& name, const std::string& series) {
    if (name.size() == 1 && series.find(name[0]) != std::string::npos) return name[0];
    const std::string wanted = Cp1251ToUpper(LocaleToCp1251(name));
    for (const char command : series)
        if (const std::string d = Description(command); !d.empty() && Cp1251ToUpper(d) == wanted)
            return command;
    return std::nullopt;
}

std::string HistorySeriesList(const std::string& series) {
    std::string out;
    for (const char command : series) {
        const std::string d = Description(command);
        out += "  " + std::string(1, command) + (d.empty() ? "" : " - " + Cp1251ToUtf8(d)) + "\n";
    }
    return out;
}

int RunHistoryReport(const std::string& path, int out, int err) {
    if (!Exists(err, path)) return 1;
    try {
        THistoryReader reader(path);
        const int64_t now = int64_t(std::time(nullptr)) * kSecondMs;
        const int64_t latest = reader.LatestMs();
        std::string text = "История ИБП: " + path + "\n";
        if (latest > 0) text += "Последние данные: " + TimeText(latest) + "\n";
        WriteAll(out, text + "\n" + HistoryReportText(reader, now));
        return 0;
    } catch (const TSqliteError& error) {
        return Fail(err, path, error);
    }
}

int RunHistoryCsv(const std::string& path, const std::string& name, const std::string& since,
                  const std::string& until, int out, int err) {
    const auto from = since.empty() ? std::optional<int64_t>(0) : ParseHistoryTime(since, false);
    const auto to =
        until.empty() ? std::optional<int64_t>(INT64_MAX) : ParseHistoryTime(until, true);
    if (!from || !to) {
        WriteAll(err, "ulmora-monitor: время \"" + (from ? until : since) +
                          "\" не понято: нужно ГГГГ-ММ-ДД или ГГГГ-ММ-ДД ЧЧ:ММ[:СС]\n");
        return 2;
    }
    if (!Exists(err, path)) return 1;
    try {
        THistoryReader reader(path);
        const std::string series = reader.Series();
        const std::optional<char> command = HistorySeriesByName(name, series);
        if (!command) {
            WriteAll(err, "ulmora-monitor: в истории " + path + " нет показания \"" + name + "\"" +
                              (series.empty() ? "; она пока пуста\n"
                                              : "; есть:\n" + HistorySeriesList(series)));
            return 2;
        }
        WriteAll(out, HistoryCsvText(reader.Points(*command, *from, *to, reader.TierFor(*from))));
        return 0;
    } catch (const TSqliteError& error) {
        return Fail(err, path, error);
    }
}

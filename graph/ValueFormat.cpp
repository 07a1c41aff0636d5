#include "graph/ValueFormat.h"

#include <langinfo.h>
#include <locale.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

std::atomic<char> DecimalSeparator{'.'};

namespace {

// A checked format cut into the literal text before the conversion (with "%%"
// already turned into "%"), the conversion itself and the literal text after.
struct TFormatParts {
    std::string Prefix;
    std::string Conversion;
    std::string Suffix;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Index just past at most two digits starting at i.
size_t SkipUpToTwoDigits(const std::string& fmt, size_t i) {
    for (int n = 0; n < 2 && i < fmt.size() && IsDigit(fmt[i]); ++n) ++i;
    return i;
}

std::optional<TFormatParts> SplitValueFormat(const std::string& fmt) {
    constexpr std::string_view kFlags = "-+ #0";
    constexpr std::string_view kConversions = "fFeEgG";
    TFormatParts parts;
    std::string* literal = &parts.Prefix;
    bool haveConversion = false;
    size_t i = 0;
    while (i < fmt.size()) {
        const char c = fmt[i];
        // An embedded NUL would cut the text short inside the C library.
        if (c == '\0') return std::nullopt;
        if (c != '%') {
            literal->push_back(c);
            ++i;
            continue;
        }
        if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
            literal->push_back('%');
            i += 2;
            continue;
        }
        if (haveConversion) return std::nullopt;
        size_t j = i + 1;
        while (j < fmt.size() && kFlags.find(fmt[j]) != std::string_view::npos) ++j;
        j = SkipUpToTwoDigits(fmt, j);
        if (j < fmt.size() && fmt[j] == '.') j = SkipUpToTwoDigits(fmt, j + 1);
        if (j >= fmt.size() || kConversions.find(fmt[j]) == std::string_view::npos)
            return std::nullopt;
        parts.Conversion = fmt.substr(i, j + 1 - i);
        haveConversion = true;
        literal = &parts.Suffix;
        i = j + 1;
    }
    if (!haveConversion) return std::nullopt;
    return parts;
}

// The number through one checked conversion, always with '.' as the decimal
// point whatever LC_NUMERIC the process has, then with DecimalSeparator.
std::string FormatNumber(const std::string& conversion, double v) {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    const locale_t previous = uselocale(cLocale);
    // Width and precision are at most 99, so %99.99f of the largest double
    // (309 integer digits) still fits.
    char buffer[512];
    int length = std::snprintf(buffer, sizeof buffer, conversion.c_str(), v);
    uselocale(previous);
    if (length < 0) length = 0;
    if (size_t(length) >= sizeof buffer) length = sizeof buffer - 1;
    std::string text(buffer, size_t(length));
    const char separator = DecimalSeparator.load();
    if (separator != '.')
        if (const size_t point = text.find('.'); point != std::string::npos)
            text[point] = separator;
    return text;
}

}  // namespace

void TakeSystemDecimalSeparator() {
    char separator = '.';
    if (const locale_t environment = newlocale(LC_NUMERIC_MASK, "", locale_t(0))) {
        const char* point = nl_langinfo_l(RADIXCHAR, environment);
        if (point && std::strlen(point) == 1) separator = point[0];
        freelocale(environment);
    }
    DecimalSeparator = separator;
}

bool IsSafeValueFormat(const std::string& fmt) { return SplitValueFormat(fmt).has_value(); }

std::string FormatValue(const std::string& fmt, double v) {
    const std::optional<TFormatParts> parts = SplitValueFormat(fmt);
    if (!parts) return kUnsafeFormatMark + FormatValue(kDefaultValueFormat, v);
    return parts->Prefix + FormatNumber(parts->Conversion, v) + parts->Suffix;
}

#include "support/Cp1251.h"

#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <locale>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// The converters this thread has opened, kept open: opening one looks up and
// loads its conversion module, and closing the last user unloads it again,
// which made every conversion cost a module load. A converter is not shared
// between threads.
class TConverters {
public:
    ~TConverters() {
        for (const TEntry& entry : FEntries) iconv_close(entry.Cd);
    }
    // Ready for a new text: any shift state of the last one is reset.
    iconv_t Get(const char* to, const char* from) {
        for (const TEntry& entry : FEntries)
            if (entry.To == to && entry.From == from) {
                iconv(entry.Cd, nullptr, nullptr, nullptr, nullptr);
                return entry.Cd;
            }
        const iconv_t cd = iconv_open(to, from);
        if (cd == iconv_t(-1)) throw std::runtime_error("iconv cannot convert text");
        FEntries.push_back({to, from, cd});
        return cd;
    }

private:
    struct TEntry {
        std::string To, From;
        iconv_t Cd;
    };
    std::vector<TEntry> FEntries;
};

// This thread's converters. The pointer has no destructor, so a conversion in
// an exit handler that runs after the thread's objects are gone still works
// (on a new set, never freed then).
thread_local TConverters* t_converters = nullptr;
struct TConvertersCloser {
    ~TConvertersCloser() { delete std::exchange(t_converters, nullptr); }
};
thread_local TConvertersCloser t_closer;

TConverters& Converters() {
    (void)&t_closer;  // registers the closer for this thread
    if (!t_converters) t_converters = new TConverters;
    return *t_converters;
}

// Runs iconv over the whole text; an unconvertible input byte becomes `bad`.
std::string Convert(const char* to, const char* from, std::string_view text, const char* bad) {
    iconv_t cd = Converters().Get(to, from);
    std::string out;
    out.reserve(text.size() * 2);
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char buffer[256];
    while (inLeft > 0) {
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        const size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer, size_t(outPtr - buffer));
        if (r == size_t(-1) && errno != E2BIG) {
            // EILSEQ or EINVAL: skip one input byte (for UTF-8, the rest of the
            // broken sequence is skipped byte by byte as well).
            out += bad;
            ++in;
            --inLeft;
        }
    }
    return out;
}

// Upper-case image of every Windows-1251 byte, worked out once through the
// Unicode case rules of a UTF-8 locale.
const std::array<char, 256>& UpperTable() {
    static const std::array<char, 256> table = [] {
        std::array<char, 256> t{};
        std::locale loc;
        try {
            loc = std::locale("C.UTF-8");
        } catch (const std::runtime_error&) {
            loc = std::locale::classic();
        }
        const auto& ctype = std::use_facet<std::ctype<wchar_t>>(loc);
        for (int i = 0; i < 256; ++i) {
            t[i] = char(i);
            const std::string one(1, char(i));
            const std::string u32 = Convert("UTF-32LE", "WINDOWS-1251", one, "");
            if (u32.size() != 4) continue;
            char32_t code = 0;
            for (int b = 3; b >= 0; --b) code = (code << 8) | uint8_t(u32[b]);
            const char32_t up = char32_t(ctype.toupper(wchar_t(code)));
            if (up == code) continue;
            std::string upBytes(4, '\0');
            for (int b = 0; b < 4; ++b) upBytes[b] = char((up >> (8 * b)) & 0xFF);
            const std::string back = Convert("WINDOWS-1251", "UTF-32LE", upBytes, "");
            if (back.size() == 1) t[i] = back[0];
        }
        return t;
    }();
    return table;
}

}  // namespace

std::string Cp1251ToUtf8(std::string_view text) {
    return Convert("UTF-8", "WINDOWS-1251", text, "?");
}

std::string Utf8ToCp1251(std::string_view text) {
    return Convert("WINDOWS-1251//TRANSLIT", "UTF-8", text, "?");
}

std::string LocaleToCp1251(std::string_view text) {
    // A locale's codeset holds ASCII as Windows-1251 does (the C library
    // runs no locale in any other), so ASCII text, the C library's own words
    // outside a translated locale, stands as it is: no converter opened for
    // it, as a port retried every few seconds would open one each time.
    if (std::all_of(text.begin(), text.end(), [](char c) { return uint8_t(c) < 0x80; }))
        return std::string(text);
    const char* codeset = nl_langinfo(CODESET);
    try {
        return Convert("WINDOWS-1251//TRANSLIT", codeset && *codeset ? codeset : "UTF-8", text,
                       "?");
    } catch (const std::runtime_error&) {
        return Convert("WINDOWS-1251//TRANSLIT", "UTF-8", text, "?");
    }
}

std::string SystemErrorText(int error) {
    char buffer[256];
    // The GNU strerror_r may return a static text instead of filling buffer.
    return LocaleToCp1251(strerror_r(error, buffer, sizeof buffer));
}

size_t Utf8SequenceLength(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return uint8_t(text[k]); };
    const uint8_t lead = byte(i);
    if (lead < 0x80) return 1;
    size_t length;
    uint8_t low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else
        return 0;
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < length; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return length;
}

namespace {

// Valid UTF-8 with at least one character outside ASCII.
bool IsUtf8WithNonAscii(std::string_view text) {
    bool nonAscii = false;
    for (size_t i = 0; i < text.size();) {
        if (uint8_t(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const size_t length = Utf8SequenceLength(text, i);
        if (length == 0) return false;
        nonAscii = true;
        i += length;
    }
    return nonAscii;
}

}  // namespace

namespace {

void AppendEscapedByte(std::string& out, uint8_t b) {
    static const char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
}

bool PrintableAscii(uint8_t b) { return b >= 0x20 && b < 0x7F && b != '\\'; }

}  // namespace

std::string EscapedBytes(std::string_view bytes) {
    std::string out;
    for (const char c : bytes)
        if (PrintableAscii(uint8_t(c)))
            out += c;
        else
            AppendEscapedByte(out, uint8_t(c));
    return out;
}

std::string OutsideTextForLog(std::string_view bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        const auto b = uint8_t(bytes[i]);
        if (b < 0x80) {
            if (PrintableAscii(b))
                out += char(b);
            else
                AppendEscapedByte(out, b);
            ++i;
            continue;
        }
        const size_t length = Utf8SequenceLength(bytes, i);
        const std::string_view character = bytes.substr(i, length ? length : 1);
        // A character that Windows-1251 holds goes in as one; the rest keep
        // their bytes, escaped, so that nothing is lost or made up.
        const std::string converted =
            length ? Convert("WINDOWS-1251", "UTF-8", character, "") : std::string();
        if (converted.size() == 1)
            out += converted;
        else
            for (const char c : character) AppendEscapedByte(out, uint8_t(c));
        i += character.size();
    }
    return out;
}

std::string UpsTextForDisplay(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto b = uint8_t(c);
        if (b < 0x20 || b == 0x7F || b == '\\' || b == 0x98)
            AppendEscapedByte(out, b);
        else
            out += c;
    }
    return out;
}

std::string FileTextToCp1251(std::string_view bytes) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        return Utf8ToCp1251(bytes.substr(kByteOrderMark.size()));
    if (IsUtf8WithNonAscii(bytes)) return Utf8ToCp1251(bytes);
    return std::string(bytes);
}

char Cp1251ToUpper(char c) { return UpperTable()[uint8_t(c)]; }

std::string Cp1251ToUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = Cp1251ToUpper(c);
    return out;
}

bool Cp1251EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Cp1251ToUpper(a[i]) != Cp1251ToUpper(b[i])) return false;
    return true;
}

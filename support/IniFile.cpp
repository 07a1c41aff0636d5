#include "support/IniFile.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "support/Cp1251.h"

namespace {

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// The key of a "key=value" line; nullopt for a line without '='.
std::optional<std::string_view> KeyOf(std::string_view line) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return Trim(line.substr(0, eq));
}

std::string_view ValueOf(std::string_view line) { return Trim(line.substr(line.find('=') + 1)); }

using TFileCloser = int (*)(std::FILE*);

}  // namespace

std::optional<int> ParseIniInteger(std::string_view Text) {
    bool negative = false;
    if (!Text.empty() && (Text.front() == '-' || Text.front() == '+')) {
        negative = Text.front() == '-';
        Text.remove_prefix(1);
    }
    int base = 10;
    if (!Text.empty() && Text.front() == '$') {
        base = 16;
        Text.remove_prefix(1);
    } else if (Text.size() >= 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
        base = 16;
        Text.remove_prefix(2);
    }
    if (Text.empty()) return std::nullopt;
    int64_t value = 0;
    for (const char c : Text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * base + digit;
        if (value > int64_t(INT32_MAX) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
    return int(value);
}

TIniFile::TIniFile(bool StripQuotes) : StripQuotes(StripQuotes) {}

void TIniFile::Clear() { Sections.clear(); }

void TIniFile::LoadFromFile(const std::string& FileName) {
    Clear();
    std::unique_ptr<std::FILE, TFileCloser> file(std::fopen(FileName.c_str(), "rb"), &std::fclose);
    if (!file) {
        if (errno == ENOENT) return;
        throw std::runtime_error(std::strerror(errno));
    }
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;)
        text.append(buffer, n);
    if (std::ferror(file.get())) throw std::runtime_error(std::strerror(errno ? errno : EIO));
    SetText(text);
}

void TIniFile::SaveToFile(const std::string& FileName) const {
    std::unique_ptr<std::FILE, TFileCloser> file(std::fopen(FileName.c_str(), "wb"), &std::fclose);
    if (!file) throw std::runtime_error(std::strerror(errno));
    const std::string text = GetText();
    if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() ||
        std::fflush(file.get()) != 0)
        throw std::runtime_error(std::strerror(errno ? errno : EIO));
}

void TIniFile::SetText(std::string_view Text) {
    Clear();
    while (!Text.empty()) {
        const size_t end = Text.find('\n');
        const std::string_view line = Trim(Text.substr(0, end));  // a CR before the LF is trimmed
        Text.remove_prefix(end == std::string_view::npos ? Text.size() : end + 1);
        if (line.empty() || line.front() == ';') continue;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']')
            Sections.push_back({std::string(Trim(line.substr(1, line.size() - 2))), {}});
        else if (!Sections.empty()) {
            // An entry is kept as key=value with both trimmed; a line without
            // '=' is kept as it stands.
            const size_t eq = line.find('=');
            if (eq == std::string_view::npos)
                Sections.back().Lines.emplace_back(line);
            else
                Sections.back().Lines.push_back(std::string(Trim(line.substr(0, eq))) + "=" +
                                                std::string(Trim(line.substr(eq + 1))));
        }
    }
}

std::string TIniFile::GetText() const {
    std::string text;
    for (const TSection& section : Sections) {
        text += "[" + section.Name + "]\r\n";
        for (const std::string& line : section.Lines) text += line + "\r\n";
        text += "\r\n";
    }
    return text;
}

int TIniFile::SectionIndex(const std::string& Section) const {
    for (size_t i = 0; i < Sections.size(); ++i)
        if (Cp1251EqualNoCase(Sections[i].Name, Section)) return int(i);
    return -1;
}

std::optional<std::pair<size_t, size_t>> TIniFile::FindLine(const std::string& Section,
                                                            const std::string& Key) const {
    const int section = SectionIndex(Section);
    if (section < 0) return std::nullopt;
    const std::vector<std::string>& lines = Sections[size_t(section)].Lines;
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto key = KeyOf(lines[i]);
        if (key && Cp1251EqualNoCase(*key, Key)) return std::pair(size_t(section), i);
    }
    return std::nullopt;
}

bool TIniFile::SectionExists(const std::string& Section) const {
    return SectionIndex(Section) >= 0;
}

bool TIniFile::ValueExists(const std::string& Section, const std::string& Key) const {
    return FindLine(Section, Key).has_value();
}

std::string TIniFile::ReadString(const std::string& Section, const std::string& Key,
                                 const std::string& Default) const {
    const auto found = FindLine(Section, Key);
    if (!found) return Default;
    std::string_view value = ValueOf(Sections[found->first].Lines[found->second]);
    if (StripQuotes && value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return std::string(value);
}

int TIniFile::ReadInteger(const std::string& Section, const std::string& Key, int Default) const {
    if (!ValueExists(Section, Key)) return Default;
    return ParseIniInteger(ReadString(Section, Key, "")).value_or(Default);
}

bool TIniFile::ReadBool(const std::string& Section, const std::string& Key, bool Default) const {
    return ReadInteger(Section, Key, Default ? 1 : 0) != 0;
}

void TIniFile::WriteString(const std::string& Section, const std::string& Key,
                           const std::string& Value) {
    std::string line = Key + "=" + Value;
    if (const auto found = FindLine(Section, Key)) {
        Sections[found->first].Lines[found->second] = std::move(line);
        return;
    }
    int section = SectionIndex(Section);
    if (section < 0) {
        Sections.push_back({Section, {}});
        section = int(Sections.size()) - 1;
    }
    Sections[size_t(section)].Lines.push_back(std::move(line));
}

void TIniFile::WriteInteger(const std::string& Section, const std::string& Key, int Value) {
    WriteString(Section, Key, std::to_string(Value));
}

void TIniFile::WriteBool(const std::string& Section, const std::string& Key, bool Value) {
    WriteString(Section, Key, Value ? "1" : "0");
}

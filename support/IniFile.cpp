/*
 * Holds an INI file in memory as an ordered list of sections with their text lines, plus
 * upper-cased indexes that make lookups case-insensitive. Loading converts the bytes to
 * Windows-1251 unless told otherwise and rebuilds everything through SetText; saving writes
 * GetText's result to a temporary file and renames it into place. Comment lines and blank lines
 * are dropped on load, so a load and save loses them. Typed reads and writes rest on ReadString
 * and WriteString, which find their line through FindLine. Reads also record the key in FAsked, so
 * UnaskedKeys is meaningful only after the program has read its settings.
 */
#include "support/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "support/Cp1251.h"
#include "support/FileWrite.h"

namespace {

// Without the cast, Cyrillic bytes would be negative where char is signed and would be trimmed as
// blanks.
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

// For a line without '=', npos + 1 wraps to 0 and the whole line comes back; indexed lines do hold
// one.
std::string_view ValueOf(std::string_view line) { return Trim(line.substr(line.find('=') + 1)); }

// The name of a "[section]" line, which may be followed by a ';' comment;
// nullopt for any other line.
std::optional<std::string_view> SectionNameOf(std::string_view line) {
    if (line.size() < 2 || line.front() != '[') return std::nullopt;
    if (line.back() == ']') return Trim(line.substr(1, line.size() - 2));
    // Each ';' is tried in turn because a name may hold one: in "[a;b] ; note" the first leaves
    // "[a", which is no header, and the second leaves "[a;b]", so the name is a;b.
    for (size_t semicolon = line.find(';'); semicolon != std::string_view::npos;
         semicolon = line.find(';', semicolon + 1)) {
        const std::string_view head = Trim(line.substr(0, semicolon));
        if (head.size() >= 2 && head.back() == ']') return Trim(head.substr(1, head.size() - 2));
    }
    return std::nullopt;
}

using TFileCloser = int (*)(std::FILE*);

}  // namespace

// The sign comes before the base prefix: "-$1F" is read as negative, then base 16, then 31, giving
// -31. Blanks, trailing characters or a missing digit give nullopt.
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
        // Checked after each digit, so a long number cannot overflow the 64-bit value. The limit
        // is one above INT32_MAX to let the digits of -2147483648 through; the same number without
        // the minus is refused after the loop.
        if (value > int64_t(INT32_MAX) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
    return int(value);
}

TIniFile::TIniFile(bool StripQuotes) : StripQuotes(StripQuotes) {}

// FAsked is left alone, so keys asked before a reload still count as asked.
void TIniFile::Clear() {
    Sections.clear();
    SectionIndexByName.clear();
}

// Only a file that does not exist gives nullopt; any other failure to open or read throws the
// system's text.
std::optional<std::string> TIniFile::ReadFileBytes(const std::string& FileName) {
    std::unique_ptr<std::FILE, TFileCloser> file(std::fopen(FileName.c_str(), "rb"), &std::fclose);
    if (!file) {
        if (errno == ENOENT) return std::nullopt;
        throw std::runtime_error(SystemErrorText(errno));
    }
    std::string bytes;
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;)
        bytes.append(buffer, n);
    if (std::ferror(file.get())) throw std::runtime_error(SystemErrorText(errno ? errno : EIO));
    return bytes;
}

void TIniFile::LoadFromFile(const std::string& FileName, bool AsIs) {
    // Cleared first, so a missing file or a failed read leaves the object empty, not holding the
    // previous file's values.
    Clear();
    if (const std::optional<std::string> bytes = ReadFileBytes(FileName))
        LoadFromBytes(*bytes, AsIs);
}

void TIniFile::LoadFromBytes(std::string_view Bytes, bool AsIs) {
    if (!AsIs) {
        SetText(FileTextToCp1251(Bytes));
        return;
    }
    // The mark would keep the first line from starting with '[', and that section's header would
    // be lost.
    if (Bytes.starts_with("\xEF\xBB\xBF")) Bytes.remove_prefix(3);
    SetText(Bytes);
}

void TIniFile::SaveToFile(const std::string& FileName) const {
    const std::string text = GetText();
    // The temporary file lies beside the target because rename cannot cross file systems; the
    // process id keeps two processes from sharing one name.
    const std::string temp = FileName + "." + std::to_string(::getpid()) + ".tmp";
    const auto fail = [&](int error) {
        ::unlink(temp.c_str());
        throw std::runtime_error(SystemErrorText(error));
    };
    ::unlink(temp.c_str());  // left by a save that was cut short
    // O_EXCL makes the open fail if something has taken the name since the unlink. That failure
    // throws directly instead of through fail, which would delete a file this call did not create.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) throw std::runtime_error(SystemErrorText(errno));
    struct stat old {};
    // The rename puts a new file in place of the old one, so the old permissions are copied over;
    // a first save keeps 0666 less the umask.
    if (::stat(FileName.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);
    if (const int error = WriteAll(fd, text); error != 0) {
        ::close(fd);
        fail(error);
    }
    // On disk before it replaces the old file, so a power cut leaves one of the two.
    if (::fsync(fd) != 0) {
        // Saved before close, which may change errno.
        const int error = errno;
        ::close(fd);
        fail(error);
    }
    if (::close(fd) != 0) fail(errno);
    if (::rename(temp.c_str(), FileName.c_str()) != 0) fail(errno);
}

void TIniFile::AddSection(std::string Name) {
    // try_emplace keeps the first of several sections with the same name. Later ones stay in the
    // list and are saved again, but lookups do not reach them. The stored positions stay valid
    // because sections are only appended or all cleared together.
    SectionIndexByName.try_emplace(Cp1251ToUpper(Name), Sections.size());
    Sections.push_back({std::move(Name), {}, {}});
}

void TIniFile::AddLine(TSection& Section, std::string Line) {
    // As with sections, the first of duplicate keys is the one that lookups find. A line without
    // '=' is kept but not indexed.
    if (const auto key = KeyOf(Line))
        Section.KeyIndex.try_emplace(Cp1251ToUpper(*key), Section.Lines.size());
    Section.Lines.push_back(std::move(Line));
}

void TIniFile::SetText(std::string_view Text) {
    Clear();
    while (!Text.empty()) {
        const size_t end = Text.find('\n');
        const std::string_view line = Trim(Text.substr(0, end));  // a CR before the LF is trimmed
        // A last line without a line feed takes all the remaining text, which ends the loop.
        Text.remove_prefix(end == std::string_view::npos ? Text.size() : end + 1);
        if (line.empty() || line.front() == ';') continue;
        if (const auto name = SectionNameOf(line))
            AddSection(std::string(*name));
        else if (!Sections.empty()) {
            // An entry is kept as key=value with both trimmed; a line without
            // '=' is kept as it stands.
            const size_t eq = line.find('=');
            // Lines ahead of the first section header never get here and are dropped.
            if (eq == std::string_view::npos)
                AddLine(Sections.back(), std::string(line));
            else
                AddLine(Sections.back(), std::string(Trim(line.substr(0, eq))) + "=" +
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
    const auto found = SectionIndexByName.find(Cp1251ToUpper(Section));
    return found == SectionIndexByName.end() ? -1 : int(found->second);
}

std::optional<std::pair<size_t, size_t>> TIniFile::FindLine(const std::string& Section,
                                                            const std::string& Key) const {
    const int section = SectionIndex(Section);
    if (section < 0) return std::nullopt;
    const auto& index = Sections[size_t(section)].KeyIndex;
    const auto found = index.find(Cp1251ToUpper(Key));
    if (found == index.end()) return std::nullopt;
    return std::pair(size_t(section), found->second);
}

bool TIniFile::SectionExists(const std::string& Section) const {
    return SectionIndex(Section) >= 0;
}

std::vector<std::string> TIniFile::SectionNames() const {
    std::vector<std::string> names;
    for (const TSection& section : Sections) names.push_back(section.Name);
    return names;
}

namespace {
// One observer serves every TIniFile in the process; being a local static, it is constructed on
// first use.
TIniFile::TKeyObserver& KeyObserver() {
    static TIniFile::TKeyObserver observer;
    return observer;
}
}  // namespace

void TIniFile::ObserveKeys(TKeyObserver Observer) { KeyObserver() = std::move(Observer); }

// The observer hears every request, repeats included: ReadInteger on a present key reports it
// three times, by itself, through ValueExists and through ReadString. FAsked keeps one record, in
// the spelling of the first request.
void TIniFile::Asked(const std::string& Section, const std::string& Key) const {
    if (KeyObserver()) KeyObserver()(Section, Key);
    FAsked.try_emplace({Cp1251ToUpper(Section), Cp1251ToUpper(Key)}, Section, Key);
}

// Reported in file order and in the file's own spelling; a duplicate key that was not asked for
// appears once for each of its lines.
std::vector<std::pair<std::string, std::string>> TIniFile::UnaskedKeys() const {
    std::vector<std::pair<std::string, std::string>> keys;
    for (const TSection& section : Sections) {
        const std::string upper = Cp1251ToUpper(section.Name);
        for (const std::string& line : section.Lines)
            if (const auto key = KeyOf(line);
                key && !FAsked.count({upper, Cp1251ToUpper(std::string(*key))}))
                keys.emplace_back(section.Name, std::string(*key));
    }
    return keys;
}

std::vector<std::pair<std::string, std::string>> TIniFile::AskedKeys() const {
    std::vector<std::pair<std::string, std::string>> keys;
    for (const auto& [upper, asked] : FAsked) keys.push_back(asked);
    return keys;
}

bool TIniFile::ValueExists(const std::string& Section, const std::string& Key) const {
    Asked(Section, Key);
    return FindLine(Section, Key).has_value();
}

std::string TIniFile::ReadString(const std::string& Section, const std::string& Key,
                                 const std::string& Default) const {
    Asked(Section, Key);
    const auto found = FindLine(Section, Key);
    // The default is returned as given, without the quote and comment handling below.
    if (!found) return Default;
    const std::string_view value = ValueOf(Sections[found->first].Lines[found->second]);
    return StripQuotes ? ValueWithoutComment(value) : std::string(value);
}

// For "a;b" ; note the ';' inside the quotes is passed over, the one after the blank ends the
// value, and trimming and unquoting leave a;b. An unquoted a;b stays whole, as no blank precedes
// its ';'. A quote that is never closed hides any later ';'.
std::string TIniFile::ValueWithoutComment(std::string_view raw) {
    size_t end = raw.size();
    char quote = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ';' && i > 0 && (raw[i - 1] == ' ' || raw[i - 1] == '\t')) {
            end = i;
            break;
        }
    }
    std::string_view value = raw.substr(0, end);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // The size check keeps a lone quote character from matching itself and making size() - 2 wrap.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return std::string(value);
}

int TIniFile::ReadInteger(const std::string& Section, const std::string& Key, int Default) const {
    Asked(Section, Key);
    if (!ValueExists(Section, Key)) return Default;
    // Text that is no integer gives Default, just as an absent key does.
    return ParseIniInteger(ReadString(Section, Key, "")).value_or(Default);
}

bool TIniFile::ReadBool(const std::string& Section, const std::string& Key, bool Default) const {
    // Any non-zero number is true, while a word such as yes does not parse and gives Default.
    return ReadInteger(Section, Key, Default ? 1 : 0) != 0;
}

void TIniFile::WriteString(const std::string& Section, const std::string& Key,
                           const std::string& Value) {
    std::string line = Key + "=" + Value;
    if (const auto found = FindLine(Section, Key)) {
        // The line keeps its position, so KeyIndex needs no update; the key takes the caller's
        // spelling.
        Sections[found->first].Lines[found->second] = std::move(line);
        return;
    }
    int section = SectionIndex(Section);
    if (section < 0) {
        AddSection(Section);
        // AddSection appends, so the new section is the last one.
        section = int(Sections.size()) - 1;
    }
    AddLine(Sections[size_t(section)], std::move(line));
}

void TIniFile::WriteInteger(const std::string& Section, const std::string& Key, int Value) {
    WriteString(Section, Key, std::to_string(Value));
}

void TIniFile::WriteBool(const std::string& Section, const std::string& Key, bool Value) {
    // Written as digits because ReadBool reads through ReadInteger, which would not parse a word.
    WriteString(Section, Key, Value ? "1" : "0");
}

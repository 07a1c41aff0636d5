// INI text held in memory, read and written whole: the settings file and the
// window placement file forms.pos.
//
// Reading: a file written by a UTF-8 editor (byte-order mark, or UTF-8 text)
// is converted to Windows-1251 first. Lines are trimmed; blank lines, lines
// starting with ';' and lines before the first "[section]" are dropped; a
// section line may end in a ';' comment; a line inside a section without
// '=' is kept as it is. Section and key names match without regard to case
// (Windows-1251 letters included); the first match wins. Writing: sections
// keep their order, a new key goes to the end of its section and a new
// section to the end of the text; each section is followed by an empty line.
// Lines end in CR LF, and a save replaces the file whole or leaves it as it
// was. Lookups go through an index, so large files read fast.
//
// Not thread-safe: one object belongs to one thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class TIniFile {
public:
    // StripQuotes: a value enclosed in a matching pair of double or single
    // quotes loses them on reading (the settings file's rule), and a comment
    // after it (ValueWithoutComment) goes too.
    explicit TIniFile(bool StripQuotes = false);

    // The settings file's rule for a value: up to a ';' that follows a blank
    // outside quotes, trimmed, and without the quotes around it.
    static std::string ValueWithoutComment(std::string_view raw);

    // A missing file gives an empty text; any other failure throws
    // std::runtime_error with the system's text (Windows-1251). AsIs keeps
    // the file's bytes as they are (a UTF-8 byte-order mark aside), for
    // values that go to the network rather than to the screen.
    void LoadFromFile(const std::string& FileName, bool AsIs = false);
    // The same from a file's bytes read earlier.
    void LoadFromBytes(std::string_view Bytes, bool AsIs = false);
    // A file's bytes; nullopt when it does not exist; any other failure
    // throws std::runtime_error with the system's text (Windows-1251).
    static std::optional<std::string> ReadFileBytes(const std::string& FileName);
    // Writes a new file beside the old one and renames it over it, so a
    // failure (a full disk, say) leaves the old file as it was. Throws
    // std::runtime_error with the system's text on failure.
    void SaveToFile(const std::string& FileName) const;
    void SetText(std::string_view Text);
    std::string GetText() const;
    void Clear();

    bool SectionExists(const std::string& Section) const;
    // Every section's name as written, in file order.
    std::vector<std::string> SectionNames() const;
    bool ValueExists(const std::string& Section, const std::string& Key) const;
    std::string ReadString(const std::string& Section, const std::string& Key,
                           const std::string& Default) const;
    // Decimal, or hexadecimal after "$", "0x" or "0X"; anything else, or a
    // missing key, gives Default.
    int ReadInteger(const std::string& Section, const std::string& Key, int Default) const;
    // An integer: 0 is false, any other number true.
    bool ReadBool(const std::string& Section, const std::string& Key, bool Default) const;

    // While set, every key a TIniFile is asked for is told to this observer
    // as well: the tests list the keys the settings loaders know. Set and
    // cleared by one thread while no other reads settings.
    using TKeyObserver = std::function<void(const std::string& Section, const std::string& Key)>;
    static void ObserveKeys(TKeyObserver Observer);
    // Every "key=value" line whose key no reading has asked for, as
    // (section, key) as written, in file order: a misspelt key, say.
    std::vector<std::pair<std::string, std::string>> UnaskedKeys() const;
    // Every (section, key) a reading has asked for, spelt as asked, whether
    // the text holds it or not.
    std::vector<std::pair<std::string, std::string>> AskedKeys() const;

    void WriteString(const std::string& Section, const std::string& Key, const std::string& Value);
    void WriteInteger(const std::string& Section, const std::string& Key, int Value);
    // Written as "1" or "0".
    void WriteBool(const std::string& Section, const std::string& Key, bool Value);

private:
    struct TSection {
        std::string Name;
        std::vector<std::string> Lines;  // trimmed, "key=value" or anything without '='
        // Upper-cased key -> index of its first line.
        std::unordered_map<std::string, size_t> KeyIndex;
    };
    void AddSection(std::string Name);
    void AddLine(TSection& Section, std::string Line);
    int SectionIndex(const std::string& Section) const;  // -1 when missing
    void Asked(const std::string& Section, const std::string& Key) const;
    // (section index, line index) of the first line with that key.
    std::optional<std::pair<size_t, size_t>> FindLine(const std::string& Section,
                                                      const std::string& Key) const;

    std::vector<TSection> Sections;
    std::unordered_map<std::string, size_t> SectionIndexByName;  // upper-cased name -> first
    bool StripQuotes;
    // What the readings asked for: upper-cased (section, key) -> as asked.
    mutable std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>>
        FAsked;
};

// The whole text as an int32: optional sign, then decimal digits, or hex
// digits after "$", "0x" or "0X". nullopt for anything else, out-of-range
// numbers included.
std::optional<int> ParseIniInteger(std::string_view Text);

#include "tables/MyTablesLite.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>

#include "support/Cp1251.h"

namespace {

constexpr char kCtrlZ = '\x1A';

std::string FileErrorText(int error) {
    if (error == ENOENT) return "File not found";
    return SystemErrorText(error);
}

using TFileCloser = int (*)(std::FILE*);

// The table file's text, read whole and handed out line by line. A line comes
// back without its LF and with every CR removed: a CR before the LF belongs to
// the line end, and a lone CR is dropped. Ctrl-Z ends the file. A file saved
// by a UTF-8 editor is converted to Windows-1251 first.
class TTextLineReader {
public:
    explicit TTextLineReader(const std::string& fileName) {
        std::unique_ptr<std::FILE, TFileCloser> file(std::fopen(fileName.c_str(), "rb"),
                                                     &std::fclose);
        if (!file) throw ETableError(FileErrorText(errno));
        std::string bytes;
        char buffer[65536];
        errno = 0;
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;)
            bytes.append(buffer, n);
        // A directory opens but cannot be read (EISDIR), for example.
        if (std::ferror(file.get())) throw ETableError(FileErrorText(errno ? errno : EIO));
        Text = FileTextToCp1251(bytes);
        if (const size_t z = Text.find(kCtrlZ); z != std::string::npos) Text.resize(z);
    }

    // False at the end of the file (line is then empty).
    bool ReadLine(std::string& line) {
        line.clear();
        if (Pos >= Text.size()) return false;
        const size_t end = std::min(Text.find('\n', Pos), Text.size());
        line.reserve(end - Pos);
        for (size_t i = Pos; i < end; ++i)
            if (Text[i] != '\r') line += Text[i];
        Pos = end + 1;
        ++LineNumber;
        return true;
    }

    void Rewind() {
        Pos = 0;
        LineNumber = 0;
    }

    // Number, counted from 1 as an editor does, of the line read last.
    int LastLineNumber() const { return LineNumber; }

private:
    std::string Text;
    size_t Pos = 0;
    int LineNumber = 0;
};

bool IsTrimmed(char c) { return static_cast<unsigned char>(c) <= 32; }

std::string Trim(std::string_view s) {
    size_t begin = 0, end = s.size();
    while (begin < end && IsTrimmed(s[begin])) ++begin;
    while (end > begin && IsTrimmed(s[end - 1])) --end;
    return std::string(s.substr(begin, end - begin));
}

// Our own messages are written here in UTF-8 and used as Windows-1251.
std::string Cp(const char* utf8) { return Utf8ToCp1251(utf8); }

ETableError ListIndexError(int index) {
    return ETableError("List index out of bounds (" + std::to_string(index) + ")");
}

// Whether Segment matches Text at Pos, character by character, '?' matching any.
bool SegmentMatchesAt(const std::string& Text, size_t Pos, const std::string& Segment) {
    if (Pos + Segment.size() > Text.size()) return false;
    for (size_t i = 0; i < Segment.size(); ++i)
        if (Segment[i] != '?' && Segment[i] != Text[Pos + i]) return false;
    return true;
}

}  // namespace

TMyTable::TMyTable(const std::string& Dir, const std::string& TableName, bool AutoDetect,
                   char Delimiter, char QuoteChar, bool RequireCodeName, bool SubstituteDigits,
                   bool NoLoad)
    : TableName(TableName),
      Delimiter(Delimiter),
      AutoDetect(AutoDetect),
      QuoteChar(QuoteChar),
      SubstituteDigits(SubstituteDigits),
      FileName(Dir + TableName + ".csv") {
    if (!NoLoad) Load(RequireCodeName);
}

TMyTable::~TMyTable() { Clear(); }

void TMyTable::Clear() {
    Columns.clear();
    FieldNames.clear();
    FieldCount = 0;
    RowCount = 0;
}

std::string TMyTable::StripQuotes(const std::string& value) const {
    // The last character goes whatever it is: "x becomes empty.
    if (QuoteChar != 0 && value.size() >= 2 && value.front() == QuoteChar)
        return value.substr(1, value.size() - 2);
    return value;
}

bool TMyTable::Load(bool RequireCodeName) {
    RowCount = 0;
    try {
        TTextLineReader reader(FileName);
        std::string line;

        if (AutoDetect) {
            std::string first;
            while (first.empty() && reader.ReadLine(line)) first = Trim(line);
            if (first.empty()) throw ETableError(Cp("Файл пуст!"));
            QuoteChar = (first.front() == '"' || first.front() == '\'') ? first.front() : 0;
            if (first.find(',') != std::string::npos)
                Delimiter = ',';
            else if (first.find(';') != std::string::npos)
                Delimiter = ';';
            else if (first.find('\t') != std::string::npos)
                Delimiter = '\t';
            else
                throw ETableError(
                    Cp("Некорректный формат данных таблицы! (невозможно определить формат)"));
            reader.Rewind();
        }

        // The header is the first line of the file even when it is blank.
        reader.ReadLine(line);
        std::string header = Trim(line);
        if (header.empty() || header.back() != Delimiter) header += Delimiter;
        FieldCount = int(std::count(header.begin(), header.end(), Delimiter));
        Columns.assign(size_t(FieldCount), {});
        FieldNames.clear();
        size_t start = 0;
        for (size_t i = 0; i < header.size(); ++i) {
            if (header[i] != Delimiter) continue;
            std::string name = Trim(std::string_view(header).substr(start, i - start));
            if (QuoteChar != 0 && !name.empty() && name.front() == QuoteChar)
                name = name.size() >= 2 ? name.substr(1, name.size() - 2) : std::string();
            FieldNames.push_back(std::move(name));
            start = i + 1;
        }

        CodeField = FieldIndex("Code", false);
        NameField = FieldIndex("Name", false);
        if (RequireCodeName) {
            if (CodeField < 0) throw ETableError(Cp("Отсутствует необходимое поле Code"));
            if (NameField < 0) throw ETableError(Cp("Отсутствует необходимое поле Name"));
        }

        // k counts every line after the header, blank ones included.
        std::vector<std::string> values;
        for (int k = 0; reader.ReadLine(line); ++k) {
            std::string row = Trim(line);
            if (row.empty()) continue;
            if (row.back() != Delimiter) row += Delimiter;
            if (SubstituteDigits)
                for (char& c : row)
                    if (c >= '0' && c <= '9') c = DigitTable[c - '0'];

            // Split first and store afterwards, so that a rejected line
            // leaves no cells behind.
            values.clear();
            start = 0;
            for (size_t i = 0; i < row.size(); ++i) {
                if (row[i] != Delimiter) continue;
                if (values.size() >= size_t(FieldCount))
                    throw ETableError(
                        Cp("Слишком много полей! Idx=") + std::to_string(k) + " \"" + row + "\"",
                        reader.LastLineNumber());
                values.push_back(StripQuotes(Trim(std::string_view(row).substr(start, i - start))));
                start = i + 1;
            }
            for (size_t f = 0; f < Columns.size(); ++f)
                Columns[f].push_back(f < values.size() ? std::move(values[f]) : std::string());
            ++RowCount;
        }
    } catch (...) {
        Clear();
        throw;
    }
    return true;
}

int TMyTable::FieldIndex(const std::string& FieldName, bool RaiseIfMissing) const {
    for (size_t i = 0; i < FieldNames.size(); ++i)
        if (Cp1251EqualNoCase(FieldNames[i], FieldName)) return int(i);
    if (RaiseIfMissing) throw ETableError(Cp("Не найдено поле ") + FieldName);
    return -1;
}

int TMyTable::FindRow(int FieldIdx, const std::string& Mask, int StartRow) const {
    if (FieldIdx < 0 || FieldIdx >= FieldCount) throw ListIndexError(FieldIdx);
    const std::vector<std::string>& column = Columns[size_t(FieldIdx)];
    for (int r = std::max(StartRow, 0); r < RowCount; ++r)
        if (MaskMatch(column[size_t(r)], Mask, true)) return r;
    return -1;
}

int TMyTable::Locate(const std::string& FieldName, const std::string& Value, int StartRow) const {
    const int field = FieldIndex(FieldName, false);
    if (field < 0) return -1;
    return FindRow(field, Value, StartRow);
}

std::string TMyTable::GetField(int Row, const std::string& FieldName,
                               const std::string& Default) const {
    const int field = FieldIndex(FieldName, false);
    if (field < 0) return Default;
    if (Row < 0 || Row >= RowCount) throw ListIndexError(Row);
    return Columns[size_t(field)][size_t(Row)];
}

bool MaskMatch(const std::string& Text, const std::string& Mask, bool IgnoreCase) {
    if (Text == Mask) return true;

    std::string mask;
    mask.reserve(Mask.size());
    for (const char c : Mask)
        if (!(c == '*' && !mask.empty() && mask.back() == '*')) mask += c;
    if (mask == "*") return true;

    std::string text = Text;
    if (IgnoreCase) {
        text = Cp1251ToUpper(text);
        mask = Cp1251ToUpper(mask);
    }
    if (text.empty() || mask.empty()) return false;

    size_t t = 0, m = 0;
    while (t < text.size() && m < mask.size()) {
        // A literal '*' or '?' in the text is matched by the same character
        // in the mask before the mask character counts as a wildcard.
        if (mask[m] == text[t] || mask[m] == '?') {
            ++t;
            ++m;
        } else if (mask[m] == '*') {
            const size_t next = mask.find('*', m + 1);
            const std::string segment =
                mask.substr(m + 1, next == std::string::npos ? std::string::npos : next - m - 1);
            if (next == std::string::npos) {
                // The last segment is compared with the end of the whole
                // text, so it may overlap what was matched before.
                if (segment.empty()) return true;
                if (text.size() < segment.size()) return false;
                return SegmentMatchesAt(text, text.size() - segment.size(), segment);
            }
            size_t found = t;
            while (found < text.size() && !SegmentMatchesAt(text, found, segment)) ++found;
            if (found >= text.size()) return false;
            t = found + segment.size();
            m = next;
        } else {
            return false;
        }
    }
    if (t < text.size()) return false;
    if (m < mask.size() && mask.back() != '*') return false;
    return true;
}

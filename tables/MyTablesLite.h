// The table reader: a small delimited text table (the command catalogue
// apc_commands_list.csv) held in memory column by column.
//
// Used on the GUI thread only; no lock. All text is 8-bit Windows-1251.
//
// File rules: a file saved by a UTF-8 editor is converted first; lines end with LF or CR LF (a lone
// CR is dropped), byte 26 (Ctrl-Z) ends the file, every line and every value is trimmed of codes
// 0-32, the first line is the header, blank data lines give no row, a trailing delimiter is
// optional, and a plain scan splits at the delimiter (quotes do not protect it). A value of two
// characters or more that starts with the quote character loses its first and last characters.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

// A failure of the table reader; what() is the Windows-1251 message. Line is
// the number of the file line at fault, counted from 1 as an editor does, or
// 0 when the failure is not about one line.
class ETableError : public std::runtime_error {
public:
    explicit ETableError(const std::string& Message, int Line = 0)
        : std::runtime_error(Message), Line(Line) {}
    const int Line;
};

// Digit d of a data line becomes DigitTable[d] when SubstituteDigits is on
// (the program never turns it on). Each digit maps to its nine's complement.
inline constexpr char DigitTable[] = "9876543210";

class TMyTable {
public:
    // Dir ends with the path separator; the file is Dir + TableName + ".csv".
    // With AutoDetect the delimiter and the quote character come from the
    // file. Unless NoLoad is set the constructor loads at once, and a failed
    // load leaves the constructor with the ETableError.
    TMyTable(const std::string& Dir, const std::string& TableName, bool AutoDetect = true,
             char Delimiter = ';', char QuoteChar = 0, bool RequireCodeName = false,
             bool SubstituteDigits = false, bool NoLoad = false);
    ~TMyTable();

    TMyTable(const TMyTable&) = delete;
    TMyTable& operator=(const TMyTable&) = delete;

    // Reads FileName; returns true or throws ETableError. On a failure the
    // table is left empty rather than half-filled.
    bool Load(bool RequireCodeName);
    void Clear();

    // Index of the first field whose name equals FieldName without regard to
    // case (Cyrillic included); -1, or ETableError when RaiseIfMissing.
    int FieldIndex(const std::string& FieldName, bool RaiseIfMissing) const;
    // First row r, max(StartRow, 0) <= r < RowCount, whose cell matches Mask
    // ('*' and '?' wildcards, case ignored); -1 when none.
    int FindRow(int FieldIdx, const std::string& Mask, int StartRow) const;
    // FindRow on the field named FieldName; -1 when there is no such field.
    int Locate(const std::string& FieldName, const std::string& Value, int StartRow = 0) const;
    // The cell of FieldName in Row, or Default when the table has no such
    // field. A Row outside 0..RowCount-1 throws "List index out of bounds (Row)".
    std::string GetField(int Row, const std::string& FieldName, const std::string& Default) const;

    const std::string& GetTableName() const { return TableName; }
    const std::string& GetFileName() const { return FileName; }
    const std::vector<std::string>& GetFieldNames() const { return FieldNames; }
    int GetFieldCount() const { return FieldCount; }
    int GetRowCount() const { return RowCount; }
    char GetDelimiter() const { return Delimiter; }
    char GetQuoteChar() const { return QuoteChar; }
    int GetCodeField() const { return CodeField; }
    int GetNameField() const { return NameField; }

private:
    std::string StripQuotes(const std::string& value) const;

    std::string TableName;
    // Columns[f][r] is field f of row r.
    std::vector<std::vector<std::string>> Columns;
    std::vector<std::string> FieldNames;
    int FieldCount = 0;
    char Delimiter;
    bool AutoDetect;
    char QuoteChar;  // 0 = none
    bool SubstituteDigits;
    int RowCount = 0;
    int CodeField = -1;
    int NameField = -1;
    std::string FileName;
};

// True when Text matches Mask: '?' matches one character, '*' any run. The
// part of the mask after its last '*' is compared with the end of the whole
// text, whatever the walk has consumed before it, so "abc" matches "ab*bc".
// Case is ignored (Windows-1251 upper-casing) when IgnoreCase is set, except
// that identical strings always match.
bool MaskMatch(const std::string& Text, const std::string& Mask, bool IgnoreCase);

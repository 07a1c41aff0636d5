// Windows-1251 text helpers. Inside the program every string is 8-bit
// Windows-1251, as the data files are; conversion to and from UTF-8 happens
// only at the display boundary and in tests. Conversion goes through iconv.
#pragma once

#include <string>
#include <string_view>

std::string Cp1251ToUtf8(std::string_view text);
// Characters that Windows-1251 cannot hold become '?'.
std::string Utf8ToCp1251(std::string_view text);
// Text in the encoding of the user's locale (LC_CTYPE), as the C library
// produces it, to Windows-1251.
std::string LocaleToCp1251(std::string_view text);

// The system's text for an errno value, in the user's language, as
// Windows-1251.
std::string SystemErrorText(int error);

// Bytes from outside (the serial line, a network client) as the log shows
// them: printable ASCII as it is, every other byte (the backslash too) as
// \xNN.
std::string EscapedBytes(std::string_view bytes);
// Text that a network client sent, for the log: valid UTF-8 as Windows-1251
// where that holds the character, everything else escaped as EscapedBytes
// does, so that a name reads as its sender wrote it and cannot forge a line.
std::string OutsideTextForLog(std::string_view bytes);
// Text that the UPS sent (its model, a reply), as a terminal or the log shows
// it: one line of Windows-1251 text, its bytes from 0x80 up read as the
// program's own text is, every control byte (C0 and DEL), the backslash and
// 0x98 (which Windows-1251 has no character for) as \xNN, so that a reply can
// neither drive the terminal nor forge a line.
std::string UpsTextForDisplay(std::string_view bytes);

// The length of the valid UTF-8 sequence that starts at text[i] (1 for
// ASCII), or 0 when none does: no overlong forms, no surrogates, nothing
// above U+10FFFF.
size_t Utf8SequenceLength(std::string_view text, size_t i);

// The bytes of a text file as the program holds text. A file that starts with
// the UTF-8 byte-order mark, or that is valid UTF-8 and holds non-ASCII text,
// was written by a UTF-8 editor and is converted; anything else is taken as
// Windows-1251 and returned unchanged.
std::string FileTextToCp1251(std::string_view bytes);

// Upper-casing and case-insensitive comparison that cover the Cyrillic
// letters of Windows-1251 (through the Unicode case rules of the C library).
char Cp1251ToUpper(char c);
std::string Cp1251ToUpper(std::string_view text);
bool Cp1251EqualNoCase(std::string_view a, std::string_view b);

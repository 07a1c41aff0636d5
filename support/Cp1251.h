// Windows-1251 text helpers. Inside the program every string is 8-bit
// Windows-1251, as the data files are; conversion to and from UTF-8 happens
// only at the display boundary and in tests. Conversion goes through iconv.
#pragma once

#include <string>
#include <string_view>

std::string Cp1251ToUtf8(std::string_view text);
// Characters that Windows-1251 cannot hold become '?'.
std::string Utf8ToCp1251(std::string_view text);

// Upper-casing and case-insensitive comparison that cover the Cyrillic
// letters of Windows-1251 (through the Unicode case rules of the C library).
char Cp1251ToUpper(char c);
std::string Cp1251ToUpper(std::string_view text);
bool Cp1251EqualNoCase(std::string_view a, std::string_view b);

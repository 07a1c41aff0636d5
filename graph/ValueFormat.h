// The value text of the trend graphs: one number rendered through the
// printf-style format that the command catalogue gives for a parameter
// ("%4.1f"), with the process-wide decimal separator.
//
// The format comes from a data file, so it is checked before it reaches the C
// library: only literal text around exactly one floating conversion passes.
//
// Thread: DecimalSeparator is atomic and may be read anywhere; it is written
// on the GUI thread (start-up, then the value handler). The rest is stateless.
#pragma once

#include <atomic>
#include <string>

// The decimal separator of every number the program formats for display.
// Starts as '.', takes the system's separator at start-up
// (TakeSystemDecimalSeparator) and is set back to '.' by the first value reply.
extern std::atomic<char> DecimalSeparator;

// Sets DecimalSeparator from the numeric locale that the environment names
// (LC_ALL, LC_NUMERIC, LANG), independent of the process's current locale.
// An environment locale that cannot be loaded means the C library's "C"
// locale, hence '.'; a separator longer than one byte also leaves '.'.
void TakeSystemDecimalSeparator();

// True when fmt is literal text ("%%" allowed) around exactly one conversion
// %[flags -+ #0][width][.precision](f|F|e|E|g|G), width and precision of at
// most two digits each.
bool IsSafeValueFormat(const std::string& fmt);

// Shown in front of a value whose catalogue format was refused; the value
// itself is then rendered with kDefaultValueFormat.
inline constexpr const char* kUnsafeFormatMark = "?fmt ";
inline constexpr const char* kDefaultValueFormat = "%4.1f";

// fmt applied to v in the C locale, with the number's decimal point replaced
// by DecimalSeparator (literal text of the format is left alone). A format
// that IsSafeValueFormat refuses gives kUnsafeFormatMark followed by v in
// kDefaultValueFormat, e.g. "?fmt 230.4".
std::string FormatValue(const std::string& fmt, double v);

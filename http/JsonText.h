// Texts and numbers as JSON takes them, for the HTTP face's answers. The
// texts come off the serial line and out of the catalogue: whatever their
// bytes, the answer stays valid JSON and valid UTF-8.
//
// Threads: any.
#pragma once

#include <string>

// A quoted JSON string of UTF-8 text: quotes, backslashes and control
// characters escaped, a byte that is not UTF-8 given as U+FFFD.
std::string JsonString(const std::string& utf8);
// A number, shortest form; null for what JSON cannot hold (NaN, infinity).
std::string JsonNumber(double value);

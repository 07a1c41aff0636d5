// Command lines that run without a shell: split into a program and its
// arguments, and whether a program can be run at all.
#pragma once

#include <string>
#include <vector>

// Words on blanks (spaces and tabs); double quotes group blanks into a word
// and are dropped; nothing else is special: no variables, no globs, no
// escapes, no redirections. An unbalanced quote runs to the end.
std::vector<std::string> SplitCommandLine(const std::string& line);

// The program as it would be run: a name with a '/' as it stands when it
// can be run, a bare name found on the PATH; "" when neither.
std::string FindProgram(const std::string& program);

// A path that can be run, or a name found on the PATH. A program that starts
// with what only a shell reads (a variable, a quote, a glob) is left to it:
// true.
bool CanRunProgram(const std::string& program);

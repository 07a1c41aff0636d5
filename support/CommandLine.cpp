/*
 * Splits a command line into words in one pass, and looks programs up by testing each candidate
 * path with access(2).
 */
#include "support/CommandLine.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

std::vector<std::string> SplitCommandLine(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (const char c : line) {
        if (c == '"') {
            quoted = !quoted;
            // A quote starts a word by itself, so a "" b gives three words, the middle one empty.
            inWord = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(std::move(word));
    return words;
}

std::string FindProgram(const std::string& program) {
    if (program.empty()) return "";
    if (program.find('/') != std::string::npos)
        return access(program.c_str(), X_OK) == 0 ? program : "";
    const char* path = std::getenv("PATH");
    const std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    // In /a::/b the middle part is empty: colon equals at, and it is skipped instead of testing
    // the program in the root.
    for (size_t at = 0; at <= dirs.size();) {
        const size_t colon = std::min(dirs.find(':', at), dirs.size());
        const std::string candidate = dirs.substr(at, colon - at) + "/" + program;
        if (colon > at && access(candidate.c_str(), X_OK) == 0) return candidate;
        at = colon + 1;
    }
    return "";
}

bool CanRunProgram(const std::string& program) {
    // One of these characters anywhere in the name skips the lookup.
    if (program.find_first_of("$`'\"=\\*?[~") != std::string::npos) return true;
    return !FindProgram(program).empty();
}

/*
 * Keeps the desktop entry that starts the monitor at login as one small file, which is the only
 * state here. UserConfigHome yields the base folder, AutostartEntryFile turns it into a path, and
 * that path is what the enabling check, the writer and the remover take. The writer gets its text
 * from AutostartEntryText, which passes the program path through DesktopExecArgument.
 */
#include "support/AutostartEntry.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

bool PlainPathCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == '=' || c == ':' ||
           c == '@';
}

// The value of key in a desktop entry's lines, "" when absent.
std::string EntryValue(const std::string& text, const std::string& key) {
    // The first line that begins with key directly followed by '=' wins; group headers play no
    // part.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return {};
}

}  // namespace

// An empty configHome gives a path under the root, so UserConfigHome's empty result has to be
// checked before this call.
std::string AutostartEntryFile(const std::string& configHome) {
    return configHome + "/autostart/ulmora-monitor.desktop";
}

std::string UserConfigHome() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    if (home && home[0]) return std::string(home) + "/.config";
    return {};
}

// Escaping happens in two layers: for a$b the quoting gives "a\$b", and the second pass doubles
// the backslash to "a\\$b". A '%' is not a plain character, so 50% becomes "50%%", quotes
// included.
std::string DesktopExecArgument(const std::string& argument) {
    // An empty argument counts as not plain and comes out as "", so it still stands as a word.
    bool plain = !argument.empty();
    for (char c : argument) plain = plain && PlainPathCharacter(c);
    std::string quoted;
    if (!plain) quoted += '"';
    for (char c : argument) {
        if (c == '%') {
            quoted += "%%";
            continue;
        }
        if (!plain && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
        quoted += c;
    }
    if (!plain) quoted += '"';
    // The whole line is a string value as well, where a backslash is escaped
    // once more.
    std::string value;
    for (char c : quoted) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

std::string AutostartEntryText(const std::string& exePath) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Ulmora Monitor\n"
           "Comment=UPS monitor, started hidden in the tray and monitoring\n"
           "Comment[ru]=Монитор ИБП: запускается скрытым в области уведомлений и сразу "
           "начинает опрос\n"
           "Exec=" +
           DesktopExecArgument(exePath) +
           " --hidden --start\n"
           "Icon=ulmora-monitor\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool AutostartEnabled(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    // An absent key reads as "", which matches neither word, so an entry with neither key counts
    // as enabled.
    return EntryValue(text.str(), "Hidden") != "true" &&
           EntryValue(text.str(), "X-GNOME-Autostart-enabled") != "false";
}

bool WriteAutostartEntry(const std::string& file, const std::string& exePath,
                         std::string& problem) {
    std::error_code error;
    fs::create_directories(fs::path(file).parent_path(), error);
    if (error) {
        problem =
            "Unable to create " + fs::path(file).parent_path().string() + ": " + error.message();
        return false;
    }
    // Written beside and renamed over: the desktop never reads half an entry.
    const std::string temporary = file + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << AutostartEntryText(exePath);
        // Closing flushes the buffer, so a late write error shows in the check below.
        out.close();
        if (!out) {
            fs::remove(temporary, error);
            problem = "Unable to write " + file;
            return false;
        }
    }
    fs::rename(temporary, file, error);
    if (error) {
        problem = "Unable to write " + file + ": " + error.message();
        // This call reuses error, so the message has to be built before it.
        fs::remove(temporary, error);
        return false;
    }
    return true;
}

bool RemoveAutostartEntry(const std::string& file, std::string& problem) {
    std::error_code error;
    // A file that is already absent sets no error, so removing twice succeeds.
    fs::remove(file, error);
    if (error) {
        problem = "Unable to remove " + file + ": " + error.message();
        return false;
    }
    return true;
}

#include "nut/NutRequest.h"

namespace {

bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\r') || c == 0x7F; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<std::string_view> TNutLineReader::Next() {
    if (FError != TRequestLineError::None) return std::nullopt;
    // The lines read are given back here, not when read: the last one is
    // still in use until now. At once when nothing waits behind them, and
    // otherwise once they make up most of the buffer.
    if (FStart == FBuffer.size()) {
        FBuffer.clear();
        FStart = FScanned = 0;
    } else if (FStart > 4096 && FStart * 2 > FBuffer.size()) {
        FBuffer.erase(0, FStart);
        FScanned -= FStart;
        FStart = 0;
    }
    for (; FScanned < FBuffer.size(); ++FScanned) {
        const unsigned char c = static_cast<unsigned char>(FBuffer[FScanned]);
        if (c == '\n') break;
        // A CR ends a line with the LF after it, and stands nowhere else.
        if (c == '\r' && FScanned + 1 == FBuffer.size()) return std::nullopt;
        if (IsControl(c) || (c == '\r' && FBuffer[FScanned + 1] != '\n')) {
            FError = TRequestLineError::Binary;
            return std::nullopt;
        }
        // A CR may stand before the line end, and is not counted.
        const size_t length = FScanned - FStart;
        if (length > kMaxRequestLine || (length == kMaxRequestLine && c != '\r')) {
            FError = TRequestLineError::TooLong;
            return std::nullopt;
        }
    }
    if (FScanned == FBuffer.size()) return std::nullopt;
    size_t end = FScanned;
    if (end > FStart && FBuffer[end - 1] == '\r') --end;
    if (end - FStart > kMaxRequestLine) {
        FError = TRequestLineError::TooLong;
        return std::nullopt;
    }
    const std::string_view line = std::string_view(FBuffer).substr(FStart, end - FStart);
    FStart = FScanned = FScanned + 1;
    return line;
}

std::optional<std::vector<std::string>> SplitNutWords(std::string_view line) {
    std::vector<std::string> words;
    if (!SplitNutWords(line, words)) return std::nullopt;
    return words;
}

bool SplitNutWords(std::string_view line, std::vector<std::string>& words) {
    // The strings of the last call are written over: their room stays.
    size_t count = 0;
    size_t i = 0;
    while (i < line.size()) {
        if (IsBlank(line[i])) {
            ++i;
            continue;
        }
        if (count == words.size()) words.emplace_back();
        std::string& word = words[count++];
        word.clear();
        bool quoted = false;
        // A word runs to the next blank outside quotes; a backslash takes the
        // character after it as it is, in quotes or not.
        for (; i < line.size(); ++i) {
            const char c = line[i];
            if (c == '\\' && i + 1 < line.size()) {
                word += line[++i];
            } else if (c == '"') {
                quoted = !quoted;
            } else if (!quoted && IsBlank(c)) {
                break;
            } else {
                word += c;
            }
        }
        if (quoted) return false;
    }
    words.resize(count);
    return true;
}

std::string QuoteNut(std::string_view value) {
    std::string quoted;
    AppendQuotedNut(quoted, value);
    return quoted;
}

void AppendQuotedNut(std::string& out, std::string_view value) {
    out += '"';
    for (const char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

// Reading NUT requests: lines out of a connection's bytes, words out of a
// line, and values quoted for a reply.
//
// The protocol is line-based text: one request per line ending in LF (CR LF
// too), words separated by blanks, a word with blanks in double quotes with
// \" and \\ inside. Not thread-safe: a reader belongs to one connection.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The longest request line a client may send, its line end not counted.
constexpr size_t kMaxRequestLine = 1024;

enum class TRequestLineError {
    None,
    TooLong,  // more than kMaxRequestLine bytes without a line end
    Binary,   // a control byte other than tab, or a CR not before the LF: not a
              // text protocol's client
};

class TNutLineReader {
public:
    void Append(std::string_view bytes) { FBuffer.append(bytes); }
    // The next whole line, without its line end, good until the next call
    // of Next or Append; nullopt when none is complete yet or the input broke
    // a rule (Error() says which). The lines before a broken one are all
    // returned first.
    std::optional<std::string_view> Next();
    TRequestLineError Error() const { return FError; }
    // Bytes of a line that has not ended yet are waiting.
    bool Partial() const { return FStart < FBuffer.size(); }
    // The memory held for a slow line, given back once it is read.
    size_t Buffered() const { return FBuffer.size(); }

private:
    std::string FBuffer;
    size_t FStart = 0;    // where the next line begins
    size_t FScanned = 0;  // how far it has been looked at
    TRequestLineError FError = TRequestLineError::None;
};

// The words of a request line into `words` (its room kept from call to
// call); false when a quote is not closed.
bool SplitNutWords(std::string_view line, std::vector<std::string>& words);
std::optional<std::vector<std::string>> SplitNutWords(std::string_view line);

// `value` in double quotes, with '"' and '\' escaped, for a reply.
std::string QuoteNut(std::string_view value);
void AppendQuotedNut(std::string& out, std::string_view value);

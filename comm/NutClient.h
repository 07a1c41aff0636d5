// The client side of NUT's network protocol, as a monitor of a UPS that
// another NUT server serves speaks it: the connection (within a time-out,
// and given up at once when the owner's wake-up descriptor is written), one
// request at a time, and the reader of the server's replies.
//
// The server is not trusted: a reply line is at most kMaxNutLine bytes, a
// reply (a whole LIST) at most kMaxNutReply, every read has a time-out, and
// a line with bytes no reply of the protocol holds (NUL, control
// characters) ends the connection. Bytes above 0x7F pass: values may be
// UTF-8 text.
//
// Threads: one owner; the wake-up descriptor may be written from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

constexpr int kNutClientDefaultPort = 3493;
// The longest reply line taken (NUT's own lines are far shorter).
constexpr size_t kMaxNutLine = 1024;
// The most one request may bring back, a LIST's lines all together.
constexpr size_t kMaxNutReply = 64 * 1024;

enum class TNutReadError { None, LineTooLong, Binary };

// Cuts what the server sends into lines. A line ends in LF, a CR before it
// is dropped. Once it has failed it takes nothing more, and gives only the
// lines that ended before the failure.
class TNutReplyReader {
public:
    void Append(std::string_view bytes);
    // The next whole line, without its end; none until one is whole.
    std::optional<std::string> Next();
    TNutReadError Error() const { return FError; }
    // Bytes waiting for the end of their line.
    size_t Pending() const { return FBuffer.size() - FStart; }
    void Clear();

private:
    std::string FBuffer;
    size_t FStart = 0;       // where the next line begins in FBuffer
    size_t FLineLength = 0;  // of the line not yet ended
    TNutReadError FError = TNutReadError::None;
};

// The words of a line: blanks separate them, a word in double quotes may
// hold blanks, and \" and \\ stand for " and \ inside it. None for a quote
// left open.
std::optional<std::vector<std::string>> NutWords(std::string_view line);

// The word after "ERR" of an error reply ("ERR DATA-STALE" gives
// "DATA-STALE"); "" for any other line.
std::string NutErrorWord(std::string_view line);

// The reply to LIST VAR <ups>, one line at a time.
class TNutVarList {
public:
    enum class TStep { More, Done, Failed };
    explicit TNutVarList(std::string ups) : FUps(std::move(ups)) {}
    TStep Take(std::string_view line);
    // Done: every variable by its name, its value as served.
    const std::map<std::string, std::string>& Vars() const { return FVars; }
    // Failed: the server's error word ("DATA-STALE"), or "" when the reply
    // was no reply to the request (then Problem() says what came).
    const std::string& ErrorWord() const { return FErrorWord; }
    const std::string& Problem() const { return FProblem; }
    // Lines inside the list that were no variable of the UPS: skipped.
    int Skipped() const { return FSkipped; }

private:
    const std::string FUps;
    bool FBegun = false;
    std::map<std::string, std::string> FVars;
    std::string FErrorWord, FProblem;
    int FSkipped = 0;
};

// The outcome of one request.
struct TNutAnswer {
    enum class TKind { Ok, ServerError, Failed };
    TKind Kind = TKind::Failed;
    std::string Line;       // Ok, ServerError: the reply line (a single-line request)
    std::string ErrorWord;  // ServerError: the word after ERR
    std::string Problem;    // Failed: what went wrong, in English (the connection is closed)
    std::map<std::string, std::string> Vars;  // Ok for LIST VAR
    int Skipped = 0;  // LIST VAR: lines in it that were no variable of the UPS
};

class TNutConnection {
public:
    // `wakeFd` (readable means stop) ends every wait at once; -1: none.
    explicit TNutConnection(int wakeFd = -1) : FWakeFd(wakeFd) {}
    ~TNutConnection() { Close(); }
    TNutConnection(const TNutConnection&) = delete;
    TNutConnection& operator=(const TNutConnection&) = delete;

    // Resolves the host (a name, or an address) and connects to the first
    // of its addresses that answers within timeoutMs in all. False with the
    // reason in `problem`.
    bool Open(const std::string& host, int port, int timeoutMs, std::string& problem);
    void Close();
    bool IsOpen() const { return FFd >= 0; }
    // The socket, for a wait of several connections at once; -1 when closed.
    int Fd() const { return FFd; }

    // Sends a request line (LF added) and reads its one reply line.
    TNutAnswer Ask(const std::string& request, int timeoutMs);
    // LIST VAR <ups>: every variable, or the server's error.
    TNutAnswer ListVar(const std::string& ups, int timeoutMs);
    // GET VAR <ups> <name>: the one variable in Vars, or the server's error;
    // a reply that names another UPS or variable ends the connection.
    TNutAnswer GetVar(const std::string& ups, const std::string& name, int timeoutMs);

    // Several requests at once (each its own line), their replies read after
    // one by one, in the same order (the poller sends a UPS's poll in one
    // round and reads its reply at the next).
    // False with the connection closed and the reason in `problem`.
    bool Request(const std::vector<std::string>& requests, int timeoutMs, std::string& problem);
    // The reply to the next GET VAR <ups> <name> sent, and to the next LIST VAR <ups>.
    TNutAnswer VarReply(const std::string& ups, const std::string& name, int timeoutMs);
    TNutAnswer ListReply(const std::string& ups, int timeoutMs);

private:
    bool Send(const std::string& line, int64_t deadline, std::string& problem);
    // The next reply line before the deadline; none with `problem` set.
    std::optional<std::string> ReadLine(int64_t deadline, size_t& taken, std::string& problem);
    // Waits for `events` on the socket until the deadline: 1 ready, 0 the
    // time is up, -1 told to stop or failed (problem says which).
    int Wait(short events, int64_t deadline, std::string& problem);
    TNutAnswer Failed(std::string problem);
    // The one reply line to the request just sent.
    TNutAnswer Reply(int64_t deadline);

    const int FWakeFd;
    int FFd = -1;
    TNutReplyReader FReader;
    // A request has just gone: its reply cannot be there yet, so the first
    // read waits before it asks; the rest of a reply is read at once and
    // waited for only when it has not come (a read less for each part).
    bool FWaitBeforeRead = false;
};

// A NUT request word, quoted when it must be ("a b" -> "\"a b\"").
std::string NutQuoted(const std::string& word);

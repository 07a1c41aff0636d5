/*
 * Talks to a NUT server over a non-blocking TCP socket: requests go out as lines, and replies come
 * back through a reader that cuts the bytes into checked lines. Open comes first; then a request
 * is sent, and ReadLine serves its reply, taking buffered lines before it asks the socket. Replies
 * must be read in the order their requests went. Socket waits go through Wait, which keeps the
 * deadline and watches the wake-up descriptor. A reply that cannot be read or understood closes
 * the connection, so that its remains are not taken for the next reply.
 */
#include "comm/NutClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "support/Cp1251.h"

namespace {

// The steady clock keeps deadlines in place when the system time is set.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A byte no reply line of the protocol holds: NUL, a control character
// (a tab aside), DEL.
bool IsBinary(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Checks each byte before storing it, so the buffer never grows by more than the limits allow,
// however the server splits its lines across reads.
void TNutReplyReader::Append(std::string_view bytes) {
    if (FError != TNutReadError::None) return;
    // What lines have been taken from goes before the buffer grows.
    if (FStart > 0) {
        // FStart is an index into the buffer, so it goes back to 0 together with the erase.
        FBuffer.erase(0, FStart);
        FStart = 0;
    }
    // The bytes up to the first that no line may hold go in, in one piece.
    size_t taken = 0;
    for (; taken < bytes.size(); ++taken) {
        const char c = bytes[taken];
        if (c == '\n') {
            // The length carries over from one call to the next, so a long line that arrives in
            // small pieces is still caught.
            FLineLength = 0;
            continue;
        }
        // A CR stands only right before its LF; the check waits for the LF.
        if (IsBinary(uint8_t(c)) && c != '\r') {
            FError = TNutReadError::Binary;
            break;
        }
        // With a limit of 1024, 1025 bytes may be stored and the 1026th fails. Next checks whether
        // the extra byte really was a CR.
        if (FLineLength >= kMaxNutLine + 1) {  // one more for a CR
            FError = TNutReadError::LineTooLong;
            break;
        }
        ++FLineLength;
    }
    // Runs after a failure too: the bytes before the bad one may hold whole lines that Next can
    // still give.
    FBuffer.append(bytes.data(), taken);
}

// Finishes the checks that Append leaves until the LF is there: a CR inside the line, and a line
// of 1025 bytes whose last is no CR.
std::optional<std::string> TNutReplyReader::Next() {
    // The lines that ended before a failure are whole and clean.
    const size_t end = FBuffer.find('\n', FStart);
    if (end == std::string::npos) return std::nullopt;
    std::string line = FBuffer.substr(FStart, end - FStart);
    // Moved past the line before the checks, so a rejected line is not found again.
    FStart = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find('\r') != std::string::npos) {
        FError = TNutReadError::Binary;
        return std::nullopt;
    }
    if (line.size() > kMaxNutLine) {
        FError = TNutReadError::LineTooLong;
        return std::nullopt;
    }
    return line;
}

// Forgets the failure as well; without that, a reader used for a new connection would take
// nothing.
void TNutReplyReader::Clear() {
    FBuffer.clear();
    FStart = 0;
    FLineLength = 0;
    FError = TNutReadError::None;
}

// Splits in one pass. For example, VAR ups x "a\"b" gives four words, the last being a"b. An empty
// pair of quotes gives an empty word, and an empty line gives no words, which is not the same as
// none for an open quote.
std::optional<std::vector<std::string>> NutWords(std::string_view line) {
    std::vector<std::string> words;
    words.reserve(4);
    size_t i = 0;
    while (i < line.size()) {
        if (IsBlank(line[i])) {
            ++i;
            continue;
        }
        if (line[i] != '"') {
            // A quote in the middle of an unquoted word is an ordinary character: a"b stays one
            // word.
            const size_t from = i;
            while (i < line.size() && !IsBlank(line[i])) ++i;
            words.emplace_back(line.substr(from, i - from));
            continue;
        }
        // Quoted: the runs between escapes go in whole.
        std::string word;
        size_t from = ++i;
        bool closed = false;
        while (i < line.size()) {
            const char c = line[i];
            if (c == '"') {
                word.append(line.substr(from, i - from));
                ++i;
                closed = true;
                break;
            }
            // A backslash as the last byte escapes nothing; the loop then runs out with the quote
            // still open, and the line is refused.
            if (c == '\\' && i + 1 < line.size()) {
                word.append(line.substr(from, i - from));
                word += line[i + 1];
                i += 2;
                // The next run starts after the escaped character, which has been added already.
                from = i;
                continue;
            }
            ++i;
        }
        if (!closed) return std::nullopt;
        words.push_back(std::move(word));
    }
    return words;
}

std::string NutErrorWord(std::string_view line) {
    // The blank is part of the match, so a word such as ERROR does not count. ERR with nothing
    // after it gives "", which callers treat as no error.
    if (line.substr(0, 4) != "ERR ") return "";
    size_t b = 4;
    while (b < line.size() && IsBlank(line[b])) ++b;
    size_t e = b;
    while (e < line.size() && !IsBlank(line[e])) ++e;
    return std::string(line.substr(b, e - b));
}

// Before BEGIN only an error or the right BEGIN line is accepted; after it, unknown lines are
// counted and passed over until END names the same UPS. The caller stops at Done or Failed.
TNutVarList::TStep TNutVarList::Take(std::string_view line) {
    if (!FBegun) {
        if (const std::string word = NutErrorWord(line); !word.empty()) {
            FErrorWord = word;
            return TStep::Failed;
        }
        const auto words = NutWords(line);
        if (!words || words->size() != 4 || (*words)[0] != "BEGIN" || (*words)[1] != "LIST" ||
            (*words)[2] != "VAR" || (*words)[3] != FUps) {
            // Cut to 80 bytes and escaped, since the line can hold anything the server sent.
            FProblem = "no list came: \"" + EscapedBytes(line.substr(0, 80)) + "\"";
            return TStep::Failed;
        }
        FBegun = true;
        return TStep::More;
    }
    auto words = NutWords(line);
    if (words && words->size() == 4 && (*words)[0] == "END" && (*words)[1] == "LIST" &&
        (*words)[2] == "VAR" && (*words)[3] == FUps)
        return TStep::Done;
    // A server that errs in the middle of a list has lost the UPS.
    if (const std::string word = NutErrorWord(line); !word.empty()) {
        FErrorWord = word;
        return TStep::Failed;
    }
    if (words && words->size() == 4 && (*words)[0] == "VAR" && (*words)[1] == FUps &&
        !(*words)[2].empty())
        FVars.insert_or_assign(std::move((*words)[2]), std::move((*words)[3]));
    else
        ++FSkipped;
    return TStep::More;
}

// The counterpart of NutWords: a"b becomes "a\"b", and an empty word becomes "", since it would
// otherwise vanish from the request.
std::string NutQuoted(const std::string& word) {
    bool plain = !word.empty();
    for (const char c : word) plain = plain && !IsBlank(c) && c != '"' && c != '\\';
    if (plain) return word;
    std::string quoted = "\"";
    for (const char c : word) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

bool TNutConnection::Open(const std::string& host, int port, int timeoutMs, std::string& problem) {
    // Drops an earlier connection and what its reader still holds, so the new server's replies
    // start with an empty buffer.
    Close();
    // One deadline for all addresses, taken before the name lookup, so time spent there leaves
    // less for connecting.
    const int64_t deadline = NowMs() + timeoutMs;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); error != 0) {
        problem = "cannot resolve " + EscapedBytes(host) + ": " + Utf8ToCp1251(gai_strerror(error));
        return false;
    }
    problem = "no address";
    for (addrinfo* a = found; a && FFd < 0; a = a->ai_next) {
        const int fd =
            socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            problem = SystemErrorText(errno);
            continue;
        }
        // Set before the connection stands, because Wait polls FFd and Close closes it; Close also
        // sets it back to -1, which lets the loop try the next address.
        FFd = fd;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        if (errno != EINPROGRESS) {
            problem = "cannot connect: " + SystemErrorText(errno);
            Close();
            continue;
        }
        const int ready = Wait(POLLOUT, deadline, problem);
        int error = 0;
        socklen_t length = sizeof error;
        // A socket becomes writable when the connection fails as well, so SO_ERROR tells how it
        // ended.
        if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
            break;
        if (ready == 1) problem = "cannot connect: " + SystemErrorText(error);
        if (ready == 0)
            problem = "cannot connect: no answer within " + std::to_string(timeoutMs / 1000) + " s";
        Close();
        if (ready < 0) break;  // told to stop
    }
    freeaddrinfo(found);
    if (FFd < 0) return false;
    // An earlier address may have failed and left its text here.
    problem.clear();
    return true;
}

// May be called at any time and more than once; a closed connection only has its reader cleared
// again.
void TNutConnection::Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
    FReader.Clear();
}

int TNutConnection::Wait(short events, int64_t deadline, std::string& problem) {
    for (;;) {
        const int64_t left = deadline - NowMs();
        // The time left is worked out anew each round, so interrupted polls do not lengthen the
        // wait.
        if (left <= 0) return 0;
        pollfd fds[2] = {{FFd, events, 0}, {FWakeFd, POLLIN, 0}};
        const int n = poll(fds, FWakeFd >= 0 ? 2 : 1, int(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            problem = SystemErrorText(errno);
            return -1;
        }
        if (n == 0) continue;  // the deadline is looked at again
        // Looked at before the socket, so a stop wins when both are ready. The descriptor is not
        // read here and stays readable, so later waits end as well until it is drained.
        if (FWakeFd >= 0 && fds[1].revents) {
            problem = "stopped";
            return -1;
        }
        // Errors and hang-ups on the socket count as ready too; the send, recv or SO_ERROR check
        // that follows finds the reason.
        return 1;
    }
}

TNutAnswer TNutConnection::Failed(std::string problem) {
    Close();
    TNutAnswer answer;
    answer.Kind = TNutAnswer::TKind::Failed;
    answer.Problem = std::move(problem);
    return answer;
}

// Sends the whole text, going on from `sent` when the socket takes only part of it. It leaves the
// connection open on failure; the callers close it.
bool TNutConnection::Send(const std::string& line, int64_t deadline, std::string& problem) {
    const std::string bytes = line + "\n";
    size_t sent = 0;
    while (sent < bytes.size()) {
        // With MSG_NOSIGNAL a connection closed by the server gives an error here instead of a
        // SIGPIPE, which would end the process.
        const ssize_t n = ::send(FFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int ready = Wait(POLLOUT, deadline, problem);
            if (ready == 0) problem = "the server takes no request";
            if (ready != 1) return false;
            continue;
        }
        problem = "the connection is lost: " + SystemErrorText(errno);
        return false;
    }
    FWaitBeforeRead = true;
    return true;
}

// Tries the buffer, then the reader's error, then the socket. In that order, whole lines that came
// before a bad byte are still served. `taken` belongs to the caller and adds up over all lines of
// one reply.
std::optional<std::string> TNutConnection::ReadLine(int64_t deadline, size_t& taken,
                                                    std::string& problem) {
    for (;;) {
        if (auto line = FReader.Next()) {
            // The one more is for the LF; a dropped CR is not counted.
            taken += line->size() + 1;
            if (taken > kMaxNutReply) {
                problem = "a reply longer than " + std::to_string(kMaxNutReply) + " bytes";
                return std::nullopt;
            }
            return line;
        }
        switch (FReader.Error()) {
            case TNutReadError::LineTooLong:
                problem = "a reply line longer than " + std::to_string(kMaxNutLine) + " bytes";
                return std::nullopt;
            case TNutReadError::Binary:
                problem = "binary bytes in a reply";
                return std::nullopt;
            case TNutReadError::None:
                break;
        }
        // Counts the unfinished line too. The deadline is only looked at in Wait, so this limit is
        // what stops a server that never pauses.
        if (taken + FReader.Pending() > kMaxNutReply) {
            problem = "a reply longer than " + std::to_string(kMaxNutReply) + " bytes";
            return std::nullopt;
        }
        if (std::exchange(FWaitBeforeRead, false)) {
            const int ready = Wait(POLLIN, deadline, problem);
            if (ready == 0) problem = "no reply in time";
            if (ready != 1) return std::nullopt;
        }
        // The socket does not block: a read with nothing there says so, and
        // the wait comes then.
        char buffer[16384];
        const ssize_t n = ::recv(FFd, buffer, sizeof buffer, 0);
        if (n == 0) {
            problem = "the server closed the connection";
            return std::nullopt;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Without this the loop would spin on recv until something came.
                FWaitBeforeRead = true;
                continue;
            }
            problem = "the connection is lost: " + SystemErrorText(errno);
            return std::nullopt;
        }
        FReader.Append(std::string_view(buffer, size_t(n)));
    }
}

// Sending and reading share one deadline, so the call as a whole keeps to timeoutMs.
TNutAnswer TNutConnection::Ask(const std::string& request, int timeoutMs) {
    if (!IsOpen()) return Failed("not connected");
    const int64_t deadline = NowMs() + timeoutMs;
    std::string problem;
    if (!Send(request, deadline, problem)) return Failed(problem);
    return Reply(deadline);
}

// An error from the server is an answer like any other and leaves the connection open for the next
// request.
TNutAnswer TNutConnection::Reply(int64_t deadline) {
    std::string problem;
    size_t taken = 0;
    auto line = ReadLine(deadline, taken, problem);
    if (!line) return Failed(problem);
    TNutAnswer answer;
    answer.Line = *line;
    answer.ErrorWord = NutErrorWord(*line);
    answer.Kind = answer.ErrorWord.empty() ? TNutAnswer::TKind::Ok : TNutAnswer::TKind::ServerError;
    return answer;
}

// Sending and reading each get the full timeoutMs, so the call can take up to twice that.
TNutAnswer TNutConnection::ListVar(const std::string& ups, int timeoutMs) {
    std::string problem;
    if (!Request({"LIST VAR " + NutQuoted(ups)}, timeoutMs, problem)) return Failed(problem);
    return ListReply(ups, timeoutMs);
}

TNutAnswer TNutConnection::ListReply(const std::string& ups, int timeoutMs) {
    if (!IsOpen()) return Failed("not connected");
    // The deadline covers the whole list, not each line, so a server that sends slowly cannot
    // stretch it.
    const int64_t deadline = NowMs() + timeoutMs;
    std::string problem;
    TNutVarList list(ups);
    size_t taken = 0;
    for (;;) {
        auto line = ReadLine(deadline, taken, problem);
        if (!line) return Failed(problem);
        switch (list.Take(*line)) {
            case TNutVarList::TStep::More:
                continue;
            case TNutVarList::TStep::Done: {
                TNutAnswer answer;
                answer.Kind = TNutAnswer::TKind::Ok;
                answer.Vars = list.Vars();
                answer.Skipped = list.Skipped();
                return answer;
            }
            case TNutVarList::TStep::Failed:
                // An error word means the server refused; without one the reply was something
                // else, and what follows it cannot be matched to a request, so Failed closes the
                // connection.
                if (list.ErrorWord().empty()) return Failed(list.Problem());
                TNutAnswer answer;
                answer.Kind = TNutAnswer::TKind::ServerError;
                answer.Line = *line;
                answer.ErrorWord = list.ErrorWord();
                // An error inside a list leaves the rest unread: the
                // connection starts afresh.
                if (!list.Vars().empty()) Close();
                return answer;
        }
    }
}

TNutAnswer TNutConnection::GetVar(const std::string& ups, const std::string& name,
                                  int timeoutMs) {
    std::string problem;
    // The request and its reply are built from the same names: quoted on the way out, and compared
    // in plain form in VarReply once NutWords has taken the quotes off.
    if (!Request({"GET VAR " + NutQuoted(ups) + " " + NutQuoted(name)}, timeoutMs, problem))
        return Failed(problem);
    return VarReply(ups, name, timeoutMs);
}

bool TNutConnection::Request(const std::vector<std::string>& requests, int timeoutMs,
                             std::string& problem) {
    if (!IsOpen()) {
        problem = "not connected";
        return false;
    }
    std::string lines;
    // Joined with LF, and Send adds the last one: two requests A and B go out as "A\nB\n" in one
    // piece.
    for (const std::string& request : requests) lines += (lines.empty() ? "" : "\n") + request;
    if (!Send(lines, NowMs() + timeoutMs, problem)) {
        // Part of the requests may have gone out, so the replies could no longer be matched to
        // them.
        Close();
        return false;
    }
    // The replies are read later (at the poller's next round), when they
    // have mostly come: a read first, the wait only when nothing has.
    FWaitBeforeRead = false;
    return true;
}

TNutAnswer TNutConnection::VarReply(const std::string& ups, const std::string& name,
                                    int timeoutMs) {
    if (!IsOpen()) return Failed("not connected");
    TNutAnswer answer = Reply(NowMs() + timeoutMs);
    // A server error is passed on with the connection open, so replies to further requests can
    // still be read.
    if (answer.Kind != TNutAnswer::TKind::Ok) return answer;
    // "VAR <ups> <name> "<value>""
    const auto words = NutWords(answer.Line);
    // Names are compared because a reply to another request would mean that the order is lost; its
    // value must not be taken for this variable.
    if (!words || words->size() != 4 || (*words)[0] != "VAR" || (*words)[1] != ups ||
        (*words)[2] != name)
        return Failed("no value came: \"" + EscapedBytes(std::string_view(answer.Line).substr(0, 80)) +
                      "\"");
    answer.Vars[name] = (*words)[3];
    return answer;
}

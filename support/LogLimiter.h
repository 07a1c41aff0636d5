// Log lines that somebody else decides how often to cause: noise on the
// serial line, a client on the network that sends rubbish or guesses
// passwords. Left alone such a source writes thousands of lines a second,
// and the log's size limit then rotates out the lines that matter.
//
// Each key (a client's address, a kind of noise) gets its first kBurst lines
// of a minute logged as they come, and all keys together kMaxLines; the rest
// are counted, and TakeDue hands out the counts once a key's minute is over,
// for one line each that says how many were left out (at most kMaxSummaries
// a minute: the keys past that are summed up in one). Keys are bounded: past
// kMaxKeys, new keys share kOtherKey, so that many addresses cannot grow the
// table. So a flood from any number of sources writes at most about
// kMaxLines + kMaxSummaries lines a minute.
//
// Thread-safe; its owner calls TakeDue about once a second.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class TLogLimiter {
public:
    static constexpr int kBurst = 5;
    static constexpr int kMaxLines = 30;
    static constexpr size_t kMaxSummaries = 10;
    static constexpr uint32_t kIntervalMs = 60000;
    static constexpr size_t kMaxKeys = 256;
    static constexpr const char* kOtherKey = "others";

    // Whether a line about `key` is to be logged now; false: it is counted.
    bool Allow(const std::string& key, uint32_t now);
    // The keys whose minute is over and that have lines counted, with their
    // counts. Such a key goes on counting, one line a minute; a key whose
    // minute passed quietly is forgotten, and gets its burst again.
    std::vector<std::pair<std::string, int>> TakeDue(uint32_t now);
    // Whether anything is held that TakeDue will have to look at.
    bool Busy() const;
    // The line that says how many lines about `key` were left out.
    static std::string LeftOutLine(const std::string& prefix, const std::string& key, int count);

private:
    struct TWindow {
        uint32_t Since = 0;
        int Logged = 0;
        int Counted = 0;
    };
    mutable std::mutex FLock;  // guards everything below
    std::map<std::string, TWindow> FKeys;
    uint32_t FSince = 0;  // the minute of all keys together
    int FLogged = 0;
};

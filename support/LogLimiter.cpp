/*
 * Decides for each log line whether it is written now or just counted, using one window per key
 * and one shared by all keys. Allow fills the windows; TakeDue closes those whose time is up and
 * either forgets the key or keeps it in counting mode. Both take the current tick from the caller
 * and work under the same mutex.
 */
#include "support/LogLimiter.h"

#include "support/Tick.h"

bool TLogLimiter::Allow(const std::string& key, uint32_t now) {
    std::lock_guard<std::mutex> guard(FLock);
    if (FKeys.empty() || TickElapsed(FSince, now) >= kIntervalMs) {
        FSince = now;
        FLogged = 0;
    }
    auto found = FKeys.find(key);
    if (found == FKeys.end()) {
        // Once the table is full, try_emplace finds an existing kOtherKey window and leaves its
        // counts alone.
        const std::string& shared = FKeys.size() < kMaxKeys ? key : kOtherKey;
        found = FKeys.try_emplace(shared, TWindow{now, 0, 0}).first;
    }
    TWindow& w = found->second;
    if (w.Logged < kBurst && FLogged < kMaxLines) {
        ++w.Logged;
        ++FLogged;
        return true;
    }
    ++w.Counted;
    return false;
}

std::vector<std::pair<std::string, int>> TLogLimiter::TakeDue(uint32_t now) {
    std::vector<std::pair<std::string, int>> due;
    std::lock_guard<std::mutex> guard(FLock);
    // Twelve ordinary keys due at once give nine entries by name and a tenth, kOtherKey, with the
    // sum of the last three.
    for (auto i = FKeys.begin(); i != FKeys.end();) {
        if (TickElapsed(i->second.Since, now) < kIntervalMs) {
            ++i;
            continue;
        }
        if (i->second.Counted == 0) {
            i = FKeys.erase(i);  // a quiet minute: the next line starts afresh
            continue;
        }
        // Still going: one line a minute from now on, no new burst.
        if (due.size() < kMaxSummaries)
            due.emplace_back(i->first, i->second.Counted);
        else if (due.size() == kMaxSummaries && due.back().first == kOtherKey)
            due.back().second += i->second.Counted;
        else
            due.back() = {kOtherKey, due.back().second + i->second.Counted};
        // Logged starts at kBurst, so Allow counts every further line of this key until a quiet
        // window erases it.
        i->second = TWindow{now, kBurst, 0};
        ++i;
    }
    return due;
}

bool TLogLimiter::Busy() const {
    std::lock_guard<std::mutex> guard(FLock);
    return !FKeys.empty();
}

std::string TLogLimiter::LeftOutLine(const std::string& prefix, const std::string& key, int count) {
    return prefix + std::to_string(count) + " more lines about " + key +
           " in the last minute were not logged";
}

#include "support/RepeatedLines.h"

#include <algorithm>

#include "support/Cp1251.h"
#include "support/MyLog.h"
#include "support/Tick.h"

namespace {

void Log(TRepeatedLines::TKind kind, const std::string& text) {
    if (kind == TRepeatedLines::TKind::Error)
        LogError(text);
    else
        LogAdd(text);
}

}  // namespace

std::string TRepeatedLines::RepeatedSuffix(int count) {
    // 1, 21, 31 ... раз; 2-4, 22-24 ... раза; 5-20, 25-30 ... раз.
    const int tens = count % 100, ones = count % 10;
    const bool few = ones >= 2 && ones <= 4 && !(tens >= 12 && tens <= 14);
    return Utf8ToCp1251(" … повторилось ") + std::to_string(count) +
           Utf8ToCp1251(few ? " раза" : " раз");
}

void TRepeatedLines::Failure(TKind kind, const std::string& text, int attempt, uint32_t now) {
    std::lock_guard lock(FLock);
    if (FCounting && TickElapsed(FCountingSince, now) >= kSummaryIntervalMs) LogCounted();
    if (attempt <= 0) {
        Log(kind, text);
        return;
    }
    auto key = std::make_pair(kind, text);
    const bool seen = !FSeen.insert(key).second;
    if (attempt <= kVerbatimAttempts || !seen) {
        Log(kind, text);
        return;
    }
    if (!FCounting) {
        FCounting = true;
        FCountingSince = now;
    }
    const auto counted = std::find_if(FCounted.begin(), FCounted.end(),
                                      [&](const auto& entry) { return entry.first == key; });
    if (counted != FCounted.end())
        ++counted->second;
    else
        FCounted.emplace_back(std::move(key), 1);
}

void TRepeatedLines::Flush() {
    std::lock_guard lock(FLock);
    LogCounted();
    FSeen.clear();
}

void TRepeatedLines::LogCounted() {
    for (const auto& [key, count] : FCounted) Log(key.first, key.second + RepeatedSuffix(count));
    FCounted.clear();
    FCounting = false;
}

TRepeatedLines& RepeatedFailures() {
    static TRepeatedLines instance;
    return instance;
}

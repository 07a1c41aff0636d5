// The failure lines of a line to the UPS that stays down. A silent or
// unplugged unit fails every reconnection attempt the same way, with the same
// few lines every few seconds, for as long as it stays so: a month of that is
// millions of lines that say nothing new.
//
// The first kVerbatimAttempts attempts since the line was lost are logged as
// they always were. After that, a line already seen since the line was lost
// is counted instead, and each counted line is logged once a minute with its
// count ("… повторилось N раз"). A line not seen before is logged at once, so
// a new kind of error always shows. Flush logs what was counted and starts
// afresh: the line is back, or monitoring stops.
//
// Thread-safe: the worker logs its own failures and the notice handler logs
// those of its messages, both through one instance.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

class TRepeatedLines {
public:
    static constexpr int kVerbatimAttempts = 3;
    static constexpr uint32_t kSummaryIntervalMs = 60000;

    enum class TKind { Plain, Error };

    // A failure line of reconnection attempt `attempt` (1 is the first since
    // the line was lost; 0 is no attempt: logged, and nothing else).
    void Failure(TKind kind, const std::string& text, int attempt, uint32_t now);
    // Logs what was counted, and forgets the lines seen.
    void Flush();

    // " … повторилось N раз", in the log's encoding.
    static std::string RepeatedSuffix(int count);

private:
    void LogCounted();  // under FLock

    std::mutex FLock;
    std::set<std::pair<TKind, std::string>> FSeen;
    // Counted lines in the order first counted, with their counts.
    std::vector<std::pair<std::pair<TKind, std::string>, int>> FCounted;
    bool FCounting = false;
    uint32_t FCountingSince = 0;
};

// The monitor's one instance.
TRepeatedLines& RepeatedFailures();

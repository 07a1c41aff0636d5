#include "bench/HistoryFill.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

namespace {

namespace fs = std::filesystem;

std::map<int, TFilled>& Filled() {
    static std::map<int, TFilled> filled;
    return filled;
}

// A folder of this process's own: two benchmarks (or the test command's and
// a measuring run) may fill at the same time.
fs::path FillDir(int years) {
    return fs::temp_directory_path() /
           ("ulmora-history-bench-" + std::to_string(getpid()) + "-" + std::to_string(years));
}

}  // namespace

const std::vector<std::pair<char, int64_t>> kSampleRates = {{'L', 2000}, {'O', 2000}, {'F', 5000},
                                                            {'B', 5000}, {'f', 5000}, {'P', 1000},
                                                            {'C', 5000}, {'j', 5000}};

bool Quick() { return std::getenv("ULMORA_HISTORY_QUICK") != nullptr; }

THistoryLimits Limits() { return Quick() ? THistoryLimits{2, 2, 10} : THistoryLimits{}; }

void Feed(THistoryStore& store, int64_t from, int64_t to, int64_t step, int64_t batch,
          uint64_t& samples) {
    THistoryBatch b;
    int64_t nextWrite = from + batch, nextRollUp = from + 10 * kMinute, nextExpire = from + kHour;
    for (int64_t t = from; t < to; t += step) {
        for (const auto& [command, interval] : kSampleRates) {
            if (step >= interval) {
                b.Samples.push_back({t, command, double(t % 997) / 10});
                ++samples;
            } else if ((t - from) % interval == 0) {
                b.Samples.push_back({t, command, double(t % 997) / 10});
                ++samples;
            }
        }
        const int64_t now = t + step;
        if (now >= nextWrite) {
            store.Write(b);
            b = {};
            nextWrite = now + batch;
        }
        if (now >= nextRollUp) {
            store.RollUp(now);
            nextRollUp = now + std::max<int64_t>(10 * kMinute, batch);
        }
        if (now >= nextExpire) {
            store.Expire(now);
            nextExpire = now + std::max<int64_t>(kHour, batch);
        }
    }
    store.Write(b);
    store.RollUp(to);
    store.Expire(to);
}

TFilled Fill(int years) {
    auto& filled = Filled();
    if (filled.count(years)) return filled[years];
    const fs::path dir = FillDir(years);
    fs::remove_all(dir);
    fs::create_directories(dir);
    TFilled f;
    f.Path = (dir / THistoryStore::kFileName).string();
    const THistoryLimits limits = Limits();
    const int64_t start = kEnd - years * kYear;
    const int64_t minutesFrom = kEnd - limits.MinuteDays * kDay;
    const int64_t rawFrom = kEnd - limits.RawHours * kHour;
    {
        THistoryStore store(f.Path, limits);
        // Quick: a sample a day in the hourly years, only to run the code.
        Feed(store, start, minutesFrom, Quick() ? kDay : kHour, kDay, f.Samples);
        Feed(store, minutesFrom, rawFrom, kMinute, kHour, f.Samples);
        Feed(store, rawFrom, kEnd, 1000, kMinute, f.Samples);
    }
    f.Bytes = fs::file_size(f.Path);
    for (const char* journal : {"-wal", "-shm"})
        if (fs::exists(f.Path + journal)) f.Bytes += fs::file_size(f.Path + journal);
    return filled[years] = f;
}

void RemoveFills() {
    for (const auto& [years, f] : Filled()) fs::remove_all(FillDir(years));
    Filled().clear();
}

// The history's store at the sample scan list's rates: its size after a
// year and after ten, filled through the store's own code (Write, RollUp,
// Expire) in simulated time, and the time to read a year of hourly and 90
// days of per-minute values for one reading, beside the floor of a bare
// SELECT over the same rows.
//
// Simulated time: the last RawHours are fed at the full rates (a batch a
// minute, a roll-up every ten minutes, an expiry every hour, as the service
// runs them); before that, only as densely as the tier that keeps the time
// needs (a sample a minute for the per-minute days, one an hour before), since
// finer samples there would be expired all the same. The rows each tier
// holds at the end are the same as after years of full-rate feeding.
//
// ULMORA_HISTORY_QUICK=1: a short fill, for the test command's check that
// the benchmark runs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "history/HistoryReader.h"
#include "history/HistoryStore.h"
#include "history/Sqlite.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kMinute = THistoryStore::kMinuteMs;
constexpr int64_t kHour = THistoryStore::kHourMs;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kYear = 365 * kDay;
constexpr int64_t kEnd = 1798761600000;  // 2027-01-01 00:00 UTC

// The numeric replies of the sample scan list and their intervals (Q, G, X
// and x are not numbers).
const std::vector<std::pair<char, int64_t>> kSampleRates = {{'L', 2000}, {'O', 2000}, {'F', 5000},
                                                            {'B', 5000}, {'f', 5000}, {'P', 1000},
                                                            {'C', 5000}, {'j', 5000}};

bool Quick() { return std::getenv("ULMORA_HISTORY_QUICK") != nullptr; }

THistoryLimits Limits() { return Quick() ? THistoryLimits{2, 2, 10} : THistoryLimits{}; }

struct TFilled {
    std::string Path;
    uint64_t Bytes = 0;
    uint64_t Samples = 0;
};

// Every series once per `step` over [from, to), written in batches of
// `batch`, rolled up and expired as the service would at those moments.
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
    static std::map<int, TFilled> filled;
    if (filled.count(years)) return filled[years];
    const fs::path dir =
        fs::temp_directory_path() / ("ulmora-history-bench-" + std::to_string(years));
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

void BM_StoreSize(benchmark::State& state) {
    const int years = int(state.range(0));
    TFilled f;
    for (auto _ : state) f = Fill(years);
    state.counters["size_mb"] = double(f.Bytes) / 1e6;
    state.counters["samples_fed"] = double(f.Samples);
}
BENCHMARK(BM_StoreSize)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);

// What a reader asks: one reading over a range, in its tier.
void Read(benchmark::State& state, THistoryTier tier, int64_t span) {
    THistoryReader reader(Fill(10).Path);
    size_t points = 0;
    for (auto _ : state) {
        points = reader.Points('L', kEnd - span, kEnd, tier).size();
        benchmark::DoNotOptimize(points);
    }
    state.counters["points"] = double(points);
}

// The floor: the same rows of the same table, stepped through bare.
void Floor(benchmark::State& state, const char* table, int64_t span) {
    TSqlite db(Fill(10).Path, SQLITE_OPEN_READONLY);
    const std::string sql = std::string("SELECT t, min, mean, max FROM ") + table +
                            " WHERE series = ?1 AND t >= ?2 AND t < ?3";
    TStatement s(db.Handle(), sql.c_str());
    size_t rows = 0;
    for (auto _ : state) {
        s.Bind(1, int64_t('L')).Bind(2, kEnd - span).Bind(3, kEnd);
        rows = 0;
        while (s.Step()) {
            benchmark::DoNotOptimize(s.Real(2));
            ++rows;
        }
        s.Reset();
    }
    state.counters["points"] = double(rows);
}

void BM_ReadHourYear(benchmark::State& state) { Read(state, THistoryTier::Hour, kYear); }
void BM_FloorHourYear(benchmark::State& state) { Floor(state, "hour", kYear); }
void BM_ReadMinuteDays(benchmark::State& state) {
    Read(state, THistoryTier::Minute, Limits().MinuteDays * kDay);
}
void BM_FloorMinuteDays(benchmark::State& state) {
    Floor(state, "minute", Limits().MinuteDays * kDay);
}
BENCHMARK(BM_ReadHourYear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorHourYear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadMinuteDays)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorMinuteDays)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const int years : {1, 10})
        fs::remove_all(fs::temp_directory_path() /
                       ("ulmora-history-bench-" + std::to_string(years)));
    return 0;
}

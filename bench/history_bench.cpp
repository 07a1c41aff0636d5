// The history's store at the sample scan list's rates: its size after a
// year and after ten, filled through the store's own code (Write, RollUp,
// Expire) in simulated time, and the time to read a year of hourly and 90
// days of per-minute values for one reading, beside the floor of a bare
// SELECT over the same rows.
//
// The store is filled as bench/HistoryFill.h tells (ULMORA_HISTORY_QUICK=1:
// a short fill, for the test command's check that the benchmark runs).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "bench/HistoryFill.h"
#include "history/HistoryReader.h"
#include "history/Sqlite.h"

namespace {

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
    RemoveFills();
    return 0;
}

// A history store filled at the sample scan list's rates through the store's
// own code (Write, RollUp, Expire) in simulated time, for the benchmarks that
// measure the store and those that read it.
//
// Simulated time: the last RawHours are fed at the full rates (a batch a
// minute, a roll-up every ten minutes, an expiry every hour, as the service
// runs them); before that, only as densely as the tier that keeps the time
// needs (a sample a minute for the per-minute days, one an hour before), since
// finer samples there would be expired all the same. The rows each tier
// holds at the end are the same as after years of full-rate feeding.
//
// ULMORA_HISTORY_QUICK=1: a short fill, for the test command's check that
// the benchmarks run.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "history/HistoryStore.h"

inline constexpr int64_t kMinute = THistoryStore::kMinuteMs;
inline constexpr int64_t kHour = THistoryStore::kHourMs;
inline constexpr int64_t kDay = 24 * kHour;
inline constexpr int64_t kYear = 365 * kDay;
// Where every fill ends: the benchmarks' "now".
inline constexpr int64_t kEnd = 1798761600000;  // 2027-01-01 00:00 UTC

// The numeric replies of the sample scan list and their intervals (Q, G, X
// and x are not numbers).
extern const std::vector<std::pair<char, int64_t>> kSampleRates;

bool Quick();
// The store's limits: its own, or short ones for a quick fill.
THistoryLimits Limits();

struct TFilled {
    std::string Path;
    uint64_t Bytes = 0;
    uint64_t Samples = 0;
};

// Every series once per `step` over [from, to), written in batches of
// `batch`, rolled up and expired as the service would at those moments.
void Feed(THistoryStore& store, int64_t from, int64_t to, int64_t step, int64_t batch,
          uint64_t& samples);

// The store after `years` ending at kEnd, filled once per process and kept
// for the next call.
TFilled Fill(int years);
// Removes the files of every fill of this process.
void RemoveFills();

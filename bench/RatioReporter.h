// The console output of a benchmark run, plus the time per iteration of
// each benchmark kept, for the ratios a benchmark prints at its end.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class TRatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> TimeNs;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                TimeNs[run.benchmark_name()] =
                    run.real_accumulated_time * 1e9 / double(run.iterations);
    }
};

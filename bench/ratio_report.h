#pragma once
// Runs the registered benchmarks and prints, after Google Benchmark's own table, the ratio
// of each measured benchmark to its floor with the goal beside it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace pitwire::bench {

struct Ratio {
    std::string measured; // benchmark name (without arguments)
    std::string floor;
    double goal;          // the ratio should stay at or below this; 0: no goal, for scale only
};

class CollectingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> realTimeNs; // per iteration, nanoseconds
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred && (r.run_type == Run::RT_Iteration || r.aggregate_name == "median"))
                realTimeNs[r.run_name.function_name] =
                    r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9;
        ConsoleReporter::ReportRuns(runs);
    }
};

inline int runWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios) {
    benchmark::Initialize(&argc, argv);
    CollectingReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    for (const Ratio& r : ratios) {
        auto m = rep.realTimeNs.find(r.measured), f = rep.realTimeNs.find(r.floor);
        if (m == rep.realTimeNs.end() || f == rep.realTimeNs.end() || f->second <= 0) continue;
        const double ratio = m->second / f->second;
        if (r.goal > 0)
            std::printf("ratio %s / %s = %.2f (goal <= %.1f): %s\n", r.measured.c_str(), r.floor.c_str(), ratio, r.goal,
                        ratio <= r.goal ? "met" : "NOT met");
        else
            std::printf("ratio %s / %s = %.2f (for scale)\n", r.measured.c_str(), r.floor.c_str(), ratio);
    }
    benchmark::Shutdown();
    return 0;
}

} // namespace pitwire::bench

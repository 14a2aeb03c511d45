// Crossing-time error against the stand-in's ground truth: a 64-car race (and the pace car
// past the per-car arrays) run tick by tick through the real block, reader and sample step,
// as the input thread sees it at its default pace (every tick), and once more with every
// third tick missed. The truth is the exact crossing time of the stand-in's smooth motion,
// not the straight line the detector draws between two samples. Prints mean, p99 and max
// of |detected - true| in milliseconds, and how many crossings are off by 1 ms or more.
#include "ratio_report.h"

#include "block_writer.h"
#include "world.h"

#include "telemetry/sample_step.h"
#include "step_setup.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

using namespace pitwire;

namespace {
struct Errors {
    double mean = 0, p99 = 0, max = 0;
    size_t n = 0, unmatched = 0, atLeast1ms = 0;
};

Errors run(int skipEvery, double seconds) {
    sim::SimConfig cfg;
    cfg.cars = 64;
    cfg.trackMiles = 1.2;
    cfg.laps = 12;
    sim::World world(cfg);
    sim::Catalogue cat;
    const auto geo = sim::layoutFor(cat);
    auto region = sim::createMemoryRegion(geo.totalSize);
    sim::BlockWriter w(*region, geo);
    w.writeCatalogue(cat, 60);
    w.setConnected(true);
    std::vector<uint8_t> sample(static_cast<size_t>(cat.bufferLength()));

    telemetry::BlockReader r;
    r.setView({region->data(), region->size()});
    r.LoadVarHeaders();
    telemetry::SampleBindings bind;
    bind.resolve(r);
    model::ScoringModel m;
    bench::prepareModel(m, 65, cfg.trackMiles);
    telemetry::SampleStep step;
    util::ManualClock clock(44000);
    std::map<int, std::vector<std::pair<std::string, double>>> seen;
    const telemetry::CrossingHandler onCrossing = [&](int32_t idx) {
        const auto& c = m.cars[static_cast<size_t>(idx)];
        seen[idx].push_back({c.LastLineID >= 0 ? std::to_string(c.LastLineID) : c.LastLineLabel, c.ElapsedTimeAtLine});
    };
    const int ticks = static_cast<int>(seconds * 60);
    for (int t = 0; t < ticks; ++t) {
        world.step();
        world.fillSample(sample.data(), cat);
        w.publish(sample.data(), world.tick());
        if (skipEvery > 0 && t % skipEvery == 0) continue;
        auto c = r.CopyLatestBuffer();
        if (!c.copied) continue;
        step.run(r, bind, m, clock, onCrossing, nullptr);
        r.lastlivetick = c.tick;
    }
    // Match per car in order; pit-road events carry the tick time, lines the interpolated time.
    std::map<int, std::vector<const sim::GroundTruthEvent*>> truth;
    for (const auto& e : world.groundTruth()) {
        const bool crossing = e.line == "PI" || e.line == "PO" || e.line.find_first_not_of("0123456789") == std::string::npos;
        // The pace car has no live values past the arrays; the run's events are no crossings.
        if (crossing && e.carIdx >= 0 && e.carIdx < 64) truth[e.carIdx].push_back(&e);
    }
    std::vector<double> err;
    Errors out;
    for (auto& [car, want] : truth) {
        auto& got = seen[car];
        size_t j = 0;
        for (const auto* e : want) {
            if (j < got.size() && got[j].first == e->line) {
                err.push_back(std::fabs(got[j].second - e->sessionTime) * 1000);
                ++j;
            } else {
                ++out.unmatched;
            }
        }
    }
    if (err.empty()) return out;
    std::sort(err.begin(), err.end());
    double sum = 0;
    for (double e : err) sum += e;
    out.n = err.size();
    out.mean = sum / static_cast<double>(err.size());
    out.p99 = err[std::min(err.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(err.size())))];
    out.max = err.back();
    out.atLeast1ms = static_cast<size_t>(err.end() - std::lower_bound(err.begin(), err.end(), 1.0));
    return out;
}
} // namespace

static void BM_CrossingError(benchmark::State& state) {
    Errors e;
    for (auto _ : state) e = run(static_cast<int>(state.range(0)), 300);
    state.counters["crossings"] = static_cast<double>(e.n);
    state.counters["unmatched"] = static_cast<double>(e.unmatched);
    state.counters["mean_ms"] = e.mean;
    state.counters["p99_ms"] = e.p99;
    state.counters["max_ms"] = e.max;
    state.counters["off_1ms"] = static_cast<double>(e.atLeast1ms);
    std::printf("crossing error, %s: %zu crossings (%zu unmatched), mean %.4f ms, p99 %.4f ms, max %.4f ms, %zu off by "
                "1 ms or more (goal p99 < 0.5 ms: %s)\n",
                state.range(0) ? "every third tick missed" : "every tick", e.n, e.unmatched, e.mean, e.p99, e.max,
                e.atLeast1ms, e.p99 < 0.5 ? "met" : "NOT met");
}
BENCHMARK(BM_CrossingError)->Arg(0)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::runWithRatios(argc, argv, {}); }

// Crossing-time error against the stand-in's ground truth: a 64-car race run tick by tick
// through the real block, reader and sample step, as the input thread sees it at its
// default pace (every tick), and once more with every third tick missed. Prints mean,
// p99 and max of |detected - true| in milliseconds.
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
    size_t n = 0, unmatched = 0;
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
    bench::prepareModel(m, 64, cfg.trackMiles);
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
    for (const auto& e : world.groundTruth()) truth[e.carIdx].push_back(&e);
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
    std::printf("crossing error, %s: %zu crossings, mean %.4f ms, p99 %.4f ms, max %.4f ms (goal p99 < 0.5 ms: %s)\n",
                state.range(0) ? "every third tick missed" : "every tick", e.n, e.mean, e.p99, e.max,
                e.p99 < 0.5 ? "met" : "NOT met");
}
BENCHMARK(BM_CrossingError)->Arg(0)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::runWithRatios(argc, argv, {}); }

// Crossing-time error against the stand-in's ground truth: a 64-car race (and the pace car
// past the per-car arrays) run tick by tick through the real block, reader and sample step,
// as the input thread sees it at its default pace (every tick), and once more with every
// third tick missed. The truth is the exact crossing time of the stand-in's smooth motion,
// not the straight line the detector draws between two samples. Prints, for the timing
// lines and for pit road apart, mean, p99 and max of |detected - true| in milliseconds and
// how many are off by a tick (1/60 s) or more. A line crossing is interpolated between two
// samples, so none should be (goal: 0); pit road is a switch in each sample, its time the
// first sample that shows it, so with ticks missed its events come a tick or two late.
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
constexpr double kTickMs = 1000.0 / 60;

struct Errors {
    double mean = 0, p99 = 0, max = 0;
    size_t n = 0, atLeast1ms = 0, aTickOrMore = 0;
    static Errors of(std::vector<double> err) {
        Errors out;
        if (err.empty()) return out;
        std::sort(err.begin(), err.end());
        double sum = 0;
        for (double e : err) sum += e;
        out.n = err.size();
        out.mean = sum / static_cast<double>(err.size());
        out.p99 = err[std::min(err.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(err.size())))];
        out.max = err.back();
        out.atLeast1ms = static_cast<size_t>(err.end() - std::lower_bound(err.begin(), err.end(), 1.0));
        // A tick less a hair: an event a whole tick late is off by 16.666... ms.
        out.aTickOrMore = static_cast<size_t>(err.end() - std::lower_bound(err.begin(), err.end(), kTickMs - 0.01));
        return out;
    }
};
struct Run {
    Errors lines, pitRoad;
    size_t unmatched = 0;
};

Run run(int skipEvery, double seconds) {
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
    std::vector<double> lineErr, pitErr;
    Run out;
    for (auto& [car, want] : truth) {
        auto& got = seen[car];
        size_t j = 0;
        for (const auto* e : want) {
            if (j < got.size() && got[j].first == e->line) {
                const bool pit = e->line == "PI" || e->line == "PO";
                (pit ? pitErr : lineErr).push_back(std::fabs(got[j].second - e->sessionTime) * 1000);
                ++j;
            } else {
                ++out.unmatched;
            }
        }
    }
    out.lines = Errors::of(std::move(lineErr));
    out.pitRoad = Errors::of(std::move(pitErr));
    return out;
}
} // namespace

static void BM_CrossingError(benchmark::State& state) {
    Run r;
    for (auto _ : state) r = run(static_cast<int>(state.range(0)), 300);
    if (r.lines.n == 0 || r.pitRoad.n == 0) {
        state.SkipWithError("the race gave no line crossing or no pit-road event to measure");
        return;
    }
    const Errors& l = r.lines;
    const Errors& p = r.pitRoad;
    state.counters["crossings"] = static_cast<double>(l.n);
    state.counters["pit_events"] = static_cast<double>(p.n);
    state.counters["unmatched"] = static_cast<double>(r.unmatched);
    state.counters["p99_ms"] = l.p99;
    state.counters["max_ms"] = l.max;
    state.counters["off_a_tick"] = static_cast<double>(l.aTickOrMore);
    state.counters["pit_off_a_tick"] = static_cast<double>(p.aTickOrMore);
    const char* how = state.range(0) ? "every third tick missed" : "every tick";
    std::printf("crossing error, %s: %zu line crossings (%zu events unmatched), mean %.4f ms, p99 %.4f ms, max %.4f ms, "
                "%zu off by 1 ms or more (goal p99 < 0.5 ms: %s), %zu off by a tick or more (goal 0: %s)\n",
                how, l.n, r.unmatched, l.mean, l.p99, l.max, l.atLeast1ms, l.p99 < 0.5 ? "met" : "NOT met", l.aTickOrMore,
                l.aTickOrMore == 0 ? "met" : "NOT met");
    std::printf("pit road, %s: %zu events, mean %.4f ms, max %.4f ms, %zu off by a tick or more (the first sample "
                "that shows it: for scale)\n",
                how, p.n, p.mean, p.max, p.aTickOrMore);
}
BENCHMARK(BM_CrossingError)->Arg(0)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return bench::runWithRatios(argc, argv, {}); }

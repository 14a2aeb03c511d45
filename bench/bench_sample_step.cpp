// The sample step for 64 cars: copy the newest buffer, read the session and car values,
// keep the previous states, run the crossing detection. Floor: a bare memcpy of the same
// buffers. The stand-in's race provides 64 successive samples, published one per iteration
// by moving slot 0 to the next of them.
#include "ratio_report.h"
#include "sim_block.h"

#include "telemetry/block_layout.h"
#include "telemetry/sample_step.h"
#include "step_setup.h"

#include <cstring>

using namespace pitwire;
namespace L = telemetry::layout;

namespace {
constexpr int kSamples = 64;

struct Rotation {
    bench::SimBlock sim{64, 1800};
    std::vector<uint8_t> block; // the block with kSamples buffers after it
    size_t firstSample = 0;
    int32_t bufLen = 0;

    Rotation() {
        bufLen = sim.cat.bufferLength();
        const size_t base = sim.region->size();
        firstSample = (base + 63) / 64 * 64;
        block.assign(firstSample + static_cast<size_t>(bufLen) * kSamples, 0);
        std::memcpy(block.data(), sim.region->data(), base);
        for (int i = 0; i < kSamples; ++i) {
            sim.step();
            std::memcpy(block.data() + firstSample + static_cast<size_t>(bufLen) * static_cast<size_t>(i),
                        sim.sample.data(), static_cast<size_t>(bufLen));
        }
        for (int k = 1; k < 4; ++k) put(L::kSlots + L::kSlotSize * static_cast<size_t>(k), 0);
    }
    void put(size_t off, int32_t v) { std::memcpy(block.data() + off, &v, 4); }
    // Makes sample i the newest, with tick count tick.
    void publish(int i, int32_t tick) {
        put(L::kSlots + L::kSlotBufOffset, static_cast<int32_t>(firstSample + static_cast<size_t>(bufLen) * static_cast<size_t>(i)));
        put(L::kSlots + L::kSlotTickCount, tick);
    }
    const uint8_t* sample(int i) const { return block.data() + firstSample + static_cast<size_t>(bufLen) * static_cast<size_t>(i); }
};

Rotation& rotation() {
    static Rotation r;
    return r;
}
} // namespace

static void BM_CopyBuffers(benchmark::State& state) {
    auto& rot = rotation();
    std::vector<uint8_t> dst(static_cast<size_t>(rot.bufLen));
    int i = 0;
    for (auto _ : state) {
        std::memcpy(dst.data(), rot.sample(i), dst.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        i = (i + 1) % kSamples;
    }
}
BENCHMARK(BM_CopyBuffers);

static void BM_SampleStep64(benchmark::State& state) {
    auto& rot = rotation();
    telemetry::BlockReader r;
    r.setView({rot.block.data(), rot.block.size()});
    r.LoadVarHeaders();
    telemetry::SampleBindings bind;
    bind.resolve(r);
    model::ScoringModel m;
    bench::prepareModel(m, 64, 2.5);
    telemetry::SampleStep step;
    util::ManualClock clock(44000);
    int64_t crossings = 0;
    const telemetry::CrossingHandler onCrossing = [&](int32_t) { ++crossings; };
    int i = 0;
    int32_t tick = 1;
    for (auto _ : state) {
        rot.publish(i, tick);
        auto c = r.CopyLatestBuffer();
        step.run(r, bind, m, clock, onCrossing, nullptr);
        r.lastlivetick = c.tick;
        benchmark::ClobberMemory();
        i = (i + 1) % kSamples;
        ++tick;
    }
    state.counters["crossings_per_step"] = benchmark::Counter(static_cast<double>(crossings) / state.iterations());
}
BENCHMARK(BM_SampleStep64);

int main(int argc, char** argv) {
    return bench::runWithRatios(argc, argv, {{"BM_SampleStep64", "BM_CopyBuffers", 10.0}});
}

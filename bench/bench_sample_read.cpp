// One sample read over the stand-in's catalogue: copy the newest buffer, then read the 17
// session values and the 15 per-car values of 64 cars into the model. Floor: a bare memcpy
// of the same buffer.
#include "ratio_report.h"
#include "sim_block.h"

#include "telemetry/sample_bindings.h"

#include <cstring>

using namespace pitwire;

namespace {
// Built on the first call and kept for the life of the program, so the three benchmarks work on
// one 64-car block. Each calls this before its timed loop, which keeps the building of the block
// out of the measured time.
bench::SimBlock& block() {
    static bench::SimBlock b(64);
    return b;
}
} // namespace

static void BM_MemcpyBuffer(benchmark::State& state) {
    auto& b = block();
    const size_t n = static_cast<size_t>(b.cat.bufferLength());
    std::vector<uint8_t> dst(n);
    // The floor copies straight from the first buffer's offset in the region, with no search for
    // the newest one.
    const uint8_t* src = b.region->data() + b.writer->geometry().bufOffset[0];
    for (auto _ : state) {
        std::memcpy(dst.data(), src, n);
        // Nothing reads dst afterwards, so without these two calls the compiler could drop the
        // copy and time an empty loop.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_MemcpyBuffer);

static void BM_SampleRead(benchmark::State& state) {
    auto& b = block();
    telemetry::BlockReader r;
    r.setView({b.region->data(), b.region->size()});
    r.LoadVarHeaders();
    telemetry::SampleBindings bind;
    // Resolved once, after the headers are loaded and before timing starts, so the loop measures
    // reads through ready bindings.
    bind.resolve(r);
    model::TSessionInfo session;
    std::vector<model::TCarInfo> cars(64);
    for (int i = 0; i < 64; ++i) cars[static_cast<size_t>(i)].CarIDX = i;
    for (auto _ : state) {
        // Nothing steps the block inside the loop, so its tick stays the same; clearing the last
        // tick seen keeps a repeated copy from looking like old data.
        r.lastlivetick = 0;
        r.CopyLatestBuffer();
        session.SessionID = telemetry::readSessionId(r, bind);
        telemetry::readSessionRest(r, bind, session);
        telemetry::readCars(r, bind, cars.data(), cars.size());
        benchmark::DoNotOptimize(cars.data());
        benchmark::ClobberMemory();
    }
    // The race's values were read: cars spread round the lap, the session's clock running.
    int placed = 0;
    // Adds one for each car with a positive lap fraction, as the last iteration left it. With 31
    // of the 64 placed the run is an error: reading nothing could be fast and still meet the
    // ratio.
    for (const auto& c : cars) placed += c.liveLapDistPct > 0;
    if (placed < 32 || session.SessionTime <= 0) state.SkipWithError("the read found no race in the block");
}
BENCHMARK(BM_SampleRead);

// For scale: the same reads, each looking its name up in the catalogue.
static void BM_SampleReadByName(benchmark::State& state) {
    auto& b = block();
    telemetry::BlockReader r;
    r.setView({b.region->data(), b.region->size()});
    r.LoadVarHeaders();
    std::vector<model::TCarInfo> cars(64);
    for (auto _ : state) {
        r.lastlivetick = 0;
        r.CopyLatestBuffer();
        // Fifteen names for each of 64 cars make 960 reads by name an iteration. The session
        // values are not read here, unlike in BM_SampleRead.
        for (int i = 0; i < 64; ++i) {
            auto& c = cars[static_cast<size_t>(i)];
            c.liveGear = r.GetVarInt("CarIdxGear", i);
            c.liveRPM = r.GetVarFloat("CarIdxRPM", i);
            c.liveSteering = r.GetVarFloat("CarIdxSteer", i);
            c.livePosition = r.GetVarInt("CarIdxPosition", i);
            c.liveLap = r.GetVarInt("CarIdxLap", i);
            c.liveLapsComplete = r.GetVarInt("CarIdxLapCompleted", i);
            c.liveLapDistPct = r.GetVarFloat("CarIdxLapDistPct", i);
            c.liveBehindLeader = r.GetVarFloat("CarIdxF2Time", i);
            c.liveOnPitRoad = r.GetVarBool("CarIdxOnPitRoad", i);
            c.liveP2PStatus = r.GetVarBool("CarIdxP2P_Status", i);
            c.liveP2PCount = r.GetVarInt("CarIdxP2P_Count", i);
            c.liveEstTime = r.GetVarFloat("CarIdxEstTime", i);
            c.liveLastLapTime = r.GetVarFloat("CarIdxLastLapTime", i);
            c.liveBestLapTime = r.GetVarFloat("CarIdxBestLapTime", i);
            c.liveBestLapNum = r.GetVarInt("CarIdxBestLapNum", i);
        }
        benchmark::DoNotOptimize(cars.data());
    }
}
BENCHMARK(BM_SampleReadByName);

int main(int argc, char** argv) {
    // The benchmarks are paired with their floor by name as text, so renaming one of the functions
    // means changing it here too.
    return bench::runWithRatios(argc, argv, {{"BM_SampleRead", "BM_MemcpyBuffer", 5.0},
                                             {"BM_SampleReadByName", "BM_MemcpyBuffer", 0}});
}

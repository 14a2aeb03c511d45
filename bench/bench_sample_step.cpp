// The sample step for 64 cars: copy the newest buffer, read the session and car values,
// keep the previous states, run the crossing detection. Floor: a bare memcpy of the same
// buffers. The stand-in's race provides successive samples, published one per iteration
// by moving slot 0 to the next of them.
//
// BM_SampleStep64 runs 64 samples (about a second) with a handler that only counts.
// BM_SampleStep64Race runs ten seconds of a race well under way (at its crossing rate: about
// 4 a second over the default six timing lines) as the input thread does: under the model lock, with the engine's own
// crossing handler, whose records are built and queued to ten reading clients a feed. It
// stops with an error unless the race crossed lines at that rate and the clients received.
// BM_SampleStep64RaceLog is the same with race control's rules and the results' record of the
// session after each step, as the input thread runs them: the goal, under 10 % more than
// BM_SampleStep64Race.
#include "ratio_report.h"
#include "sim_block.h"

#include "telemetry/block_layout.h"
#include "telemetry/sample_step.h"
#include "racelog/event_detector.h"
#include "results/session_record.h"
#include "step_setup.h"

#include "engine/engine.h"
#include "engine_setup.h"
#include "engine/input_control.h"
#include "loopback.h"
#include "wait.h"

#include <poll.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace pitwire;
namespace L = telemetry::layout;

namespace {
constexpr int kSamples = 64;

struct Rotation {
    explicit Rotation(int samples = kSamples, int warmTicks = 1800) : sim(64, warmTicks), count(samples) { fill(); }
    bench::SimBlock sim;
    int count;
    std::vector<uint8_t> block; // the block with kSamples buffers after it
    size_t firstSample = 0;
    int32_t bufLen = 0;

    void fill() {
        bufLen = sim.cat.bufferLength();
        const size_t base = sim.region->size();
        firstSample = (base + 63) / 64 * 64;
        block.assign(firstSample + static_cast<size_t>(bufLen) * static_cast<size_t>(count), 0);
        std::memcpy(block.data(), sim.region->data(), base);
        for (int i = 0; i < count; ++i) {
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


// Ten reading clients on each feed of an engine, on one thread.
class FeedReaders {
public:
    explicit FeedReaders(engine::Engine& e) {
        for (engine::Feed f : {engine::Feed::Erp, engine::Feed::Rovur, engine::Feed::Telemetry})
            for (int i = 0; i < 10; ++i) m_fds.push_back(bench::connectTo(e.call([&] { return e.listener(f).port(); })));
        m_thread = std::thread([this] {
            std::vector<pollfd> p;
            for (int fd : m_fds) p.push_back({fd, POLLIN, 0});
            char buf[65536];
            while (!m_stop) {
                if (::poll(p.data(), p.size(), 20) <= 0) continue;
                for (auto& x : p)
                    if (x.revents & POLLIN) {
                        const ssize_t n = ::read(x.fd, buf, sizeof buf);
                        if (n > 0) m_bytes += n;
                    }
            }
        });
    }
    ~FeedReaders() {
        m_stop = true;
        m_thread.join();
        for (int fd : m_fds) ::close(fd);
    }
    long long bytes() const { return m_bytes; }
    size_t size() const { return m_fds.size(); }

private:
    std::vector<int> m_fds;
    std::atomic<bool> m_stop{false};
    std::atomic<long long> m_bytes{0};
    std::thread m_thread;
};

constexpr int kRaceSamples = 600; // ten seconds

// kRaceLog: race control's rules and the results' record after each step, as the input thread
// runs them.
template <bool kRaceLog> static void sampleStep64Race(benchmark::State& state) {
    static Rotation rot(kRaceSamples, 60 * 240); // four minutes in: the field spread round the lap
    engine::EngineOptions o = test::engineOptionsInTemp("pitwire_bench_step_race");
    engine::ControlValues controls = test::quietControls();
    // No input thread of the engine's own (its refresh would start one to reconnect): the
    // benchmark is the input.
    controls.on(engine::Switch::Reconnect) = false;
    engine::Engine e(o, controls);
    model::ScoringModel& m = e.scoringModel();
    e.startLoop();
    e.call([&] { e.FormCreate(); });
    FeedReaders readers(e);
    const long long before = readers.bytes();
    telemetry::BlockReader r;
    r.setView({rot.block.data(), rot.block.size()});
    r.LoadVarHeaders();
    telemetry::SampleBindings bind;
    bind.resolve(r);
    int64_t crossings = 0;
    // The engine's handler, as the input control gives it to the input thread.
    const telemetry::TNewLineCrossing handler = e.call([&] { return e.input().crossingHandler(); });
    const telemetry::CrossingHandler onCrossing = [&](int32_t car) {
        ++crossings;
        handler(car);
    };
    auto fresh = [&] {
        std::lock_guard<std::mutex> g(m.lock);
        bench::prepareModel(m, 64, 2.5);
        for (auto& c : m.cars) {
            c.CarNumber = std::to_string(c.CarIDX + 1);
            c.UserName = "Driver Number " + std::to_string(c.CarIDX + 1);
            c.TeamName = "Team " + std::to_string(c.CarIDX + 1);
        }
    };
    fresh();
    auto step = std::make_unique<telemetry::SampleStep>();
    auto detector = std::make_unique<racelog::EventDetector>();
    auto record = std::make_unique<results::SessionRecord>();
    std::vector<racelog::RaceEvent> found;
    size_t events = 0;
    util::ManualClock clock(44000);
    int i = 0;
    int32_t tick = 1;
    for (auto _ : state) {
        if (i == kRaceSamples) {
            // The race starts again from its first sample, with a model that has not seen it.
            state.PauseTiming();
            fresh();
            step = std::make_unique<telemetry::SampleStep>();
            detector = std::make_unique<racelog::EventDetector>();
            record = std::make_unique<results::SessionRecord>();
            i = 0;
            state.ResumeTiming();
        }
        rot.publish(i, tick);
        {
            std::lock_guard<std::mutex> g(m.lock);
            auto c = r.CopyLatestBuffer();
            step->run(r, bind, m, clock, onCrossing, nullptr);
            r.lastlivetick = c.tick;
            if constexpr (kRaceLog) {
                found.clear();
                detector->step(m, found);
                events += found.size();
                benchmark::DoNotOptimize(record->sampled(m));
            }
        }
        ++i;
        ++tick;
    }
    if constexpr (kRaceLog) state.counters["race_events"] = static_cast<double>(events);
    const double perStep = static_cast<double>(crossings) / static_cast<double>(state.iterations());
    state.counters["crossings_per_step"] = perStep;
    // What was queued reaches the clients.
    test::waitUntil([&] { return readers.bytes() > before; }, 10000);
    if (perStep < 0.05)
        state.SkipWithError(("the race crossed lines " + std::to_string(perStep * 60) + " times a second, not 3 or more").c_str());
    else if (readers.bytes() <= before)
        state.SkipWithError("the feeds' clients received nothing");
    else
        std::printf("sample step at a race's crossing rate: %.1f crossings a second, their records queued to %zu clients\n",
                    perStep * 60, readers.size());
    e.call([&] { e.FormClose(); });
    e.stopLoop();
}
// Five runs through the ten seconds.
static void BM_SampleStep64Race(benchmark::State& state) { sampleStep64Race<false>(state); }
static void BM_SampleStep64RaceLog(benchmark::State& state) { sampleStep64Race<true>(state); }
BENCHMARK(BM_SampleStep64Race)->Iterations(30000);
BENCHMARK(BM_SampleStep64RaceLog)->Iterations(30000);

int main(int argc, char** argv) {
    return bench::runWithRatios(argc, argv,
                                {{"BM_SampleStep64", "BM_CopyBuffers", 10.0},
                                 {"BM_SampleStep64Race", "BM_CopyBuffers", 30.0},
                                 {"BM_SampleStep64RaceLog", "BM_SampleStep64Race", 1.10}});
}

// The full refresh of a 64-car session to 100 loopback clients (eRP, rOVUR and telemetry)
// while the status monitor and the grid texts run, on the engine's own loop: the time from
// start to end, the loop time its steps took (own work), the bytes sent and the longest
// stall of the loop while it runs (measured by a 1 ms timer on the loop). Goals: own work
// under 5 ms, no stall over 10 ms.
// Then a burst of 100 connections arriving together: each asks for a refresh, so the
// refreshes must be gathered rather than run once per connection. Reported: the time until
// every newcomer has its banner, the refreshes run and the process CPU time it took.
// Goal: at most 3 refreshes and under 2 s.
// Then both as the host counts the bridge's CPU: pitwire-headless as its own process against
// a 64-car stand-in, its threads' CPU time (the benchmark's own excluded) over a burst of 300
// connections (100 a feed) until every one has its banner, and over 20 refreshes given
// through the console, less the same time of live race with none; with the wall times (for
// a refresh, the median time until 99 % of what it adds had arrived).
// Goal: a refresh costs the process under 1 ms of CPU a client (its records are formatted
// once; what it costs is mostly the system's, a send to each client at each of its steps),
// a burst under 2 s.
#include "engine/engine.h"
#include "engine_setup.h"
#include "console_client.h"
#include "headless_run.h"
#include "engine/feed_control.h"
#include "loopback.h"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

using namespace pitwire;
using Clock = std::chrono::steady_clock;

namespace {

void fill(model::ScoringModel& m) {
    std::lock_guard<std::mutex> g(m.lock);
    m.session.preamble = "R2.X";
    m.session.SessionType = "Race";
    m.session.Name = "RACE";
    m.session.TrackName = "Pitwire Raceway";
    m.session.TrackLength = 2.5;
    m.cars.resize(64);
    m.scoreboard.assign(65, 0);
    m.ClassList.resize(4);
    for (int i = 0; i < 64; ++i) {
        auto& c = m.cars[static_cast<size_t>(i)];
        c.CarIDX = i;
        c.CarNumber = std::to_string(i + 1);
        c.UserName = "Driver Number " + std::to_string(i);
        c.FirstName = "Driver";
        c.LastName = "Number " + std::to_string(i);
        c.TeamName = "Team " + std::to_string(i % 9);
        c.ClassIDX = 1 + i % 3;
        c.Position = i + 1;
        c.Lap = 20;
        c.ElapsedTime = 18000000 + i * 12345;
        c.LapTime = 900000;
        c.FastLapTime = 890000;
        m.scoreboard[static_cast<size_t>(i + 1)] = i;
    }
    for (int k = 1; k < 4; ++k) m.ClassList[static_cast<size_t>(k)].ClassName = "Class " + std::to_string(k);
}

// Reads every client socket and counts bytes and banners.
struct Readers {
    std::mutex m;
    std::vector<int> fds;
    std::atomic<int64_t> bytes{0};
    std::atomic<int> banners{0};
    std::atomic<bool> stop{false};
    std::thread t;
    void add(int fd) {
        std::lock_guard<std::mutex> g(m);
        fds.push_back(fd);
    }
    void start() {
        t = std::thread([this] {
            char buf[65536];
            while (!stop) {
                std::vector<pollfd> p;
                {
                    std::lock_guard<std::mutex> g(m);
                    for (int fd : fds) p.push_back({fd, POLLIN, 0});
                }
                if (p.empty() || ::poll(p.data(), p.size(), 5) <= 0) {
                    if (p.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                for (auto& x : p)
                    if (x.revents & POLLIN) {
                        const ssize_t n = ::read(x.fd, buf, sizeof buf);
                        if (n <= 0) continue;
                        bytes += n;
                        // A banner line is the only line with "Data Feed" or "data feed" in it.
                        for (ssize_t i = 0; i + 9 <= n; ++i)
                            if (std::memcmp(buf + i, "ata Feed\r", 9) == 0 || std::memcmp(buf + i, "ata feed\r", 9) == 0)
                                ++banners;
                    }
            }
        });
    }
    ~Readers() {
        stop = true;
        if (t.joinable()) t.join();
        for (int fd : fds) ::close(fd);
    }
};

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The longest gap between ticks of a 1 ms timer on the loop.
struct StallProbe {
    engine::Engine& e;
    std::unique_ptr<engine::LoopTimer> timer;
    Clock::time_point last{};
    double longestMs = 0;
    explicit StallProbe(engine::Engine& en) : e(en) {
        timer = std::make_unique<engine::LoopTimer>(e.loopTime(), 1, [this] {
            const auto now = Clock::now();
            if (last != Clock::time_point{})
                longestMs = std::max(longestMs, std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
        });
    }
};

// An observer that takes the grid texts as a window would (and drops them).
struct GridSink final : engine::EngineObserver {
    std::atomic<int> cells{0};
    void gridChanged(const std::vector<engine::GridCell>& c) override { cells += static_cast<int>(c.size()); }
};
} // namespace

static void BM_FullRefresh64To100(benchmark::State& state) {
    engine::Engine e(test::engineOptionsInTemp("pitwire_bench_refresh"), test::quietControls());
    model::ScoringModel& m = e.scoringModel();
    GridSink grid;
    e.addObserver(&grid);
    e.setGridWanted(true);
    e.startLoop();
    e.call([&] {
        e.FormCreate();
        e.timer(engine::Timer::HeartBeat).stop();
        e.timer(engine::Timer::Refresh).stop();
        e.timer(engine::Timer::SessionInfo).start(); // the monitor's tick with the grid texts
    });
    Readers readers;
    readers.start();
    fill(m);
    for (int i = 0; i < 100; ++i) {
        const engine::Feed f = i % 3 == 0 ? engine::Feed::Erp : i % 3 == 1 ? engine::Feed::Rovur : engine::Feed::Telemetry;
        readers.add(bench::connectTo(e.call([&] { return e.listener(f).port(); })));
    }
    // Every connection's refresh has run.
    if (!test::waitUntil([&] { return readers.banners >= 100; }, 60000)) {
        state.SkipWithError("not every client got its banner");
        e.call([&] { e.FormClose(); });
        e.stopLoop();
        return;
    }
    while (e.call([&] { return e.feedControl().refreshRunning(); })) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    StallProbe probe(e);
    double total = 0, own = 0, stall = 0;
    int64_t sent = 0;
    for (auto _ : state) {
        const int64_t before = readers.bytes;
        e.call([&] {
            probe.last = {};
            probe.longestMs = 0;
            probe.timer->start();
            e.sendRefresh(engine::Origin::User);
        });
        while (e.call([&] { return e.feedControl().refreshRunning(); })) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        e.call([&] {
            probe.timer->stop();
            total = e.feedControl().lastRefresh.total;
            own = e.feedControl().lastRefresh.work;
            stall = probe.longestMs;
        });
        sent = readers.bytes - before;
    }
    e.call([&] {
        probe.timer.reset();
        e.FormClose();
    });
    e.stopLoop();
    // A refresh of 64 cars to 100 clients sends far more than this.
    if (sent < 100000) {
        state.SkipWithError("the refresh reached no client");
        return;
    }
    state.counters["total_ms"] = total;
    state.counters["own_work_ms"] = own;
    state.counters["bytes_sent"] = static_cast<double>(sent);
    state.counters["longest_stall_ms"] = stall;
    std::printf("full refresh of 64 cars to 100 clients, monitor and grid running: %.1f ms from start to end, own work "
                "%.2f ms (goal < 5 ms: %s), %lld bytes sent, longest loop stall %.2f ms (goal <= 10 ms: %s)\n",
                total, own, own < 5 ? "met" : "NOT met", static_cast<long long>(sent), stall,
                stall <= 10 ? "met" : "NOT met");
}
BENCHMARK(BM_FullRefresh64To100)->Iterations(1)->Unit(benchmark::kMillisecond);

static void BM_ConnectionBurst100(benchmark::State& state) {
    engine::Engine e(test::engineOptionsInTemp("pitwire_bench_burst"), test::quietControls());
    model::ScoringModel& m = e.scoringModel();
    e.startLoop();
    e.call([&] {
        e.FormCreate();
        e.timer(engine::Timer::HeartBeat).stop();
        e.timer(engine::Timer::Refresh).stop();
    });
    fill(m);
    const uint16_t port = e.call([&] { return e.listener(engine::Feed::Erp).port(); });
    double seconds = 0, cpu = 0;
    int refreshes = 0;
    for (auto _ : state) {
        Readers readers;
        readers.start();
        const int before = e.call([&] { return e.feedControl().refreshes; });
        const double cpu0 = cpuSeconds();
        const auto t0 = Clock::now();
        for (int i = 0; i < 100; ++i) readers.add(bench::connectTo(port));
        const bool all = test::waitUntil([&] { return readers.banners >= 100; }, 60000);
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        cpu = cpuSeconds() - cpu0;
        refreshes = e.call([&] { return e.feedControl().refreshes; }) - before;
        if (!all) state.SkipWithError("not every newcomer got its banner");
    }
    e.call([&] { e.FormClose(); });
    e.stopLoop();
    state.counters["seconds"] = seconds;
    state.counters["refreshes"] = refreshes;
    state.counters["cpu_s"] = cpu;
    const bool met = refreshes <= 3 && seconds < 2;
    std::printf("burst of 100 connections on a 64-car session: every banner after %.3f s, %d refreshes, %.3f s CPU "
                "(goal at most 3 refreshes and under 2 s: %s)\n",
                seconds, refreshes, cpu, met ? "met" : "NOT met");
}
BENCHMARK(BM_ConnectionBurst100)->Iterations(1)->Unit(benchmark::kMillisecond);

static void BM_RefreshCostFromTheProcess(benchmark::State& state) {
    constexpr int kRefreshes = 20, kClients = 300;
    double burstSeconds = 0, burstCpu = 0, refreshCpuMs = 0, refreshWallMs = 0;
    std::string error;
    for (auto _ : state) {
        bench::HeadlessRun run("bench_refresh_process");
        if (!(error = run.start("ckTelemetry=1\r\n", true)).empty()) break;
        const bench::ChildProcess& bridge = run.bridge;
        const uint16_t* ports = run.ports;
        const auto cpu = [&] { return bench::threadCpuSecondsOf(bridge.pid()); };
        Readers readers;
        readers.start();
        // The burst: 300 connections at once (the listen queues hold 128 each).
        const double c0 = cpu();
        const auto t0 = Clock::now();
        for (int i = 0; i < kClients; ++i) readers.add(bench::connectTo(ports[i % 3]));
        if (!test::waitUntil([&] { return readers.banners >= kClients; }, 60000)) {
            error = "not every client of the burst got its banner";
            break;
        }
        burstSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
        burstCpu = cpu() - c0;
        // The live race alone, then the refreshes, each given once the one before has reached
        // the clients (its bytes arrived), for as long again.
        test::Page page(run.consolePort);
        if (!page.open() || !page.nextOf("snapshot")) {
            error = "the console did not open";
            break;
        }
        // The live race alone for as long as the refreshes take, then a refresh every 400 ms
        // (one runs in about 150 ms: its steps pause between cars), the clients' bytes
        // noted every millisecond.
        constexpr auto kSpacing = std::chrono::milliseconds(400);
        const double b0 = cpu();
        const int64_t bytes0 = readers.bytes;
        const auto w0 = Clock::now();
        std::this_thread::sleep_for(kSpacing * kRefreshes);
        const double baseWall = std::chrono::duration<double>(Clock::now() - w0).count();
        const double baseCpuPerSecond = (cpu() - b0) / baseWall;
        const double baseBytesPerSecond = static_cast<double>(readers.bytes - bytes0) / baseWall;
        std::vector<std::vector<std::pair<double, int64_t>>> traces(kRefreshes);
        const double r0 = cpu();
        const auto rt0 = Clock::now();
        for (int k = 0; k < kRefreshes; ++k) {
            const auto t0k = Clock::now();
            const int64_t had = readers.bytes;
            if (!page.send(nlohmann::json{{"type", "command"}, {"name", "sendRefresh"}})) {
                error = "the console closed";
                break;
            }
            while (Clock::now() - t0k < kSpacing) {
                traces[static_cast<size_t>(k)].push_back(
                    {std::chrono::duration<double>(Clock::now() - t0k).count(), readers.bytes - had});
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        if (!error.empty()) break;
        const double wall = std::chrono::duration<double>(Clock::now() - rt0).count();
        refreshCpuMs = std::max(0.0, (cpu() - r0) - baseCpuPerSecond * wall) / kRefreshes * 1000;
        // What a refresh adds to the live traffic, and for each the time until 99 % of it had
        // arrived; the median.
        double payload = 0;
        for (const auto& t : traces) payload += static_cast<double>(t.back().second) - baseBytesPerSecond * t.back().first;
        payload /= kRefreshes;
        if (payload < 100000) {
            error = "the refreshes added no traffic to the clients";
            break;
        }
        std::vector<double> arrived;
        for (const auto& t : traces)
            for (const auto& [at, got] : t)
                if (static_cast<double>(got) - baseBytesPerSecond * at >= 0.99 * payload) {
                    arrived.push_back(at * 1000);
                    break;
                }
        if (arrived.size() < kRefreshes / 2) {
            error = "the refreshes did not reach the clients within 400 ms";
            break;
        }
        std::sort(arrived.begin(), arrived.end());
        refreshWallMs = arrived[arrived.size() / 2];
    }
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    state.counters["burst_s"] = burstSeconds;
    state.counters["burst_cpu_s"] = burstCpu;
    state.counters["refresh_cpu_ms"] = refreshCpuMs;
    state.counters["refresh_wall_ms"] = refreshWallMs;
    std::printf("pitwire-headless, 64 cars: a burst of %d connections cost it %.3f s of CPU, every banner after %.3f s "
                "(goal under 2 s: %s); a refresh to them %.1f ms of CPU (goal under 1 ms a client, %d ms: %s), %.0f ms "
                "until the clients had it (median)\n",
                kClients, burstCpu, burstSeconds, burstSeconds < 2 ? "met" : "NOT met", refreshCpuMs, kClients,
                refreshCpuMs < kClients ? "met" : "NOT met", refreshWallMs);
}
BENCHMARK(BM_RefreshCostFromTheProcess)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

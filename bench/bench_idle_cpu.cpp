// The whole headless program's CPU use with nobody connected: pitwire-headless attached to
// a 64-car stand-in at 60 Hz, measured from the host's accounting of the process over ten
// seconds after a warm-up. Floor for scale: the stand-in itself, which writes the block.
// Goal: under 3 % of one core. It stops with an error unless the bridge attached and its
// status line says it sampled at the block's rate (a bridge that never attached costs
// nothing, and would meet the goal).
#include "bridge_status.h"
#include "process_use.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace pitwire;

static void BM_HeadlessIdleCpu64Cars(benchmark::State& state) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("pitwire_bench_idle_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string settings = (dir / "pitwire.ini").string();
    std::ofstream(settings) << "[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\n";
    const std::string block = "pw_bench_idle_" + std::to_string(::getpid());
    double bridge = 0, sim = 0;
    bool measured = false;
    for (auto _ : state) {
        bench::ChildProcess standIn({PITWIRE_SIM_PATH, "--quiet", "--block-name", block, "--cars", "64"});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        bench::ChildProcess headless({PITWIRE_HEADLESS_PATH, "--no-console", "--status-every", "1", "--block-name", block, "--settings", settings, "--logs",
                                      (dir / "logfiles").string()},
                                     (dir / "bridge.txt").string());
        if (!headless.waitForOutput("Attached to", 30000)) {
            state.SkipWithError("the bridge did not attach to the stand-in's block");
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(3)); // the first texts parsed
        const double b0 = bench::cpuSecondsOf(headless.pid()), s0 = bench::cpuSecondsOf(standIn.pid());
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        bridge = (bench::cpuSecondsOf(headless.pid()) - b0) / wall * 100;
        sim = (bench::cpuSecondsOf(standIn.pid()) - s0) / wall * 100;
        // The status line (every second here) says the rate it sampled at.
        test::waitUntil([&] { return bench::samplesPerSecond(headless.output()).has_value(); }, 15000);
        const auto rate = bench::samplesPerSecond(headless.output());
        if (!rate || *rate < 55) {
            state.SkipWithError("the bridge did not sample at the block's 60 Hz");
            break;
        }
        measured = true;
    }
    fs::remove_all(dir);
    if (!measured) return;
    state.counters["bridge_core_pct"] = bridge;
    state.counters["standin_core_pct"] = sim;
    std::printf("pitwire-headless, 64 cars at 60 Hz, no clients: %.2f %% of a core (goal < 3 %%: %s); the stand-in "
                "writing the block: %.2f %% (for scale)\n",
                bridge, bridge < 3 ? "met" : "NOT met", sim);
}
BENCHMARK(BM_HeadlessIdleCpu64Cars)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();

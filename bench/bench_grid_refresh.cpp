// The results-grid refresh for 64 cars on the offscreen platform, one tick: every car's
// live values have moved, as they do between two ticks of the monitor. Goal: under 2 ms.
#include "ratio_report.h"

#include "bench_window.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace pitwire;

static void BM_GridRefresh64(benchmark::State& state) {
    const app::AppOptions o = bench::benchWindowOptions("pitwire_bench_grid");
    model::ScoringModel m;
    app::TfrmiRacing w(o, m);
    w.show();
    m.cars.resize(64);
    for (int i = 0; i < 64; ++i) {
        auto& c = m.cars[static_cast<size_t>(i)];
        c.CarIDX = i;
        c.Position = i + 1;
        c.CarNumber = std::to_string(i + 1);
        c.UserName = "Driver " + std::to_string(i);
        c.Status = "Running";
    }
    int tick = 0;
    for (auto _ : state) {
        ++tick;
        for (auto& c : m.cars) {
            c.liveRPM = static_cast<float>(5000 + (tick * 37 + c.CarIDX) % 3000);
            c.liveSteering = static_cast<float>(((tick + c.CarIDX) % 100) / 100.0);
            c.liveLapDistPct = static_cast<float>(((tick * 7 + c.CarIDX) % 1000) / 1000.0);
            c.liveEstTime = c.liveLapDistPct * 90;
            c.liveSpeed = 100 + (tick % 50);
            c.liveGear = 1 + tick % 6;
        }
        w.refreshGrid();
        QCoreApplication::processEvents(); // the repaint the changes ask for
    }
    w.close();
}
BENCHMARK(BM_GridRefresh64)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    bench::CollectingReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    for (const auto& [name, ns] : rep.realTimeNs)
        std::printf("%s: %.3f ms per tick (goal under 2 ms: %s)\n", name.c_str(), ns / 1e6, ns < 2e6 ? "met" : "NOT met");
    benchmark::Shutdown();
    return 0;
}

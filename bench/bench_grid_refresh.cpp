// The results-grid refresh for 64 cars, one tick, through the window on the offscreen
// platform: every car's live values have moved, as they do between two ticks of the
// monitor; the engine makes the texts of the changed cells on its loop and the window
// writes them and repaints. Goal: under 2 ms.
#include "ratio_report.h"

#include "app/main_window.h"
#include "engine_setup.h"
#include "engine/engine.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <fstream>

using namespace pitwire;

static void BM_GridRefresh64(benchmark::State& state) {
    const engine::EngineOptions o = test::engineOptionsInTemp("pitwire_bench_grid");
    std::ofstream(o.programPath + ".ini") << "[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\n";
    app::TfrmiRacing w(o);
    model::ScoringModel& m = dynamic_cast<engine::Engine&>(w.engine()).scoringModel();
    w.show();
    {
        std::lock_guard<std::mutex> g(m.lock);
        m.cars.resize(64);
        for (int i = 0; i < 64; ++i) {
            auto& c = m.cars[static_cast<size_t>(i)];
            c.CarIDX = i;
            c.Position = i + 1;
            c.CarNumber = std::to_string(i + 1);
            c.UserName = "Driver " + std::to_string(i);
            c.Status = "Running";
        }
    }
    int tick = 0;
    auto oneTick = [&] {
        ++tick;
        {
            std::lock_guard<std::mutex> g(m.lock);
            for (auto& c : m.cars) {
                c.liveRPM = static_cast<float>(5000 + (tick * 37 + c.CarIDX) % 3000);
                c.liveSteering = static_cast<float>(((tick + c.CarIDX) % 100) / 100.0);
                c.liveLapDistPct = static_cast<float>(((tick * 7 + c.CarIDX) % 1000) / 1000.0);
                c.liveEstTime = c.liveLapDistPct * 90;
                c.liveSpeed = 100 + (tick % 50);
                c.liveGear = 1 + tick % 6;
            }
        }
        dynamic_cast<engine::Engine&>(w.engine()).call([&] { dynamic_cast<engine::Engine&>(w.engine()).refreshGrid(); });
        QCoreApplication::processEvents(); // the cells, then the repaint they ask for
        QCoreApplication::processEvents();
    };
    // The first ticks load the font's glyphs and lay out and paint the grid for the first
    // time, which a run of a few ticks on a busy machine would count as the tick's cost.
    for (int i = 0; i < 10; ++i) oneTick();
    for (auto _ : state) oneTick();
    // The grid shows the cars (a tick that wrote nothing would be quick).
    if (w.cellText(1, 1).isEmpty() && w.cellText(2, 1).isEmpty()) state.SkipWithError("the grid shows no car");
    w.close();
}
BENCHMARK(BM_GridRefresh64)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    bench::CollectingReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    // (a run that stopped with an error is not among them)
    for (const auto& [name, ns] : rep.realTimeNs)
        std::printf("%s: %.3f ms per tick (goal under 2 ms: %s)\n", name.c_str(), ns / 1e6, ns < 2e6 ? "met" : "NOT met");
    benchmark::Shutdown();
    return 0;
}

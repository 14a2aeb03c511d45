// A full refresh of a 64-car session to 100 loopback clients (eRP, rOVUR and telemetry),
// on the window offscreen: the time on the main thread, its own work with the pauses
// between records left out, the bytes sent, and the longest stall of the event loop while
// it runs (measured by a 1 ms timer). Goals: no stall over 10 ms; own work under 5 ms.
#include "app/feed_control.h"
#include "bench_window.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace pitwire;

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
} // namespace

static void BM_FullRefresh64To100(benchmark::State& state) {
    const app::AppOptions o = bench::benchWindowOptions("pitwire_bench_refresh");
    model::ScoringModel m;
    app::TfrmiRacing w(o, m);
    w.tmrHeartBeat->stop();
    w.tmrRefresh->stop();
    std::vector<int> fds;
    for (int i = 0; i < 100; ++i) {
        feeds::FeedListener* l = i % 3 == 0 ? w.eRPServer : i % 3 == 1 ? w.rOVURServer : w.TelemetryServer;
        fds.push_back(bench::connectTo(l->port()));
        QCoreApplication::processEvents();
    }
    while (w.eRPServer->clientCount() + w.rOVURServer->clientCount() + w.TelemetryServer->clientCount() < 100)
        QCoreApplication::processEvents();
    std::atomic<bool> stop{false};
    std::atomic<int64_t> bytes{0};
    std::thread reader([&] {
        std::vector<pollfd> p;
        for (int fd : fds) p.push_back({fd, POLLIN, 0});
        char buf[65536];
        while (!stop) {
            if (::poll(p.data(), p.size(), 20) <= 0) continue;
            for (auto& x : p)
                if (x.revents & POLLIN) {
                    ssize_t n = ::read(x.fd, buf, sizeof buf);
                    if (n > 0) bytes += n;
                }
        }
    });
    fill(m);
    QElapsedTimer clock;
    int64_t lastTick = 0, longestStall = 0;
    QTimer probe;
    probe.setInterval(1);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const int64_t now = clock.nsecsElapsed();
        if (lastTick) longestStall = std::max(longestStall, now - lastTick);
        lastTick = now;
    });
    double withPauses = 0, ownWork = 0, eventsMs = 0, pausesMs = 0;
    int64_t sent = 0;
    for (auto _ : state) {
        // With the pauses between records, as it runs: the event loop's stalls.
        w.feedControl().refreshPauseMs = 1;
        QCoreApplication::processEvents();
        const int64_t before = bytes;
        clock.start();
        lastTick = 0;
        longestStall = 0;
        probe.start();
        QCoreApplication::processEvents();
        const int64_t t0 = clock.nsecsElapsed();
        w.sendRefresh(nullptr);
        withPauses = static_cast<double>(clock.nsecsElapsed() - t0) / 1e6;
        probe.stop();
        const auto times = w.feedControl().lastRefresh;
        eventsMs = times.events;
        pausesMs = times.pauses;
        ownWork = times.total - times.events - times.pauses;
        for (int i = 0; i < 50; ++i) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        sent = bytes - before;
    }
    stop = true;
    reader.join();
    for (int fd : fds) ::close(fd);
    state.counters["with_pauses_ms"] = withPauses;
    state.counters["own_work_ms"] = ownWork;
    state.counters["bytes_sent"] = static_cast<double>(sent);
    state.counters["longest_stall_ms"] = static_cast<double>(longestStall) / 1e6;
    state.counters["events_ms"] = eventsMs;
    std::printf("full refresh of 64 cars to 100 clients: %.1f ms on the main thread (%.1f ms pauses, %.1f ms handling "
                "events and socket writes between records), own work %.2f ms (goal < 5 ms: %s), %lld bytes sent, "
                "longest event-loop stall %.2f ms (goal <= 10 ms: %s)\n",
                withPauses, pausesMs, eventsMs, ownWork, ownWork < 5 ? "met" : "NOT met", static_cast<long long>(sent),
                static_cast<double>(longestStall) / 1e6, longestStall <= 10000000 ? "met" : "NOT met");
}
BENCHMARK(BM_FullRefresh64To100)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

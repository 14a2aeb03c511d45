// Resident memory of the bridge serving a 64-car stand-in race to 100 clients that each
// read all three feeds (300 connections), beside the same bridge with no client: sampled
// every 10 ms over ten seconds that include the connections' refreshes and four more full
// refreshes. A line is formatted once and shared by every client's queue, so the clients
// cost little beyond their sockets. Goal: under 80 MB, peak included.
#include "bench_engine.h"
#include "process_use.h"
#include "engine/feed_control.h"
#include "loopback.h"

#include <benchmark/benchmark.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

using namespace pitwire;
using Clock = std::chrono::steady_clock;

namespace {
// Samples this process's resident memory until stopped.
struct Sampler {
    std::atomic<bool> stop{false};
    std::vector<long long> samples;
    std::thread t;
    void start() {
        t = std::thread([this] {
            while (!stop) {
                samples.push_back(bench::residentBytes());
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    void finish() {
        stop = true;
        t.join();
    }
    double peakMb() const { return samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end()) / 1048576.0; }
    double medianMb() const {
        if (samples.empty()) return 0;
        std::vector<long long> s = samples;
        std::nth_element(s.begin(), s.begin() + static_cast<long>(s.size() / 2), s.end());
        return s[s.size() / 2] / 1048576.0;
    }
};
} // namespace

static void BM_Memory64CarsTo100Clients(benchmark::State& state) {
    const std::string block = "pw_bench_memory_" + std::to_string(::getpid());
    double idlePeak = 0, idleMedian = 0, peak = 0, median = 0, bytes = 0, cars = 0;
    for (auto _ : state) {
        bench::ChildProcess standIn({PITWIRE_SIM_PATH, "--quiet", "--block-name", block, "--cars", "64"});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        engine::EngineOptions o = bench::benchOptions("pitwire_bench_memory");
        o.blockName = block;
        o.autoStart = true;
        o.headless = true;
        model::ScoringModel m;
        engine::Engine e(o, bench::benchControls(), m);
        e.startLoop();
        e.call([&] {
            e.FormCreate();
            e.FormActivate();
        });
        const auto t0 = Clock::now();
        while (Clock::now() - t0 < std::chrono::seconds(15)) {
            {
                std::lock_guard<std::mutex> g(m.lock);
                if (m.cars.size() >= 64 && !m.session.preamble.empty() && m.session.preamble != " ") break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        Sampler idle;
        idle.start();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        idle.finish();
        idlePeak = idle.peakMb();
        idleMedian = idle.medianMb();

        std::vector<int> fds;
        for (int i = 0; i < 100; ++i)
            for (engine::Feed f : {engine::Feed::Erp, engine::Feed::Rovur, engine::Feed::Telemetry})
                fds.push_back(bench::connectTo(e.call([&] { return e.listener(f).port(); })));
        std::atomic<bool> stop{false};
        std::atomic<long long> received{0};
        std::thread reader([&] {
            std::vector<pollfd> p;
            for (int fd : fds) p.push_back({fd, POLLIN, 0});
            char buf[65536];
            while (!stop) {
                if (::poll(p.data(), p.size(), 20) <= 0) continue;
                for (auto& x : p)
                    if (x.revents & POLLIN) {
                        const ssize_t n = ::read(x.fd, buf, sizeof buf);
                        if (n > 0) received += n;
                    }
            }
        });
        Sampler busy;
        busy.start();
        for (int k = 0; k < 4; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            e.post([&] { e.sendRefresh(engine::Origin::User); });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        busy.finish();
        peak = busy.peakMb();
        median = busy.medianMb();
        bytes = static_cast<double>(received.load());
        stop = true;
        reader.join();
        {
            std::lock_guard<std::mutex> g(m.lock);
            cars = static_cast<double>(m.cars.size());
        }
        e.call([&] { e.FormClose(); });
        e.stopLoop();
        for (int fd : fds) ::close(fd);
    }
    state.counters["no_clients_mb"] = idleMedian;
    state.counters["steady_mb"] = median;
    state.counters["peak_mb"] = peak;
    state.counters["bytes_received"] = bytes;
    state.counters["cars"] = cars;
    std::printf("resident memory, 64 cars: no clients %.1f MB (peak %.1f); 100 clients on all three feeds %.1f MB "
                "steady, %.1f MB peak with full refreshes (goal < 80 MB: %s)\n",
                idleMedian, idlePeak, median, peak, peak < 80 ? "met" : "NOT met");
}
BENCHMARK(BM_Memory64CarsTo100Clients)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();

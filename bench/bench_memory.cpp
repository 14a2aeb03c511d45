// The bridge's memory with clients that stop reading: pitwire-headless as its own process
// against a 64-car stand-in, 100 clients on each feed, of which 10 (on the telemetry feed,
// with a small receive buffer) never read. The operator's Send Refresh, given through the
// console again and again, fills their queues until the bridge closes each: at its limit of
// unsent bytes, or when the system has taken none of its bytes for the stall time, whichever
// comes first; the others read everything.
//
// Figures from the host's accounting: resident memory idle (the session read, no client) and
// with the clients connected before anything piles up; the process's peak (VmHWM); and
// resident memory after the stalled clients are gone. Goals: the peak below idle + 10 x the
// per-client limit + 20 MB; after, back within 8 MB of what it was with the clients
// connected; and every stalled client closed by the bridge. It stops with an error unless the
// bridge attached, read the session's 64 cars, and every reading client received.
#include "console_client.h"
#include "headless_run.h"
#include "loopback.h"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

using namespace pitwire;

namespace {

constexpr int kPerFeed = 100, kStalled = 10;
constexpr double kClientLimitMb = 4.0 * 1048576 / 1e6; // the bridge's unsent bytes a client, 4 MiB

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The reading clients, on one thread; each one's bytes so far.
class Readers {
public:
    ~Readers() { stop(); }
    void add(int fd) { m_fds.push_back(fd); }
    void start() {
        m_bytes = std::vector<std::atomic<long long>>(m_fds.size());
        m_thread = std::thread([this] {
            std::vector<pollfd> p;
            for (int fd : m_fds) p.push_back({fd, POLLIN, 0});
            char buf[65536];
            while (!m_stop) {
                if (::poll(p.data(), p.size(), 50) <= 0) continue;
                for (size_t i = 0; i < p.size(); ++i)
                    if (p[i].revents & POLLIN) {
                        const ssize_t r = ::read(p[i].fd, buf, sizeof buf);
                        if (r > 0) m_bytes[i] += r;
                        else p[i].fd = -1;
                    }
            }
        });
    }
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        for (int fd : m_fds) ::close(fd);
        m_fds.clear();
    }
    bool everyOneReceived() const {
        for (const auto& b : m_bytes)
            if (b == 0) return false;
        return true;
    }
    long long fewest() const {
        long long f = -1;
        for (const auto& b : m_bytes) f = f < 0 ? b.load() : std::min(f, b.load());
        return f;
    }

private:
    std::vector<int> m_fds;
    std::vector<std::atomic<long long>> m_bytes;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

static void BM_MemoryWithStalledClients64Cars(benchmark::State& state) {
    double idleMb = 0, connectedMb = 0, peakMb = 0, afterMb = 0;
    size_t closedByBridge = 0;
    int refreshes = 0;
    std::string error;
    for (auto _ : state) {
        bench::HeadlessRun run("bench_memory");
        if (!(error = run.start("ckTelemetry=1\r\n", true)).empty()) break;
        bench::ChildProcess& bridge = run.bridge;
        const uint16_t* ports = run.ports;
        const uint16_t consolePort = run.consolePort;
        // Idle: the session read, nobody connected.
        idleMb = static_cast<double>(bench::statusBytes(bridge.pid(), "VmRSS")) / 1e6;

        Readers readers;
        std::vector<int> stalled;
        for (int f = 0; f < 3; ++f)
            for (int i = 0; i < kPerFeed; ++i) {
                const bool stall = f == 2 && i < kStalled;
                const int fd = bench::connectTo(ports[f], stall ? 4096 : 0);
                if (fd < 0) {
                    error = "a client could not connect";
                    break;
                }
                if (stall) stalled.push_back(fd);
                else readers.add(fd);
            }
        if (!error.empty()) break;
        readers.start();
        if (!test::waitUntil([&] { return readers.everyOneReceived(); }, 30000)) {
            error = "not every reading client received";
            break;
        }
        connectedMb = static_cast<double>(bench::statusBytes(bridge.pid(), "VmRSS")) / 1e6;
        // Refreshes until the bridge has closed every stalled client, or until each reading
        // client has had three times the limit from them and twice the stall time has passed
        // (neither rule holds then).
        test::Page page(consolePort);
        if (!page.open() || !page.nextOf("snapshot")) {
            error = "the console did not open";
            break;
        }
        const long long start = readers.fewest();
        // Either of the bridge's reasons: past the limit, or nothing taken for the stall time.
        const auto closed = [&] { return count(bridge.output(), "(it stopped reading)."); };
        const auto since = std::chrono::steady_clock::now();
        const auto longEnough = [&] {
            return readers.fewest() - start >= 3 * (4ll << 20) && std::chrono::steady_clock::now() - since > std::chrono::seconds(60);
        };
        while (closed() < stalled.size() && !longEnough()) {
            if (!page.send(nlohmann::json{{"type", "command"}, {"name", "sendRefresh"}})) {
                error = "the console closed";
                break;
            }
            // The page takes what the console sends it, as a browser would (one that stops
            // reading is closed).
            while (page.pending() && page.next()) {
            }
            ++refreshes;
            // A command given while a refresh runs makes the bridge run one more after it: one
            // waiting is enough to keep it refreshing, so the next goes once the readers have had
            // a refresh's worth (the competitors' lines alone pass 2 KB).
            const long long had = readers.fewest();
            test::waitUntil([&] { return readers.fewest() > had + 2048 || closed() >= stalled.size(); }, 10000);
        }
        if (!error.empty()) break;
        closedByBridge = closed();
        for (int fd : stalled) ::close(fd);
        // After: the bridge has seen them go (a status line with 90 telemetry clients).
        test::waitUntil([&] {
            return bridge.output().find("telemetry " + std::to_string(kPerFeed - kStalled) + ";") != std::string::npos;
        }, 30000);
        peakMb = static_cast<double>(bench::statusBytes(bridge.pid(), "VmHWM")) / 1e6;
        afterMb = static_cast<double>(bench::statusBytes(bridge.pid(), "VmRSS")) / 1e6;
    }
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    const double peakGoal = idleMb + kStalled * kClientLimitMb + 20;
    const bool allClosed = closedByBridge == kStalled;
    state.counters["idle_mb"] = idleMb;
    state.counters["connected_mb"] = connectedMb;
    state.counters["peak_mb"] = peakMb;
    state.counters["after_mb"] = afterMb;
    state.counters["refreshes"] = refreshes;
    std::printf("pitwire-headless, 64 cars, %d clients a feed, %d of them not reading: resident %.1f MB idle, %.1f with the "
                "clients connected; peak %.1f MB (goal < %.1f, idle + %d x %.1f + 20: %s); %.1f MB after they went (goal "
                "within 8 MB of the connected figure: %s); the bridge closed %zu of the %d as behind after %d refresh "
                "commands (goal all: %s)\n",
                kPerFeed, kStalled, idleMb, connectedMb, peakMb, peakGoal, kStalled, kClientLimitMb,
                peakMb < peakGoal ? "met" : "NOT met", afterMb, afterMb <= connectedMb + 8 ? "met" : "NOT met", closedByBridge,
                kStalled, refreshes, allClosed ? "met" : "NOT met");
}
BENCHMARK(BM_MemoryWithStalledClients64Cars)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();

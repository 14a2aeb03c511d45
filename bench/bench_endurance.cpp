// A 24-hour race, whole: pitwire-headless follows the stand-in's `endurance` scenario (40
// team cars in three classes, driver changes at the stops, night, cautions, incidents) at
// speed 60, so 24 minutes, with 100 feed clients (34 eRP, 33 rOVUR, 33 telemetry) that read
// everything, 2 console pages and the broker output to a Mosquitto on loopback.
//
// Figures and goals:
// - the ground truth's crossings received: each car's line crossings on the eRP feed, in
//   order, against the stand-in's truth from the client's first crossing on; every one
//   received once (none missing, none twice);
// - memory: the bridge's resident memory at the end against after the first hour of racing;
//   goal: within 20 MB;
// - the state file's cost: its writer's time over the run's, in % of one core; goal: below 1 %;
// - missed samples: the ticks the input never read, against the ticks it read; goal: none
//   beyond 0.1 % (a busy host's), the state file never holding the input (it is written
//   on a thread of its own, never under the model lock).
//
// The program exits 1 when a goal is not met (0 with --no-fail), 2 when it measured nothing.
//   bench_endurance [--hours H] [--no-fail]   (default 24; the test command runs --hours 1 --no-fail)
#include "console_client.h"
#include "headless_run.h"
#include "loopback.h"
#include "mosquitto_broker.h"
#include "sim_process.h"

#include <nlohmann/json.hpp>
#include <poll.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace pitwire;

namespace {
constexpr int kCars = 40, kErp = 34, kRovur = 33, kTelemetry = 33, kPages = 2;
constexpr double kSpeed = 60, kWarmup = 30;

struct Crossing {
    std::string line; // as the truth names it: "0", "1", ..., "PI", "PO"
    double time;
};

// The feed clients, read on one thread; the first eRP client's line crossings kept.
class Readers {
public:
    ~Readers() { stop(); }
    void add(int fd) { m_fds.push_back(fd); }
    void start() {
        m_thread = std::thread([this] {
            std::vector<pollfd> p;
            for (int fd : m_fds) p.push_back({fd, POLLIN, 0});
            std::vector<char> buf(1 << 16);
            std::string partial;
            while (!m_stop) {
                if (::poll(p.data(), p.size(), 100) <= 0) continue;
                for (size_t i = 0; i < p.size(); ++i) {
                    if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    const ssize_t n = ::recv(p[i].fd, buf.data(), buf.size(), 0);
                    if (n <= 0) {
                        p[i].fd = -1;
                        ++m_closed;
                        continue;
                    }
                    m_bytes += n;
                    if (i == 0) take(partial, buf.data(), static_cast<size_t>(n));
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
    long long bytes() const { return m_bytes; }
    int closed() const { return m_closed; }
    // After stop(): car -> its crossings as the eRP client got them.
    std::map<int, std::vector<Crossing>> crossings;

private:
    void take(std::string& partial, const char* data, size_t n) {
        partial.append(data, n);
        size_t at = 0;
        for (size_t end; (end = partial.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string_view l(partial.data() + at, end - at);
            if (l.rfind("$L\xA6N\xA6", 0) != 0) continue;
            std::vector<std::string> f;
            for (size_t a = 5; a <= l.size();) {
                size_t b = l.find('\xA6', a);
                if (b == std::string_view::npos) b = l.size();
                f.emplace_back(l.substr(a, b - a));
                a = b + 1;
            }
            if (f.size() < 9) continue;
            const std::string& label = f[4];
            const std::string line = label == "SFT" || label == "SFP" ? "0"
                                     : label == "PI" || label == "PO" ? label
                                                                      : std::to_string(std::stoi(label.substr(1)) - 1);
            crossings[std::stoi(f[3], nullptr, 16)].push_back({line, static_cast<double>(std::stoll(f[6], nullptr, 16)) / 1e4});
        }
        partial.erase(0, at);
    }
    std::vector<int> m_fds;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<long long> m_bytes{0};
    std::atomic<int> m_closed{0};
};

// A console page that reads every message it is sent.
struct PageReader {
    explicit PageReader(uint16_t port) : page(port) {
        thread = std::thread([this] {
            while (!stop)
                if (page.next(200)) ++messages;
        });
    }
    ~PageReader() {
        stop = true;
        thread.join();
    }
    test::Page page;
    std::atomic<bool> stop{false};
    std::atomic<long long> messages{0};
    std::thread thread;
};

nlohmann::json get(uint16_t port, const std::string& target) {
    const test::Reply r = test::request(port, target);
    return r.status == 200 ? nlohmann::json::parse(r.body, nullptr, false) : nlohmann::json();
}
} // namespace

int main(int argc, char** argv) {
    double hours = 24;
    bool fail = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--hours" && i + 1 < argc && std::atof(argv[i + 1]) > 0)
            hours = std::atof(argv[++i]);
        else if (a == "--no-fail")
            fail = false;
        else {
            std::fprintf(stderr, "usage: bench_endurance [--hours H] [--no-fail]\n");
            return 2;
        }
    }
    bench::raiseOpenFileLimit();
    bench::HeadlessRun run("bench_endurance");
    test::MosquittoBroker broker(run.dir.string());
    if (!broker.start()) {
        std::fprintf(stderr, "bench_endurance: Mosquitto did not start\n");
        return 2;
    }
    run.bridgeOptions = {"--broker", "127.0.0.1:" + std::to_string(broker.port())};
    const std::string truthPath = (run.dir / "truth.csv").string();
    const std::string why =
        run.start("", true, kCars,
                  {"--scenario", "endurance", "--speed", std::to_string(kSpeed), "--duration",
                   std::to_string(kWarmup + hours * 3600), "--ground-truth", truthPath});
    if (!why.empty()) {
        std::fprintf(stderr, "bench_endurance: %s\n", why.c_str());
        return 2;
    }
    const pid_t pid = run.bridgeProcess();
    Readers readers;
    for (int i = 0; i < kErp + kRovur + kTelemetry; ++i) {
        const uint16_t port = run.ports[i < kErp ? 1 : i < kErp + kRovur ? 0 : 2];
        const int fd = bench::connectTo(port);
        if (fd < 0) {
            std::fprintf(stderr, "bench_endurance: a feed client could not connect\n");
            return 2;
        }
        readers.add(fd);
    }
    readers.start();
    std::vector<std::unique_ptr<PageReader>> pages;
    for (int i = 0; i < kPages; ++i) pages.push_back(std::make_unique<PageReader>(run.consolePort));

    auto sessionTime = [&] {
        const nlohmann::json s = get(run.consolePort, "/api/state");
        return s.is_object() ? s["clock"].value("sessionTime", -1.0) : -1.0;
    };
    // After the first hour of racing, then to the end of the stand-in's run.
    const auto began = std::chrono::steady_clock::now();
    long long rssHour = 0;
    const double hourAt = kWarmup + std::min(hours, 1.0) * 3600 * 0.95;
    test::waitUntil([&] { return sessionTime() >= hourAt || !run.standIn.running(); }, static_cast<int>(2 * 3600 * 1000 / kSpeed + 120000));
    rssHour = bench::statusBytes(pid, "VmRSS");
    const double guardMs = (hours * 3600 / kSpeed) * 1000 * 1.5 + 120000;
    test::waitUntil([&] {
        const double t = sessionTime();
        return t >= kWarmup + hours * 3600 - 5 || !run.standIn.running();
    }, static_cast<int>(guardMs));
    const long long rssEnd = bench::statusBytes(pid, "VmRSS");
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const nlohmann::json state = get(run.consolePort, "/api/state");
    const nlohmann::json file = state.is_object() ? state["stateFile"] : nlohmann::json();
    const std::string out = run.bridge.output();
    const long long skipped = bench::skippedTicks(out).value_or(-1);
    static const std::regex readRe("([0-9]+) ticks read, [0-9]+ skipped");
    const long long ticks = bench::wholeFigure(out, readRe).value_or(0);
    run.standIn.wait(); // (its truth written at its end)
    readers.stop();
    long long pageMessages = 0;
    for (auto& p : pages) pageMessages += p->messages;
    pages.clear();
    run.bridge.signal(SIGINT);
    run.bridge.wait();

    // Every crossing of the truth, from the client's first of each car, once.
    std::map<int, std::vector<test::TruthEvent>> truth;
    for (const test::TruthEvent& e : test::readGroundTruth(truthPath))
        if (e.car >= 0 && e.car < kCars && test::isCrossing(e)) truth[e.car].push_back(e);
    long long wanted = 0, got = 0, missing = 0, extra = 0;
    double worst = 0;
    for (const auto& [car, want] : truth) {
        const std::vector<Crossing>& seen = readers.crossings[car];
        if (seen.empty()) {
            missing += static_cast<long long>(want.size());
            wanted += static_cast<long long>(want.size());
            continue;
        }
        size_t k = 0;
        while (k < want.size() && std::abs(want[k].time - seen.front().time) > 1.5) ++k;
        size_t i = 0;
        for (; k < want.size(); ++k) {
            ++wanted;
            // Matched in order: a crossing the client lacks is passed over in the truth.
            size_t j = i;
            while (j < seen.size() && j < i + 3 && !(seen[j].line == want[k].line && std::abs(seen[j].time - want[k].time) < 1.5)) ++j;
            if (j < seen.size() && j < i + 3) {
                extra += static_cast<long long>(j - i);
                worst = std::max(worst, std::abs(seen[j].time - want[k].time));
                ++got;
                i = j + 1;
            } else {
                ++missing;
            }
        }
        extra += static_cast<long long>(seen.size() - std::min(seen.size(), i));
    }

    const double rssDeltaMb = static_cast<double>(rssEnd - rssHour) / 1e6;
    const double writeSeconds = file.is_object() ? file.value("writeSeconds", 0.0) : -1;
    const double writeShare = wall > 0 ? 100.0 * writeSeconds / wall : -1;
    const double skippedShare = ticks > 0 ? 100.0 * static_cast<double>(skipped) / static_cast<double>(ticks) : -1;
    std::printf("bench_endurance: %.2f hours of the endurance scenario at speed %.0f in %.0f s, %d feed clients, %d pages, the broker\n",
                hours, kSpeed, wall, kErp + kRovur + kTelemetry, kPages);
    std::printf("  crossings of the truth          %lld of %lld received (%lld missing, %lld extra or twice), worst time error %.3f s\n",
                got, wanted, missing, extra, worst);
    std::printf("  memory after the first hour     %.1f MB, at the end %.1f MB: %+.1f MB (goal: within 20 MB)\n",
                static_cast<double>(rssHour) / 1e6, static_cast<double>(rssEnd) / 1e6, rssDeltaMb);
    std::printf("  state file                      %s, %.1f MB, %lld crossings, %lld writes, %.2f s written: %.3f %% of a core (goal: below 1 %%)\n",
                file.is_object() ? std::filesystem::path(file.value("path", "")).filename().string().c_str() : "-",
                file.is_object() ? static_cast<double>(file.value("bytes", 0LL)) / 1e6 : 0.0,
                file.is_object() ? file.value("crossings", 0LL) : 0LL, file.is_object() ? file.value("writes", 0LL) : 0LL,
                writeSeconds, writeShare);
    std::printf("  ticks                           %lld read, %lld skipped: %.3f %% (goal: at most 0.1 %%)\n", ticks, skipped, skippedShare);
    std::printf("  clients                         %.1f MB read by the feed clients (%d closed), %lld page messages\n",
                static_cast<double>(readers.bytes()) / 1e6, readers.closed(), pageMessages);
    if (wanted == 0 || ticks == 0 || !file.is_object()) {
        std::fprintf(stderr, "bench_endurance: measured nothing (no crossings, ticks or state file)\n%s\n", out.c_str());
        return 2;
    }
    const bool met = missing == 0 && extra == 0 && rssDeltaMb <= 20 && writeShare < 1.0 && skippedShare <= 0.1 &&
                     readers.closed() == 0;
    std::printf("  goals %s\n", met ? "met" : "NOT met");
    return met || !fail ? 0 : 1;
}

// From the simulator's tick to every feed client: pitwire-headless with twelve timing lines
// against a 64-car stand-in on a 1-mile track, which states when it published each tick
// (--tick-times, on the raw monotonic clock) and when each car truly crossed each line
// (--ground-truth). N clients on each of the three feeds read everything; those of the eRP and
// the telemetry feed keep each crossing record with its arrival on the same clock. A record's
// latency is its arrival less the publication of the first tick that holds the crossing (the
// first at or after its true time), so a tick the bridge never read counts against it.
//
// Runs, on Linux and (with the stand-in's event) under Wine when the build knows a Windows
// build: the stand-in signalling each tick ("event") and giving no signal ("poll", the bridge
// reading every RefreshInterval, 8 ms), at 1, 100 and 1000 clients a feed; then the bridge with
// no client in both, for its idle CPU. The bridge runs on two CPUs, the stand-in and the
// clients on the others where the machine has four or more (else everything shares them all).
// Per run: p50 and p99 over every record at every client, p99 of the last client's arrival of
// each record, the bridge's CPU, and the ticks it skipped (its status line).
//
// The floor (Linux): the same tick's publication to a thread of this program woken by the
// stand-in's signal, which sends one line over loopback TCP to another: the wake and one hop,
// the least any bridge can take.
//
// Goals, in event mode on Linux and under Wine: p99 under 1.5 ms at 1 client a feed and
// under 3 ms at 100; the last client's p99 under 20 ms at 1000; no tick skipped (Linux); idle
// CPU no higher than polling's (within a tenth, or 0.2 % of a core). Poll mode is shown for
// comparison. The program exits 1 when a goal is not met (0 with --no-fail, for the test
// command's short run on a busy machine), 2 when it measured nothing.
//   bench_latency [--sizes 1,100,1000] [--seconds 30] [--modes event,poll] [--linux-only | --windows-only]
//                 [--windows-dir DIR] [--no-fail]
#include "bridge_status.h"
#include "feed_readers.h"
#include "headless_run.h"
#include "loopback.h"
#include "record_text.h"
#include "sim_process.h"
#include "telemetry/block_source.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>

using namespace pitwire;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The telemetry feed on, and twelve timing lines (the stand-in's truth has as many).
constexpr char kSettings[] = "ckTelemetry=1\r\nedtTimeLines=12\r\n";

struct TickTime {
    double sessionTime;
    int64_t publishedNs;
};

std::vector<TickTime> readTickTimes(const fs::path& path) {
    std::vector<TickTime> out;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string tick, st, ns;
        if (std::getline(ss, tick, ',') && std::getline(ss, st, ',') && std::getline(ss, ns))
            out.push_back({std::stod(st), std::stoll(ns)});
    }
    return out;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The CPUs this process may use, and the two the bridge gets (the last two) when there are
// four or more; the rest go to the stand-in and the clients.
struct Cpus {
    std::vector<int> all, bridge, others;
    static Cpus find() {
        Cpus c;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) == 0)
            for (int i = 0; i < CPU_SETSIZE; ++i)
                if (CPU_ISSET(i, &set)) c.all.push_back(i);
        if (c.all.size() >= 4) {
            c.bridge.assign(c.all.end() - 2, c.all.end());
            c.others.assign(c.all.begin(), c.all.end() - 2);
        }
        return c;
    }
    static std::string list(const std::vector<int>& v) {
        std::string s;
        for (int i : v) s += (s.empty() ? "" : ",") + std::to_string(i);
        return s;
    }
    // What the bridge's command line starts with: taskset onto its two, or nothing.
    std::vector<std::string> bridgePrefix() const {
        if (bridge.empty()) return {};
        return {"taskset", "-c", list(bridge)};
    }
    // This process (and so the stand-in it starts) onto the others.
    void keepOffTheBridge() const {
        if (others.empty()) return;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int i : others) CPU_SET(i, &set);
        ::sched_setaffinity(0, sizeof set, &set);
    }
};

// The floor: a thread woken by the stand-in's signal sends its wake time over loopback TCP;
// the receiver notes the arrival.
class Floor {
public:
    explicit Floor(const std::string& block) {
        m_signal = telemetry::makeSharedMemorySource(block)->tickSignal();
        if (!m_signal) return;
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(listener);
            m_signal.reset();
            return;
        }
        m_out = bench::connectTo(ntohs(a.sin_port));
        m_in = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        if (m_out < 0 || m_in < 0) {
            m_signal.reset();
            return;
        }
        m_sender = std::thread([this] {
            while (!m_stop)
                if (m_signal->waitUntil(Clock::now() + std::chrono::milliseconds(100))) {
                    const int64_t woke = bench::rawClockNanos();
                    ::send(m_out, &woke, sizeof woke, 0);
                }
            ::shutdown(m_out, SHUT_WR);
        });
        m_receiver = std::thread([this] {
            int64_t woke = 0;
            while (::recv(m_in, &woke, sizeof woke, MSG_WAITALL) == sizeof woke) m_seen.push_back({woke, bench::rawClockNanos()});
        });
    }
    ~Floor() { stop(); }
    bool running() const { return m_signal != nullptr; }
    void stop() {
        m_stop = true;
        if (m_sender.joinable()) m_sender.join();
        if (m_receiver.joinable()) m_receiver.join();
        if (m_out >= 0) ::close(m_out);
        if (m_in >= 0) ::close(m_in);
        m_out = m_in = -1;
    }
    // Each wake's arrival less the publication of the newest tick before it, ms.
    std::vector<double> latencies(const std::vector<TickTime>& ticks, int64_t from, int64_t to) const {
        std::vector<double> out;
        for (const auto& [woke, arrived] : m_seen) {
            auto it = std::upper_bound(ticks.begin(), ticks.end(), woke,
                                       [](int64_t t, const TickTime& k) { return t < k.publishedNs; });
            if (it == ticks.begin() || woke < from || woke > to) continue;
            out.push_back(static_cast<double>(arrived - (it - 1)->publishedNs) / 1e6);
        }
        return out;
    }

private:
    std::unique_ptr<telemetry::TickSignal> m_signal;
    int m_out = -1, m_in = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_sender, m_receiver;
    std::vector<std::pair<int64_t, int64_t>> m_seen;
};

struct Result {
    std::string why; // not measured: why
    bool onSignal = false;
    std::vector<double> all, last; // ms: every record at every client; the last client's per record
    size_t unmatched = 0, early = 0;
    double cpuPct = 0;
    long long skipped = -1;
    std::vector<double> floor;
};

Result runOnce(const bench::BridgePrograms& p, const Cpus& cpus, bool event, int perFeed, int seconds) {
    Result r;
    const std::string name = std::string("bench_latency_") + (p.wine ? "win_" : "linux_") + (event ? "event_" : "poll_") +
                             std::to_string(perFeed);
    bench::HeadlessRun run(name, p);
    const fs::path truthPath = run.dir / "truth.csv", ticksPath = run.dir / "ticks.csv";
    std::vector<std::string> simOptions{"--track-length", "1.0",  "--timelines", "12", "--ground-truth", p.path(truthPath),
                                        "--tick-times", p.path(ticksPath)};
    if (!event) simOptions.push_back("--no-signal");
    // The stand-in on this process's CPUs, the bridge on its own two, from its start (it
    // sizes its writers by the cores it may use).
    if (!(r.why = run.start(kSettings, false, 64, simOptions, cpus.bridgePrefix())).empty()) return r;
    const pid_t pid = run.bridgeProcess();
    std::optional<Floor> floor;
    if (event && !p.wine) floor.emplace(run.block);

    // Enough reader threads that the clients keep up (one for every 50 a feed, on the CPUs
    // the bridge does not use), so the arrivals are the bridge's and not the readers' lag.
    bench::FeedReaders readers(
        std::min(std::max<int>(1, static_cast<int>(cpus.others.size()) - 1), std::max(1, perFeed / 50)));
    readers.start();
    // In batches of 50 a feed, each served (banner and refresh) before the next.
    for (int i = 0; i < perFeed; ++i) {
        for (int f = 0; f < 3; ++f)
            if (!readers.connect(run.ports[f], f, f != 0)) {
                r.why = "a client could not connect";
                return r;
            }
        if ((i + 1) % 50 == 0) test::waitUntil([&] { return readers.everyClientReceives(); }, 60000);
    }
    if (!test::waitUntil([&] { return readers.everyClientReceives(); }, 120000)) {
        r.why = "not every client connected and received its banner";
        return r;
    }
    // The race under way (a crossing record has come), the newcomers' refreshes over.
    if (perFeed > 0 && !test::waitUntil([&] { return readers.clients()[1]->crossingCount > 0; }, 60000)) {
        r.why = "no crossing record came";
        return r;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto statusLines = [&] { return bench::statusLines(run.bridge.output()); };
    size_t before = statusLines();
    test::waitUntil([&] { return statusLines() > before; }, 15000);
    const std::optional<long long> skipped0 = bench::skippedTicks(run.bridge.output());
    const double cpu0 = bench::threadCpuSecondsOf(pid);
    const int64_t from = bench::rawClockNanos();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpuPct = (bench::threadCpuSecondsOf(pid) - cpu0) / wall * 100;
    const int64_t to = bench::rawClockNanos();
    before = statusLines();
    test::waitUntil([&] { return statusLines() > before; }, 15000);
    const std::optional<long long> skipped1 = bench::skippedTicks(run.bridge.output());
    if (skipped0 && skipped1) r.skipped = *skipped1 - *skipped0;
    r.onSignal = bench::onSignal(run.bridge.output());
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the window's last records arrive
    readers.stop();
    if (floor) floor->stop();
    run.bridge.signal(SIGINT);
    run.bridge.wait();
    // The stand-in writes its truth and tick times as it ends.
    run.standIn.signal(SIGINT);
    run.standIn.wait();
    const std::vector<TickTime> ticks = readTickTimes(ticksPath);
    std::map<std::pair<int, std::string>, std::vector<double>> truth;
    for (const test::TruthEvent& e : test::readGroundTruth(truthPath.string())) truth[{e.car, e.line}].push_back(e.time);
    if (ticks.empty() || truth.empty()) {
        r.why = "the stand-in wrote no tick times or ground truth";
        return r;
    }
    if (floor) r.floor = floor->latencies(ticks, from, to);

    // Each record: the tick that first holds its crossing, then every client's arrival of it.
    std::map<std::tuple<int, std::string, double>, std::vector<double>> arrivals;
    for (const auto& c : readers.clients())
        for (const bench::CrossingSeen& x : c->seen) {
            const auto t = truth.find({x.car, test::truthLine(x.label)});
            if (t == truth.end()) {
                ++r.unmatched;
                continue;
            }
            const auto near = std::min_element(t->second.begin(), t->second.end(), [&](double a, double b) {
                return std::fabs(a - x.sessionTime) < std::fabs(b - x.sessionTime);
            });
            if (std::fabs(*near - x.sessionTime) > 0.05) {
                ++r.unmatched;
                continue;
            }
            const auto holding = std::lower_bound(ticks.begin(), ticks.end(), *near - 1e-7,
                                                  [](const TickTime& k, double st) { return k.sessionTime < st; });
            if (holding == ticks.end() || holding->publishedNs < from || holding->publishedNs > to) continue;
            const double ms = static_cast<double>(x.arrivalRawNs - holding->publishedNs) / 1e6;
            // Before its tick was published: the clocks do not agree (or the record is another's).
            if (ms < -0.5) ++r.early;
            arrivals[{x.car, x.label, x.sessionTime}].push_back(ms);
        }
    for (auto& [key, ms] : arrivals) {
        r.all.insert(r.all.end(), ms.begin(), ms.end());
        r.last.push_back(*std::max_element(ms.begin(), ms.end()));
    }
    if (r.all.empty()) r.why = "no crossing record came in the window";
    return r;
}

// The bridge with no client: its CPU over the window.
double idleCpu(const bench::BridgePrograms& p, const Cpus& cpus, bool event, int seconds, std::string& why) {
    bench::HeadlessRun run(std::string("bench_latency_idle_") + (p.wine ? "win_" : "linux_") + (event ? "event" : "poll"), p);
    std::vector<std::string> simOptions{"--track-length", "1.0"};
    if (!event) simOptions.push_back("--no-signal");
    if (!(why = run.start(kSettings, false, 64, simOptions, cpus.bridgePrefix())).empty()) return 0;
    const pid_t pid = run.bridgeProcess();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu0 = bench::threadCpuSecondsOf(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return (bench::threadCpuSecondsOf(pid) - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count() * 100;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes = {1, 100, 1000};
    int seconds = 30;
    bool fail = true, eventMode = true, pollMode = true;
    bench::ProgramChoice choice;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (choice.take(argc, argv, i))
            continue;
        else if (a == "--sizes" && i + 1 < argc)
            sizes = bench::numberList(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc)
            seconds = std::max(1, std::stoi(argv[++i]));
        else if (a == "--modes" && i + 1 < argc) {
            const std::string m = argv[++i];
            eventMode = m.find("event") != std::string::npos;
            pollMode = m.find("poll") != std::string::npos;
        } else if (a == "--no-fail")
            fail = false;
        else if (a.rfind("--benchmark", 0) == 0)
            continue; // the other benchmarks' options, from scripts/bench.sh
        else {
            std::fprintf(stderr, "usage: bench_latency [--sizes 1,100,1000] [--seconds 30] [--modes event,poll] %s [--no-fail]\n",
                         bench::ProgramChoice::kUsage);
            return 2;
        }
    }
    bench::raiseOpenFileLimit();
    const Cpus cpus = Cpus::find();
    cpus.keepOffTheBridge();
    if (cpus.bridge.empty())
        std::printf("bench_latency: %zu CPUs: the bridge shares them with the stand-in and the clients\n", cpus.all.size());
    else
        std::printf("bench_latency: the bridge on CPUs %s, the stand-in and the clients on %s\n", Cpus::list(cpus.bridge).c_str(),
                    Cpus::list(cpus.others).c_str());

    const std::vector<bench::BridgePrograms> programs = choice.programs();
    bool met = true;
    for (const bench::BridgePrograms& p : programs) {
        for (const bool event : {true, false}) {
            // Under Wine the event is what is measured; polling is Linux's comparison.
            if ((event && !eventMode) || (!event && (!pollMode || p.wine))) continue;
            for (const int n : sizes) {
                const Result r = runOnce(p, cpus, event, n, seconds);
                if (!r.why.empty()) {
                    std::fprintf(stderr, "bench_latency: %s, %s, %d clients a feed, measured nothing: %s\n", p.name.c_str(),
                                 event ? "event" : "poll", n, r.why.c_str());
                    return 2;
                }
                const double p50 = percentile(r.all, 0.5), p99 = percentile(r.all, 0.99), last99 = percentile(r.last, 0.99);
                std::printf("%-18s %-5s %4d/feed: p50 %6.2f ms, p99 %6.2f ms, last client p99 %6.2f ms (%zu records, %zu "
                            "arrivals%s); bridge %.1f %% of a core; %lld ticks skipped; %s",
                            p.name.c_str(), event ? "event" : "poll", n, p50, p99, last99, r.last.size(), r.all.size(),
                            r.unmatched ? (", " + std::to_string(r.unmatched) + " unmatched").c_str() : "", r.cpuPct, r.skipped,
                            r.onSignal ? "on the signal" : "polling");
                if (!r.floor.empty())
                    std::printf("; floor p50 %.3f ms, p99 %.3f ms; ratio p99 / floor p99 = %.1f (for scale)",
                                percentile(r.floor, 0.5), percentile(r.floor, 0.99), p99 / std::max(1e-3, percentile(r.floor, 0.99)));
                std::printf("\n");
                if (r.early > 0) {
                    std::fprintf(stderr, "bench_latency: %zu arrivals before their tick was published: the clocks disagree\n", r.early);
                    return 2;
                }
                if (!event) continue;
                std::string goal;
                bool ok = true;
                if (n <= 1) {
                    goal = "p99 < 1.5 ms";
                    ok = p99 < 1.5;
                } else if (n <= 100) {
                    goal = "p99 < 3 ms";
                    ok = p99 < 3;
                } else {
                    goal = "last client p99 < 20 ms";
                    ok = last99 < 20;
                }
                const bool signalled = r.onSignal, noSkip = r.skipped == 0 || p.wine;
                std::printf("    goal %s, on the signal, %s: %s\n", goal.c_str(), p.wine ? "skipped ticks shown" : "no tick skipped",
                            ok && signalled && noSkip ? "met" : "NOT met");
                met = met && ok && signalled && noSkip;
            }
        }
        if (eventMode && pollMode) {
            std::string why;
            const double polling = idleCpu(p, cpus, false, std::max(5, seconds / 2), why);
            const double signalled = why.empty() ? idleCpu(p, cpus, true, std::max(5, seconds / 2), why) : 0;
            if (!why.empty()) {
                std::fprintf(stderr, "bench_latency: %s idle measured nothing: %s\n", p.name.c_str(), why.c_str());
                return 2;
            }
            const bool ok = signalled <= std::max(polling * 1.1, polling + 0.2);
            std::printf("%-18s idle, no client: %.2f %% of a core on the signal, %.2f %% polling (goal: no higher): %s\n",
                        p.name.c_str(), signalled, polling, ok ? "met" : "NOT met");
            met = met && ok;
        }
    }
    std::printf("bench_latency: %s\n", met ? "every goal met" : "a goal NOT met");
    return met || !fail ? 0 : 1;
}

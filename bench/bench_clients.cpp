// The whole bridge under many clients: pitwire-headless against a 64-car stand-in at 60 Hz
// with N clients on each of the three feeds, every one reading, and the Windows program
// under Wine the same way when the build knows a Windows build (PITWIRE_WINDOWS_DIR).
// For each run: the lines a client gets each second, the heartbeats each client got of
// those sent and the longest gap between two, how late a client gets a heartbeat after the
// first client got the same one, clients closed, the ticks the input never read and its
// late wakes (from the status line), the bridge's CPU, and its resident memory idle, under load and after the
// clients have gone.
//
// Goals, checked at every size: every client gets every heartbeat sent while it was
// connected (one may be in flight at the ends) with no gap over 2.5 s, none later than 1 s
// behind the first client, no client closed, no tick skipped (shown but not judged under
// Wine, whose scheduling the input's timing is there), and memory back within 8 MB of idle
// once the clients have gone. The Windows program's lines per client per second
// are compared with the Linux program's at the same size (goal: at least 0.9 of it).
//
// With --viewers, the browser console's cost instead: the Linux bridge with 10 clients a
// feed and 0, 1, 10 and 32 console pages open (each reading everything it is sent), the
// bridge's CPU, the bytes a page gets each second, and how late the crossing records reach
// the feed clients: each record's arrival less its session time (the stand-in runs in real
// time), less the quickest of the run, as p99. Goals: 32 pages add under 2 % of a core, and
// the p99 with 32 pages is within noise of none (at most 1.5 times it, or 2 ms more).
//
// The benchmark stops with an error when the bridge did not attach, a client did not
// connect, no heartbeat came, a page did not open, or the bridge's process was not there to
// measure: then it measured nothing.
// The window is 35 s unless told, so that it holds one of the refreshes sent every 30 s: the
// heaviest moment of a run for the input thread, which shares the model lock with the refresh.
//   bench_clients [--sizes 10,30,100] [--seconds 35] [--linux-only | --windows-only] [--windows-dir DIR]
//   bench_clients --viewers 0,1,10,32 [--seconds 35]
#include "child_process.h"
#include "console_client.h"
#include "feed_readers.h"
#include "headless_run.h"
#include "process_use.h"
#include "bridge_status.h"
#include "wait.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace pitwire;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Result {
    bool measured = false;
    std::string why; // when not measured
    double linesPerClientPerSecond = 0;
    int heartbeatsSent = 0;
    int fewestHeartbeats = 0;
    double longestGap = 0;
    double latestLag = 0;
    int closed = 0;
    long long skipped = -1, lateWakes = -1;
    double cpuPct = 0;
    double idleMB = 0, loadMB = 0, afterMB = 0;
    double crossingP99 = 0; // s beyond the quickest
    int crossingsSeen = 0;
    double pageBytesPerSecond = 0;
};


Result runOnce(const bench::BridgePrograms& p, int perFeed, int seconds, const std::string& name, int viewers = -1) {
    Result r;
    bench::HeadlessRun run(name, p);
    if (!(r.why = run.start("ckTelemetry=1\r\n", viewers >= 0)).empty()) return r;
    bench::ChildProcess& bridge = run.bridge;
    const uint16_t* ports = run.ports;
    const pid_t pid = run.bridgeProcess();
    r.idleMB = static_cast<double>(bench::residentOf(pid)) / 1e6;
    if (r.idleMB <= 0) {
        r.why = "the bridge's process (" + std::to_string(pid) + ") was not there to measure";
        return r;
    }

    bench::FeedReaders readers(std::min(4, std::max(1, perFeed / 50)));
    readers.start();
    // Connected in batches of 50 a feed, each batch served (banner and refresh) before the
    // next: a thousand connects in the same few milliseconds would overflow any listen queue
    // and leave connections the client takes for open and the bridge never saw.
    const auto everyClientReceives = [&] { return readers.everyClientReceives(); };
    for (int i = 0; i < perFeed; ++i) {
        for (int f = 0; f < 3; ++f)
            if (!readers.connect(ports[f], f, f == 1)) {
                r.why = "a client could not connect";
                return r;
            }
        if ((i + 1) % 50 == 0) test::waitUntil(everyClientReceives, 30000);
    }
    // The console's pages, each read on a thread of its own as a browser would.
    std::vector<std::unique_ptr<test::Page>> pages;
    std::vector<std::thread> pageThreads;
    std::atomic<bool> pagesReading{true};
    // The page threads end on every way out, an early one for an error included.
    const auto endPages = [&] {
        pagesReading = false;
        for (auto& t : pageThreads)
            if (t.joinable()) t.join();
    };
    struct AtExit {
        std::function<void()> f;
        ~AtExit() { f(); }
    } pagesEnd{endPages};
    if (viewers > 0) {
        const uint16_t port = run.consolePort;
        for (int i = 0; i < viewers; ++i) {
            pages.push_back(std::make_unique<test::Page>(port));
            if (!pages.back()->open()) {
                r.why = "a console page did not open";
                return r;
            }
        }
        for (auto& pg : pages)
            pageThreads.emplace_back([&pagesReading, page = pg.get()] {
                while (pagesReading && page->next(1000)) {
                }
            });
    }
    // Every client connected and receiving (its banner and refresh) before the measurement.
    if (!test::waitUntil(everyClientReceives, 60000)) {
        int closed = 0, silent = 0;
        for (const auto& c : readers.clients()) {
            closed += c->closed;
            silent += c->lines == 0 && !c->closed;
        }
        r.why = "not every client connected and received its banner: " + std::to_string(closed) + " closed, " +
                std::to_string(silent) + " still waiting; the bridge said:\n" + bridge.output().substr(bridge.output().size() > 3000 ? bridge.output().size() - 3000 : 0);
        return r;
    }
    // For the console's figures, which time the crossing records, the race under way (a
    // crossing record has come); and the refreshes for the newcomers over, before the
    // window opens.
    if (viewers >= 0)
        test::waitUntil([&] {
            for (const auto& c : readers.clients())
                if (c->crossingCount > 0) return true;
            return false;
        }, 60000);
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the last refreshes sent
    // The measurement: from a status line on (one a second here), so the skipped ticks
    // count from there to the first status line after it.
    const auto statusLines = [&] { return bench::statusLines(bridge.output()); };
    test::waitUntil([&] { return statusLines() > 0; }, 15000);
    const std::optional<long long> skippedBefore = bench::skippedTicks(bridge.output());
    const std::optional<long long> lateBefore = bench::lateWakes(bridge.output());
    const double cpu0 = bench::cpuSecondsOf(pid);
    std::vector<long long> lines0;
    for (const auto& c : readers.clients()) lines0.push_back(c->lines);
    uint64_t pageBytes0 = 0;
    for (const auto& pg : pages) pageBytes0 += pg->received();
    const auto t0 = Clock::now();
    long long peak = 0;
    while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        peak = std::max(peak, bench::residentOf(pid));
    }
    const auto t1 = Clock::now();
    const double wall = std::chrono::duration<double>(t1 - t0).count();
    r.cpuPct = (bench::cpuSecondsOf(pid) - cpu0) / wall * 100;
    r.loadMB = static_cast<double>(peak) / 1e6;
    if (bench::residentOf(pid) <= 0) {
        r.why = "the bridge's process (" + std::to_string(pid) + ") ended during the measurement";
        return r;
    }
    if (!pages.empty()) {
        uint64_t pageBytes = 0;
        for (const auto& pg : pages) pageBytes += pg->received();
        r.pageBytesPerSecond = static_cast<double>(pageBytes - pageBytes0) / static_cast<double>(pages.size()) / wall;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2)); // what was sent in the window arrives
    const size_t before = statusLines();
    test::waitUntil([&] { return statusLines() > before; }, 15000);
    readers.stop();
    endPages();
    const std::optional<long long> skippedAfter = bench::skippedTicks(bridge.output());
    const std::optional<long long> lateAfter = bench::lateWakes(bridge.output());
    if (skippedBefore && skippedAfter) r.skipped = *skippedAfter - *skippedBefore;
    if (lateBefore && lateAfter) r.lateWakes = *lateAfter - *lateBefore;

    // Heartbeats: each distinct one sent in the window, the first arrival of it on its feed.
    std::map<std::pair<int, std::string>, Clock::time_point> first;
    for (const auto& c : readers.clients())
        for (const auto& [l, at] : c->heartbeats) {
            auto [it, added] = first.emplace(std::make_pair(c->feed, l), at);
            if (!added) it->second = std::min(it->second, at);
        }
    std::map<int, int> sentPerFeed;
    for (const auto& [key, at] : first)
        if (at >= t0 && at < t1) ++sentPerFeed[key.first];
    r.heartbeatsSent = sentPerFeed.empty() ? 0 : std::min_element(sentPerFeed.begin(), sentPerFeed.end(), [](auto& a, auto& b) {
                                                     return a.second < b.second;
                                                 })->second;
    r.fewestHeartbeats = 1 << 30;
    long long lines = 0;
    size_t i = 0;
    for (const auto& c : readers.clients()) {
        lines += c->lines - lines0[i++];
        if (c->closed) ++r.closed;
        int got = 0;
        std::optional<Clock::time_point> prev;
        for (const auto& [l, at] : c->heartbeats) {
            const auto firstAt = first[{c->feed, l}];
            if (firstAt < t0 || firstAt >= t1) continue;
            ++got;
            r.latestLag = std::max(r.latestLag, std::chrono::duration<double>(at - firstAt).count());
            if (prev) r.longestGap = std::max(r.longestGap, std::chrono::duration<double>(at - *prev).count());
            prev = at;
        }
        r.fewestHeartbeats = std::min(r.fewestHeartbeats, got);
    }
    r.linesPerClientPerSecond = static_cast<double>(lines) / static_cast<double>(readers.clients().size()) / wall;
    // Crossing records of the window: arrival less session time, beyond the quickest.
    std::vector<double> late;
    for (const auto& c : readers.clients())
        for (const bench::CrossingSeen& x : c->seen)
            if (x.arrival >= t0 && x.arrival < t1)
                late.push_back(std::chrono::duration<double>(x.arrival - t0).count() - x.sessionTime);
    if (!late.empty()) {
        std::sort(late.begin(), late.end());
        r.crossingsSeen = static_cast<int>(late.size());
        r.crossingP99 = late[std::min(late.size() - 1, late.size() * 99 / 100)] - late.front();
    }
    // After: a status line since they went says no client is left (their queues freed).
    const size_t connectedLines = statusLines();
    readers.disconnect();
    test::waitUntil([&] {
        const std::string out = bridge.output();
        const size_t last = out.rfind("Status: ");
        return statusLines() > connectedLines && last != std::string::npos &&
               out.find("clients eRP 0, rOVUR 0, telemetry 0", last) != std::string::npos;
    }, 30000);
    r.afterMB = static_cast<double>(bench::residentOf(pid)) / 1e6;
    if (r.heartbeatsSent == 0) {
        r.why = "no heartbeat came in the window:\n" + bridge.output();
        return r;
    }
    bridge.signal(SIGINT);
    bridge.wait();
    run.standIn.signal(SIGINT);
    run.standIn.wait();
    r.measured = true;
    return r;
}

bool report(const std::string& name, int perFeed, const Result& r, bool wine) {
    const bool beats = r.fewestHeartbeats >= r.heartbeatsSent - 1 && r.longestGap <= 2.5;
    const bool lag = r.latestLag <= 1.0;
    const bool memory = r.afterMB <= r.idleMB + 8;
    // Under Wine the input's timing is Wine's scheduling as much as the program's: its skipped
    // ticks are shown, not judged.
    const bool samples = r.skipped == 0 || wine;
    const bool ok = beats && lag && r.closed == 0 && samples && memory;
    std::printf("%-20s %5d/feed: %7.1f lines/client/s; heartbeats %d sent, fewest got %d, longest gap %.2f s, latest %.3f s "
                "behind; %d closed; %lld ticks skipped, %lld late wakes; %.1f %% of a core; %.1f MB idle, %.1f under load, %.1f after: %s\n",
                name.c_str(), perFeed, r.linesPerClientPerSecond, r.heartbeatsSent, r.fewestHeartbeats, r.longestGap, r.latestLag,
                r.closed, r.skipped, r.lateWakes, r.cpuPct, r.idleMB, r.loadMB, r.afterMB, ok ? "met" : "NOT met");
    if (!ok)
        std::printf("    %s%s%s%s%s\n", beats ? "" : "heartbeats lost or late; ", lag ? "" : "clients behind; ",
                    r.closed ? "clients closed; " : "", samples ? "" : "ticks skipped; ", memory ? "" : "memory kept; ");
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes = {10, 30, 100};
    int seconds = 35;
    bench::ProgramChoice choice;
    std::vector<int> viewerCounts;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (choice.take(argc, argv, i))
            continue;
        else if (a == "--sizes" && i + 1 < argc)
            sizes = bench::numberList(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc)
            seconds = std::stoi(argv[++i]);
        else if (a == "--viewers" && i + 1 < argc)
            viewerCounts = bench::numberList(argv[++i]);
        else if (a.rfind("--benchmark", 0) == 0)
            continue; // the other benchmarks' options, from scripts/bench.sh
        else {
            std::fprintf(stderr, "usage: bench_clients [--sizes 10,30,100] [--seconds 35] [--viewers N,...] %s\n",
                         bench::ProgramChoice::kUsage);
            return 2;
        }
    }
    bench::raiseOpenFileLimit();

    if (!viewerCounts.empty()) {
        const bench::BridgePrograms linux = bench::BridgePrograms::linuxPrograms();
        std::optional<Result> none;
        bool met = true;
        for (int v : viewerCounts) {
            const Result r = runOnce(linux, 10, seconds, "bench_clients_viewers" + std::to_string(v), v);
            if (!r.measured || r.crossingsSeen == 0) {
                std::fprintf(stderr, "bench_clients: with %d console pages measured nothing: %s\n", v,
                             r.measured ? "no crossing record came" : r.why.c_str());
                return 1;
            }
            std::printf("console pages %2d: bridge %.1f %% of a core, %.0f bytes a page a second, crossings p99 %.2f ms beyond "
                        "the quickest (%d records)\n",
                        v, r.cpuPct, r.pageBytesPerSecond, r.crossingP99 * 1e3, r.crossingsSeen);
            if (v == 0) none = r;
            if (none && v == 32) {
                const double added = r.cpuPct - none->cpuPct;
                const bool cpuOk = added < 2;
                const bool lateOk = r.crossingP99 <= std::max(1.5 * none->crossingP99, none->crossingP99 + 0.002);
                std::printf("32 pages add %.2f %% of a core (goal < 2 %%): %s; crossings p99 %.2f ms against %.2f ms with none "
                            "(goal: within 1.5 times or 2 ms): %s\n",
                            added, cpuOk ? "met" : "NOT met", r.crossingP99 * 1e3, none->crossingP99 * 1e3,
                            lateOk ? "met" : "NOT met");
                met = met && cpuOk && lateOk;
            }
        }
        std::printf("bench_clients: %s\n", met ? "every goal met" : "a goal NOT met");
        return 0;
    }
    const std::vector<bench::BridgePrograms> programs = choice.programs();
    bool allMet = true;
    std::map<int, double> linuxLines;
    for (const bench::BridgePrograms& p : programs)
        for (int n : sizes) {
            const Result r = runOnce(p, n, seconds, std::string("bench_clients_") + (p.wine ? "win" : "linux") + std::to_string(n));
            if (!r.measured) {
                std::fprintf(stderr, "bench_clients: %s with %d clients per feed measured nothing: %s\n", p.name.c_str(), n,
                             r.why.c_str());
                return 1;
            }
            allMet = report(p.name, n, r, p.wine) && allMet;
            if (!p.wine)
                linuxLines[n] = r.linesPerClientPerSecond;
            else if (linuxLines.count(n) && linuxLines[n] > 0) {
                const double ratio = r.linesPerClientPerSecond / linuxLines[n];
                std::printf("ratio Windows / Linux lines per client per second at %d/feed = %.2f (goal >= 0.9): %s\n", n, ratio,
                            ratio >= 0.9 ? "met" : "NOT met");
                allMet = allMet && ratio >= 0.9;
            }
        }
    std::printf("bench_clients: %s\n", allMet ? "every goal met" : "a goal NOT met");
    return 0;
}

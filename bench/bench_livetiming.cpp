// A thousand spectators through the broker: what they cost the bridge, and whether each gets
// the whole race in time.
//
// One stand-in (64 cars, a short track for many crossings) and two bridges on its block, side
// by side in the same run: bridge A publishes to a Mosquitto with N subscribers (1000 unless
// told), bridge B to another Mosquitto with one. Each subscriber follows what the spectator
// page reads live: every crossing (PREFIX/events/crossing) and the map's places
// (PREFIX/state/live). Over the same window, so the race and any drift of the machine reach
// both alike:
// - the bridge's CPU with N subscribers against with one (goal: within noise, at most 10 %
//   more, or half a percent of a core for a bridge that uses little);
// - every subscriber gets every crossing: from its first one on, the same crossings in the
//   same order as an eRP client of bridge A (the stand-in is stopped at the end, so both
//   have all there is);
// - the map's lag: at each crossing on the eRP feed, how far the newest state/live a
//   subscriber had then is behind it in session time, and the same for the map a few real
//   spectator pages in Chromium showed then (served by bridge A's console, reading the
//   broker's WebSockets; bench/livetiming_pages.mjs) (goal: at most 1 s).
// The same for the Windows programs under Wine when the build knows a Windows build folder,
// with the Linux program's figures beside them.
//
//   bench_livetiming [--subscribers N] [--pages P] [--seconds S] [--no-fail] [--linux-only | --windows-only]
//                    [--windows-dir DIR]
#include "feed_readers.h"
#include "headless_run.h"
#include "mosquitto_broker.h"
#include "mqtt_subscribers.h"

#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

using namespace pitwire;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A crossing by its car and session time (in 1/10000 s, as both the feed and the JSON have it).
using Key = std::pair<int, long long>;
long long tenThousandths(double seconds) { return std::llround(seconds * 10000); }

// The spectators: MQTT subscribers (mqtt_subscribers.h), each counting its crossings and
// keeping the first; a few keep when each state/live came and what session time it had.
class Spectators {
public:
    struct Sub {
        std::atomic<long long> crossings{0};
        std::optional<Key> first;
        bool keepsLive = false;
        std::mutex liveMutex;
        std::vector<std::pair<Clock::time_point, double>> live; // arrival, session time
    };

    Spectators(uint16_t port, size_t n, size_t threads) : m_subs(make(n)), m_mqtt(port, n, {"pitwire/events/crossing", "pitwire/state/live"},
                                                                                [this](size_t i, const mosquitto_message* m) { got(*m_subs[i], m); },
                                                                                threads) {}
    bool waitSubscribed(int timeoutMs) { return m_mqtt.waitSubscribed(timeoutMs); }
    // The crossings all of them have counted so far (while they read).
    long long counted() const {
        long long total = 0;
        for (const auto& s : m_subs) total += s->crossings;
        return total;
    }
    // Ends their reading: what they kept may then be looked at.
    void stop() { m_mqtt.stop(); }
    std::vector<std::unique_ptr<Sub>>& subs() { return m_subs; }

private:
    static std::vector<std::unique_ptr<Sub>> make(size_t n) {
        std::vector<std::unique_ptr<Sub>> subs;
        for (size_t i = 0; i < n; ++i) {
            subs.push_back(std::make_unique<Sub>());
            subs.back()->keepsLive = i % 100 == 0;
        }
        return subs;
    }
    static void got(Sub& sub, const mosquitto_message* msg) {
        const std::string_view topic(msg->topic);
        const std::string_view payload(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
        if (topic == "pitwire/events/crossing") {
            if (!sub.first) {
                const nlohmann::json d = nlohmann::json::parse(payload, nullptr, false);
                if (d.is_object()) sub.first = Key{d.value("car", -1), tenThousandths(d.value("time", 0.0))};
            }
            ++sub.crossings;
        } else if (sub.keepsLive && topic == "pitwire/state/live") {
            const nlohmann::json d = nlohmann::json::parse(payload, nullptr, false);
            if (d.is_object()) {
                std::lock_guard<std::mutex> g(sub.liveMutex);
                sub.live.push_back({Clock::now(), d.value("sessionTime", 0.0)});
            }
        }
    }
    std::vector<std::unique_ptr<Sub>> m_subs; // (before m_mqtt, whose threads reach them)
    bench::MqttSubscribers m_mqtt;
};

struct Result {
    std::string why; // empty: measured
    double cpuManyPct = 0, cpuOnePct = 0;
    size_t subscribers = 0, complete = 0;
    long long crossings = 0, missing = 0;
    double lagMax = 0, lagP99 = 0;
    size_t lagSamples = 0;
    int pages = 0;
    double pageLagMax = 0, pageLagP99 = 0;
    size_t pageSamples = 0;
};

// p99 and the largest of a list (sorted here).
std::pair<double, double> p99AndMax(std::vector<double>& v) {
    if (v.empty()) return {0, 0};
    std::sort(v.begin(), v.end());
    return {v[std::min(v.size() - 1, static_cast<size_t>(std::ceil(0.99 * static_cast<double>(v.size()))) - 1)], v.back()};
}

// At each crossing the feed brought, how far the newest of `samples` (arrival, session time)
// taken by then was behind it.
void lagsAt(const std::vector<bench::CrossingSeen>& seen, const std::vector<std::pair<Clock::time_point, double>>& samples,
            std::vector<double>& lags) {
    size_t j = 0;
    double newest = -1;
    for (const bench::CrossingSeen& c : seen) {
        while (j < samples.size() && samples[j].first <= c.arrival) newest = std::max(newest, samples[j++].second);
        if (newest >= 0) lags.push_back(std::max(0.0, c.sessionTime - newest));
    }
}

// From a subscriber's first crossing on, the crossings the eRP client had, against what the
// subscriber counted.
long long missingFor(const Spectators::Sub& s, const std::vector<Key>& feed) {
    if (!s.first) return static_cast<long long>(feed.size());
    const auto at = std::find(feed.begin(), feed.end(), *s.first);
    if (at == feed.end()) return static_cast<long long>(feed.size());
    return std::max(0LL, static_cast<long long>(feed.end() - at) - s.crossings.load());
}

Result runOnce(const bench::BridgePrograms& p, size_t n, int seconds, int pages) {
    Result r;
    r.subscribers = n;
    const std::string name = std::string("bench_livetiming_") + (p.wine ? "win" : "linux");
    bench::HeadlessRun run(name, p);
    test::MosquittoBroker many((run.dir / "many").string()), one((run.dir / "one").string());
    fs::create_directories(run.dir / "many");
    fs::create_directories(run.dir / "one");
    if (!many.start() || !one.start()) return {"Mosquitto did not start"};
    run.bridgeOptions = {"--broker", "127.0.0.1:" + std::to_string(many.port())};
    if (std::string why = run.start("", pages > 0, 64, {"--track-length", "0.5", "--seed", "7"}); !why.empty()) return {why};
    // Bridge B, on the same block, to the broker with one subscriber.
    const fs::path dirB = run.dir / "b";
    fs::create_directories(dirB);
    std::ofstream(dirB / "pitwire.ini") << "[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\n";
    std::vector<std::string> argsB = p.bridge;
    // (its console on as bridge A's is, which serves the pages, so the two differ by the subscribers alone)
    argsB.insert(argsB.end(), {"--status-every", "1", "--block-name", run.block, "--settings", p.path(dirB / "pitwire.ini"),
                               "--logs", p.path(dirB / "logfiles"), "--broker", "127.0.0.1:" + std::to_string(one.port())});
    if (pages > 0)
        argsB.insert(argsB.end(), {"--console", "0"});
    else
        argsB.push_back("--no-console");
    bench::ChildProcess bridgeB(argsB, (dirB / "bridge.txt").string());
    const int guard = p.wine ? 120000 : 30000;
    if (!bridgeB.waitForOutput("Broker: connected", guard) || !run.bridge.waitForOutput("Broker: connected", guard))
        return {"a bridge did not connect to its broker:\n" + run.bridge.output() + bridgeB.output()};
    const pid_t pidB = p.wine ? bench::processWith(p.bridgeExe, bridgeB.pid()) : bridgeB.pid();

    Spectators spectators(many.port(), n, 4), lone(one.port(), 1, 1);
    if (!spectators.waitSubscribed(60000) || !lone.waitSubscribed(60000))
        return {"not every subscriber could subscribe (the open-file limit?)"};
    bench::FeedReaders feed(1);
    if (!feed.connect(run.ports[1], 1, true)) return {"the eRP client could not connect"};
    feed.start();
    if (!test::waitUntil([&] { return feed.clients()[0]->crossingCount > 0; }, 60000))
        return {"no crossing record came on the eRP feed"};

    // The pages, from bridge A's console, on the broker's WebSockets.
    bench::ChildProcess browser;
    if (pages > 0) {
        const std::string url = "http://127.0.0.1:" + std::to_string(run.consolePort) + "/spectator?host=127.0.0.1&port=" +
                                std::to_string(many.wsPort());
        browser.start({PITWIRE_NODE_PATH, PITWIRE_PAGES_SCRIPT}, (run.dir / "pages.txt").string(),
                      {"URL=" + url, "PAGES=" + std::to_string(pages), "NPM_DIR=" PITWIRE_NPM_DIR, "CHROMIUM=" PITWIRE_CHROMIUM_PATH});
        if (!browser.waitForOutput("ready", 120000)) return {"the spectator pages did not draw the field:\n" + browser.output()};
    }
    const pid_t pidA = run.bridgeProcess();
    const double a0 = bench::cpuSecondsOf(pidA), b0 = bench::cpuSecondsOf(pidB);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpuManyPct = (bench::cpuSecondsOf(pidA) - a0) / wall * 100;
    r.cpuOnePct = (bench::cpuSecondsOf(pidB) - b0) / wall * 100;

    // The race ends: no more crossings; everything sent arrives.
    run.standIn.signal(SIGINT);
    run.standIn.wait();
    // (until the feed and every subscriber have counted nothing more for a second)
    test::waitUntil([&] {
        const long long before = feed.clients()[0]->crossingCount + spectators.counted() + lone.counted();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return feed.clients()[0]->crossingCount + spectators.counted() + lone.counted() == before;
    }, 30000);
    feed.stop();
    spectators.stop();
    lone.stop();
    if (pages > 0) {
        browser.signal(SIGTERM);
        browser.wait();
    }
    std::vector<Key> keys;
    for (const bench::CrossingSeen& c : feed.clients()[0]->seen) keys.push_back({c.car, tenThousandths(c.sessionTime)});
    r.crossings = static_cast<long long>(keys.size());
    for (auto& s : spectators.subs()) {
        const long long m = missingFor(*s, keys);
        r.missing += m;
        r.complete += m == 0;
    }
    // The map's lag, at each crossing the feed brought: the subscribers' and the pages'.
    std::vector<double> lags;
    const auto& seen = feed.clients()[0]->seen;
    for (auto& s : spectators.subs()) {
        if (!s->keepsLive) continue;
        std::lock_guard<std::mutex> g(s->liveMutex);
        lagsAt(seen, s->live, lags);
    }
    r.lagSamples = lags.size();
    std::tie(r.lagP99, r.lagMax) = p99AndMax(lags);
    if (pages > 0) {
        // "page I NS TIME": the page's map at that moment of the monotonic clock.
        std::map<int, std::vector<std::pair<Clock::time_point, double>>> shown;
        std::istringstream in(browser.output());
        for (std::string word; in >> word;) {
            if (word != "page") continue;
            int i = 0;
            long long ns = 0;
            std::string t;
            if (!(in >> i >> ns >> t) || t == "undefined") continue;
            shown[i].push_back({Clock::time_point(std::chrono::nanoseconds(ns)), std::atof(t.c_str())});
        }
        std::vector<double> pageLags;
        for (auto& [i, samples] : shown) lagsAt(seen, samples, pageLags);
        r.pages = static_cast<int>(shown.size());
        r.pageSamples = pageLags.size();
        std::tie(r.pageLagP99, r.pageLagMax) = p99AndMax(pageLags);
        if (r.pages < pages || pageLags.empty()) r.why = "the spectator pages said nothing of their maps:\n" + browser.output();
    }
    if (r.why.empty() && (r.crossings == 0 || r.lagSamples == 0)) r.why = "no crossing or no place for the map came in the window";
    return r;
}

} // namespace

int main(int argc, char** argv) {
    size_t n = 1000;
    int seconds = 30, pages = 3;
    bool noFail = false;
    bench::ProgramChoice choice;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--subscribers" && i + 1 < argc)
            n = static_cast<size_t>(std::stoul(argv[++i]));
        else if (a == "--seconds" && i + 1 < argc)
            seconds = std::stoi(argv[++i]);
        else if (a == "--pages" && i + 1 < argc)
            pages = std::stoi(argv[++i]);
        else if (a == "--no-fail")
            noFail = true;
        else if (!choice.take(argc, argv, i)) {
            std::fprintf(stderr, "usage: bench_livetiming [--subscribers N] [--pages P] [--seconds S] [--no-fail] %s\n",
                         bench::ProgramChoice::kUsage);
            return 2;
        }
    }
    bench::raiseOpenFileLimit();
    bool met = true;
    std::optional<Result> linuxResult;
    for (const bench::BridgePrograms& p : choice.programs()) {
        const Result r = runOnce(p, n, seconds, pages);
        if (!r.why.empty()) {
            std::fprintf(stderr, "bench_livetiming: %s measured nothing: %s\n", p.name.c_str(), r.why.c_str());
            return 1;
        }
        // Within noise: at most 10 % more, or half a percent of a core for a bridge that uses little.
        const bool cpuOk = r.cpuManyPct <= std::max(1.10 * r.cpuOnePct, r.cpuOnePct + 0.5);
        const bool allOk = r.complete == r.subscribers;
        const bool lagOk = r.lagMax <= 1.0 && r.pageLagMax <= 1.0;
        std::printf("%s, 64 cars, %zu subscribers on one broker against 1 on another, %d s:\n", p.name.c_str(), n, seconds);
        std::printf("  the bridge's CPU: %.2f %% of a core with %zu, %.2f %% with 1, ratio %.3f (goal: within noise, <= 1.10 or "
                    "+0.5 %%: %s)\n",
                    r.cpuManyPct, n, r.cpuOnePct, r.cpuOnePct > 0 ? r.cpuManyPct / r.cpuOnePct : 0.0, cpuOk ? "met" : "NOT met");
        std::printf("  every crossing to every subscriber: %zu of %zu complete, %lld crossings on the feed, %lld missing "
                    "(goal: all: %s)\n",
                    r.complete, r.subscribers, r.crossings, r.missing, allOk ? "met" : "NOT met");
        std::printf("  the map behind the feed: p99 %.3f s, at most %.3f s of session time over %zu crossings (goal <= 1 s: %s)\n",
                    r.lagP99, r.lagMax, r.lagSamples, r.lagMax <= 1.0 ? "met" : "NOT met");
        if (r.pages > 0)
            std::printf("  the map of %d spectator pages in Chromium behind the feed: p99 %.3f s, at most %.3f s over %zu crossings "
                        "(goal <= 1 s: %s)\n",
                        r.pages, r.pageLagP99, r.pageLagMax, r.pageSamples, r.pageLagMax <= 1.0 ? "met" : "NOT met");
        if (!p.wine) linuxResult = r;
        else if (linuxResult)
            std::printf("  against the Linux program in the same run: its CPU %.2f %% with %zu (Windows %.2f %%), its map at most "
                        "%.3f s behind (Windows %.3f s)\n",
                        linuxResult->cpuManyPct, n, r.cpuManyPct, linuxResult->lagMax, r.lagMax);
        met = met && cpuOk && allOk && lagOk;
    }
    std::printf("bench_livetiming: %s\n", met ? "every goal met" : "a goal NOT met");
    return met || noFail ? 0 : 1;
}

// What the broker output costs the bridge, and whether its subscribers get all of it.
//
// One stand-in (64 cars, a running race) and two pitwire-headless on its block, side by
// side in the same run: one publishing to a Mosquitto on loopback (--broker), one not, each
// with one TCP client on its eRP feed. Over the same window, so the race and any drift of
// the machine reach both alike:
// - the broker output's cost: the CPU of the bridge with it less the CPU of the one without,
//   in % of one core (goal: under 2.5 %);
// - its rate: the messages a second the bridge published (every topic; the broker's own
//   count of the messages it received, $SYS/broker/publish/messages/received, once a
//   second) against the messages a subscriber to PREFIX/# got between the same two counts,
//   which reach it in order with the messages (goal: at least 99.5 % of them; the broker's
//   count and the subscriber's differ by a few in a thousand either way);
// - and, as a second axis, what 1 and then 100 subscribers cost the broker (Mosquitto's
//   CPU), with the bridge's cost again at 100: the bridge publishes once whatever the number
//   of subscribers, so that number is the broker's cost, not Pitwire's.
// It stops with an error unless both bridges attached and sampled at the block's rate, every
// subscriber subscribed and the race sent lines in the window.
#include "bridge_status.h"
#include "loopback.h"
#include "mosquitto_broker.h"
#include "mqtt_subscribers.h"
#include "process_use.h"

#include <benchmark/benchmark.h>

#include <mosquitto.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

using namespace pitwire;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A subscriber to every topic and to the broker's count of the messages it received: for
// each count, the messages this subscriber had got by then.
class Witness {
public:
    explicit Witness(uint16_t port) {
        mosquitto_lib_init();
        m_mosq = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(m_mosq, [](mosquitto*, void* self, const mosquitto_message* msg) {
            auto* w = static_cast<Witness*>(self);
            std::lock_guard<std::mutex> g(w->m_mutex);
            if (std::string_view(msg->topic) == kCount) {
                const std::string text(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
                w->m_counts.push_back({std::stoll(text), w->m_got});
            } else if (!msg->retain)
                ++w->m_got;
        });
        mosquitto_subscribe_callback_set(m_mosq, [](mosquitto*, void* self, int, int, const int*) {
            ++static_cast<Witness*>(self)->m_subscribed;
        });
        m_ok = mosquitto_connect(m_mosq, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS &&
               mosquitto_subscribe(m_mosq, nullptr, "pitwire/#", 0) == MOSQ_ERR_SUCCESS &&
               mosquitto_subscribe(m_mosq, nullptr, kCount, 0) == MOSQ_ERR_SUCCESS &&
               mosquitto_loop_start(m_mosq) == MOSQ_ERR_SUCCESS &&
               test::waitUntil([&] { return m_subscribed.load() == 2; }, 15000);
    }
    ~Witness() {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }
    bool ok() const { return m_ok; }
    struct Count {
        long long published; // what the broker had received
        long long got;       // what this subscriber had got by then
    };
    // Waits for the next count.
    std::optional<Count> next() {
        size_t n;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            n = m_counts.size();
        }
        if (!test::waitUntil([&] {
                std::lock_guard<std::mutex> g(m_mutex);
                return m_counts.size() > n;
            }, 15000))
            return std::nullopt;
        std::lock_guard<std::mutex> g(m_mutex);
        return m_counts.back();
    }

private:
    static constexpr const char* kCount = "$SYS/broker/publish/messages/received";
    mosquitto* m_mosq = nullptr;
    bool m_ok = false;
    std::atomic<int> m_subscribed{0};
    std::mutex m_mutex;
    std::vector<Count> m_counts;
    long long m_got = 0;
};

// One TCP client of a feed, counting the lines it gets.
class LineCounter {
public:
    explicit LineCounter(uint16_t port) : m_fd(bench::connectTo(port)) {
        if (m_fd < 0) return;
        m_thread = std::thread([this] {
            char buf[65536];
            pollfd p{m_fd, POLLIN, 0};
            while (!m_stop) {
                if (::poll(&p, 1, 50) <= 0) continue;
                const ssize_t r = ::read(m_fd, buf, sizeof buf);
                if (r <= 0) break;
                for (ssize_t i = 0; i < r; ++i) m_lines += buf[i] == '\n';
            }
        });
    }
    ~LineCounter() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
    }
    bool connected() const { return m_fd >= 0; }
    long long lines() const { return m_lines; }

private:
    int m_fd;
    std::atomic<long long> m_lines{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct Bridge {
    Bridge(const fs::path& dir, const std::string& block, const std::string& broker) {
        fs::create_directories(dir);
        const std::string settings = (dir / "pitwire.ini").string();
        std::ofstream(settings) << "[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\n";
        std::vector<std::string> args{PITWIRE_HEADLESS_PATH, "--no-console", "--status-every", "1", "--block-name", block, "--settings", settings,
                                      "--logs", (dir / "logfiles").string()};
        if (!broker.empty()) {
            args.push_back("--broker");
            args.push_back(broker);
        }
        process.start(args, (dir / "bridge.txt").string());
    }
    double cpu() { return bench::cpuSecondsOf(process.pid()); }
    bench::ChildProcess process;
};

} // namespace

static void BM_BrokerOutputCost64Cars(benchmark::State& state) {
    // A hundred subscribers here and as many in the broker: room for their sockets.
    rlimit fdLimit{};
    ::getrlimit(RLIMIT_NOFILE, &fdLimit);
    fdLimit.rlim_cur = std::min<rlim_t>(fdLimit.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &fdLimit);

    const fs::path dir = fs::temp_directory_path() / ("pitwire_bench_broker_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string block = "pw_bench_broker_" + std::to_string(::getpid());
    constexpr int kWindowCounts = 4, kManySeconds = 5; // the broker says its counts every 2 s
    constexpr size_t kMany = 100;
    double costPct = 0, costManyPct = 0, brokerOnePct = 0, brokerManyPct = 0, producedPerSecond = 0, receivedPerSecond = 0;
    long long produced = 0, received = 0;
    std::string error;
    for (auto _ : state) {
        test::MosquittoBroker mq(dir.string(), "allow_anonymous true\nsys_interval 1\n");
        if (!mq.start()) {
            error = "mosquitto did not start";
            break;
        }
        bench::ChildProcess standIn({PITWIRE_SIM_PATH, "--quiet", "--block-name", block, "--cars", "64", "--duration", "100000"},
                                    (dir / "sim.txt").string());
        Bridge on(dir / "on", block, "127.0.0.1:" + std::to_string(mq.port()));
        Bridge off(dir / "off", block, "");
        const uint16_t onPort = test::waitForPort(on.process, "eRP"), offPort = test::waitForPort(off.process, "eRP");
        if (!onPort || !offPort || !on.process.waitForOutput("Attached to", 30000) ||
            !off.process.waitForOutput("Attached to", 30000)) {
            error = "a bridge did not start or attach to the stand-in's block";
            break;
        }
        // Published once the session is read: the retained session document says so.
        std::atomic<long long> sessions{0};
        bench::MqttSubscribers session(mq.port(), 1, {"pitwire/state/session"}, [&](size_t, const mosquitto_message*) { ++sessions; });
        if (!session.waitSubscribed(30000) || !test::waitUntil([&] { return sessions > 0; }, 30000)) {
            error = "the bridge published no session to the broker";
            break;
        }
        LineCounter onClient(onPort), offClient(offPort);
        Witness witness(mq.port());
        if (!onClient.connected() || !offClient.connected() || !witness.ok()) {
            error = "a client or the subscriber could not connect";
            break;
        }
        // Both clients served their banner and refresh before the window opens.
        test::waitUntil([&] { return onClient.lines() > 0 && offClient.lines() > 0; }, 15000);
        const size_t statusBefore = std::min(bench::statusLines(on.process.output()), bench::statusLines(off.process.output()));

        // The window: from one of the broker's counts to the fourth after it (about 8 s).
        const auto first = witness.next();
        const double on0 = on.cpu(), off0 = off.cpu(), mq0 = bench::cpuSecondsOf(mq.pid());
        const auto t0 = Clock::now();
        std::optional<Witness::Count> last;
        for (int i = 0; i < kWindowCounts && first; ++i) last = witness.next();
        if (!first || !last) {
            error = "the broker did not say its counts";
            break;
        }
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        costPct = ((on.cpu() - on0) - (off.cpu() - off0)) / wall * 100;
        brokerOnePct = (bench::cpuSecondsOf(mq.pid()) - mq0) / wall * 100;
        produced = last->published - first->published;
        received = last->got - first->got;
        producedPerSecond = static_cast<double>(produced) / wall;
        receivedPerSecond = static_cast<double>(received) / wall;

        bench::MqttSubscribers subs(mq.port(), kMany, {"pitwire/#"}, [](size_t, const mosquitto_message*) {});
        if (!subs.waitSubscribed(30000)) {
            error = "not every subscriber could subscribe";
            break;
        }
        const double on1 = on.cpu(), off1 = off.cpu(), mq1 = bench::cpuSecondsOf(mq.pid());
        const auto t1 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(kManySeconds));
        const double wall1 = std::chrono::duration<double>(Clock::now() - t1).count();
        costManyPct = ((on.cpu() - on1) - (off.cpu() - off1)) / wall1 * 100;
        brokerManyPct = (bench::cpuSecondsOf(mq.pid()) - mq1) / wall1 * 100;

        // Both sampled at the block's rate through it (the status line, every second here).
        test::waitUntil([&] {
            return bench::statusLines(on.process.output()) > statusBefore && bench::statusLines(off.process.output()) > statusBefore;
        }, 15000);
        for (Bridge* b : {&on, &off}) {
            const auto rate = bench::samplesPerSecond(b->process.output());
            if (!rate || *rate < 55) error = "a bridge did not sample at the block's 60 Hz";
        }
        if (error.empty() && produced <= 0) error = "the bridge published nothing in the window";
        if (!error.empty()) break;
    }
    fs::remove_all(dir);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    state.counters["broker_cost_pct"] = costPct;
    state.counters["broker_cost_100_subscribers_pct"] = costManyPct;
    state.counters["published_per_s"] = producedPerSecond;
    state.counters["received_per_subscriber_per_s"] = receivedPerSecond;
    state.counters["mosquitto_1_pct"] = brokerOnePct;
    state.counters["mosquitto_100_pct"] = brokerManyPct;
    std::printf("pitwire-headless, 64 cars, the broker output on against off in the same run:\n");
    std::printf("  its cost to the bridge: %.2f %% of a core (goal < 2.5 %%: %s)\n", costPct, costPct < 2.5 ? "met" : "NOT met");
    const double share = static_cast<double>(received) / static_cast<double>(produced);
    std::printf("  published %.1f messages/s (%lld in the window); a subscriber to every topic got %.1f/s, %lld of them, "
                "%.1f %% (goal >= 99.5 %%: %s)\n",
                producedPerSecond, produced, receivedPerSecond, received, share * 100, share >= 0.995 ? "met" : "NOT met");
    std::printf("  the broker's cost of its subscribers (Mosquitto's CPU): 1: %.2f %%, %zu: %.2f %% of a core; the "
                "bridge's cost at %zu: %.2f %%\n",
                brokerOnePct, kMany, brokerManyPct, kMany, costManyPct);
}
BENCHMARK(BM_BrokerOutputCost64Cars)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();

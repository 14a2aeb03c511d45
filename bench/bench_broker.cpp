// Pitwire's own cost of N followers, through a broker against direct TCP clients.
//
// pitwire-headless runs against a 40-car stand-in with the broker output on, publishing to a
// Mosquitto on loopback. In this process (whose cost is not counted) N = 1, 100, 1000 MQTT
// subscribers follow PREFIX/erp, then N plain TCP clients read the eRP feed itself. For each,
// after the followers have settled, the host's accounting of pitwire-headless gives its CPU
// (in % of one core) over five seconds and its resident memory. Its own cost drifts a little
// as the race goes on, so each N through the broker is set against one subscriber measured
// just before and just after it.
//
// The floor is the broker with a single subscriber: through the broker Pitwire sends every
// line once whatever the number of subscribers, so broker(N)/broker(1) should stay near 1;
// direct(N)/broker(N) says what the broker saves the simulator PC.
#include "process_use.h"
#include "loopback.h"
#include "mosquitto_broker.h"

#include <benchmark/benchmark.h>

#include <mosquitto.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

using namespace pitwire;
namespace fs = std::filesystem;

namespace {

// Many MQTT subscribers on one thread: the library without threads of its own, its sockets
// polled together.
class SubscriberPool {
public:
    SubscriberPool() { mosquitto_lib_init(); }
    ~SubscriberPool() { clear(); }

    // Adds subscribers until there are n, each following topic; true once all are subscribed.
    bool grow(uint16_t port, size_t n, const std::string& topic) {
        stopLoop();
        for (size_t i = m_clients.size(); i < n; ++i) {
            mosquitto* m = mosquitto_new(nullptr, true, this);
            mosquitto_message_callback_set(m, [](mosquitto*, void* self, const mosquitto_message*) {
                ++static_cast<SubscriberPool*>(self)->m_messages;
            });
            mosquitto_subscribe_callback_set(m, [](mosquitto*, void* self, int, int, const int*) {
                ++static_cast<SubscriberPool*>(self)->m_subscribed;
            });
            if (mosquitto_connect(m, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
                mosquitto_subscribe(m, nullptr, topic.c_str(), 0) != MOSQ_ERR_SUCCESS) {
                mosquitto_destroy(m);
                return false;
            }
            m_clients.push_back(m);
        }
        startLoop();
        return test::waitUntil([&] { return m_subscribed.load() >= n; }, 30000);
    }
    void clear() {
        stopLoop();
        for (mosquitto* m : m_clients) {
            mosquitto_disconnect(m);
            mosquitto_loop_write(m, 1);
            mosquitto_destroy(m);
        }
        m_clients.clear();
        m_subscribed = 0;
    }
    long long messages() const { return m_messages; }

private:
    void startLoop() {
        m_stop = false;
        m_loop = std::thread([this] {
            auto lastMisc = std::chrono::steady_clock::now();
            std::vector<pollfd> p(m_clients.size());
            while (!m_stop) {
                for (size_t i = 0; i < m_clients.size(); ++i)
                    p[i] = {mosquitto_socket(m_clients[i]),
                            static_cast<short>(POLLIN | (mosquitto_want_write(m_clients[i]) ? POLLOUT : 0)), 0};
                if (::poll(p.data(), p.size(), 50) > 0)
                    for (size_t i = 0; i < p.size(); ++i) {
                        if (p[i].revents & POLLIN) mosquitto_loop_read(m_clients[i], 16);
                        if (p[i].revents & POLLOUT) mosquitto_loop_write(m_clients[i], 16);
                    }
                if (std::chrono::steady_clock::now() - lastMisc > std::chrono::seconds(1)) {
                    for (mosquitto* m : m_clients) mosquitto_loop_misc(m);
                    lastMisc = std::chrono::steady_clock::now();
                }
            }
        });
    }
    void stopLoop() {
        m_stop = true;
        if (m_loop.joinable()) m_loop.join();
    }

    std::vector<mosquitto*> m_clients;
    std::atomic<size_t> m_subscribed{0};
    std::atomic<long long> m_messages{0};
    std::atomic<bool> m_stop{false};
    std::thread m_loop;
};

// Many plain TCP clients of a feed on one thread, reading and dropping what arrives.
class ClientPool {
public:
    ~ClientPool() { clear(); }
    bool grow(uint16_t port, size_t n) {
        stopLoop();
        while (m_fds.size() < n) {
            const int fd = bench::connectTo(port);
            if (fd < 0) return false;
            m_fds.push_back(fd);
        }
        m_stop = false;
        m_loop = std::thread([this] {
            std::vector<pollfd> p;
            for (int fd : m_fds) p.push_back({fd, POLLIN, 0});
            char buf[65536];
            while (!m_stop) {
                if (::poll(p.data(), p.size(), 50) <= 0) continue;
                for (auto& x : p)
                    if (x.revents & POLLIN) {
                        const ssize_t r = ::read(x.fd, buf, sizeof buf);
                        if (r > 0) m_bytes += r;
                    }
            }
        });
        return true;
    }
    void clear() {
        stopLoop();
        for (int fd : m_fds) ::close(fd);
        m_fds.clear();
    }
    long long bytes() const { return m_bytes; }

private:
    void stopLoop() {
        m_stop = true;
        if (m_loop.joinable()) m_loop.join();
    }
    std::vector<int> m_fds;
    std::atomic<long long> m_bytes{0};
    std::atomic<bool> m_stop{false};
    std::thread m_loop;
};

struct Cost {
    double corePct = 0, residentMb = 0;
};

// pitwire-headless's CPU over a few seconds, and its resident memory at the end.
Cost measure(pid_t pid) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // the followers' arrival settles
    const double c0 = bench::threadCpuSecondsOf(pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Cost c;
    c.corePct = (bench::threadCpuSecondsOf(pid) - c0) / wall * 100;
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    long long total = 0, resident = 0;
    statm >> total >> resident;
    c.residentMb = static_cast<double>(resident * ::sysconf(_SC_PAGESIZE)) / 1048576.0;
    return c;
}

} // namespace

static void BM_FollowersThroughBrokerAndDirect(benchmark::State& state) {
    // A thousand sockets here, as many in the broker and in Pitwire: raise the soft limit.
    rlimit fdLimit{};
    ::getrlimit(RLIMIT_NOFILE, &fdLimit);
    fdLimit.rlim_cur = std::min<rlim_t>(fdLimit.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &fdLimit);

    const fs::path dir = fs::temp_directory_path() / ("pitwire_bench_broker_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string settings = (dir / "pitwire.ini").string();
    std::ofstream(settings) << "[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\n";
    const std::string block = "pw_bench_broker_" + std::to_string(::getpid());
    const std::vector<size_t> counts{1, 100, 1000};
    std::map<size_t, Cost> broker, direct;
    std::map<size_t, double> floorOf; // one subscriber, around each N
    long long messages = 0, bytes = 0;
    bool ok = true;
    for (auto _ : state) {
        test::MosquittoBroker mq(dir.string());
        if (!mq.start()) {
            state.SkipWithError("mosquitto did not start");
            return;
        }
        bench::ChildProcess standIn({PITWIRE_SIM_PATH, "--quiet", "--block-name", block, "--cars", "40", "--speed", "2"});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        bench::ChildProcess headless({PITWIRE_HEADLESS_PATH, "--no-console", "--block-name", block, "--settings", settings, "--logs",
                                      (dir / "logfiles").string(), "--broker", "127.0.0.1:" + std::to_string(mq.port())},
                                     (dir / "headless.txt").string());
        const uint16_t erpPort = test::waitForPort(headless, "eRP");
        std::this_thread::sleep_for(std::chrono::seconds(4)); // attached, the session parsed, the state published
        {
            // Pitwire's own cost drifts as the race goes on: each N is set against one
            // subscriber measured just before and just after it.
            SubscriberPool subs;
            auto atOne = [&] {
                subs.clear();
                ok = subs.grow(mq.port(), 1, "pitwire/erp") && ok;
                return measure(headless.pid());
            };
            Cost before = atOne();
            broker[1] = before;
            floorOf[1] = before.corePct;
            for (size_t n : counts) {
                if (n == 1) continue;
                ok = subs.grow(mq.port(), n, "pitwire/erp") && ok;
                broker[n] = measure(headless.pid());
                messages += subs.messages();
                const Cost after = atOne();
                floorOf[n] = (before.corePct + after.corePct) / 2;
                before = after;
            }
        }
        {
            ClientPool clients;
            for (size_t n : counts) {
                ok = ok && clients.grow(erpPort, n);
                direct[n] = measure(headless.pid());
            }
            bytes = clients.bytes();
        }
    }
    fs::remove_all(dir);
    if (!ok) state.SkipWithError("not every follower could connect");
    auto ratio = [](double a, double b) { return a / std::max(b, 0.01); };
    for (size_t n : counts) {
        const std::string k = std::to_string(n);
        state.counters["broker_" + k + "_pct"] = broker[n].corePct;
        state.counters["direct_" + k + "_pct"] = direct[n].corePct;
    }
    const double flat = ratio(broker[1000].corePct, floorOf[1000]);
    state.counters["broker_1000_vs_1"] = flat;
    state.counters["direct_1000_vs_broker_1000"] = ratio(direct[1000].corePct, broker[1000].corePct);
    state.counters["messages_received"] = static_cast<double>(messages);
    state.counters["bytes_received"] = static_cast<double>(bytes);
    std::printf("pitwire-headless, 40 cars, followers of eRP (%% of one core, resident MB):\n");
    for (size_t n : counts)
        std::printf("  %4zu  through the broker %5.2f %% %5.1f MB (x%.2f of one subscriber around it)   direct %5.2f %% "
                    "%5.1f MB (x%.2f of the broker)\n",
                    n, broker[n].corePct, broker[n].residentMb, ratio(broker[n].corePct, floorOf[n]), direct[n].corePct,
                    direct[n].residentMb, ratio(direct[n].corePct, broker[n].corePct));
    std::printf("  through the broker Pitwire's cost is %s in the number of subscribers (1000 vs 1: x%.2f)\n",
                flat < 1.3 ? "flat" : "NOT flat", flat);
}
BENCHMARK(BM_FollowersThroughBrokerAndDirect)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();

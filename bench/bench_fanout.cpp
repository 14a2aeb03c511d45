// Fan-out of crossing records to 1, 10, 100 and 1000 loopback clients: the latency from the
// broadcast on a producer thread (where the crossing is detected) to arrival at every
// client (p50, p99, over at least 1000 arrivals) at a steady rate, and the lines per second
// of a burst. Floors, in the same run: the same lines sent with plain non-blocking sends over
// as many loopback connections by one thread, and by four persistent threads woken once per
// line, each sending to its share of the clients; the floors get their lines on the same
// schedule as the fan-out, so all carry the same load (at 1000 clients neither keeps up
// with it, and lines queue). Goal, from 100 clients: p99 at or below the four-thread
// floor's (within 10 %); the output says which wins and by how much.
#include <benchmark/benchmark.h>

#include "feeds/feed_listener.h"

#include "loopback.h"
#include "loop_thread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

using namespace pitwire;
using Clock = std::chrono::steady_clock;

namespace {
int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }


// Reads every client until each has seen `expect` timed lines; records latencies.
struct Readers {
    std::vector<int> fds;
    std::vector<int64_t> latencies;
    std::vector<std::string> partial;
    std::vector<size_t> counts;
    size_t expect = 0;
    std::atomic<bool> stop{false};

    void run() {
        partial.assign(fds.size(), {});
        counts.assign(fds.size(), 0);
        std::vector<pollfd> p(fds.size());
        for (size_t i = 0; i < fds.size(); ++i) p[i] = {fds[i], POLLIN, 0};
        char buf[65536];
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!stop && Clock::now() < deadline) {
            if (std::all_of(counts.begin(), counts.end(), [&](size_t c) { return c >= expect; })) break;
            if (::poll(p.data(), p.size(), 50) <= 0) continue;
            for (size_t i = 0; i < p.size(); ++i) {
                if (!(p[i].revents & POLLIN)) continue;
                const ssize_t n = ::read(fds[i], buf, sizeof buf);
                if (n <= 0) continue;
                const int64_t t = nowNs();
                partial[i].append(buf, static_cast<size_t>(n));
                size_t pos;
                while ((pos = partial[i].find('\n')) != std::string::npos) {
                    const std::string line = partial[i].substr(0, pos);
                    partial[i].erase(0, pos + 1);
                    const size_t ts = line.find("TS");
                    if (ts == std::string::npos) continue;
                    latencies.push_back(t - std::stoll(line.substr(ts + 2)));
                    ++counts[i];
                }
            }
        }
    }
};

double pct(std::vector<int64_t> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]) / 1000.0;
}

std::string line(int64_t ts) {
    // The size of a crossing record, with the send time in it.
    return "$L\xC2\xA6N\xC2\xA6" "7D7\xC2\xA6R2.X\xC2\xA6" "12\xC2\xA6" "2\xC2\xA6SFT\xC2\xA6M\xC2\xA6TS" + std::to_string(ts);
}

struct Result {
    double p50 = 0, p99 = 0, linesPerSecond = 0;
    size_t samples = 0;
};

// The steady phase's spacing of lines: 5 ms (a 64-car race crosses a line about eight times
// a second; this is 25 times as often), and for a crowd at least 20 us a client, so that
// the four-thread floor sends each line in about half the time to the next. Nearer its
// limit a line's latency is mostly the ones queued before it, and a run would measure how
// close to that edge the machine happens to be rather than the fan-out.
std::chrono::microseconds spacingFor(int clients) { return std::max(std::chrono::microseconds(5000), std::chrono::microseconds(20) * clients); }

Result fanout(int clients, int steadyLines, int burstLines) {
    test::LoopThread loop;
    feeds::WriterPool writers;
    feeds::FeedListener l(loop.io, writers, "eRP", "banner");
    const uint16_t port = loop.call([&] {
        l.listen("0", nullptr);
        return l.port();
    });
    // Clients are separate programs: up to four reader threads share them.
    const int groups = std::min(clients, 4);
    std::vector<Readers> readers(static_cast<size_t>(groups));
    for (int i = 0; i < clients; ++i) {
        readers[static_cast<size_t>(i % groups)].fds.push_back(bench::connectTo(port));
        while (l.clientCount() < i + 1) std::this_thread::yield(); // one at a time: no queue overflows
    }
    Result out;
    for (int phase = 0; phase < 2; ++phase) {
        const int lines = phase == 0 ? steadyLines : burstLines;
        std::atomic<int> finished{0};
        std::vector<std::thread> threads;
        for (auto& r : readers) {
            r.expect = static_cast<size_t>(lines);
            r.latencies.clear();
            threads.emplace_back([&r, &finished] {
                r.run();
                ++finished;
            });
        }
        std::atomic<bool> done{false};
        const auto start = Clock::now();
        std::thread producer([&] {
            for (int i = 0; i < lines; ++i) {
                l.BroadcastLine(line(nowNs()));
                // The steady phase at its spacing, the burst as fast as it can.
                if (phase == 0) std::this_thread::sleep_until(start + spacingFor(clients) * (i + 1));
            }
            done = true;
        });
        while (finished < groups) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (Clock::now() - start > std::chrono::seconds(60)) break;
        }
        producer.join();
        for (auto& r : readers) r.stop = true;
        for (auto& t : threads) t.join();
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        std::vector<int64_t> all;
        for (auto& r : readers) {
            r.stop = false;
            all.insert(all.end(), r.latencies.begin(), r.latencies.end());
            for (auto& p : r.partial) p.clear();
        }
        if (phase == 0) {
            out.p50 = pct(all, 0.50);
            out.p99 = pct(all, 0.99);
            out.samples = all.size();
        } else {
            out.linesPerSecond = static_cast<double>(lines) * clients / secs;
        }
    }
    loop.call([&] { l.shutdown(); });
    for (auto& r : readers)
        for (int fd : r.fds) ::close(fd);
    return out;
}

// A floor: the same lines sent with plain non-blocking sends over loopback connections, by
// `threads` persistent threads woken once per line (each its share of the clients, one after
// another), read as the fan-out's clients are.
Result threadFloor(int clients, int lines, int threads) {
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(ls, 128);
    socklen_t len = sizeof a;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
    const int groups = std::min(clients, 4);
    std::vector<Readers> readers(static_cast<size_t>(groups));
    std::vector<int> senders;
    for (int i = 0; i < clients; ++i) {
        readers[static_cast<size_t>(i % groups)].fds.push_back(bench::connectTo(ntohs(a.sin_port)));
        int s = ::accept(ls, nullptr, nullptr);
        int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        senders.push_back(s);
    }
    std::vector<std::thread> reading;
    for (auto& r : readers) {
        r.expect = static_cast<size_t>(lines);
        reading.emplace_back([&r] { r.run(); });
    }
    // Each sender has its own queue of lines and sends them, one after another, to its
    // share. The lines come on the fan-out's schedule, whether the senders are done with the
    // last or not, so both carry the same load: a sender still busy when the next line comes
    // takes it as soon as it is done (no line is skipped or sent twice).
    struct Queue {
        std::mutex m;
        std::condition_variable wake;
        std::deque<std::shared_ptr<const std::string>> lines;
        bool quit = false;
    };
    threads = std::min(threads, clients);
    std::vector<Queue> queues(static_cast<size_t>(threads));
    std::vector<std::thread> sending;
    for (int t = 0; t < threads; ++t)
        sending.emplace_back([&, t] {
            Queue& q = queues[static_cast<size_t>(t)];
            for (;;) {
                std::shared_ptr<const std::string> l;
                {
                    std::unique_lock<std::mutex> g(q.m);
                    q.wake.wait(g, [&] { return q.quit || !q.lines.empty(); });
                    if (q.lines.empty()) return;
                    l = std::move(q.lines.front());
                    q.lines.pop_front();
                }
                for (size_t k = static_cast<size_t>(t); k < senders.size(); k += static_cast<size_t>(threads))
                    [[maybe_unused]] ssize_t n = ::send(senders[k], l->data(), l->size(), MSG_DONTWAIT);
            }
        });
    const auto start = Clock::now();
    for (int i = 0; i < lines; ++i) {
        auto l = std::make_shared<const std::string>(line(nowNs()) + "\r\n");
        for (Queue& q : queues) {
            {
                std::lock_guard<std::mutex> g(q.m);
                q.lines.push_back(l);
            }
            q.wake.notify_one();
        }
        std::this_thread::sleep_until(start + spacingFor(clients) * (i + 1));
    }
    for (Queue& q : queues) {
        {
            std::lock_guard<std::mutex> g(q.m);
            q.quit = true;
        }
        q.wake.notify_one();
    }
    for (auto& t : sending) t.join();
    for (auto& t : reading) t.join();
    std::vector<int64_t> all;
    for (auto& r : readers) {
        all.insert(all.end(), r.latencies.begin(), r.latencies.end());
        for (int fd : r.fds) ::close(fd);
    }
    for (int s : senders) ::close(s);
    ::close(ls);
    Result out;
    out.p50 = pct(all, 0.50);
    out.p99 = pct(all, 0.99);
    out.samples = all.size();
    return out;
}
} // namespace

static void BM_FanOut(benchmark::State& state) {
    Result res, one, four;
    const int clients = static_cast<int>(state.range(0));
    // At least 1000 arrivals for the p99 (100 lines at 20 ms to 1000 clients); a burst of at
    // most 2 million lines in all.
    const int lines = clients >= 1000 ? 100 : std::max(200, (1000 + clients - 1) / clients);
    const int burst = std::max(2000, 20000 * 100 / std::max(100, clients));
    for (auto _ : state) {
        res = fanout(clients, lines, burst);
        one = threadFloor(clients, lines, 1);
        four = threadFloor(clients, lines, 4);
    }
    state.counters["p50_us"] = res.p50;
    state.counters["p99_us"] = res.p99;
    state.counters["floor1_p99_us"] = one.p99;
    state.counters["floor4_p99_us"] = four.p99;
    state.counters["lines_per_s"] = res.linesPerSecond;
    // The goal is for a crowd (100 clients and more), where the sends are the work; for one
    // client or ten the latency is mostly a thread's wake-up, and the comparison is shown only.
    const bool judged = clients >= 100;
    const bool met = res.p99 <= four.p99 * 1.1;
    std::printf("fan-out to %d clients (%zu arrivals): p50 %.1f us, p99 %.1f us; floors p99: one thread %.1f us, four threads "
                "%.1f us (p50 %.1f us); %s the four-thread floor by %.2fx (%s); burst %.0f lines/s\n",
                clients, res.samples, res.p50, res.p99, one.p99, four.p99, four.p50, res.p99 <= four.p99 ? "beats" : "trails",
                res.p99 <= four.p99 ? four.p99 / std::max(res.p99, 1e-9) : res.p99 / std::max(four.p99, 1e-9),
                !judged ? "no goal for so few clients" : met ? "goal: at or below it, within 10 %: met" : "goal: at or below it, within 10 %: NOT met",
                res.linesPerSecond);
}
BENCHMARK(BM_FanOut)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

#pragma once
// Feed clients for the benchmarks that run the whole bridge: plain sockets on loopback, read
// on a few threads (one thread alone would be the limit at a thousand clients a feed), each
// with an epoll set of its clients. Every line is counted; heartbeats are kept with their
// arrival, and the eRP crossing records ("$L¦N¦", on the eRP and the telemetry feed) with
// their car, line label and session time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pitwire::bench {

// The raw monotonic clock in ns: the one the stand-in states its ticks' times on.
inline int64_t rawClockNanos() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC_RAW, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct CrossingSeen {
    int car = -1;         // car index
    std::string label;    // the eRP line label: "SFT", "T2", "PI", ...
    double sessionTime = 0;
    std::chrono::steady_clock::time_point arrival;
    int64_t arrivalRawNs = 0;
};

struct FeedReader {
    int fd = -1;
    int feed = 0; // 0 rOVUR, 1 eRP, 2 telemetry
    bool crossings = false; // keeps the eRP crossing records it gets
    std::string partial;
    std::atomic<long long> lines{0};
    std::atomic<bool> closed{false};
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> heartbeats; // line, arrival
    std::vector<CrossingSeen> seen;
    std::atomic<int> crossingCount{0}; // seen.size(), readable while reading
};

// An eRP crossing record, "$L¦N¦key¦session¦lap¦car¦label¦M¦time¦...": car index and session
// time (1/10000 s) in hex. False for any other line.
inline bool parseCrossing(const std::string& l, CrossingSeen& out) {
    if (l.rfind("$L\xA6N\xA6", 0) != 0) return false;
    std::vector<std::string> f;
    for (size_t at = 5;;) {
        const size_t bar = l.find('\xA6', at);
        f.push_back(l.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
        if (bar == std::string::npos) break;
        at = bar + 1;
    }
    if (f.size() < 7) return false;
    out.car = static_cast<int>(std::strtol(f[3].c_str(), nullptr, 16));
    out.label = f[4];
    out.sessionTime = static_cast<double>(std::strtoll(f[6].c_str(), nullptr, 16)) / 1e4;
    return true;
}

class FeedReaders {
public:
    explicit FeedReaders(int threads) {
        for (int i = 0; i < threads; ++i) m_epoll.push_back(::epoll_create1(0));
    }
    ~FeedReaders() {
        stop();
        for (int e : m_epoll) ::close(e);
        for (auto& c : m_clients)
            if (c->fd >= 0) ::close(c->fd);
    }
    bool connect(uint16_t port, int feed, bool keepCrossings) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
            ::close(fd);
            return false;
        }
        auto c = std::make_unique<FeedReader>();
        c->fd = fd;
        c->feed = feed;
        c->crossings = keepCrossings;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.ptr = c.get();
        std::lock_guard<std::mutex> g(m_mutex);
        ::epoll_ctl(m_epoll[m_clients.size() % m_epoll.size()], EPOLL_CTL_ADD, fd, &ev);
        m_clients.push_back(std::move(c));
        return true;
    }
    void start() {
        for (int e : m_epoll) m_threads.emplace_back([this, e] { run(e); });
    }
    void stop() {
        m_stop = true;
        for (auto& t : m_threads) t.join();
        m_threads.clear();
    }
    // Closes every client (after stop()).
    void disconnect() {
        for (auto& c : m_clients)
            if (c->fd >= 0) {
                ::close(c->fd);
                c->fd = -1;
            }
    }
    const std::vector<std::unique_ptr<FeedReader>>& clients() const { return m_clients; }
    bool everyClientReceives() const {
        for (const auto& c : m_clients)
            if (c->lines == 0) return false;
        return true;
    }

private:
    void run(int epfd) {
        std::vector<char> buf(256 * 1024);
        epoll_event events[64];
        while (!m_stop) {
            const int n = ::epoll_wait(epfd, events, 64, 50);
            // One arrival for the whole batch: each of its bytes was there when the wait returned.
            const auto now = std::chrono::steady_clock::now();
            const int64_t nowRaw = rawClockNanos();
            for (int i = 0; i < n; ++i) {
                auto* c = static_cast<FeedReader*>(events[i].data.ptr);
                const ssize_t got = ::recv(c->fd, buf.data(), buf.size(), 0);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                    c->closed = true;
                    ::epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, nullptr);
                    continue;
                }
                if (got < 0) continue;
                size_t start = 0;
                for (ssize_t k = 0; k < got; ++k) {
                    if (buf[k] != '\n') continue;
                    c->partial.append(buf.data() + start, buf.data() + k);
                    ++c->lines;
                    const std::string& l = c->partial;
                    if (l.rfind("$F,", 0) == 0 || l.rfind("$H\xA6", 0) == 0) c->heartbeats.emplace_back(l, now);
                    CrossingSeen x;
                    if (c->crossings && parseCrossing(l, x)) {
                        x.arrival = now;
                        x.arrivalRawNs = nowRaw;
                        c->seen.push_back(std::move(x));
                        ++c->crossingCount;
                    }
                    c->partial.clear();
                    start = static_cast<size_t>(k) + 1;
                }
                c->partial.append(buf.data() + start, buf.data() + got);
            }
        }
    }
    std::vector<int> m_epoll;
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<FeedReader>> m_clients;
    std::atomic<bool> m_stop{false};
};

} // namespace pitwire::bench

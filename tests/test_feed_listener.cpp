// Feed listeners on loopback: banner, order and bytes of broadcast lines from two threads,
// close keeping clients, unusable ports, broken, slow, lagging, talking and half-closed clients,
// shutting down and listening again.
#include "feeds/feed_listener.h"
#include "feed_client.h"
#include "feed_listener_probe.h"
#include "loop_thread.h"
#include "process_memory.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace pitwire;
using feeds::FeedListener;
using test::FeedClient;

namespace {
struct Feed {
    test::LoopThread loop;
    feeds::WriterPool writers;
    std::unique_ptr<FeedListener> l;
    std::mutex m;
    std::vector<std::string> debugLines;

    explicit Feed(const std::string& banner = "banner", int writerThreads = 0)
        : writers(writerThreads, [this](const std::string& s) {
              std::lock_guard<std::mutex> g(m);
              debugLines.push_back(s);
          }) {
        l = std::make_unique<FeedListener>(loop.io, writers, "eRP", banner);
        l->debug = [this](const std::string& s) {
            std::lock_guard<std::mutex> g(m);
            debugLines.push_back(s);
        };
    }
    ~Feed() {
        loop.call([this] { l->shutdown(); });
    }
    bool listen(const std::string& port, std::string* error = nullptr) {
        return loop.call([&] { return l->listen(port, error); });
    }
    uint16_t port() { return loop.call([&] { return l->port(); }); }
    std::vector<std::string> debug() {
        std::lock_guard<std::mutex> g(m);
        return debugLines;
    }
};

// Fills the socket of a client that does not read: lines of 1000 bytes, each once the one
// before has been handed to the system (so the line that meets the full socket goes alone,
// in a plain send, as the live records mostly do), until a send leaves a rest to go later.
// Returns what the client is to get, after `expected`.
std::string fillUntilBehind(Feed& f, const FeedClient& c, std::string expected = "banner\r\n") {
    for (int n = 0; feeds::FeedListenerProbe{*f.l}.sendsLeftARest() == 0; ++n) {
        if (n > 100000) throw std::runtime_error("the socket never filled");
        char head[16];
        std::snprintf(head, sizeof head, "%06d ", n);
        const std::string line = head + std::string(993, 'a' + n % 26);
        f.l->BroadcastLine(line);
        expected += line + "\r\n";
        test::waitUntil([&] {
            return feeds::FeedListenerProbe{*f.l}.sendsLeftARest() > 0 ||
                   feeds::FeedListenerProbe{*f.l}.deliveredTo(c.localPort()) == expected.size();
        });
    }
    return expected;
}
} // namespace

TEST(FeedListener, BannerEncodingAndOrderFromTwoThreads) {
    Feed f("Scoreloom Pitwire eRP Data Feed");
    ASSERT_TRUE(f.listen("0"));
    std::atomic<int> refreshes{0};
    f.l->onClientConnect = [&](const FeedListener::Arrival& a) {
        ++refreshes;
        f.l->BroadcastLine("$V¦refresh");
        a.sendBanner();
    };
    // More clients than writer threads, so writers share clients.
    constexpr int kClients = 2 * feeds::WriterPool::kMaxWriters + 1;
    std::vector<std::unique_ptr<FeedClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<FeedClient>(f.port()));
        // one at a time, so the last to connect is the last client
        ASSERT_TRUE(test::waitUntil([&] { return f.l->clientCount() == i + 1 && clients.back()->size() > 0; }));
    }
    f.l->BroadcastLine("");
    std::thread input([&] {
        for (int i = 0; i < 200; ++i) f.l->BroadcastLine("$L¦t" + std::to_string(i));
    });
    for (int i = 0; i < 200; ++i) f.l->BroadcastLine("$L¦m" + std::to_string(i));
    input.join();
    // Every client has both threads' last lines (each thread's lines arrive in order).
    ASSERT_TRUE(test::waitUntil([&] {
        for (auto& c : clients)
            if (!c->contains("$L\xA6m199\r\n") || !c->contains("$L\xA6t199\r\n")) return false;
        return true;
    }));
    EXPECT_EQ(refreshes, kClients);
    auto tail = [](const std::vector<std::string>& v) { return std::vector<std::string>(v.end() - 400, v.end()); };
    const std::vector<std::string> first = clients[0]->lines();
    for (auto& c : clients) EXPECT_EQ(tail(c->lines()), tail(first));
    // The last client got the refresh its connection caused, then its banner.
    const std::vector<std::string> last = clients.back()->lines();
    EXPECT_EQ(last[0], "$V\xA6refresh");
    EXPECT_EQ(last[1], "Scoreloom Pitwire eRP Data Feed");
    // Each thread's lines arrive in the order sent, as Windows-1252 with CR LF.
    int nextT = 0, nextM = 0;
    for (const std::string& line : first) {
        if (line.rfind("$L\xA6t", 0) == 0) {
            EXPECT_EQ(line, "$L\xA6t" + std::to_string(nextT++));
        }
        if (line.rfind("$L\xA6m", 0) == 0) {
            EXPECT_EQ(line, "$L\xA6m" + std::to_string(nextM++));
        }
    }
    EXPECT_EQ(nextT, 200);
    EXPECT_EQ(nextM, 200);
}

TEST(FeedListener, CloseKeepsClientsAndBadPortsFail) {
    Feed a, b;
    std::string error;
    EXPECT_FALSE(a.listen("abc", &error));
    EXPECT_EQ(error, "\"abc\" is not a port number");
    EXPECT_FALSE(a.listen("70000", &error));
    EXPECT_FALSE(a.listen("", &error));
    ASSERT_TRUE(a.listen(" 0 ", &error));
    EXPECT_NE(a.port(), 0);
    EXPECT_FALSE(b.listen(std::to_string(a.port()), &error)); // the same port twice
    EXPECT_FALSE(error.empty());
    FeedClient c(a.port());
    ASSERT_TRUE(test::waitUntil([&] { return a.l->clientCount() == 1; }));
    const uint16_t port = a.port();
    a.loop.call([&] { a.l->close(); });
    EXPECT_FALSE(a.loop.call([&] { return a.l->isListening(); }));
    a.l->BroadcastLine("still here");
    ASSERT_TRUE(test::waitUntil([&] { return c.contains("still here\r\n"); }));
    FeedClient late(port);
    EXPECT_FALSE(late.connected());
}

TEST(FeedListener, BrokenAndSlowClients) {
    Feed f;
    ASSERT_TRUE(f.listen("0"));
    FeedClient good(f.port());
    auto gone = std::make_unique<FeedClient>(f.port());
    FeedClient slow(f.port(), false, 4096); // connects and never reads
    ASSERT_TRUE(test::waitUntil([&] { return f.l->clientCount() == 3; }));
    gone->abort(); // leaves mid-stream
    // A reset is seen at once; where the host shows it as an end of stream (which a
    // half-closed client also gives), the next sends find the connection broken.
    size_t sent = 0;
    ASSERT_TRUE(test::waitUntil([&] {
        f.l->BroadcastLine("ping");
        sent += 6;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return f.l->clientCount() == 2;
    }));
    const std::string payload(1000, 'x');
    for (int i = 0; i < 20000; ++i) { // more than the kernel buffers of both ends hold
        f.l->BroadcastLine(payload);
        sent += payload.size() + 2;
        // Never far ahead of the client that reads, so only the one that does not falls behind.
        if (i % 100 == 0) {
            ASSERT_TRUE(test::waitUntil([&] { return good.size() + (1u << 20) >= sent; }, 20000));
        }
    }
    ASSERT_TRUE(test::waitUntil([&] { return good.size() >= sent; }, 20000)) << good.size() << " of " << sent;
    ASSERT_TRUE(test::waitUntil([&] { return f.l->clientCount() == 1; }));
    const auto lines = f.debug();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("more than 4 MiB unsent"), std::string::npos) << lines[0];
    EXPECT_EQ(f.l->closedForNotReading(), 1);
}

// A client that stops reading for a while: the send that finds its socket full takes part
// of a line (or none) and leaves the rest to go later, and the lines that come meanwhile
// queue behind it. Once the client reads again it gets every line whole and in order.
TEST(FeedListener, AClientBehindGetsEveryLineWholeOnceItReads) {
    Feed f;
    ASSERT_TRUE(f.listen("0"));
    FeedClient lagging(f.port(), false, 4096);
    ASSERT_TRUE(test::waitUntil([&] { return f.l->clientCount() == 1; }));
    std::string expected = fillUntilBehind(f, lagging);
    int n = 0;
    auto broadcast = [&] {
        const std::string line = std::to_string(n) + " " + std::string(995, static_cast<char>('a' + n % 26));
        ++n;
        f.l->BroadcastLine(line);
        expected += line + "\r\n";
    };
    for (int i = 0; i < 50; ++i) broadcast();
    lagging.startReading();
    ASSERT_TRUE(test::waitUntil([&] { return lagging.size() >= expected.size(); }, 20000)) << lagging.size();
    EXPECT_TRUE(lagging.got() == expected) << "lines lost, cut or out of order after " << n << " lines";
    EXPECT_EQ(f.l->clientCount(), 1);
    EXPECT_TRUE(f.debug().empty());
}

// A refresh's lines (sent in a BulkScope) wait behind the live lines queued after them for a
// client that is behind; endBulk() puts them before anything sent after it.
TEST(FeedListener, LiveLinesGoBeforeARefreshStillQueued) {
    Feed f;
    ASSERT_TRUE(f.listen("0"));
    FeedClient lagging(f.port(), false, 4096);
    ASSERT_TRUE(test::waitUntil([&] { return f.l->clientCount() == 1; }));
    std::string expected = fillUntilBehind(f, lagging);
    std::string refresh;
    f.loop.call([&] {
        const feeds::BulkScope bulk;
        for (int i = 0; i < 50; ++i) {
            const std::string line = "refresh " + std::to_string(i) + " " + std::string(500, 'r');
            f.l->BroadcastLine(line);
            refresh += line + "\r\n";
        }
    });
    f.l->BroadcastLine("live 1");
    f.l->BroadcastLine("live 2");
    f.l->endBulk();
    f.l->BroadcastLine("after the barrier");
    expected += "live 1\r\nlive 2\r\n" + refresh + "after the barrier\r\n";
    lagging.startReading();
    ASSERT_TRUE(test::waitUntil([&] { return lagging.size() >= expected.size(); }, 20000)) << lagging.size();
    EXPECT_TRUE(lagging.got() == expected) << "out of order after " << expected.size() << " bytes";
    EXPECT_EQ(f.l->clientCount(), 1);
}

// A client the system takes nothing from (it stopped reading, its buffers are full) is
// closed once stallTime has passed, with a line that says so; the one that reads goes on.
TEST(FeedListener, AClientTheSystemTakesNothingFromIsClosedInItsTime) {
    Feed f;
    f.l->stallTime = std::chrono::milliseconds(300);
    ASSERT_TRUE(f.listen("0"));
    FeedClient stalled(f.port(), false, 4096), good(f.port());
    ASSERT_TRUE(test::waitUntil([&] { return f.l->clientCount() == 2; }));
    fillUntilBehind(f, stalled);
    // Heartbeats go on; each one finds the stalled client still behind.
    ASSERT_TRUE(test::waitUntil([&] {
        f.l->BroadcastLine("heartbeat");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return f.l->clientCount() == 1;
    }, 20000));
    EXPECT_EQ(f.l->closedForNotReading(), 1);
    const auto lines = f.debug();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("none of its records taken for 0.3 s (it stopped reading)"), std::string::npos) << lines[0];
    f.l->BroadcastLine("still here");
    EXPECT_TRUE(test::waitUntil([&] { return good.contains("still here\r\n"); }));
}

#ifndef _WIN32
// What the system holds unsent for a client counts against its limit with what waits here:
// a client that stopped reading is closed though less than the limit waits in the program.
TEST(FeedListener, TheSystemsUnsentBytesCountAgainstTheLimit) {
    Feed f;
    ASSERT_TRUE(f.listen("0"));
    FeedClient stalled(f.port(), false, 4096);
    ASSERT_TRUE(test::waitUntil([&] { return f.l->clientCount() == 1; }));
    fillUntilBehind(f, stalled);
    const std::string payload(1000, 'x');
    for (size_t queued = 0; queued + 128 * 1024 < FeedListener::kMaxUnsent; queued += payload.size() + 2) f.l->BroadcastLine(payload);
    ASSERT_TRUE(test::waitUntil([&] { return f.l->clientCount() == 0; }));
    EXPECT_EQ(f.l->closedForNotReading(), 1);
}
#endif

// The feeds are one-way: what a client sends is read and dropped in a small buffer, so a
// client sending a stream costs no memory; a client that shuts down its sending side is
// still a client and goes on receiving.
TEST(FeedListener, TalkingAndHalfClosedClients) {
    Feed f;
    ASSERT_TRUE(f.listen("0"));
    FeedClient talker(f.port()), halfClosed(f.port());
    ASSERT_TRUE(test::waitUntil([&] { return f.l->clientCount() == 2; }));
    const int64_t before = test::residentBytes();
    const std::string chunk(1 << 20, 'q');
    for (int i = 0; i < 48; ++i) ASSERT_EQ(talker.send(chunk), chunk.size()) << i;
    const int64_t after = test::residentBytes();
    if (before > 0) {
        EXPECT_LT(after - before, 16 << 20) << "resident memory grew while a client talked";
    }

    halfClosed.shutdownSend();
    ASSERT_TRUE(test::waitUntil([&] { return feeds::FeedListenerProbe{*f.l}.endsOfStream() == 1; })); // seen, and kept
    EXPECT_EQ(f.l->clientCount(), 2);
    f.l->BroadcastLine("after half-close");
    // Each client receives on its own: the line reaching one says nothing of the other.
    ASSERT_TRUE(test::waitUntil([&] { return halfClosed.contains("after half-close\r\n"); }));
    EXPECT_TRUE(test::waitUntil([&] { return talker.contains("after half-close\r\n"); }));
}

// A handler that throws on a writer's thread or the accept thread ends that handler alone:
// it is said once, and clients still join and get every line.
TEST(FeedListener, AFaultOnANetworkThreadIsSaidOnceAndTheFeedGoesOn) {
    Feed f("banner", 1);
    ASSERT_TRUE(f.listen("0"));
    for (int i = 0; i < 3; ++i) {
        asio::post(f.writers.at(0).io, [] { throw std::runtime_error("a writer's handler broke"); });
        asio::post(f.writers.acceptIo(), [] { throw std::runtime_error("an accept handler broke"); });
    }
    FeedClient c(f.port());
    ASSERT_TRUE(test::waitUntil([&] { return f.l->clientCount() == 1; }));
    f.l->BroadcastLine("still here");
    ASSERT_TRUE(test::waitUntil([&] { return c.contains("still here\r\n"); }));
    const auto lines = f.debug();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "A feed writer: a writer's handler broke; that piece of work was dropped and the rest goes on."),
              1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "The feeds' accept thread: an accept handler broke; that piece of work was dropped and the "
                         "rest goes on."),
              1);
}

// A burst of lines for every client (a refresh) goes in turns of at most kFlushBytes a
// client, round the clients, each getting every line whole and in order.
TEST(FeedListener, ABurstGoesInTurnsRoundTheClients) {
    Feed f("banner", 1);
    ASSERT_TRUE(f.listen("0"));
    FeedClient a(f.port()), b(f.port());
    ASSERT_TRUE(test::waitUntil([&] { return f.l->clientCount() == 2; }));
    ASSERT_TRUE(test::waitUntil([&] { return a.contains("banner\r\n") && b.contains("banner\r\n"); }));
    std::string expected;
    f.loop.call([&] {
        // From the loop, in one handler: the writer takes all 300 lines at once.
        for (int i = 0; i < 300; ++i) {
            const std::string line = std::to_string(i) + ":" + std::string(1000, 'x');
            f.l->BroadcastLine(line);
            expected += line + "\r\n";
        }
    });
    ASSERT_TRUE(test::waitUntil([&] { return a.got().size() >= 8 + expected.size() && b.got().size() >= 8 + expected.size(); }));
    EXPECT_EQ(a.got().substr(8), expected);
    EXPECT_EQ(b.got().substr(8), expected);
    EXPECT_LE(feeds::FeedListenerProbe{*f.l}.largestTurn(), FeedListener::kFlushBytes);
}

// Shutting down closes every client (they see the end of the stream); the listener can
// listen again afterwards and serves new clients as before.
TEST(FeedListener, ShutdownClosesClientsAndListensAgain) {
    Feed f;
    ASSERT_TRUE(f.listen("0"));
    FeedClient a(f.port()), b(f.port());
    ASSERT_TRUE(test::waitUntil([&] { return f.l->clientCount() == 2; }));
    f.loop.call([&] { f.l->shutdown(); });
    EXPECT_FALSE(f.loop.call([&] { return f.l->isListening(); }));
    EXPECT_EQ(f.l->clientCount(), 0);
    ASSERT_TRUE(test::waitUntil([&] { return a.ended() && b.ended(); }));
    f.l->BroadcastLine("to nobody");
    ASSERT_TRUE(f.listen("0"));
    FeedClient c(f.port());
    ASSERT_TRUE(test::waitUntil([&] { return f.l->clientCount() == 1; }));
    f.l->BroadcastLine("again");
    ASSERT_TRUE(test::waitUntil([&] { return c.got() == "banner\r\nagain\r\n"; })) << c.got();
}

// A line sent from the loop wakes the writers only after the loop's step; a shutdown in
// that same step (closing the program just after a heartbeat) must not wait for that wake,
// which cannot come while the loop is busy with the shutdown.
TEST(FeedListener, ShutdownRightAfterALineFromTheLoop) {
    Feed f;
    ASSERT_TRUE(f.listen("0"));
    FeedClient a(f.port());
    ASSERT_TRUE(test::waitUntil([&] { return a.got() == "banner\r\n"; })) << a.got();
    std::promise<void> done;
    asio::post(f.loop.io, [&] {
        f.l->BroadcastLine("last");
        f.l->shutdown();
        done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "shutdown waits for the loop it runs on";
    EXPECT_EQ(f.l->clientCount(), 0);
    ASSERT_TRUE(test::waitUntil([&] { return a.ended(); }));
}

// The form and encoding a client gets: new clients the current ones; clients already
// connected keep theirs until the form is adopted (at a refresh). Standard RMonitor clients
// get no banner and the standard form of a two-form record; UTF-8 clients the broken bar as
// two bytes.
TEST(FeedListener, FormsAndEncodingsPerClient) {
    Feed f("banner ¦");
    ASSERT_TRUE(f.listen("0"));
    FeedClient dflt(f.port());
    ASSERT_TRUE(test::waitUntil([&] { return dflt.size() > 0; }));
    f.l->setForm(true, true);
    FeedClient standard(f.port());
    ASSERT_TRUE(test::waitUntil([&] { return f.l->clientCount() == 2; }));
    f.l->BroadcastLine("$L¦José");
    f.l->BroadcastForms("$A,default", "$A,standard");
    f.l->BroadcastForms("banner-like", "");
    ASSERT_TRUE(test::waitUntil([&] { return dflt.lines().size() == 4 && standard.lines().size() == 2; }));
    EXPECT_EQ(dflt.lines(), (std::vector<std::string>{"banner \xA6", "$L\xA6Jos\xE9", "$A,default", "banner-like"}));
    EXPECT_EQ(standard.lines(), (std::vector<std::string>{"$L\xC2\xA6Jos\xC3\xA9", "$A,standard"}));
    // Adopted: the first client too.
    f.l->adoptForm();
    dflt.clear();
    f.l->BroadcastForms("$A,default", "$A,standard");
    ASSERT_TRUE(test::waitUntil([&] { return dflt.lines().size() == 1; }));
    EXPECT_EQ(dflt.lines()[0], "$A,standard");
}

#ifndef _WIN32
// Out of descriptors, the connections wait in the queue: the listener says so once, pauses
// between its tries (rather than trying again at once for as long as they wait), and takes
// them all once descriptors are free again.
TEST(FeedListener, OutOfDescriptorsWaitsAndRecovers) {
    Feed f;
    ASSERT_TRUE(f.listen("0"));
    const uint16_t port = f.port();
    // The clients' sockets are made first: their connects need no descriptor of their own.
    constexpr int kClients = 40;
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) fds.push_back(::socket(AF_INET, SOCK_STREAM, 0));
    // A new descriptor takes the lowest free number below the limit: room for 8 accepted
    // clients (descriptors open above the limit stay usable).
    int limit = 0;
    for (int free = 0; free < 8; ++limit) free += ::fcntl(limit, F_GETFD) == -1;
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit tight = before;
    tight.rlim_cur = static_cast<rlim_t>(limit);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int fd : fds) ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    auto said = [&](const std::string& what) {
        int n = 0;
        for (const auto& l : f.debug()) n += l.find(what) != std::string::npos;
        return n;
    };
    ASSERT_TRUE(test::waitUntil([&] { return said("eRP feed cannot accept a connection (too many open files)") > 0; }))
        << f.l->clientCount() << " clients; " << (f.debug().empty() ? std::string("no line") : f.debug().back());
    ASSERT_TRUE(test::waitUntil([&] { return feeds::FeedListenerProbe{*f.l}.acceptRetries() >= 3; }));
    EXPECT_EQ(said("cannot accept"), 1);
    EXPECT_LT(f.l->clientCount(), kClients);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_TRUE(test::waitUntil([&] { return f.l->clientCount() == kClients; }, 10000));
    EXPECT_EQ(said("eRP feed accepts connections again."), 1);
    for (int fd : fds) ::close(fd);
}
#endif

#ifndef _WIN32
// A process confined to fewer cores than the machine has (a container's CPU set, taskset)
// gets a writer for each core it may use, up to four, not one for each core of the machine.
// On a thread of its own, whose narrowed affinity ends with it.
TEST(WriterPool, OneWriterPerUsableCoreUpToFour) {
    std::thread([] {
        cpu_set_t all;
        ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
        std::vector<int> cpus;
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &all)) cpus.push_back(i);
        for (const size_t n : {size_t{1}, size_t{2}, size_t{5}}) {
            if (cpus.size() < n) continue;
            cpu_set_t some;
            CPU_ZERO(&some);
            for (size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &some);
            ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
            EXPECT_EQ(feeds::WriterPool::threadCountFor(0), static_cast<int>(std::min<size_t>(n, 4))) << n << " cores";
        }
    }).join();
}
#endif

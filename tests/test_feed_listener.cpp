// Feed listeners on loopback: banner, order and bytes of broadcast lines from two threads,
// close keeping clients, unusable ports, broken and slow clients, shutting down.
#include "feeds/feed_listener.h"
#include "qt_helpers.h"

#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

using namespace pitwire;
using feeds::FeedListener;

namespace {
struct Reader {
    QTcpSocket socket;
    QByteArray got;
    explicit Reader(quint16 port) {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { got += socket.readAll(); });
        socket.connectToHost("127.0.0.1", port);
    }
    QList<QByteArray> lines() const {
        QList<QByteArray> l = got.split('\n');
        if (!l.isEmpty() && l.back().isEmpty()) l.pop_back();
        return l;
    }
};
} // namespace

TEST(FeedListener, BannerEncodingAndOrderFromTwoThreads) {
    FeedListener l("eRP", "Scoreloom Pitwire eRP Data Feed");
    QString error;
    ASSERT_TRUE(l.listen("0", &error)) << error.toStdString();
    int refreshes = 0;
    l.onClientConnect = [&] {
        ++refreshes;
        l.BroadcastLine("$V¦refresh");
    };
    // More clients than writer threads, so writers share clients.
    constexpr int kClients = 2 * FeedListener::kMaxWriters + 1;
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < kClients; ++i) {
        readers.push_back(std::make_unique<Reader>(l.port()));
        // one at a time, so the last to connect is the last reader
        ASSERT_TRUE(test::waitUntil([&] { return l.clientCount() == i + 1; }));
    }
    test::pump(50);
    l.BroadcastLine("");
    std::thread input([&] {
        for (int i = 0; i < 200; ++i) l.BroadcastLine("$L¦t" + std::to_string(i));
    });
    for (int i = 0; i < 200; ++i) l.BroadcastLine("$L¦m" + std::to_string(i));
    input.join();
    ASSERT_TRUE(test::waitUntil([&] {
        for (auto& r : readers)
            if (r->lines().size() < 400) return false;
        return true;
    }));
    EXPECT_EQ(refreshes, kClients);
    const QList<QByteArray> first = readers[0]->lines();
    for (auto& r : readers) EXPECT_EQ(r->lines().mid(r->lines().size() - 400), first.mid(first.size() - 400));
    // The last client got the refresh its connection caused, then its banner.
    const QList<QByteArray> last = readers.back()->lines();
    EXPECT_EQ(last[0], QByteArray("$V\xA6refresh\r"));
    EXPECT_EQ(last[1], QByteArray("Scoreloom Pitwire eRP Data Feed\r"));
    // Each thread's lines arrive in the order sent, as Windows-1252 with CR LF.
    int nextT = 0, nextM = 0;
    for (const QByteArray& line : first) {
        if (line.startsWith("$L\xA6t")) {
            EXPECT_EQ(line, "$L\xA6t" + QByteArray::number(nextT++) + "\r");
        } else if (line.startsWith("$L\xA6m")) {
            EXPECT_EQ(line, "$L\xA6m" + QByteArray::number(nextM++) + "\r");
        }
    }
    EXPECT_EQ(nextT, 200);
    EXPECT_EQ(nextM, 200);
}

TEST(FeedListener, CloseKeepsClientsAndBadPortsFail) {
    FeedListener a("eRP", "A"), b("rOVUR", "B");
    QString error;
    EXPECT_FALSE(a.listen("abc", &error));
    EXPECT_EQ(error, "\"abc\" is not a port number");
    EXPECT_FALSE(a.listen("70000", &error));
    ASSERT_TRUE(a.listen("0", &error));
    EXPECT_FALSE(b.listen(QString::number(a.port()), &error)); // the same port twice
    EXPECT_FALSE(error.isEmpty());
    Reader r(a.port());
    ASSERT_TRUE(test::waitUntil([&] { return a.clientCount() == 1; }));
    const quint16 port = a.port();
    a.close();
    EXPECT_FALSE(a.isListening());
    a.BroadcastLine("still here");
    ASSERT_TRUE(test::waitUntil([&] { return r.got.contains("still here\r\n"); }));
    QTcpSocket late;
    late.connectToHost("127.0.0.1", port);
    EXPECT_FALSE(late.waitForConnected(300));
}

TEST(FeedListener, BrokenAndSlowClients) {
    FeedListener l("eRP", "banner");
    std::vector<std::string> lines;
    l.debug = [&](const std::string& s) { lines.push_back(s); };
    QString error;
    ASSERT_TRUE(l.listen("0", &error));
    Reader good(l.port());
    auto gone = std::make_unique<Reader>(l.port());
    // A client that connects and never reads.
    int slow = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(l.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_TRUE(test::waitUntil([&] { return l.clientCount() == 3; }));
    gone.reset(); // disconnects mid-stream
    ASSERT_TRUE(test::waitUntil([&] { return l.clientCount() == 2; }));
    const std::string payload(1000, 'x');
    size_t sent = 0;
    for (int i = 0; i < 20000; ++i) { // more than the kernel buffers of both ends hold
        l.BroadcastLine(payload);
        sent += payload.size() + 2;
        if (i % 50 == 0) test::pump(1);
    }
    ASSERT_TRUE(test::waitUntil([&] { return static_cast<size_t>(good.got.size()) >= sent; }, 20000));
    EXPECT_EQ(l.clientCount(), 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("more than 4 MiB unsent"), std::string::npos) << lines[0];
    ::close(slow);
}

// Shutting down closes every client (they see the end of the stream) and ends the writers;
// the listener can listen again afterwards and serves new clients as before.
TEST(FeedListener, ShutdownClosesClientsAndListensAgain) {
    FeedListener l("eRP", "banner");
    QString error;
    ASSERT_TRUE(l.listen("0", &error));
    Reader a(l.port()), b(l.port());
    ASSERT_TRUE(test::waitUntil([&] { return l.clientCount() == 2; }));
    l.shutdown();
    EXPECT_FALSE(l.isListening());
    EXPECT_EQ(l.clientCount(), 0);
    ASSERT_TRUE(test::waitUntil([&] {
        return a.socket.state() == QAbstractSocket::UnconnectedState &&
               b.socket.state() == QAbstractSocket::UnconnectedState;
    }));
    l.BroadcastLine("to nobody");
    ASSERT_TRUE(l.listen("0", &error));
    Reader c(l.port());
    ASSERT_TRUE(test::waitUntil([&] { return l.clientCount() == 1; }));
    l.BroadcastLine("again");
    ASSERT_TRUE(test::waitUntil([&] { return c.got == "banner\r\nagain\r\n"; })) << c.got.toStdString();
}

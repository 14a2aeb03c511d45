#pragma once
// One feed's TCP listener: all IPv4 interfaces, the port from its edit, any number of
// one-way clients. BroadcastLine formats a record once (Windows-1252, CR LF) and queues it
// to every connected client.
//
// Threads: BroadcastLine may be called from the input thread and the main thread. The
// per-client queues are guarded by m_mutex; each client receives the lines in the order
// the calls took that mutex. The server and its connect handler live on the main thread.
// The clients' sockets are written by writer threads (up to kMaxWriters, started as
// clients come), each owning the sockets of a share of the clients: a loopback send costs
// several microseconds, so a hundred clients written one after another would hold a
// record back for a millisecond, and the window's thread stays free of socket work. A
// client whose unsent data passes kMaxUnsent is closed (away from the caller) and
// reported once; the others go on. Nobody waits for anybody: a broadcast only appends to
// memory and wakes the writers (from the window's thread once per pass of its event loop).
#include "feeds/line_sink.h"

#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pitwire::feeds {

class FeedListener : public QObject, public LineSink {
    Q_OBJECT
public:
    FeedListener(const QString& feedName, const QString& banner, QObject* parent = nullptr);
    ~FeedListener() override;

    // Starts listening on every IPv4 interface; portText must be a number 0..65535 (0: any
    // free port). On failure returns false with the reason in *error.
    bool listen(const QString& portText, QString* error);
    // Stops accepting new clients; clients already accepted stay connected.
    void close();
    // Stops accepting and closes every client; their writer threads end. The window calls
    // it on closing (after stopping the input thread, whose broadcasts must not overlap
    // it), so no writer reports to a window that is going away. Main thread.
    void shutdown();
    bool isListening() const { return m_server.isListening(); }
    quint16 port() const { return m_server.serverPort(); }
    const QString& feedName() const { return m_name; }

    // Connected clients (thread-safe).
    int clientCount() const;

    // Sends one record line to every connected client: UTF-8 text in, Windows-1252 with
    // CR LF out; an empty text sends nothing. Never blocks; callable from any thread.
    void BroadcastLine(std::string_view text) override;

    // Unsent bytes a client may have before it is closed.
    static constexpr size_t kMaxUnsent = 4u << 20;
    // Writer threads at most (fewer on a machine with fewer cores).
    static constexpr int kMaxWriters = 4;

    // A line for the debug memo (a slow client closed); any thread.
    std::function<void(const std::string&)> debug;
    // Runs when a client has connected, before its banner goes out (the full refresh).
    std::function<void()> onClientConnect;

private:
    struct Writer {
        std::unique_ptr<QThread> thread;
        std::unique_ptr<QObject> context; // lives in thread; queued work runs there
        std::atomic<bool> posted{false};
        int clients = 0;                  // guarded by m_mutex
    };
    struct Client {
        Writer* writer = nullptr;
        QTcpSocket* socket = nullptr; // made in the writer's thread; null until then
        std::string pending;          // queued, not yet handed to the socket
        std::atomic<size_t> backlog{0}; // handed to the socket, not yet sent (set by the writer)
        bool connected = true;
        bool overflow = false;        // past the bound: to be closed
        QString peer;
    };
    // Hands each accepted connection to onIncoming instead of queueing it.
    class Server : public QTcpServer {
    public:
        std::function<void(qintptr)> onIncoming;

    protected:
        void incomingConnection(qintptr handle) override { onIncoming(handle); }
    };

    void onIncoming(qintptr handle);           // main thread
    Writer& pickWriter();                      // main thread, m_mutex held
    void adopt(const std::shared_ptr<Client>& c, qintptr handle); // writer thread
    void flush(Writer& w);                     // writer thread
    void post(Writer& w);
    void wakeWriters();                        // main thread
    void removeClient(const Client* c);        // writer thread; the caller keeps c alive

    QString m_name;
    QString m_banner;
    Server m_server;
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<Client>> m_clients;
    std::vector<std::unique_ptr<Writer>> m_writers; // grows on the main thread, under m_mutex
    std::atomic<bool> m_wakePosted{false};
};

} // namespace pitwire::feeds

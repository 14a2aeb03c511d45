#pragma once
// One feed's TCP listener: all IPv4 interfaces, the port from its edit, any number of
// one-way clients. BroadcastLine formats a record once (Windows-1252, CR LF) and queues it
// to every connected client; sockets are written on the main thread only.
//
// Threads: BroadcastLine may be called from the input thread and the main thread. The
// per-client queues are guarded by m_mutex; each client receives the lines in the order
// the calls took that mutex. Sockets, the server and the client list's membership are
// touched on the main thread only. A client whose unsent data passes kMaxUnsent is closed
// (away from the caller) and reported once; the others go on. Nobody waits for anybody:
// a broadcast only appends to memory.
#include "feeds/line_sink.h"

#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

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

    // A line for the debug memo (a slow client closed); any thread.
    std::function<void(const std::string&)> debug;
    // Runs when a client has connected, before its banner goes out (the full refresh).
    std::function<void()> onClientConnect;

private:
    struct Client {
        QTcpSocket* socket = nullptr;
        std::string pending;      // queued, not yet handed to the socket
        size_t backlog = 0;       // handed to the socket, not yet sent
        bool connected = true;
        bool overflow = false;    // past the bound: to be closed
        QString peer;
    };

    void onNewConnection();
    void flush();                 // main thread
    void scheduleFlush();
    void removeClient(QTcpSocket* s);

    QString m_name;
    QString m_banner;
    QTcpServer m_server;
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<Client>> m_clients;
    std::atomic<bool> m_flushPosted{false};
};

} // namespace pitwire::feeds

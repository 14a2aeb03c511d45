#include "feeds/feed_listener.h"

#include "util/cp1252.h"

#include <QHostAddress>
#include <QThread>

namespace pitwire::feeds {

FeedListener::FeedListener(const QString& feedName, const QString& banner, QObject* parent)
    : QObject(parent), m_name(feedName), m_banner(banner) {
    m_server.setMaxPendingConnections(15);
    connect(&m_server, &QTcpServer::newConnection, this, &FeedListener::onNewConnection);
}

FeedListener::~FeedListener() {
    m_server.close();
    std::vector<std::shared_ptr<Client>> clients;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        clients.swap(m_clients);
    }
    // Aborting emits the socket's signals at once; they must not find the lock held.
    for (auto& c : clients)
        if (c->socket) {
            c->socket->disconnect(this);
            c->socket->abort();
        }
}

bool FeedListener::listen(const QString& portText, QString* error) {
    bool ok = false;
    const uint port = portText.trimmed().toUInt(&ok);
    if (!ok || port > 65535) {
        if (error) *error = "\"" + portText + "\" is not a port number";
        return false;
    }
    if (!m_server.listen(QHostAddress::AnyIPv4, static_cast<quint16>(port))) {
        if (error) *error = m_server.errorString();
        m_server.close();
        return false;
    }
    return true;
}

void FeedListener::close() { m_server.close(); }

int FeedListener::clientCount() const {
    std::lock_guard<std::mutex> g(m_mutex);
    int n = 0;
    for (const auto& c : m_clients) n += c->connected && !c->overflow;
    return n;
}

void FeedListener::onNewConnection() {
    while (QTcpSocket* s = m_server.nextPendingConnection()) {
        auto c = std::make_shared<Client>();
        c->socket = s;
        c->peer = s->peerAddress().toString() + ":" + QString::number(s->peerPort());
        s->setParent(this);
        // Records are small and must leave at once: no coalescing of segments.
        s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(s, &QTcpSocket::disconnected, this, [this, s] { removeClient(s); });
        connect(s, &QAbstractSocket::errorOccurred, this, [this, s](QAbstractSocket::SocketError) {
            // A broken connection is closed quietly and skipped from then on.
            s->abort();
            removeClient(s);
        });
        connect(s, &QTcpSocket::bytesWritten, this, [this, s] {
            std::lock_guard<std::mutex> g(m_mutex);
            for (auto& cl : m_clients)
                if (cl->socket == s) cl->backlog = static_cast<size_t>(s->bytesToWrite());
        });
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_clients.push_back(c);
        }
        if (onClientConnect) onClientConnect();
        {
            // The banner goes to the new client only, after the refresh.
            std::lock_guard<std::mutex> g(m_mutex);
            if (c->connected && !c->overflow) c->pending += m_banner.toStdString() + "\r\n";
        }
        scheduleFlush();
    }
}

void FeedListener::BroadcastLine(std::string_view text) {
    if (text.empty()) return;
    std::string line;
    line.reserve(text.size() + 2);
    util::appendUtf8AsCp1252(line, text);
    line += "\r\n";
    {
        std::lock_guard<std::mutex> g(m_mutex);
        const size_t n = m_clients.size();
        for (size_t i = 0; i < n; ++i) {
            Client& c = *m_clients[i];
            if (!c.connected || c.overflow) continue;
            if (c.pending.size() + c.backlog + line.size() > kMaxUnsent) {
                c.overflow = true;
                c.pending.clear();
                continue;
            }
            c.pending += line;
        }
    }
    scheduleFlush();
}

void FeedListener::scheduleFlush() {
    // One flush per pass of the event loop, whichever thread queued the lines: a burst of
    // records (a refresh) reaches each socket as one write.
    if (!m_flushPosted.exchange(true))
        QMetaObject::invokeMethod(this, [this] { flush(); }, Qt::QueuedConnection);
}

void FeedListener::flush() {
    m_flushPosted = false;
    std::vector<std::pair<QTcpSocket*, std::string>> writes;
    std::vector<std::pair<QTcpSocket*, QString>> overflowing;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        for (auto& c : m_clients) {
            if (c->overflow && c->connected) {
                c->connected = false;
                overflowing.push_back({c->socket, c->peer});
                continue;
            }
            if (!c->connected || c->pending.empty()) continue;
            writes.emplace_back(c->socket, std::move(c->pending));
            c->pending.clear();
        }
    }
    for (auto& [s, bytes] : writes) {
        if (s->state() != QAbstractSocket::ConnectedState) continue;
        s->write(bytes.data(), static_cast<qint64>(bytes.size()));
        std::lock_guard<std::mutex> g(m_mutex);
        for (auto& c : m_clients)
            if (c->socket == s) c->backlog = static_cast<size_t>(s->bytesToWrite());
    }
    for (auto& [s, peer] : overflowing) {
        if (debug)
            debug(m_name.toStdString() + " feed: client " + peer.toStdString() + " closed, more than " +
                  std::to_string(kMaxUnsent >> 20) + " MiB unsent (it stopped reading).");
        s->abort();
        removeClient(s);
    }
}

void FeedListener::removeClient(QTcpSocket* s) {
    bool found = false;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        for (size_t i = 0; i < m_clients.size(); ++i)
            if (m_clients[i]->socket == s) {
                m_clients.erase(m_clients.begin() + static_cast<std::ptrdiff_t>(i));
                found = true;
                break;
            }
    }
    if (found) s->deleteLater();
}

} // namespace pitwire::feeds

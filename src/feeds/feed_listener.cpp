#include "feeds/feed_listener.h"

#include "util/cp1252.h"

#include <QHostAddress>
#include <QThread>

#include <algorithm>

namespace pitwire::feeds {

FeedListener::FeedListener(const QString& feedName, const QString& banner, QObject* parent)
    : QObject(parent), m_name(feedName), m_banner(banner) {
    m_server.onIncoming = [this](qintptr handle) { onIncoming(handle); };
}

FeedListener::~FeedListener() { shutdown(); }

void FeedListener::shutdown() {
    m_server.close();
    std::vector<Writer*> writers;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        for (auto& w : m_writers) writers.push_back(w.get());
    }
    // Each writer closes its own sockets in its own thread; then the threads end.
    for (Writer* w : writers) {
        QMetaObject::invokeMethod(
            w->context.get(),
            [this, w] {
                std::vector<QTcpSocket*> sockets;
                {
                    // Taken from the clients, so a flush still queued finds nothing to write.
                    std::lock_guard<std::mutex> g(m_mutex);
                    for (auto& c : m_clients)
                        if (c->writer == w && c->socket) {
                            sockets.push_back(c->socket);
                            c->socket = nullptr;
                            c->connected = false;
                        }
                }
                // Their handlers are cut first: a closing listener has nothing to report.
                for (QTcpSocket* s : sockets) {
                    s->disconnect();
                    s->abort();
                    delete s;
                }
            },
            Qt::BlockingQueuedConnection);
        w->thread->quit();
        w->thread->wait();
    }
    std::vector<std::unique_ptr<Writer>> ended;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_clients.clear();
        ended.swap(m_writers);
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

FeedListener::Writer& FeedListener::pickWriter() {
    const int most = std::clamp(QThread::idealThreadCount(), 1, kMaxWriters);
    Writer* best = nullptr;
    for (auto& w : m_writers)
        if (!best || w->clients < best->clients) best = w.get();
    if (best && (best->clients == 0 || static_cast<int>(m_writers.size()) >= most)) return *best;
    auto w = std::make_unique<Writer>();
    w->thread = std::make_unique<QThread>();
    w->thread->setObjectName(m_name + " feed writer");
    w->context = std::make_unique<QObject>();
    w->context->moveToThread(w->thread.get());
    w->thread->start();
    m_writers.push_back(std::move(w));
    return *m_writers.back();
}

void FeedListener::onIncoming(qintptr handle) {
    auto c = std::make_shared<Client>();
    {
        std::lock_guard<std::mutex> g(m_mutex);
        c->writer = &pickWriter();
        ++c->writer->clients;
        m_clients.push_back(c);
    }
    if (onClientConnect) onClientConnect();
    {
        // The banner goes to the new client only, after the refresh.
        std::lock_guard<std::mutex> g(m_mutex);
        if (c->connected && !c->overflow) c->pending += m_banner.toStdString() + "\r\n";
    }
    QMetaObject::invokeMethod(c->writer->context.get(), [this, c, handle] { adopt(c, handle); }, Qt::QueuedConnection);
}

void FeedListener::adopt(const std::shared_ptr<Client>& c, qintptr handle) {
    auto* s = new QTcpSocket(); // made here, so it lives in this writer's thread
    if (!s->setSocketDescriptor(handle)) {
        delete s;
        removeClient(c.get());
        return;
    }
    // Records are small and must leave at once: no coalescing of segments.
    s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const QString peer = s->peerAddress().toString() + ":" + QString::number(s->peerPort());
    // The handlers hold the client weakly: once it is gone they do nothing.
    const std::weak_ptr<Client> weak = c;
    connect(s, &QTcpSocket::disconnected, s, [this, weak] {
        if (auto cl = weak.lock()) removeClient(cl.get());
    });
    connect(s, &QAbstractSocket::errorOccurred, s, [this, s, weak](QAbstractSocket::SocketError) {
        // A broken connection is closed quietly and skipped from then on.
        s->abort();
        if (auto cl = weak.lock()) removeClient(cl.get());
    });
    connect(s, &QTcpSocket::bytesWritten, s, [this, s, weak] {
        if (auto cl = weak.lock()) cl->backlog = static_cast<size_t>(s->bytesToWrite());
    });
    {
        std::lock_guard<std::mutex> g(m_mutex);
        c->socket = s;
        c->peer = peer;
    }
    flush(*c->writer);
}

void FeedListener::BroadcastLine(std::string_view text) {
    if (text.empty()) return;
    std::string line;
    line.reserve(text.size() + 2);
    util::appendUtf8AsCp1252(line, text);
    line += "\r\n";
    // Writers of clients that got the line; at most kMaxWriters of them.
    Writer* wake[kMaxWriters] = {};
    {
        std::lock_guard<std::mutex> g(m_mutex);
        const size_t n = m_clients.size();
        for (size_t i = 0; i < n; ++i) {
            Client& c = *m_clients[i];
            if (!c.connected || c.overflow) continue;
            if (c.pending.size() + c.backlog + line.size() > kMaxUnsent) {
                c.overflow = true;
                c.pending.clear();
            } else {
                c.pending += line;
            }
            for (Writer*& w : wake) {
                if (w == c.writer) break;
                if (!w) {
                    w = c.writer;
                    break;
                }
            }
        }
    }
    if (QThread::currentThread() == thread()) {
        // From the window's thread (a refresh sends hundreds of lines between its pauses):
        // the writers are woken once per pass of its event loop, since waking a thread
        // costs more than queueing a line.
        if (!m_wakePosted.exchange(true))
            QMetaObject::invokeMethod(this, [this] { wakeWriters(); }, Qt::QueuedConnection);
        return;
    }
    for (Writer* w : wake)
        if (w) post(*w);
}

void FeedListener::wakeWriters() {
    m_wakePosted = false;
    std::vector<Writer*> writers;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        for (auto& w : m_writers)
            if (w->clients > 0) writers.push_back(w.get());
    }
    for (Writer* w : writers) post(*w);
}

void FeedListener::post(Writer& w) {
    // One flush per pass of the writer's event loop, whichever thread queued the lines: a
    // burst of records (a refresh) reaches each socket as one write.
    if (!w.posted.exchange(true)) QMetaObject::invokeMethod(w.context.get(), [this, &w] { flush(w); }, Qt::QueuedConnection);
}

void FeedListener::flush(Writer& w) {
    w.posted = false;
    std::vector<std::pair<std::shared_ptr<Client>, std::string>> writes;
    std::vector<std::shared_ptr<Client>> overflowing;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        for (auto& c : m_clients) {
            if (c->writer != &w || !c->socket) continue;
            if (c->overflow && c->connected) {
                c->connected = false;
                overflowing.push_back(c);
                continue;
            }
            if (!c->connected || c->pending.empty()) continue;
            writes.emplace_back(c, std::move(c->pending));
            c->pending.clear();
        }
    }
    for (auto& [c, bytes] : writes) {
        QTcpSocket* s = c->socket;
        if (s->state() != QAbstractSocket::ConnectedState) continue;
        s->write(bytes.data(), static_cast<qint64>(bytes.size()));
        // Hand the bytes to the system now rather than on the next pass of the event loop;
        // what the system does not take yet stays queued in the socket.
        s->flush();
        c->backlog = static_cast<size_t>(s->bytesToWrite());
    }
    for (auto& c : overflowing) {
        if (debug)
            debug(m_name.toStdString() + " feed: client " + c->peer.toStdString() + " closed, more than " +
                  std::to_string(kMaxUnsent >> 20) + " MiB unsent (it stopped reading).");
        c->socket->abort();
        removeClient(c.get());
    }
}

void FeedListener::removeClient(const Client* c) {
    QTcpSocket* socket = nullptr;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        for (size_t i = 0; i < m_clients.size(); ++i)
            if (m_clients[i].get() == c) {
                socket = m_clients[i]->socket;
                --m_clients[i]->writer->clients;
                m_clients.erase(m_clients.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
    }
    if (socket) socket->deleteLater();
}

} // namespace pitwire::feeds

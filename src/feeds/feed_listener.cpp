// A feed's broadcasts and its writers' clients: the inbox each writer takes whole, the
// queues, sends and reads of its own clients, their close (see feed_acceptor.cpp for the
// listening socket and the clients' arrival).
#include "feeds/feed_listener.h"

#include "util/cp1252.h"
#include "util/platform.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "util/asio.h"

#include <algorithm>
#include <future>

namespace pitwire::feeds {

using asio::ip::tcp;

FeedListener::Client::Client(FeedListener& o, tcp::socket s, int w) : owner(o), socket(std::move(s)), writer(w) {
    std::lock_guard<std::mutex> g(owner.m_liveMutex);
    ++owner.m_live;
}

FeedListener::Client::~Client() {
    // What it still holds goes first, so that when the last client of a crowd goes, or one
    // that piled up megabytes unsent, the memory they took can be handed back to the system
    // (the allocator keeps it otherwise, and a bridge that ran into a stalled overlay once
    // would stay that size for the rest of the event).
    std::vector<SharedLine>().swap(queue);
    std::vector<SharedLine>().swap(inflight);
    bool last = false;
    {
        // Notified with the mutex held, so a shutdown waiting for it cannot return (and the
        // listener go away) before this has finished with it.
        std::lock_guard<std::mutex> g(owner.m_liveMutex);
        last = --owner.m_live == 0;
        owner.m_liveGone.notify_all();
    }
    if (last || overflowed) util::releaseFreeMemory();
}

FeedListener::FeedListener(asio::io_context& loop, WriterPool& writers, std::string feedName, std::string banner)
    : m_loop(loop), m_pool(writers), m_name(std::move(feedName)), m_banner(std::move(banner)),
      m_acceptIo(writers.acceptIo()), m_acceptor(m_acceptIo), m_acceptRetry(m_acceptIo),
      m_slots(std::make_unique<WriterSlot[]>(static_cast<size_t>(writers.size()))) {}

FeedListener::~FeedListener() { shutdown(); }

SharedLine FeedListener::encode(std::string_view text, bool utf8) {
    auto line = std::make_shared<std::string>();
    line->reserve(text.size() + 2);
    if (utf8)
        *line += text;
    else
        util::appendUtf8AsCp1252(*line, text);
    *line += "\r\n";
    return line;
}

void FeedListener::BroadcastLine(std::string_view text) { BroadcastForms(text, text); }

void FeedListener::BroadcastForms(std::string_view dflt, std::string_view standard) {
    if (m_open.load() == 0 || (dflt.empty() && standard.empty())) return;
    auto b = std::make_shared<Broadcast>();
    b->dflt = dflt;
    b->same = dflt == standard;
    if (!b->same) b->standard = standard;
    Entry e{Entry::Kind::Line};
    e.line = std::move(b);
    std::lock_guard<std::mutex> g(m_broadcastMutex);
    handEveryWriterLocked(e);
    wakeLocked();
}

std::optional<uint64_t> FeedListener::deliveredTo(uint16_t peerPort) const {
    std::mutex m;
    std::optional<uint64_t> out;
    onEveryWriter([&](WriterSlot& s) {
        {
            std::lock_guard<std::mutex> g(s.mutex);
            if (!s.inbox.empty()) return; // lines still to come for its clients
        }
        for (const auto& c : s.joined)
            if (c->peerPort == peerPort && !c->writing && !c->hasQueued()) {
                std::lock_guard<std::mutex> g(m);
                out = c->written;
            }
    });
    return out;
}

void FeedListener::setForm(bool standard, bool utf8) {
    std::lock_guard<std::mutex> g(m_broadcastMutex);
    m_formStandard = standard;
    m_formUtf8 = utf8;
}

void FeedListener::adoptForm() {
    std::lock_guard<std::mutex> g(m_broadcastMutex);
    Entry e{Entry::Kind::AdoptForm};
    e.standard = m_formStandard;
    e.utf8 = m_formUtf8;
    handEveryWriterLocked(e);
    wakeLocked();
}

void FeedListener::handLocked(int w, Entry e) {
    WriterSlot& s = slot(w);
    std::lock_guard<std::mutex> g(s.mutex);
    s.inbox.push_back(std::move(e));
}

void FeedListener::handEveryWriterLocked(const Entry& e) {
    for (int w = 0; w < m_pool.size(); ++w)
        if (slot(w).clients.load() > 0) handLocked(w, e);
}

void FeedListener::wakeLocked() {
    if (!m_loop.get_executor().running_in_this_thread()) {
        // From the input thread: a crossing leaves at once.
        for (int w = 0; w < m_pool.size(); ++w) post(w);
        return;
    }
    // From the loop (a refresh step sends dozens of records): the writers are woken once,
    // after the step, since waking a thread costs more than queueing a line.
    if (m_wakeDeferred) return;
    m_wakeDeferred = true;
    asio::post(m_loop, [this, alive = std::weak_ptr<int>(m_alive)] {
        if (!alive.lock()) return;
        std::lock_guard<std::mutex> g(m_broadcastMutex);
        m_wakeDeferred = false;
        for (int w = 0; w < m_pool.size(); ++w) post(w);
    });
}

void FeedListener::post(int w) {
    WriterSlot& s = slot(w);
    {
        std::lock_guard<std::mutex> g(s.mutex);
        if (s.inbox.empty() || s.posted) return;
        s.posted = true;
    }
    asio::post(m_pool.at(w).io, [this, w] { flushWriter(w); });
}

template <class F>
void FeedListener::onEveryWriter(F f) const {
    std::vector<std::promise<void>> done(static_cast<size_t>(m_pool.size()));
    for (int w = 0; w < m_pool.size(); ++w)
        asio::post(m_pool.at(w).io, [this, &f, &done, w] {
            f(slot(w));
            done[static_cast<size_t>(w)].set_value();
        });
    for (auto& d : done) d.get_future().wait();
}

void FeedListener::applyInbox(WriterSlot& s) {
    // The inbox is taken whole under its mutex, and everything it asks for is done without
    // it: the broadcasts meanwhile append to an inbox nobody else is working on.
    {
        std::lock_guard<std::mutex> g(s.mutex);
        s.taken.swap(s.inbox);
        s.posted = false;
    }
    for (Entry& e : s.taken) apply(s, e);
    s.taken.clear();
}

void FeedListener::flushWriter(int w) {
    WriterSlot& s = slot(w);
    applyInbox(s);
    sendReady(s);
}

void FeedListener::apply(WriterSlot& s, Entry& e) {
    switch (e.kind) {
    case Entry::Kind::Line: {
        const Broadcast& b = *e.line;
        // Each form and encoding is made once, when a client needs it, and shared by the
        // writer's clients.
        SharedLine made[2][2];
        for (const auto& cp : s.joined) {
            Client& c = *cp;
            if (!c.open.load(std::memory_order_relaxed)) continue;
            const bool standard = c.standard && !b.same;
            const std::string& text = standard ? b.standard : b.dflt;
            if (text.empty()) continue;
            SharedLine& line = made[standard][c.utf8];
            if (!line) line = encode(text, c.utf8);
            enqueue(s, c, line);
        }
        break;
    }
    case Entry::Kind::Join: {
        const std::shared_ptr<Client>& c = e.client;
        c->standard = e.standard;
        c->utf8 = e.utf8;
        s.joined.push_back(c);
        if (e.banner && !c->standard) enqueue(s, *c, encode(m_banner, c->utf8));
        startRead(c);
        break;
    }
    case Entry::Kind::Banner:
        // The banner is no record: a client of the standard RMonitor form gets none.
        if (!e.client->standard) enqueue(s, *e.client, encode(m_banner, e.client->utf8));
        break;
    case Entry::Kind::AdoptForm:
        for (const auto& c : s.joined) {
            c->standard = e.standard;
            c->utf8 = e.utf8;
        }
        break;
    }
}

void FeedListener::enqueue(WriterSlot& s, Client& c, const SharedLine& line) {
    if (!c.open.load(std::memory_order_relaxed)) return;
    if (c.queuedBytes + c.inflightBytes + line->size() > kMaxUnsent) {
        // Closed once this flush has done its sends; the debug line goes then too.
        c.open = false;
        c.overflowed = true;
        c.queue.clear();
        c.queueHead = 0;
        c.queuedBytes = 0;
        s.toClose.push_back(c.shared_from_this());
        return;
    }
    c.queue.push_back(line);
    c.queuedBytes += line->size();
    if (!c.toSend) {
        c.toSend = true;
        s.toSend.push_back(&c);
    }
}

namespace {
bool wouldBlock(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}
} // namespace

void FeedListener::endSend(Client& c, size_t n) {
    c.written += n;
    c.writing = false;
    c.inflight.clear();
    // A list grown by a burst (a refresh to a client that lags) is given back; one of a few
    // lines a send, as the live records make, is kept and reused.
    if (c.inflight.capacity() > kKeptLines) std::vector<SharedLine>().swap(c.inflight);
    c.inflightBytes = 0;
}

void FeedListener::sendReady(WriterSlot& s) {
    // The sockets are non-blocking: each client's lines go in one send that takes what the
    // system takes at once, and only a rest it cannot take goes asynchronously. A client is
    // sent to as soon as its lines are gathered, so the first client of a line does not wait
    // for the others' to be gathered, and a lone line (the usual case) goes in a plain send
    // rather than a gathered one, which costs the system more. A send hands a client at most
    // kFlushBytes; the passes go round the clients until each has had all it has queued (or
    // its socket took no more), so one with a long backlog waits its turn with the others.
    while (!s.toSend.empty()) {
        s.again.clear();
        for (Client* c : s.toSend) {
            c->toSend = false;
            if (c->writing || !c->open.load(std::memory_order_relaxed) || !c->hasQueued()) continue;
            takeTurn(*c);
            if (c->inflightBytes > m_largestTurn.load(std::memory_order_relaxed))
                m_largestTurn.store(c->inflightBytes, std::memory_order_relaxed);
            c->writing = true;
            s.buffers.clear();
            for (const SharedLine& l : c->inflight) s.buffers.emplace_back(l->data(), l->size());
            boost::system::error_code ec;
            const size_t sent = s.buffers.size() == 1 ? c->socket.write_some(s.buffers.front(), ec)
                                                      : asio::write(c->socket, s.buffers, ec);
            if (wouldBlock(ec) || (!ec && sent < c->inflightBytes)) {
                sendRest(c->shared_from_this(), s.buffers.data(), s.buffers.size(), sent);
                continue;
            }
            endSend(*c, sent);
            if (ec) {
                s.toClose.push_back(c->shared_from_this()); // broken: closed quietly
            } else if (c->hasQueued()) {
                c->toSend = true;
                s.again.push_back(c);
            }
        }
        s.toSend.swap(s.again);
    }
    for (const auto& c : s.toClose) closeClient(c);
    s.toClose.clear();
}

void FeedListener::takeTurn(Client& c) {
    // All it has, where that is within a turn (the usual case: a line or a few).
    if (c.queueHead == 0 && c.queuedBytes <= kFlushBytes && c.queue.size() <= kFlushLines) {
        c.inflight.swap(c.queue);
        c.inflightBytes = c.queuedBytes;
        c.queuedBytes = 0;
        return;
    }
    size_t end = c.queueHead, bytes = 0;
    do {
        bytes += c.queue[end]->size();
        ++end;
    } while (end < c.queue.size() && end - c.queueHead < kFlushLines && bytes + c.queue[end]->size() <= kFlushBytes);
    c.inflight.clear();
    for (size_t i = c.queueHead; i < end; ++i) c.inflight.push_back(std::move(c.queue[i]));
    c.inflightBytes = bytes;
    c.queuedBytes -= bytes;
    c.queueHead = end;
    if (c.queueHead == c.queue.size()) {
        c.queue.clear();
        c.queueHead = 0;
    } else if (c.queueHead * 2 >= c.queue.size()) {
        // The lines handed over are dropped from the front once they are half of it, so a
        // client that stays behind keeps a queue of what it has not had, no more.
        c.queue.erase(c.queue.begin(), c.queue.begin() + static_cast<std::ptrdiff_t>(c.queueHead));
        c.queueHead = 0;
    }
}

void FeedListener::sendRest(const std::shared_ptr<Client>& c, const asio::const_buffer* buffers, size_t count, size_t sent) {
    // The rest once the socket takes it; what arrives meanwhile waits for the next send.
    ++m_sendsLeftARest;
    std::vector<asio::const_buffer> rest;
    size_t skip = sent;
    for (size_t i = 0; i < count; ++i) {
        if (skip >= buffers[i].size()) {
            skip -= buffers[i].size();
            continue;
        }
        rest.push_back(buffers[i] + skip);
        skip = 0;
    }
    // It ends on the client's writer, whose io_context the socket is on.
    asio::async_write(c->socket, rest, [this, c, sent](const boost::system::error_code& ec, size_t n) {
        endSend(*c, sent + n);
        if (ec) {
            closeClient(c); // a broken connection is closed quietly
            return;
        }
        if (c->open.load(std::memory_order_relaxed) && c->hasQueued() && !c->toSend) {
            WriterSlot& s = slot(c->writer);
            c->toSend = true;
            s.toSend.push_back(c.get());
            sendReady(s);
        }
    });
}

void FeedListener::startRead(const std::shared_ptr<Client>& c) {
    // The feeds are one-way: whatever a client sends is read into a small buffer and
    // dropped, so it never piles up. A client that has shut down its sending side (end of
    // stream) is still a client: it keeps receiving until a send fails.
    c->socket.async_read_some(asio::buffer(c->readBuf), [this, c](const boost::system::error_code& ec, size_t) {
        if (!ec) {
            startRead(c);
        } else if (ec != asio::error::eof) {
            closeClient(c);
        } else {
            ++m_endsOfStream;
        }
    });
}

void FeedListener::closeClient(const std::shared_ptr<Client>& c) {
    if (c->closed) return;
    c->closed = true;
    c->open = false;
    c->queue.clear();
    c->queueHead = 0;
    c->queuedBytes = 0;
    WriterSlot& s = slot(c->writer);
    if (auto it = std::find(s.joined.begin(), s.joined.end(), c); it != s.joined.end()) s.joined.erase(it);
    if (c->toSend) {
        s.toSend.erase(std::remove(s.toSend.begin(), s.toSend.end(), c.get()), s.toSend.end());
        c->toSend = false;
    }
    --m_open;
    --m_pool.at(c->writer).owned;
    if (--s.clients == 0) {
        std::vector<asio::const_buffer>().swap(s.buffers);
        std::vector<std::shared_ptr<Client>>().swap(s.joined);
        std::vector<Client*>().swap(s.toSend);
        std::vector<Client*>().swap(s.again);
    }
    boost::system::error_code ignored;
    // Cancelled and shut down before the close, so that a send waiting on a full buffer ends
    // at once (under Wine's completion ports a close alone does not end it).
    c->socket.cancel(ignored);
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
    if (c->overflowed) ++m_closedBehind;
    if (c->overflowed && debug)
        debug(m_name + " feed: client " + c->peer + " closed, more than " + std::to_string(kMaxUnsent >> 20) +
              " MiB unsent (it stopped reading).");
}

void FeedListener::shutdown() {
    close();
    // Each writer closes its own clients' sockets on its own thread, once it has done what its
    // inbox holds (clients that joined meanwhile among it).
    onEveryWriter([this](WriterSlot& s) {
        applyInbox(s);
        for (Client* c : s.toSend) c->toSend = false;
        s.toSend.clear();
        for (const auto& c : s.toClose) closeClient(c); // those past their limit say so
        s.toClose.clear();
        const std::vector<std::shared_ptr<Client>> all = s.joined;
        for (const auto& c : all) closeClient(c);
    });
    // The handlers still queued on the writers hold the last references; they end with
    // "aborted" now that the sockets are closed.
    std::unique_lock<std::mutex> g(m_liveMutex);
    m_liveGone.wait(g, [this] { return m_live == 0; });
}

} // namespace pitwire::feeds

// A feed's broadcasts and its writers' clients: the inbox each writer takes whole, the
// queues, sends and reads of its own clients, their close (see feed_acceptor.cpp for the
// listening socket and the clients' arrival).
#include "feeds/feed_listener.h"

#include "util/cp1252.h"
#include "util/number_format.h"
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

FeedListener::Client::Client(FeedListener& o, tcp::socket s, int w)
    : owner(o), socket(std::move(s)), writer(w), lastTaken(std::chrono::steady_clock::now()) {
    std::lock_guard<std::mutex> g(owner.m_liveMutex);
    ++owner.m_live;
}

FeedListener::Client::~Client() {
    // What it still holds goes first, so that when the last client of a crowd goes, or one
    // that piled up megabytes unsent, the memory they took can be handed back to the system
    // (the allocator keeps it otherwise, and a bridge that ran into a stalled overlay once
    // would stay that size for the rest of the event).
    std::vector<SharedLine>().swap(live.lines);
    std::vector<SharedLine>().swap(bulk.lines);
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
      m_bulkTimer(loop), m_slots(std::make_unique<WriterSlot[]>(static_cast<size_t>(writers.size()))) {}

FeedListener::~FeedListener() { shutdown(); }

namespace {
void appendEncoded(std::string& out, std::string_view text, bool utf8) {
    if (utf8)
        out += text;
    else
        util::appendUtf8AsCp1252(out, text);
    out += "\r\n";
}
} // namespace

SharedLine FeedListener::encode(std::string_view text, bool utf8) {
    auto line = std::make_shared<std::string>();
    line->reserve(text.size() + 2);
    appendEncoded(*line, text, utf8);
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
    e.bulk = BulkScope::active();
    std::lock_guard<std::mutex> g(m_broadcastMutex);
    handEveryWriterLocked(e);
    wakeLocked(e.bulk);
}

void FeedListener::endBulk() {
    if (m_open.load() == 0) return;
    std::lock_guard<std::mutex> g(m_broadcastMutex);
    handEveryWriterLocked(Entry{Entry::Kind::EndBulk});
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
    // A pass in progress takes in what is not bulk at once; bulk lines wait for its end.
    if (!e.bulk) s.waiting.store(true, std::memory_order_relaxed);
    s.inbox.push_back(std::move(e));
}

void FeedListener::handEveryWriterLocked(const Entry& e) {
    for (int w = 0; w < m_pool.size(); ++w)
        if (slot(w).clients.load() > 0) handLocked(w, e);
}

void FeedListener::wakeLocked(bool bulk) {
    const bool onLoop = m_loop.get_executor().running_in_this_thread();
    if (bulk && onLoop) {
        // A refresh's lines are gathered for a while (and taken along by any live line
        // meanwhile): each client gets a refresh in a few sends, not one a record, and a
        // thousand clients a feed do not keep the writers busy with it.
        if (m_bulkWakeArmed) return;
        m_bulkWakeArmed = true;
        m_bulkTimer.expires_after(kBulkGather);
        m_bulkTimer.async_wait([this, alive = std::weak_ptr<int>(m_alive)](const boost::system::error_code&) {
            if (!alive.lock()) return;
            std::lock_guard<std::mutex> g(m_broadcastMutex);
            m_bulkWakeArmed = false;
            for (int w = 0; w < m_pool.size(); ++w) post(w);
        });
        return;
    }
    if (!onLoop) {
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
        s.waiting.store(false, std::memory_order_relaxed);
    }
    for (size_t i = 0; i < s.taken.size();) {
        if (s.taken[i].kind != Entry::Kind::Line) {
            apply(s, s.taken[i++]);
            continue;
        }
        // Lines in a row (of one kind, live or bulk) go to each client as one block: a
        // burst (the telemetry records of every car, a refresh's gathered lines) is one
        // buffer a send, not a buffer a line.
        size_t end = i, bytes = 0;
        while (end < s.taken.size() && s.taken[end].kind == Entry::Kind::Line && s.taken[end].bulk == s.taken[i].bulk &&
               bytes < kBlockBytes)
            bytes += s.taken[end++].line->dflt.size() + 2;
        applyLines(s, s.taken.data() + i, end - i);
        i = end;
    }
    s.taken.clear();
}

void FeedListener::flushWriter(int w) {
    WriterSlot& s = slot(w);
    applyInbox(s);
    sendReady(s);
}

void FeedListener::applyLines(WriterSlot& s, const Entry* lines, size_t count) {
    // Each form and encoding of the block is made once, when a client needs it, and shared
    // by the writer's clients.
    SharedLine made[2][2];
    for (const auto& cp : s.joined) {
        Client& c = *cp;
        if (!c.open.load(std::memory_order_relaxed)) continue;
        SharedLine& block = made[c.standard][c.utf8];
        if (!block) {
            auto text = std::make_shared<std::string>();
            for (size_t i = 0; i < count; ++i) {
                const Broadcast& b = *lines[i].line;
                const std::string& t = c.standard && !b.same ? b.standard : b.dflt;
                if (!t.empty()) appendEncoded(*text, t, c.utf8);
            }
            block = std::move(text);
        }
        if (!block->empty()) enqueue(s, c, block, lines[0].bulk);
    }
}

void FeedListener::apply(WriterSlot& s, Entry& e) {
    switch (e.kind) {
    case Entry::Kind::Line:
        applyLines(s, &e, 1);
        break;
    case Entry::Kind::Join: {
        const std::shared_ptr<Client>& c = e.client;
        c->standard = e.standard;
        c->utf8 = e.utf8;
        s.joined.push_back(c);
        if (e.banner && !c->standard) enqueue(s, *c, encode(m_banner, c->utf8), false);
        startRead(c);
        break;
    }
    case Entry::Kind::Banner:
        // The banner is no record: a client of the standard RMonitor form gets none.
        if (!e.client->standard) enqueue(s, *e.client, encode(m_banner, e.client->utf8), e.bulk);
        break;
    case Entry::Kind::AdoptForm:
        for (const auto& c : s.joined) {
            c->standard = e.standard;
            c->utf8 = e.utf8;
        }
        break;
    case Entry::Kind::EndBulk:
        // The bulk lines still queued go after the live ones queued now, and before
        // anything that comes after this.
        for (const auto& c : s.joined) {
            Client::Queue& b = c->bulk;
            if (b.empty()) continue;
            for (size_t i = b.head; i < b.lines.size(); ++i) c->live.lines.push_back(std::move(b.lines[i]));
            c->live.bytes += b.bytes;
            b.clear();
        }
        break;
    }
}

void FeedListener::enqueue(WriterSlot& s, Client& c, const SharedLine& line, bool bulk) {
    if (!c.open.load(std::memory_order_relaxed)) return;
    size_t unsent = c.queuedBytes();
    if (c.writing) {
        // Behind: the system has not taken all of the last send.
        if (std::chrono::steady_clock::now() - c.lastTaken > stallTime) {
            dropBehind(s, c, true);
            return;
        }
        unsent += c.inflightBytes - c.inflightSent + unsentInSystem(c);
    }
    if (unsent + line->size() > kMaxUnsent) {
        dropBehind(s, c, false);
        return;
    }
    Client::Queue& q = bulk ? c.bulk : c.live;
    q.lines.push_back(line);
    q.bytes += line->size();
    if (!c.toSend) {
        c.toSend = true;
        s.toSend.push_back(&c);
    }
}

void FeedListener::dropBehind(WriterSlot& s, Client& c, bool stalled) {
    // Closed once this flush has done its sends; the debug line goes then too.
    c.open = false;
    c.overflowed = true;
    c.stalled = stalled;
    c.live.clear();
    c.bulk.clear();
    s.toClose.push_back(c.shared_from_this());
}

size_t FeedListener::unsentInSystem(Client& c) { return util::unsentInSystem(c.socket.native_handle()); }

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
    for (size_t i = 0; i < s.toSend.size(); ++i) {
        if (s.waiting.load(std::memory_order_relaxed)) applyInbox(s);
        Client* c = s.toSend[i];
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
            s.toSend.push_back(c);
        }
    }
    s.toSend.clear();
    for (const auto& c : s.toClose) closeClient(c);
    s.toClose.clear();
}

void FeedListener::takeTurn(Client& c) {
    Client::Queue& q = c.live.empty() ? c.bulk : c.live;
    c.inflightSent = 0;
    // All it has, where that is within a turn (the usual case: a line or a few).
    if (q.head == 0 && q.bytes <= kFlushBytes && q.lines.size() <= kFlushLines) {
        c.inflight.swap(q.lines);
        c.inflightBytes = q.bytes;
        q.bytes = 0;
        return;
    }
    size_t end = q.head, bytes = 0;
    do {
        bytes += q.lines[end]->size();
        ++end;
    } while (end < q.lines.size() && end - q.head < kFlushLines && bytes + q.lines[end]->size() <= kFlushBytes);
    c.inflight.clear();
    for (size_t i = q.head; i < end; ++i) c.inflight.push_back(std::move(q.lines[i]));
    c.inflightBytes = bytes;
    q.bytes -= bytes;
    q.head = end;
    if (q.head == q.lines.size()) {
        q.lines.clear();
        q.head = 0;
    } else if (q.head * 2 >= q.lines.size()) {
        // The lines handed over are dropped from the front once they are half of it, so a
        // client that stays behind keeps a queue of what it has not had, no more.
        q.lines.erase(q.lines.begin(), q.lines.begin() + static_cast<std::ptrdiff_t>(q.head));
        q.head = 0;
    }
}

void FeedListener::sendRest(const std::shared_ptr<Client>& c, const asio::const_buffer* buffers, size_t count, size_t sent) {
    // The rest once the socket takes it; what arrives meanwhile waits for the next send.
    // From now on the client is behind: the system taking none of its bytes for kStallTime
    // closes it.
    ++m_sendsLeftARest;
    c->rest.clear();
    size_t skip = sent;
    for (size_t i = 0; i < count; ++i) {
        if (skip >= buffers[i].size()) {
            skip -= buffers[i].size();
            continue;
        }
        c->rest.push_back(buffers[i] + skip);
        skip = 0;
    }
    c->inflightSent = sent;
    c->lastTaken = std::chrono::steady_clock::now();
    writeRest(c);
}

void FeedListener::writeRest(const std::shared_ptr<Client>& c) {
    // It ends on the client's writer, whose io_context the socket is on. Each part the
    // system takes is noted, so a client that reads slowly is told from one that stopped.
    c->socket.async_write_some(c->rest, [this, c](const boost::system::error_code& ec, size_t n) {
        if (n > 0) c->lastTaken = std::chrono::steady_clock::now();
        c->inflightSent += n;
        while (n > 0 && !c->rest.empty()) {
            const size_t first = std::min(n, c->rest.front().size());
            n -= first;
            if (first == c->rest.front().size())
                c->rest.erase(c->rest.begin());
            else
                c->rest.front() += first;
        }
        if (ec) {
            c->rest.clear();
            endSend(*c, c->inflightSent);
            closeClient(c); // a broken connection is closed quietly
            return;
        }
        if (!c->rest.empty()) {
            writeRest(c);
            return;
        }
        endSend(*c, c->inflightSent);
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
    c->live.clear();
    c->bulk.clear();
    WriterSlot& s = slot(c->writer);
    if (auto it = std::find(s.joined.begin(), s.joined.end(), c); it != s.joined.end()) s.joined.erase(it);
    if (c->toSend) {
        s.toSend.erase(std::remove(s.toSend.begin(), s.toSend.end(), c.get()), s.toSend.end());
        c->toSend = false;
    }
    // Counted and said before the client is gone from the count, so that whoever sees it
    // gone sees why.
    if (c->overflowed) ++m_closedBehind;
    if (c->overflowed && debug)
        debug(m_name + " feed: client " + c->peer + " closed, " +
              (c->stalled ? "none of its records taken for " + util::formatFixed(stallTime.count() / 1000.0, stallTime.count() % 1000 ? 1 : 0) + " s"
                          : "more than " + std::to_string(kMaxUnsent >> 20) + " MiB unsent") +
              " (it stopped reading).");
    --m_open;
    --m_pool.at(c->writer).owned;
    if (--s.clients == 0) {
        std::vector<asio::const_buffer>().swap(s.buffers);
        std::vector<std::shared_ptr<Client>>().swap(s.joined);
        std::vector<Client*>().swap(s.toSend);
    }
    boost::system::error_code ignored;
    // Cancelled and shut down before the close, so that a send waiting on a full buffer ends
    // at once (under Wine's completion ports a close alone does not end it).
    c->socket.cancel(ignored);
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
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

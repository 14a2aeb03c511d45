#include "feeds/feed_listener.h"

#include "feeds/net_errors.h"

#include "util/cp1252.h"
#include "util/platform.h"
#include "util/strings.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "util/asio.h"

#include <algorithm>
#include <charconv>
#include <span>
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

std::optional<uint16_t> FeedListener::portNumber(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || port > 65535) return std::nullopt;
    return static_cast<uint16_t>(port);
}

bool FeedListener::listen(std::string_view portText, std::string* error) {
    close();
    const std::optional<uint16_t> port = portNumber(portText);
    if (!port) {
        if (error) *error = "\"" + util::printable(portText) + "\" is not a port number";
        return false;
    }
    boost::system::error_code e;
    const tcp::endpoint at(asio::ip::address_v4::any(), *port);
    m_acceptor.open(at.protocol(), e);
    if (!e && util::listenerReusesAddress()) m_acceptor.set_option(tcp::acceptor::reuse_address(true), e);
    if (!e) m_acceptor.bind(at, e);
    // A listen queue of 15 turns away the rest of a burst of connections (overlays that
    // reconnect together): their connects then wait a second or more for the retry.
    if (!e) m_acceptor.listen(kListenBacklog, e);
    if (e) {
        if (error) *error = errorText(e);
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
        return false;
    }
    m_port = m_acceptor.local_endpoint(e).port();
    m_listening = true;
    m_acceptBackoffMs = 0;
    {
        std::lock_guard<std::mutex> g(m_acceptMutex);
        m_accepting = true;
    }
    asio::post(m_acceptIo, [this] { accept(); });
    return true;
}

template <class F>
void FeedListener::onAcceptThread(F f) {
    std::promise<void> done;
    asio::post(m_acceptIo, [&] {
        f();
        done.set_value();
    });
    done.get_future().wait();
}

void FeedListener::close() {
    if (!m_listening) return;
    m_listening = false;
    m_port = 0;
    onAcceptThread([this] {
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
        m_acceptRetry.cancel();
    });
    // The accept that was waiting ends with "aborted"; nothing refers to the acceptor then.
    std::unique_lock<std::mutex> g(m_acceptMutex);
    m_acceptDone.wait(g, [this] { return !m_accepting; });
}

namespace {
// Errors of accept that last while the process (or the system) is short of something:
// trying again at once would only spin.
bool lacksResources(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == std::errc::too_many_files_open_in_system;
}
} // namespace

void FeedListener::accept() {
    // The connection's socket is made on the writer that will own it, the one with the
    // fewest clients (counted in now, so that a burst of connections is spread out).
    const int w = m_pool.pick();
    ++m_pool.at(w).clients;
    m_acceptor.async_accept(asio::any_io_executor(m_pool.at(w).io.get_executor()), [this, w](const boost::system::error_code& ec,
                                                                                            tcp::socket socket) {
        if (!ec) {
            if (m_acceptBackoffMs > 0 && debug) debug(m_name + " feed accepts connections again.");
            m_acceptBackoffMs = 0;
            // The pool outlives the listener: a connection the listener is gone for leaves it.
            asio::post(m_loop, [this, w, &pool = m_pool, alive = std::weak_ptr<int>(m_alive),
                                s = std::make_shared<tcp::socket>(std::move(socket))] {
                if (alive.lock())
                    onAccepted(std::move(*s), w);
                else
                    --pool.at(w).clients;
            });
        } else {
            --m_pool.at(w).clients;
        }
        if (!m_acceptor.is_open()) {
            endAccepting();
            return;
        }
        if (!ec || !lacksResources(ec)) {
            accept();
            return;
        }
        // Out of descriptors: the connections wait in the queue meanwhile; the accept is
        // tried again after a pause that grows to a few seconds, and said once.
        if (m_acceptBackoffMs == 0 && debug)
            debug(m_name + " feed cannot accept a connection (" + errorText(ec) +
                  "); trying again until the program has descriptors free.");
        m_acceptBackoffMs = std::clamp(m_acceptBackoffMs * 2, kAcceptBackoffFirstMs, kAcceptBackoffMostMs);
        m_acceptRetry.expires_after(std::chrono::milliseconds(m_acceptBackoffMs));
        m_acceptRetry.async_wait([this](const boost::system::error_code&) {
            ++m_acceptRetries;
            if (m_acceptor.is_open())
                accept();
            else
                endAccepting();
        });
    });
}

void FeedListener::endAccepting() {
    std::lock_guard<std::mutex> g(m_acceptMutex);
    m_accepting = false;
    m_acceptDone.notify_all();
}

void FeedListener::onAccepted(tcp::socket socket, int w) {
    if (!m_listening) { // closed meanwhile: not taken
        --m_pool.at(w).clients;
        return;
    }
    boost::system::error_code ec;
    // Records are small and must leave at once: no coalescing of segments.
    socket.set_option(tcp::no_delay(true), ec);
    // Sends are tried at once and never wait: what the system cannot take goes asynchronously.
    socket.non_blocking(true, ec);
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    auto c = std::make_shared<Client>(*this, std::move(socket), w);
    c->peer = ec ? std::string("?") : peer.address().to_string() + ":" + std::to_string(peer.port());
    c->peerPort = ec ? 0 : peer.port();
    {
        std::lock_guard<std::mutex> g(m_broadcastMutex);
        ++m_open;
        ++slot(w).clients;
        Entry e{Entry::Kind::Join};
        e.standard = m_formStandard;
        e.utf8 = m_formUtf8;
        // Without a handler the banner is queued as the client joins, so no line broadcast
        // meanwhile from another thread can come before it.
        e.banner = !onClientConnect;
        e.client = c;
        handLocked(w, std::move(e));
        wakeLocked();
    }
    if (onClientConnect) onClientConnect(Arrival(this, c));
}

bool FeedListener::Arrival::connected() const {
    auto c = m_client.lock();
    return c && c->open.load();
}

void FeedListener::Arrival::sendBanner() const {
    auto c = m_client.lock();
    if (!c || !c->open.load()) return;
    std::lock_guard<std::mutex> g(m_listener->m_broadcastMutex);
    Entry e{Entry::Kind::Banner};
    e.client = std::move(c);
    const int w = e.client->writer;
    m_listener->handLocked(w, std::move(e));
    m_listener->wakeLocked();
}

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
            if (c->peerPort == peerPort && !c->writing && c->queue.empty()) {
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
    // rather than a gathered one, which costs the system more.
    for (Client* c : s.toSend) {
        c->toSend = false;
        if (c->writing || !c->open.load(std::memory_order_relaxed) || c->queue.empty()) continue;
        c->inflight.swap(c->queue);
        c->inflightBytes = c->queuedBytes;
        c->queuedBytes = 0;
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
        if (ec) s.toClose.push_back(c->shared_from_this()); // broken: closed quietly
    }
    s.toSend.clear();
    for (const auto& c : s.toClose) closeClient(c);
    s.toClose.clear();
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
        if (c->open.load(std::memory_order_relaxed) && !c->queue.empty() && !c->toSend) {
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
    c->queuedBytes = 0;
    WriterSlot& s = slot(c->writer);
    if (auto it = std::find(s.joined.begin(), s.joined.end(), c); it != s.joined.end()) s.joined.erase(it);
    if (c->toSend) {
        s.toSend.erase(std::remove(s.toSend.begin(), s.toSend.end(), c.get()), s.toSend.end());
        c->toSend = false;
    }
    --m_open;
    --m_pool.at(c->writer).clients;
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

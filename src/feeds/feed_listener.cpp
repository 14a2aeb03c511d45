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
      m_slots(static_cast<size_t>(writers.size())) {}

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
        std::lock_guard<std::mutex> g(m_mutex);
        c->standard = m_formStandard;
        c->utf8 = m_formUtf8;
        m_clients.push_back(c);
        ++m_open;
        // Without a handler the banner is queued as the client joins, so no line broadcast
        // meanwhile from another thread can come before it.
        if (!onClientConnect && !c->standard) enqueueLocked(c, encode(m_banner, c->utf8));
        wakeWritersLocked();
    }
    asio::post(m_pool.at(w).io, [this, c] { startRead(c); });
    if (onClientConnect) onClientConnect(Arrival(this, c));
}

bool FeedListener::Arrival::connected() const {
    auto c = m_client.lock();
    if (!c) return false;
    std::lock_guard<std::mutex> g(m_listener->m_mutex);
    return c->state == ClientState::Open;
}

void FeedListener::Arrival::sendBanner() const {
    auto c = m_client.lock();
    if (!c) return;
    std::lock_guard<std::mutex> g(m_listener->m_mutex);
    // The banner is no record: a client of the standard RMonitor form gets none.
    if (c->standard) return;
    m_listener->enqueueLocked(c, encode(m_listener->m_banner, c->utf8));
    m_listener->wakeWritersLocked();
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
    if (m_open.load() == 0) return;
    // Each form and encoding is made once, when a client needs it, and shared.
    SharedLine made[2][2];
    std::lock_guard<std::mutex> g(m_mutex);
    for (const auto& c : m_clients) {
        if (c->state != ClientState::Open) continue;
        const std::string_view text = c->standard ? standard : dflt;
        if (text.empty()) continue;
        SharedLine& line = made[c->standard][c->utf8];
        if (!line) line = encode(text, c->utf8);
        enqueueLocked(c, line);
    }
    wakeWritersLocked();
}

std::optional<uint64_t> FeedListener::deliveredTo(uint16_t peerPort) const {
    std::lock_guard<std::mutex> g(m_mutex);
    for (const auto& c : m_clients)
        if (c->peerPort == peerPort) {
            if (c->writing || !c->queue.empty()) return std::nullopt;
            return c->written;
        }
    return std::nullopt;
}

void FeedListener::setForm(bool standard, bool utf8) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_formStandard = standard;
    m_formUtf8 = utf8;
}

void FeedListener::adoptForm() {
    std::lock_guard<std::mutex> g(m_mutex);
    for (const auto& c : m_clients) {
        c->standard = m_formStandard;
        c->utf8 = m_formUtf8;
    }
}

void FeedListener::wakeWritersLocked() {
    if (!m_loop.get_executor().running_in_this_thread()) {
        // From the input thread: a crossing leaves at once.
        postReadyLocked();
        return;
    }
    // From the loop (a refresh step sends dozens of records): the writers are woken once,
    // after the step, since waking a thread costs more than queueing a line.
    if (m_wakeDeferred) return;
    m_wakeDeferred = true;
    asio::post(m_loop, [this, alive = std::weak_ptr<int>(m_alive)] {
        if (!alive.lock()) return;
        std::lock_guard<std::mutex> g2(m_mutex);
        m_wakeDeferred = false;
        postReadyLocked();
    });
}

bool FeedListener::leaveOpenLocked(Client& c, ClientState to) {
    if (c.state != ClientState::Open) return false;
    c.state = to;
    --m_open;
    c.queue.clear();
    c.queuedBytes = 0;
    return true;
}

void FeedListener::enqueueLocked(const std::shared_ptr<Client>& c, const SharedLine& line) {
    if (c->state != ClientState::Open) return;
    if (c->queuedBytes + c->inflightBytes + line->size() > kMaxUnsent) {
        // Closed on its writer, away from the caller; the debug line goes from there too.
        leaveOpenLocked(*c, ClientState::Overflow);
        c->overflowed = true;
        asio::post(m_pool.at(c->writer).io, [this, c] { closeClient(c, true); });
        return;
    }
    c->queue.push_back(line);
    c->queuedBytes += line->size();
    scheduleFlushLocked(*c);
}

void FeedListener::postReadyLocked() {
    for (size_t i = 0; i < m_slots.size(); ++i) {
        WriterSlot& s = m_slots[i];
        if (s.ready.empty() || s.posted) continue;
        s.posted = true;
        asio::post(m_pool.at(static_cast<int>(i)).io, [this, i] { flushWriter(static_cast<int>(i)); });
    }
}

namespace {
bool wouldBlock(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}
} // namespace

void FeedListener::takeQueueLocked(Client& c, std::vector<asio::const_buffer>& out) {
    c.inflight.swap(c.queue);
    c.inflightBytes = c.queuedBytes;
    c.queuedBytes = 0;
    c.writing = true;
    for (const SharedLine& l : c.inflight) out.emplace_back(l->data(), l->size());
}

void FeedListener::endSendLocked(Client& c, size_t n) {
    c.written += n;
    c.writing = false;
    c.inflight.clear();
    // A list grown by a burst (a refresh to a client that lags) is given back; one of a few
    // lines a send, as the live records make, is kept and reused.
    if (c.inflight.capacity() > kKeptLines) std::vector<SharedLine>().swap(c.inflight);
    c.inflightBytes = 0;
}

void FeedListener::flushWriter(int w) {
    // One lock to take every ready client's lines, sends that do not wait (the sockets are
    // non-blocking) without it, one lock to end them: with hundreds of clients a writer,
    // two locks a client made the writers wait on each other.
    WriterSlot& s = m_slots[static_cast<size_t>(w)];
    s.flushing.clear();
    s.sends.clear();
    s.buffers.clear();
    {
        std::lock_guard<std::mutex> g(m_mutex);
        s.flushing.swap(s.ready);
        s.posted = false;
        for (Client* c : s.flushing) {
            c->flushScheduled = false;
            if (c->writing || c->state != ClientState::Open || c->queue.empty()) continue;
            const size_t first = s.buffers.size();
            takeQueueLocked(*c, s.buffers);
            s.sends.push_back({c, first, s.buffers.size() - first, 0, {}});
        }
    }
    // The clients are alive: only this thread closes them.
    for (WriterSlot::Send& x : s.sends)
        x.sent = asio::write(x.c->socket, std::span<const asio::const_buffer>(s.buffers.data() + x.first, x.count), x.ec);
    {
        std::lock_guard<std::mutex> g(m_mutex);
        for (WriterSlot::Send& x : s.sends) {
            if (wouldBlock(x.ec)) continue;
            endSendLocked(*x.c, x.sent);
            if (!x.ec) scheduleFlushLocked(*x.c);
        }
        postReadyLocked();
    }
    for (WriterSlot::Send& x : s.sends) {
        if (wouldBlock(x.ec))
            sendRest(x.c->shared_from_this(), s.buffers.data() + x.first, x.count, x.sent);
        else if (x.ec)
            closeClient(x.c->shared_from_this(), false); // broken: closed quietly, skipped from then on
    }
}

void FeedListener::sendRest(const std::shared_ptr<Client>& c, const asio::const_buffer* buffers, size_t count, size_t sent) {
    // The rest once the socket takes it; what arrives meanwhile waits for the next send.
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
        {
            std::lock_guard<std::mutex> g(m_mutex);
            endSendLocked(*c, sent + n);
            if (!ec) {
                scheduleFlushLocked(*c);
                postReadyLocked();
            }
        }
        // A broken connection is closed quietly and skipped from then on.
        if (ec) closeClient(c, false);
    });
}

void FeedListener::scheduleFlushLocked(Client& c) {
    if (c.state != ClientState::Open || c.queue.empty() || c.flushScheduled) return;
    c.flushScheduled = true;
    m_slots[static_cast<size_t>(c.writer)].ready.push_back(&c);
}

void FeedListener::startRead(const std::shared_ptr<Client>& c) {
    // The feeds are one-way: whatever a client sends is read into a small buffer and
    // dropped, so it never piles up. A client that has shut down its sending side (end of
    // stream) is still a client: it keeps receiving until a send fails.
    c->socket.async_read_some(asio::buffer(c->readBuf), [this, c](const boost::system::error_code& ec, size_t) {
        if (!ec) {
            startRead(c);
        } else if (ec != asio::error::eof) {
            closeClient(c, false);
        } else {
            ++m_endsOfStream;
        }
    });
}

void FeedListener::closeClient(const std::shared_ptr<Client>& c, bool overflowed) {
    {
        std::lock_guard<std::mutex> g(m_mutex);
        leaveOpenLocked(*c, ClientState::Closed);
        c->state = ClientState::Closed;
        auto it = std::find(m_clients.begin(), m_clients.end(), c);
        if (it == m_clients.end()) return; // closed before
        m_clients.erase(it);
        // Nor does its writer's list of clients to flush keep it: that list is emptied
        // only by a flush the loop may still have to ask for (the loop's lines wake the
        // writers after its step), and a shutdown on the loop waits for every client to go.
        auto& ready = m_slots[static_cast<size_t>(c->writer)].ready;
        ready.erase(std::remove(ready.begin(), ready.end(), c.get()), ready.end());
        c->flushScheduled = false;
    }
    --m_pool.at(c->writer).clients;
    boost::system::error_code ignored;
    // Cancelled and shut down before the close, so that a send waiting on a full buffer ends
    // at once (under Wine's completion ports a close alone does not end it).
    c->socket.cancel(ignored);
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
    if (overflowed && debug)
        debug(m_name + " feed: client " + c->peer + " closed, more than " + std::to_string(kMaxUnsent >> 20) +
              " MiB unsent (it stopped reading).");
}

void FeedListener::shutdown() {
    close();
    // Each writer closes its own clients' sockets on its own thread.
    std::vector<std::shared_ptr<Client>> all;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        all = m_clients;
    }
    if (!all.empty()) {
        std::vector<std::future<void>> done;
        for (int w = 0; w < m_pool.size(); ++w) {
            auto p = std::make_shared<std::promise<void>>();
            done.push_back(p->get_future());
            asio::post(m_pool.at(w).io, [this, w, p, all] {
                for (const auto& c : all)
                    if (c->writer == w) closeClient(c, false);
                p->set_value();
            });
        }
        for (auto& f : done) f.wait();
    }
    all.clear();
    // The handlers still queued on the writers hold the last references; they end with
    // "aborted" now that the sockets are closed.
    std::unique_lock<std::mutex> g(m_liveMutex);
    m_liveGone.wait(g, [this] { return m_live == 0; });
}

} // namespace pitwire::feeds

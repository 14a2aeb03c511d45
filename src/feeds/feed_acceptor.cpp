// A feed's listening socket on the pool's accept thread: listen, close, the accepts with
// their pause for want of descriptors, and a client's arrival on the loop (see
// feed_listener.cpp for what the writers do with it).
#include "feeds/feed_listener.h"

#include "feeds/net_errors.h"

#include "util/platform.h"
#include "util/strings.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>

#include "util/asio.h"

#include <charconv>
#include <future>

namespace pitwire::feeds {

using asio::ip::tcp;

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
    ++m_pool.at(w).owned;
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
                    --pool.at(w).owned;
            });
        } else {
            --m_pool.at(w).owned;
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
        --m_pool.at(w).owned;
        return;
    }
    boost::system::error_code ec;
    // Records are small and must leave at once: no coalescing of segments.
    socket.set_option(tcp::no_delay(true), ec);
    // A small send buffer of the system's: what a client has not read is held here, where
    // it counts against the client's limit, and live lines can pass a refresh still queued.
    socket.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ec);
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
    e.bulk = BulkScope::active();
    const int w = e.client->writer;
    const bool bulk = e.bulk;
    m_listener->handLocked(w, std::move(e));
    m_listener->wakeLocked(bulk);
}

} // namespace pitwire::feeds

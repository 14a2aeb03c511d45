#pragma once
// A timing client in tests: connects to a feed on loopback and keeps every byte it gets,
// read on a thread of its own (no toolkit, so the same client runs under every build).
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "feed_listener_probe.h"
#include "util/asio.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wait.h"

namespace pitwire::test {

class FeedClient {
public:
    // Connects at once; connected() tells whether it worked. With read false the client
    // never reads (a stalled client); rcvbuf > 0 sets a small receive buffer.
    explicit FeedClient(uint16_t port, bool read = true, int rcvbuf = 0) : m_socket(m_io) {
        boost::system::error_code ec;
        m_socket.open(asio::ip::tcp::v4(), ec);
        if (rcvbuf > 0) m_socket.set_option(asio::socket_base::receive_buffer_size(rcvbuf), ec);
        m_socket.connect({asio::ip::address_v4::loopback(), port}, ec);
        m_connected = !ec;
        if (m_connected && read) readMore();
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~FeedClient() { close(); }
    FeedClient(const FeedClient&) = delete;
    FeedClient& operator=(const FeedClient&) = delete;

    bool connected() const { return m_connected; }
    // The client's own port, as the listener sees it.
    uint16_t localPort() const {
        boost::system::error_code ec;
        const auto ep = m_socket.local_endpoint(ec);
        return ec ? 0 : ep.port();
    }
    // Every byte received so far.
    std::string got() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_got;
    }
    size_t size() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_got.size();
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_mutex);
        m_got.clear();
    }
    // The server closed the connection (end of stream or an error).
    bool ended() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_ended;
    }
    // The lines without their CR LF; false when one is not ended by CR LF.
    bool lines(std::vector<std::string>& out) const {
        const std::string g = got();
        out.clear();
        size_t pos = 0;
        while (pos < g.size()) {
            const size_t e = g.find("\r\n", pos);
            if (e == std::string::npos) return false;
            out.push_back(g.substr(pos, e - pos));
            pos = e + 2;
        }
        return true;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        lines(out);
        return out;
    }
    // The record tags in order ("$V", "$R", ...; "banner" for a line without one).
    std::vector<std::string> tags() const {
        std::vector<std::string> out;
        for (const std::string& l : lines()) {
            if (l.empty() || l[0] != '$') {
                out.push_back("banner");
                continue;
            }
            size_t e = 1;
            while (e < l.size() && l[e] != ',' && l[e] != '\xA6') ++e;
            out.push_back(l.substr(0, e));
        }
        return out;
    }
    // Lines that begin with prefix.
    int count(const std::string& prefix) const {
        int n = 0;
        for (const std::string& l : lines()) n += l.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    bool contains(const std::string& text) const { return got().find(text) != std::string::npos; }

    // Sends bytes to the server; returns what went before an error.
    size_t send(const std::string& bytes) {
        std::promise<size_t> done;
        asio::post(m_io, [&] {
            asio::async_write(m_socket, asio::buffer(bytes),
                              [&](const boost::system::error_code&, size_t n) { done.set_value(n); });
        });
        return done.get_future().get();
    }
    // A client made with read false begins to read.
    void startReading() {
        onLoop([this] { readMore(); });
    }
    // Shuts down the sending side only; the client goes on reading.
    void shutdownSend() {
        onLoop([this] {
            boost::system::error_code ec;
            m_socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        });
    }
    // Drops the connection with a reset, as a crashed client would.
    void abort() {
        onLoop([this] {
            boost::system::error_code ec;
            m_socket.set_option(asio::socket_base::linger(true, 0), ec);
            m_socket.close(ec);
        });
        finish();
    }
    void close() {
        onLoop([this] {
            boost::system::error_code ec;
            if (!m_socket.is_open()) return;
            m_socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
            m_socket.close(ec);
        });
        finish();
    }

private:
    void readMore() {
        m_socket.async_read_some(asio::buffer(m_buf), [this](const boost::system::error_code& ec, size_t n) {
            {
                std::lock_guard<std::mutex> g(m_mutex);
                m_got.append(m_buf, n);
                if (ec) m_ended = true;
            }
            if (!ec) readMore();
        });
    }
    template <class F>
    void onLoop(F f) {
        if (!m_thread.joinable()) return;
        std::promise<void> done;
        asio::post(m_io, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }
    void finish() {
        if (!m_thread.joinable()) return;
        m_io.stop();
        m_thread.join();
    }

    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work{m_io.get_executor()};
    asio::ip::tcp::socket m_socket;
    bool m_connected = false;
    char m_buf[16384];
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::string m_got;
    bool m_ended = false;
};

// Whether everything a listener has sent a client so far has reached it: nothing is queued
// or in flight for it, and it holds every byte handed over. Any thread.
inline bool delivered(const feeds::FeedListener& l, const FeedClient& c) {
    const auto sent = feeds::FeedListenerProbe{l}.deliveredTo(c.localPort());
    return sent && *sent == c.size();
}

} // namespace pitwire::test

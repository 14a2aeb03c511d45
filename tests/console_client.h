#pragma once
// A browser's ways into the console, for tests: an HTTP request and a WebSocket client
// (Boost.Beast, blocking, with timeouts), on loopback.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pitwire::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

struct Reply {
    int status = 0;
    std::string body;
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : std::string(it->value());
    }
    http::fields headers;
};

// A GET (or another method) with the given extra headers; status 0 when the server closed
// the connection without a reply.
inline Reply request(uint16_t port, const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
                     http::verb method = http::verb::get, std::string body = {}) {
    boost::asio::io_context io;
    beast::tcp_stream s(io);
    beast::error_code ec;
    s.expires_after(std::chrono::seconds(10));
    s.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
    Reply r;
    if (ec) return r;
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(s, req, ec);
    if (ec) return r;
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res, ec);
    if (ec) return r;
    r.status = static_cast<int>(res.result_int());
    r.body = res.body();
    r.headers = res.base();
    return r;
}

inline std::string basicAuth(const std::string& password) {
    const std::string in = "operator:" + password;
    static const char* c = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        const auto at = [&](size_t k) { return k < in.size() ? static_cast<uint32_t>(static_cast<unsigned char>(in[k])) : 0u; };
        const uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += c[n >> 18 & 63];
        out += c[n >> 12 & 63];
        out += i + 1 < in.size() ? c[n >> 6 & 63] : '=';
        out += i + 2 < in.size() ? c[n & 63] : '=';
    }
    return "Basic " + out;
}

// A page's WebSocket, read on demand.
class Page {
public:
    // With headers (Host, Origin, Authorization) as a browser would send them.
    Page(uint16_t port, std::vector<std::pair<std::string, std::string>> headers = {}, int rcvbuf = 0)
        : m_ws(m_io) {
        beast::error_code ec;
        auto& sock = beast::get_lowest_layer(m_ws).socket();
        sock.open(tcp::v4(), ec);
        if (rcvbuf > 0) sock.set_option(boost::asio::socket_base::receive_buffer_size(rcvbuf), ec);
        beast::get_lowest_layer(m_ws).expires_after(std::chrono::seconds(10));
        beast::get_lowest_layer(m_ws).connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
        if (ec) return;
        m_ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            for (const auto& [k, v] : headers) req.set(k, v);
        }));
        websocket::response_type res;
        m_ws.handshake(res, "127.0.0.1:" + std::to_string(port), "/ws", ec);
        m_status = static_cast<int>(res.result_int());
        m_open = !ec;
        m_ws.read_message_max(64u << 20);
        beast::get_lowest_layer(m_ws).expires_never();
    }
    bool open() const { return m_open; }
    int handshakeStatus() const { return m_status; }
    // The bytes of the messages read so far.
    uint64_t received() const { return m_received; }
    // Whether bytes wait on the socket, so that next() would not wait for a message to come.
    bool pending() {
        beast::error_code ec;
        return beast::get_lowest_layer(m_ws).socket().available(ec) > 0 && !ec;
    }
    // The next message, or nothing when none comes within the guard (or it closed).
    std::optional<nlohmann::json> next(int timeoutMs = 10000) {
        beast::get_lowest_layer(m_ws).expires_after(std::chrono::milliseconds(timeoutMs));
        beast::flat_buffer buf;
        beast::error_code ec;
        m_ws.read(buf, ec);
        beast::get_lowest_layer(m_ws).expires_never();
        if (ec) {
            m_open = false;
            m_timedOut = ec == beast::error::timeout;
            return std::nullopt;
        }
        m_received += buf.size();
        return nlohmann::json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
    }
    // The next message of a type, skipping the others.
    std::optional<nlohmann::json> nextOf(const std::string& type, int timeoutMs = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            auto m = next(timeoutMs);
            if (!m) return std::nullopt;
            if ((*m)["type"] == type) return m;
        }
        return std::nullopt;
    }
    // Whether the console closes the page within the guard, whatever it sends before.
    bool closes(int timeoutMs = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end)
            if (!next(timeoutMs)) return !m_timedOut;
        return false;
    }
    bool send(const nlohmann::json& m) { return send(m.dump()); }
    bool send(const std::string& text) {
        beast::error_code ec;
        m_ws.text(true);
        m_ws.write(boost::asio::buffer(text), ec);
        return !ec;
    }

private:
    boost::asio::io_context m_io;
    websocket::stream<beast::tcp_stream> m_ws;
    bool m_open = false;
    bool m_timedOut = false;
    int m_status = 0;
    uint64_t m_received = 0;
};

} // namespace pitwire::test

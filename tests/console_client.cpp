#include "console_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <boost/algorithm/string/predicate.hpp>

#include <chrono>

namespace pitwire::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

std::string Reply::header(const std::string& name) const {
    // The first match wins when a name is repeated, since the list keeps the reply's order and its
    // duplicates.
    for (const auto& [k, v] : headers)
        if (boost::algorithm::iequals(k, name)) return v;
    return {};
}

Reply request(uint16_t port, const std::string& target, std::vector<std::pair<std::string, std::string>> headers,
              const std::string& method, std::string body) {
    boost::asio::io_context io;
    beast::tcp_stream s(io);
    beast::error_code ec;
    s.expires_after(std::chrono::seconds(10));
    s.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
    Reply r;
    // Every early return leaves status at 0, so a reply that broke off halfway looks the same as
    // no connection.
    if (ec) return r;
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    // set() replaces a field of the same name, so a caller's Host overrides the default above, and
    // the last of a repeated name is the one sent.
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = std::move(body);
    // Must follow the body, because it derives Content-Length from it.
    req.prepare_payload();
    http::write(s, req, ec);
    if (ec) return r;
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res, ec);
    if (ec) return r;
    r.status = static_cast<int>(res.result_int());
    r.body = res.body();
    for (const auto& f : res.base()) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return r;
}

std::string basicAuth(const std::string& password) {
    const std::string in = "operator:" + password;
    static const char* c = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        // Bytes past the end read as 0 to fill the last group. The unsigned char cast keeps bytes
        // above 127 from sign-extending over their neighbours in n.
        const auto at = [&](size_t k) { return k < in.size() ? static_cast<uint32_t>(static_cast<unsigned char>(in[k])) : 0u; };
        const uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += c[n >> 18 & 63];
        out += c[n >> 12 & 63];
        // With password "x" the input has 10 bytes, so the last group holds only 'x' (120) and
        // becomes "eA==".
        out += i + 1 < in.size() ? c[n >> 6 & 63] : '=';
        out += i + 2 < in.size() ? c[n & 63] : '=';
    }
    return "Basic " + out;
}

struct Page::Socket {
    // Declared before ws, which is built on it and has to be destroyed first.
    boost::asio::io_context io;
    websocket::stream<beast::tcp_stream, false> ws{io}; // as the console: no permessage-deflate
};

Page::Page(uint16_t port, std::vector<std::pair<std::string, std::string>> headers, int rcvbuf)
    : m_ws(std::make_unique<Socket>()) {
    auto& ws = m_ws->ws;
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws).socket();
    sock.open(tcp::v4(), ec);
    // Set between open and connect, as TCP settles its window scaling during the connection
    // handshake.
    if (rcvbuf > 0) sock.set_option(boost::asio::socket_base::receive_buffer_size(rcvbuf), ec);
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(ws).connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
    if (ec) return;
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [k, v] : headers) req.set(k, v);
    }));
    websocket::response_type res;
    ws.handshake(res, "127.0.0.1:" + std::to_string(port), "/ws", ec);
    m_status = static_cast<int>(res.result_int());
    // A refused upgrade also lands here: ec is set, and m_status holds the refusal's status.
    m_open = !ec;
    ws.read_message_max(64u << 20);
    beast::get_lowest_layer(ws).expires_never();
}

// Defaulted here, where Socket is complete, as unique_ptr needs that to delete it.
Page::~Page() = default;

bool Page::pending() {
    beast::error_code ec;
    return beast::get_lowest_layer(m_ws->ws).socket().available(ec) > 0 && !ec;
}

std::optional<nlohmann::json> Page::next(int timeoutMs) {
    auto& ws = m_ws->ws;
    beast::get_lowest_layer(ws).expires_after(std::chrono::milliseconds(timeoutMs));
    beast::flat_buffer buf;
    beast::error_code ec;
    ws.read(buf, ec);
    beast::get_lowest_layer(ws).expires_never();
    if (ec) {
        m_open = false;
        m_timedOut = ec == beast::error::timeout;
        return std::nullopt;
    }
    m_received += buf.size();
    // With exceptions off, text that is not JSON gives a discarded value rather than nullopt,
    // which is kept for a failed read.
    return nlohmann::json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
}

std::optional<nlohmann::json> Page::nextOf(const std::string& type, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        auto m = next(timeoutMs);
        if (!m) return std::nullopt;
        if ((*m)["type"] == type) return m;
    }
    return std::nullopt;
}

bool Page::closes(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end)
        if (!next(timeoutMs)) return !m_timedOut;
    return false;
}

bool Page::send(const std::string& text) {
    beast::error_code ec;
    // Marks the message as text rather than binary; the setting stays with the stream.
    m_ws->ws.text(true);
    m_ws->ws.write(boost::asio::buffer(text), ec);
    return !ec;
}

} // namespace pitwire::test

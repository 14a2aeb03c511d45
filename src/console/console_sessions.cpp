// The console's connections, in the shape of Beast's own examples: one session object per
// connection owning its socket and buffers, a chain of reads and writes through named
// handlers with one failure path each, and a page that joins the hub once its WebSocket is
// open and leaves it in its destructor, whatever ended it.
#include "console/console_core.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <chrono>
#include <deque>

namespace pitwire::console {

namespace websocket = beast::websocket;
using Core = ConsoleServer::Core;

void closeNow(tcp::socket& s) {
    boost::system::error_code ignored;
    s.cancel(ignored);
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
}

http::response<http::string_body> textResponse(http::status status, unsigned version, const std::string& body,
                                               const char* type) {
    http::response<http::string_body> res{status, version};
    res.set(http::field::server, "Pitwire");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    res.set(http::field::content_type, type);
    res.body() = body;
    res.prepare_payload();
    return res;
}

void pageHeaders(http::response<http::string_body>& res, PageKind kind) {
    const bool framed = kind != PageKind::Console;
    const std::string frames = framed ? "*" : "'self'";
    const std::string connect = kind == PageKind::Spectator ? "'self' ws: wss:" : "'self'";
    res.set("Content-Security-Policy", "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                                       "connect-src " + connect + "; object-src 'none'; base-uri 'none'; form-action 'self'; "
                                       "frame-ancestors " + frames);
    if (!framed) res.set("X-Frame-Options", "SAMEORIGIN");
}

namespace {

// One WebSocket: a page.
class WsSession final : public Core::Connection, public std::enable_shared_from_this<WsSession>, public Page {
public:
    WsSession(std::shared_ptr<Core> core, beast::tcp_stream&& stream, Role role, std::string address, bool loopback)
        : Connection(std::move(address), loopback), m_core(std::move(core)), m_ws(std::move(stream)), m_role(role) {}
    ~WsSession() override {
        // The hub is left here, whatever ended the page: it is never sent to again.
        if (m_joined) m_core->hub.close(this);
        m_core->releaseMemorySoon();
    }

    void run(http::request<http::string_body> req) {
        boost::system::error_code ignored;
        socket().set_option(asio::socket_base::send_buffer_size(ConsoleServer::kPageSendBuffer), ignored);
        m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        m_ws.read_message_max(ConsoleServer::kMaxMessage);
        m_ws.async_accept(req, [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
    }
    void stop() override {
        stopping = true;
        m_open = false;
        closeNow(socket());
    }
    Role role() const override { return m_role; }
    void send(const Message& m) override {
        if (!m_open) return;
        // A page that stops reading is closed at its socket; the others go on. It is judged
        // by what it has not taken: more than 256 KiB waiting behind the message it is being
        // sent, and nothing taken for 3 s, never by the size of one message the console made
        // nor by a backlog of a slow but reading page (a slow socket path, as under Wine). A
        // backlog of 16 MiB closes it all the same, so that memory stays bounded.
        const auto now = std::chrono::steady_clock::now();
        if (m_queue.empty())
            m_lastTaken = now;
        else
            m_unsent += m->size();
        const bool stalled = m_unsent > ConsoleServer::kMaxUnsent && now - m_lastTaken > ConsoleServer::kStallTime;
        if (stalled || m_unsent > ConsoleServer::kMaxBacklog) {
            m_core->fe.debug("Console: a page at " + m_address +
                             (stalled ? " stopped reading (more than 256 KiB unsent, none taken for 3 s); closed."
                                      : " fell behind (more than 16 MiB unsent); closed."));
            stop();
            return;
        }
        m_queue.push_back(m);
        if (m_queue.size() == 1) write();
    }

private:
    tcp::socket& socket() { return beast::get_lowest_layer(m_ws).socket(); }

    void onAccept(beast::error_code ec) {
        if (ec) return fail(ec);
        if (m_core->closed || stopping) return;
        m_open = m_joined = true;
        m_core->hub.open(this);
        read();
    }
    void read() {
        m_ws.async_read(m_buffer, [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
    }
    void onRead(beast::error_code ec) {
        if (ec) return fail(ec);
        const std::string text = beast::buffers_to_string(m_buffer.data());
        m_buffer.consume(m_buffer.size());
        if (m_open) received(text);
        read();
    }
    void received(const std::string& text) {
        try {
            m_core->hub.received(this, text);
        } catch (...) {
            m_core->faults.caughtCurrent("Console: a page's message from " + m_address, "it was not carried out");
            if (m_open) m_core->hub.refuse(this, "That message could not be carried out (the debug memo says why).");
        }
    }
    void write() {
        m_ws.text(true);
        m_ws.async_write(asio::buffer(*m_queue.front()),
                         [self = shared_from_this()](beast::error_code ec, size_t) { self->onWrite(ec); });
    }
    void onWrite(beast::error_code ec) {
        if (m_queue.empty()) return;
        m_queue.pop_front();
        m_lastTaken = std::chrono::steady_clock::now();
        // The next one goes out now: it no longer waits behind another.
        if (!m_queue.empty()) m_unsent -= m_queue.front()->size();
        if (ec) return fail(ec);
        if (!m_queue.empty()) write();
    }
    // Every failure ends the page: nothing more is sent to it, and the session goes once
    // its last operation has ended (a stop's own cancellations end here too).
    void fail(beast::error_code) { m_open = false; }

    std::shared_ptr<Core> m_core;
    websocket::stream<beast::tcp_stream, false> m_ws; // no permessage-deflate: the page's messages are small
    Role m_role;
    beast::flat_buffer m_buffer;
    std::deque<Message> m_queue;
    size_t m_unsent = 0;
    std::chrono::steady_clock::time_point m_lastTaken; // when the socket last took a message
    bool m_open = false;   // messages go to it
    bool m_joined = false; // the hub knows it
};

// One HTTP connection, until it becomes a WebSocket or closes.
class HttpSession final : public Core::Connection, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(std::shared_ptr<Core> core, tcp::socket&& socket, std::string address, bool loopback)
        : Connection(std::move(address), loopback), m_core(std::move(core)), m_stream(std::move(socket)) {}

    void read() {
        if (stopping) return;
        m_parser.emplace();
        m_upload = false;
        m_parser->header_limit(ConsoleServer::kMaxHead);
        // (the parser weighs a stated length against its limit with the head: the upload's
        // here, every other request's once its head is known)
        m_parser->body_limit(ConsoleServer::kMaxUpload);
        m_stream.expires_after(m_core->options.headTime);
        m_waitingForHead = true;
        m_waitingSince = ++m_core->waits;
        // The head first: an upload may be larger than any other request, and takes longer.
        http::async_read_header(m_stream, m_buffer, *m_parser,
                                [self = shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
    }
    void stop() override {
        stopping = true;
        closeNow(m_stream.socket());
    }

private:
    void onHead(beast::error_code ec) {
        m_waitingForHead = false;
        if (ec) return onRead(ec);
        const auto& head = m_parser->get();
        const std::string_view target = head.target();
        if (head.method() == http::verb::post && target.substr(0, target.find('?')) == kTrackUploadPath) {
            m_upload = true;
            m_stream.expires_after(ConsoleServer::kUploadTime);
        } else {
            const auto length = m_parser->content_length();
            if (length && *length > ConsoleServer::kMaxMessage) return onRead(http::error::body_limit);
            m_parser->body_limit(ConsoleServer::kMaxMessage);
        }
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = shared_from_this()](beast::error_code e, size_t) { self->onRead(e); });
    }
    void onRead(beast::error_code ec) {
        m_waitingForHead = false;
        if (ec == http::error::header_limit)
            return reply(textResponse(http::status::request_header_fields_too_large, 11, "At most 16 KiB of request headers.\n"),
                         false);
        if (ec == http::error::body_limit)
            return reply(textResponse(http::status::payload_too_large, 11,
                                      m_upload ? "At most 100 MiB a track's file.\n" : "At most 64 KiB a request.\n"),
                         false);
        if (ec == beast::error::timeout && m_buffer.size() > 0)
            return reply(textResponse(http::status::request_timeout, 11,
                                      "The request did not arrive within the time the console gives it.\n"),
                         false);
        if (ec) return fail(ec);
        handle(m_parser->release());
    }

    void handle(http::request<http::string_body> req) {
        Core& core = *m_core;
        boost::system::error_code ec;
        const auto local = m_stream.socket().local_endpoint(ec);
        RequestHead head;
        head.method = req.method_string();
        head.target = req.target();
        head.host = req[http::field::host];
        head.origin = req[http::field::origin];
        head.authorization = req[http::field::authorization];
        head.websocket = websocket::is_upgrade(req);
        if (!ec) {
            head.localAddress = local.address().to_string();
            head.localLoopback = local.address().is_loopback();
        }
        const Verdict verdict = judge(core.policy, head);
        const unsigned v = req.version();
        if (verdict.status != 200) {
            auto res = textResponse(static_cast<http::status>(verdict.status), v, verdict.reason + "\n");
            if (verdict.status == 401) res.set(http::field::www_authenticate, "Basic realm=\"Pitwire console\", charset=\"UTF-8\"");
            // A page's refused upgrade ends its connection; a browser asked for a password
            // answers on the same one.
            return reply(std::move(res), !head.websocket && req.keep_alive());
        }
        if (head.websocket) {
            m_stream.expires_never();
            auto ws = std::make_shared<WsSession>(m_core, std::move(m_stream), verdict.role, m_address, m_loopback);
            // The page takes this connection's place.
            for (auto& w : core.held)
                if (w.lock().get() == this) w = ws;
            ws->run(std::move(req));
            return;
        }
        const bool keep = req.keep_alive();
        http::response<http::string_body> res;
        try {
            res = core.respond(verdict, req);
        } catch (...) {
            core.faults.caughtCurrent("Console: answering " + std::string(head.method) + " " +
                                          util::printable(verdict.target.path),
                                      "answered 500");
            res = textResponse(http::status::internal_server_error, v,
                               "The console could not answer this request (the debug memo says why).\n");
        }
        res.keep_alive(keep);
        if (req.method() == http::verb::head) res.body().clear();
        reply(std::move(res), keep);
    }
    void reply(http::response<http::string_body> res, bool keep) {
        auto sp = std::make_shared<http::response<http::string_body>>(std::move(res));
        sp->keep_alive(keep);
        m_stream.expires_after(m_core->options.headTime);
        http::async_write(m_stream, *sp,
                          [self = shared_from_this(), sp, keep](beast::error_code ec, size_t) { self->onWrite(ec, keep); });
    }
    void onWrite(beast::error_code ec, bool keep) {
        if (ec) return fail(ec);
        if (!keep) return finish();
        read();
    }
    // The connection ends: its sending side shut, so that the client reads the end of the
    // answer before the close.
    void finish() {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    // Every failure (a reset, a timeout with nothing sent, a stop) ends the connection.
    void fail(beast::error_code) { finish(); }

    std::shared_ptr<Core> m_core;
    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    bool m_upload = false; // the request being read is a track's file
};

// A connection there was no room for: it is told why, then what it sends is read and
// dropped until it closes or its time is up (a close with its request unread would reset
// the connection before the client reads the reason).
class Refusal final : public std::enable_shared_from_this<Refusal> {
public:
    Refusal(tcp::socket socket, std::chrono::milliseconds most)
        : m_socket(std::move(socket)), m_timer(m_socket.get_executor()), m_most(most) {}
    void run(const std::string& reason) {
        m_text = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                 "Content-Length: " +
                 std::to_string(reason.size() + 1) + "\r\n\r\n" + reason + "\n";
        m_timer.expires_after(m_most);
        m_timer.async_wait([self = shared_from_this()](const boost::system::error_code& e) { self->onTimeUp(e); });
        asio::async_write(m_socket, asio::buffer(m_text),
                          [self = shared_from_this()](boost::system::error_code ec, size_t) { self->onWritten(ec); });
    }

private:
    void onTimeUp(const boost::system::error_code& e) {
        if (!e) closeNow(m_socket);
    }
    void onWritten(boost::system::error_code ec) {
        boost::system::error_code ignored;
        m_socket.shutdown(tcp::socket::shutdown_send, ignored);
        if (ec) return fail();
        drain();
    }
    void drain() {
        m_socket.async_read_some(asio::buffer(m_buf),
                                 [self = shared_from_this()](boost::system::error_code ec, size_t) { self->onDrained(ec); });
    }
    void onDrained(boost::system::error_code ec) {
        if (ec) return fail();
        drain();
    }
    void fail() {
        m_timer.cancel();
        boost::system::error_code ignored;
        m_socket.close(ignored);
    }

    tcp::socket m_socket;
    asio::steady_timer m_timer;
    std::chrono::milliseconds m_most;
    std::string m_text;
    std::array<char, 1024> m_buf{};
};

} // namespace

void ConsoleServer::Core::serve(tcp::socket socket, std::string address, bool loopback) {
    auto session = std::make_shared<HttpSession>(shared_from_this(), std::move(socket), std::move(address), loopback);
    held.push_back(session);
    session->read();
}

void ConsoleServer::Core::refuse(tcp::socket socket, const std::string& reason) {
    std::make_shared<Refusal>(std::move(socket), options.headTime)->run(reason);
}

} // namespace pitwire::console

// The console's server on Boost.Beast, in the shape of Beast's own examples: an acceptor,
// one session object per connection owning its socket and buffers, a chain of reads and
// writes, and a bounded queue of shared messages per WebSocket. Who may do what is
// access_policy's; this file only carries it out.
#include "console/console_server.h"

#include "console/assets.h"
#include "console/console_hub.h"
#include "feeds/net_errors.h"
#include "util/guarded.h"
#include "util/platform.h"
#include "util/strings.h"

#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "util/asio.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <deque>
#include <fstream>
#include <future>
#include <vector>

namespace pitwire::console {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using engine::Switch;
using engine::Text;

namespace {

// Closes a socket with its operations in progress: they are cancelled and the connection
// shut down first, so that they end at once even under Wine's completion ports, which do not
// end a send waiting on a full buffer when its socket is only closed.
void closeNow(tcp::socket& s) {
    boost::system::error_code ignored;
    s.cancel(ignored);
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
}
std::optional<std::string> readSecret(const std::string& path, std::string* why) {
    if (path.empty()) return std::nullopt;
    std::ifstream in(util::pathFromUtf8(path), std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line)) {
        *why = "cannot read " + path;
        return std::nullopt;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) {
        *why = path + " holds no password";
        return std::nullopt;
    }
    return line;
}

// What every answer carries: never sniffed as another type, never a referrer to elsewhere.
void commonHeaders(http::response<http::string_body>& res) {
    res.set(http::field::server, "Pitwire");
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
}

http::response<http::string_body> textResponse(http::status status, unsigned version, const std::string& body,
                                               const char* type = "text/plain; charset=utf-8") {
    http::response<http::string_body> res{status, version};
    commonHeaders(res);
    res.set(http::field::content_type, type);
    res.body() = body;
    res.prepare_payload();
    return res;
}

// A page's own scripts and styles only, no inline script, and its WebSocket back to this
// console. The operator's pages may not be framed by another site; an overlay may be, by
// whatever streaming software or layout page shows it.
void pageHeaders(http::response<http::string_body>& res, bool overlay) {
    const std::string frames = overlay ? "*" : "'self'";
    res.set("Content-Security-Policy", "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                                       "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
                                       "frame-ancestors " + frames);
    if (!overlay) res.set("X-Frame-Options", "SAMEORIGIN");
}
} // namespace

struct ConsoleServer::Core : std::enable_shared_from_this<Core> {
    class Connection;
    class HttpSession;
    class WsSession;
    class Refusal;

    engine::FrontEnd& fe;
    ConsoleOptions options;
    ConsoleHub hub;
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    asio::steady_timer trim;
    bool trimArmed = false;
    util::FaultNotes faults;
    // Every connection, from its accept to its close: for the room it takes and the close.
    std::vector<std::weak_ptr<Connection>> held;
    uint64_t waits = 0; // counts the waits for a head begun, so the oldest is known
    bool closed = false;
    bool browserOpened = false;

    // What it serves now, and with what access.
    struct Settings {
        bool enabled = false;
        std::string bind, port, viewerFile, operatorFile;
        bool operator==(const Settings&) const = default;
    } settings;
    AccessPolicy policy;
    std::string state = "off", lastSaid;
    mutable std::mutex urlMutex; // guards the two below (read from any thread)
    std::string url;
    uint16_t boundPort = 0;

    Core(engine::FrontEnd& f, ConsoleOptions o)
        : fe(f), options(o), hub(f), acceptor(f.loopContext()), retry(f.loopContext()), trim(f.loopContext()),
          faults([&f](const std::string& l) { f.debug(l); }) {}

    void start() {
        hub.onControls = [this] { follow(); };
        hub.onClosing = [this] { close(); };
        fe.addObserver(&hub);
    }

    void say(const std::string& what) {
        if (what != lastSaid) fe.debug(what);
        lastSaid = what;
    }
    void show(std::string s) {
        if (s == state) return;
        state = std::move(s);
        fe.command(engine::Command::consoleState(state));
    }

    // The settings as the controls give them now, and the command line's for this run.
    Settings wanted() const {
        const engine::ControlValues& c = hub.controls();
        Settings s;
        s.enabled = c.on(Switch::Console) && !options.disabled && !closed;
        s.bind = util::trim(c.text(Text::ConsoleBind));
        if (s.bind.empty()) s.bind = "127.0.0.1";
        s.port = options.port ? std::to_string(*options.port) : util::trim(c.text(Text::ConsolePort));
        s.viewerFile = util::trim(c.text(Text::ViewerPasswordFile));
        s.operatorFile = util::trim(c.text(Text::OperatorPasswordFile));
        return s;
    }

    void follow() {
        const Settings s = wanted();
        if (s == settings && (acceptor.is_open() || !s.enabled)) return;
        settings = s;
        listen();
    }

    void listen();
    void setUrl(std::string u, uint16_t p) {
        std::lock_guard<std::mutex> g(urlMutex);
        url = std::move(u);
        boundPort = p;
    }

    // What a page that closed held (its queue, its buffers, freed once its session is
    // gone) goes back to the system at the loop's next turn; not once the console closes.
    void releaseMemorySoon() {
        if (closed || trimArmed) return;
        trimArmed = true;
        trim.expires_after(std::chrono::milliseconds(0)); // once the sessions closing now are gone
        trim.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
            self->trimArmed = false;
            if (!e && !self->closed) util::releaseFreeMemory();
        });
    }

    void accept();
    // A connection just accepted: served, or refused when there is no room for it.
    void arrive(tcp::socket socket);
    void close();

    http::response<http::string_body> respond(const Verdict& v, const http::request<http::string_body>& req);
};

// One connection, from its accept to its close; an HTTP session, then perhaps a page.
class ConsoleServer::Core::Connection {
public:
    Connection(std::string address, bool loopback) : m_address(std::move(address)), m_loopback(loopback) {}
    virtual ~Connection() = default;
    // Closes it now: for the close of the console, or to make room for another.
    virtual void stop() = 0;

    HeldConnection held() const { return {m_address, m_loopback, m_waitingForHead, m_waitingSince}; }
    const std::string& address() const { return m_address; }
    bool loopback() const { return m_loopback; }
    bool stopping = false; // stopped, its last operations still to end

protected:
    std::string m_address;
    bool m_loopback;
    bool m_waitingForHead = false; // between requests, or within a head
    uint64_t m_waitingSince = 0;
};

void ConsoleServer::Core::listen() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
    setUrl("", 0);
    if (!settings.enabled) {
        show("off");
        return;
    }
    std::string why;
    policy.viewerSecret = readSecret(settings.viewerFile, &why);
    if (!why.empty()) say("Console: the viewers' password file: " + why + ".");
    std::string whyOperator;
    policy.operatorSecret = readSecret(settings.operatorFile, &whyOperator);
    if (!whyOperator.empty()) say("Console: the operators' password file: " + whyOperator + ".");
    std::string bind = settings.bind;
    policy.nonLoopback = !isLoopbackAddress(bind);
    if (policy.nonLoopback && !policy.viewerSecret) {
        // Another address is opt-in, and then a password is needed.
        say("Console: Bind=" + util::printable(bind) +
            " needs a ViewerPasswordFile (and an OperatorPasswordFile for commands); the console stays on "
            "127.0.0.1.");
        bind = "127.0.0.1";
        policy.nonLoopback = false;
    }
    boost::system::error_code ec;
    policy.pcName = policy.nonLoopback ? asio::ip::host_name(ec) : std::string();
    unsigned port = 0;
    const std::string portText = settings.port;
    const auto [end, pec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    const auto address = asio::ip::make_address(bind == "localhost" ? "127.0.0.1" : bind, ec);
    if (ec || pec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
        say("Console off: \"" + util::printable(bind) + ":" + util::printable(portText) +
            "\" is not an address and port to listen on.");
        show("off: " + util::printable(bind) + ":" + util::printable(portText) + " cannot be used");
        return;
    }
    const tcp::endpoint at(address, static_cast<uint16_t>(port));
    acceptor.open(at.protocol(), ec);
    if (!ec && util::listenerReusesAddress()) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        // Never a stop of the timing: said, shown, and tried again (every 5 s unless told).
        const std::string text = feeds::errorText(ec);
        say("Console off: cannot listen on " + bind + ":" + portText + " (" + text + "); trying again every " +
            util::pauseText(options.retryEvery) + ".");
        show("off: " + bind + ":" + portText + " " + text);
        acceptor.close(ignored);
        retry.expires_after(options.retryEvery);
        retry.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
            if (!e && !self->closed) self->listen();
        });
        return;
    }
    const uint16_t got = acceptor.local_endpoint(ec).port();
    const std::string shownHost = address.is_unspecified() ? "127.0.0.1" : bind;
    const std::string where = "http://" +
                              (address.is_v6() && !address.is_unspecified() ? "[" + shownHost + "]" : shownHost) + ":" +
                              std::to_string(got) + "/";
    setUrl(where, got);
    say("Console: " + where + (policy.nonLoopback ? " (this PC's other addresses too; a password is needed)" : ""));
    show(where);
    if (options.openBrowser && !browserOpened && hub.controls().on(Switch::OpenBrowser)) {
        browserOpened = true;
        options.openBrowser(where);
    }
    accept();
}

void ConsoleServer::Core::close() {
    closed = true;
    hub.stop();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
    trim.cancel();
    const auto all = held;
    held.clear();
    for (const auto& w : all)
        if (auto c = w.lock()) c->stop();
    fe.removeObserver(&hub);
}

http::response<http::string_body> ConsoleServer::Core::respond(const Verdict& verdict,
                                                               const http::request<http::string_body>& req) {
    const unsigned v = req.version();
    const std::string& path = verdict.target.path;
    if (path == "/api/state") return textResponse(http::status::ok, v, broker::dump(hub.stateDoc()), "application/json");
    if (path.rfind("/api/cars/", 0) == 0) {
        const std::string n = path.substr(10);
        int32_t car = -1;
        const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), car);
        if (ec == std::errc() && end == n.data() + n.size())
            if (const auto doc = hub.carDoc(car)) return textResponse(http::status::ok, v, broker::dump(*doc), "application/json");
        return textResponse(http::status::not_found, v, "{\"error\":\"no such car\"}", "application/json");
    }
    if (const Asset* a = findAsset(path)) {
        const std::string_view type(a->type);
        const std::string shown = std::string(type) + (type.substr(0, 5) == "text/" ? "; charset=utf-8" : "");
        auto res = textResponse(http::status::ok, v, std::string(a->data, a->size), shown.c_str());
        res.set(http::field::cache_control, "no-cache");
        if (type == "text/html") pageHeaders(res, path.rfind("/overlay/", 0) == 0);
        return res;
    }
    return textResponse(http::status::not_found, v, "Not here.\n");
}

// One WebSocket: a page.
class ConsoleServer::Core::WsSession final : public Connection, public std::enable_shared_from_this<WsSession>, public Page {
public:
    WsSession(std::shared_ptr<Core> core, beast::tcp_stream&& stream, Role role, std::string address, bool loopback)
        : Connection(std::move(address), loopback), m_core(std::move(core)), m_ws(std::move(stream)), m_role(role) {}
    ~WsSession() override { m_core->releaseMemorySoon(); }

    void run(http::request<http::string_body> req) {
        boost::system::error_code ignored;
        socket().set_option(asio::socket_base::send_buffer_size(kPageSendBuffer), ignored);
        m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        m_ws.read_message_max(kMaxMessage);
        m_ws.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
            if (ec || self->m_core->closed || self->stopping) return;
            self->m_open = true;
            self->m_core->hub.open(self.get());
            self->read();
        });
    }
    void stop() override {
        stopping = true;
        end();
        closeNow(socket());
    }
    Role role() const override { return m_role; }
    tcp::socket& socket() { return beast::get_lowest_layer(m_ws).socket(); }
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
        const bool stalled = m_unsent > kMaxUnsent && now - m_lastTaken > kStallTime;
        if (stalled || m_unsent > kMaxBacklog) {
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
    void read() {
        m_ws.async_read(m_buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->end();
            const std::string text = beast::buffers_to_string(self->m_buffer.data());
            self->m_buffer.consume(self->m_buffer.size());
            if (self->m_open) self->received(text);
            self->read();
        });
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
        m_ws.async_write(asio::buffer(*m_queue.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
            if (self->m_queue.empty()) return;
            self->m_queue.pop_front();
            self->m_lastTaken = std::chrono::steady_clock::now();
            // The next one goes out now: it no longer waits behind another.
            if (!self->m_queue.empty()) self->m_unsent -= self->m_queue.front()->size();
            if (ec) return self->end();
            if (!self->m_queue.empty()) self->write();
        });
    }
    void end() {
        if (!m_open) return;
        m_open = false;
        m_core->hub.close(this);
    }

    std::shared_ptr<Core> m_core;
    websocket::stream<beast::tcp_stream, false> m_ws; // no permessage-deflate: the page's messages are small
    Role m_role;
    beast::flat_buffer m_buffer;
    std::deque<Message> m_queue;
    size_t m_unsent = 0;
    std::chrono::steady_clock::time_point m_lastTaken; // when the socket last took a message
    bool m_open = false;
};

// One HTTP connection, until it becomes a WebSocket or closes.
class ConsoleServer::Core::HttpSession final : public Connection, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(std::shared_ptr<Core> core, tcp::socket&& socket, std::string address, bool loopback)
        : Connection(std::move(address), loopback), m_core(std::move(core)), m_stream(std::move(socket)) {}

    void read() {
        if (stopping) return;
        m_parser.emplace();
        m_parser->header_limit(kMaxHead);
        m_parser->body_limit(kMaxMessage);
        m_stream.expires_after(m_core->options.headTime);
        m_waitingForHead = true;
        m_waitingSince = ++m_core->waits;
        http::async_read(m_stream, m_buffer, *m_parser, [self = shared_from_this()](beast::error_code ec, size_t) {
            self->m_waitingForHead = false;
            if (ec == http::error::header_limit)
                return self->reply(textResponse(http::status::request_header_fields_too_large, 11,
                                                "At most 16 KiB of request headers.\n"),
                                   false);
            if (ec == http::error::body_limit)
                return self->reply(textResponse(http::status::payload_too_large, 11, "At most 64 KiB a request.\n"), false);
            if (ec == beast::error::timeout && self->m_buffer.size() > 0)
                return self->reply(textResponse(http::status::request_timeout, 11,
                                                "The request did not arrive within the time the console gives it.\n"),
                                   false);
            if (ec) return self->close();
            self->handle(self->m_parser->release());
        });
    }
    void stop() override {
        stopping = true;
        closeNow(m_stream.socket());
    }

private:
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
        http::async_write(m_stream, *sp, [self = shared_from_this(), sp, keep](beast::error_code ec, size_t) {
            if (ec || !keep) return self->close();
            self->read();
        });
    }
    void close() {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    std::shared_ptr<Core> m_core;
    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
};

// A connection there was no room for: it is told why, then what it sends is read and
// dropped until it closes or its time is up (a close with its request unread would reset
// the connection before the client reads the reason).
class ConsoleServer::Core::Refusal final : public std::enable_shared_from_this<Refusal> {
public:
    Refusal(tcp::socket socket, std::chrono::milliseconds most) : m_socket(std::move(socket)), m_timer(m_socket.get_executor()), m_most(most) {}
    void run(const std::string& reason) {
        m_text = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                 "Content-Length: " + std::to_string(reason.size() + 1) + "\r\n\r\n" + reason + "\n";
        m_timer.expires_after(m_most);
        m_timer.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
            if (!e) closeNow(self->m_socket);
        });
        asio::async_write(m_socket, asio::buffer(m_text), [self = shared_from_this()](boost::system::error_code ec, size_t) {
            boost::system::error_code ignored;
            self->m_socket.shutdown(tcp::socket::shutdown_send, ignored);
            if (ec) return self->end();
            self->drain();
        });
    }

private:
    void drain() {
        m_socket.async_read_some(asio::buffer(m_buf), [self = shared_from_this()](boost::system::error_code ec, size_t) {
            if (ec) return self->end();
            self->drain();
        });
    }
    void end() {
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

void ConsoleServer::Core::arrive(tcp::socket socket) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return; // gone already
    const std::string address = peer.address().to_string();
    const bool loopback = peer.address().is_loopback();
    // The connections that still hold their places.
    held.erase(std::remove_if(held.begin(), held.end(), [](const auto& w) { return w.expired(); }), held.end());
    std::vector<std::shared_ptr<Connection>> live;
    std::vector<HeldConnection> places;
    for (const auto& w : held)
        if (auto c = w.lock(); c && !c->stopping) {
            places.push_back(c->held());
            live.push_back(std::move(c));
        }
    const Admission a = admit(places, address, loopback);
    if (a.evict >= 0) live[static_cast<size_t>(a.evict)]->stop();
    if (!a.admit) {
        std::make_shared<Refusal>(std::move(socket), options.headTime)->run(a.reason);
        return;
    }
    auto session = std::make_shared<HttpSession>(shared_from_this(), std::move(socket), address, loopback);
    held.push_back(session);
    session->read();
}

void ConsoleServer::Core::accept() {
    acceptor.async_accept([self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
        if (!self->acceptor.is_open() || self->closed) return;
        if (!ec) self->arrive(std::move(socket));
        self->accept();
    });
}

ConsoleServer::ConsoleServer(engine::FrontEnd& fe, ConsoleOptions options)
    : m_fe(fe), m_core(std::make_shared<Core>(fe, options)) {
    m_core->start();
}

ConsoleServer::~ConsoleServer() {
    if (m_fe.onLoop()) {
        m_core->close();
        return;
    }
    // Closed on the loop; should the loop end before it gets there, closed here.
    auto done = std::make_shared<std::promise<void>>();
    auto closedThere = done->get_future();
    asio::post(m_fe.loopContext(), [core = m_core, done] {
        core->close();
        done->set_value();
    });
    while (closedThere.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        if (m_fe.onLoop()) {
            m_core->close();
            return;
        }
}

std::string ConsoleServer::url() const {
    std::lock_guard<std::mutex> g(m_core->urlMutex);
    return m_core->url;
}

uint16_t ConsoleServer::port() const {
    std::lock_guard<std::mutex> g(m_core->urlMutex);
    return m_core->boundPort;
}

} // namespace pitwire::console

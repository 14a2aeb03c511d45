// The console's server on Boost.Beast, in the shape of Beast's own examples: an acceptor,
// one session object per connection owning its socket and buffers, a chain of reads and
// writes, and a bounded queue of shared messages per WebSocket.
#include "console/console_server.h"

#include "console/assets.h"
#include "console/console_hub.h"
#include "feeds/net_errors.h"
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
#include <set>

namespace pitwire::console {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using engine::Switch;
using engine::Text;

bool isLoopbackAddress(const std::string& address) {
    if (util::upperAscii(address) == "LOCALHOST") return true;
    boost::system::error_code ec;
    const auto a = asio::ip::make_address(address, ec);
    return !ec && a.is_loopback();
}

bool sameSecret(const std::string& a, const std::string& b) {
    // Every byte of the longer one is looked at, whatever differs where.
    const size_t n = std::max(a.size(), b.size());
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>((i < a.size() ? a[i] : 0) ^ (i < b.size() ? b[i] : 0));
    return diff == 0;
}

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

std::string base64Decode(std::string_view in) {
    static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned v = 0;
    int bits = -8;
    for (char c : in) {
        if (c == '=') break;
        const size_t p = chars.find(c);
        if (p == std::string::npos) continue;
        v = (v << 6) | static_cast<unsigned>(p);
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<char>((v >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

// The value of one query parameter of a target ("/overlay/tower?rows=10&key=..."), as
// given (percent escapes of the password are decoded).
std::string queryValue(std::string_view target, std::string_view name) {
    const size_t q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name && eq != std::string_view::npos) {
            std::string out;
            const std::string_view v = pair.substr(eq + 1);
            for (size_t i = 0; i < v.size(); ++i) {
                if (v[i] == '%' && i + 2 < v.size()) {
                    out.push_back(static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16)));
                    i += 2;
                } else {
                    out.push_back(v[i] == '+' ? ' ' : v[i]);
                }
            }
            return out;
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return {};
}

// The host part of a Host header ("127.0.0.1:50080" -> "127.0.0.1", "[::1]:80" -> "::1").
std::string hostName(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        return std::string(host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    const size_t colon = host.find(':');
    return std::string(host.substr(0, colon));
}
} // namespace

struct ConsoleServer::Core : std::enable_shared_from_this<Core> {
    class HttpSession;
    class WsSession;

    engine::FrontEnd& fe;
    ConsoleOptions options;
    ConsoleHub hub;
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    std::set<std::weak_ptr<void>, std::owner_less<std::weak_ptr<void>>> sessions;
    int connections = 0;
    bool closed = false;
    bool browserOpened = false;

    // What it serves now, and with what access.
    struct Settings {
        bool enabled = false;
        std::string bind, port, viewerFile, operatorFile;
        bool operator==(const Settings&) const = default;
    } settings;
    bool nonLoopback = false;
    std::optional<std::string> viewerSecret, operatorSecret;
    std::string state = "off", lastSaid;
    mutable std::mutex urlMutex; // guards the two below (read from any thread)
    std::string url;
    uint16_t boundPort = 0;

    Core(engine::FrontEnd& f, ConsoleOptions o)
        : fe(f), options(o), hub(f), acceptor(f.loopContext()), retry(f.loopContext()) {}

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
        fe.command(engine::Command{engine::Command::Kind::ConsoleState, 0, false, state});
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

    void listen() {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        retry.cancel();
        setUrl("", 0);
        if (!settings.enabled) {
            show("off");
            return;
        }
        std::string why;
        viewerSecret = readSecret(settings.viewerFile, &why);
        if (!why.empty()) say("Console: the viewers' password file: " + why + ".");
        std::string whyOperator;
        operatorSecret = readSecret(settings.operatorFile, &whyOperator);
        if (!whyOperator.empty()) say("Console: the operators' password file: " + whyOperator + ".");
        std::string bind = settings.bind;
        nonLoopback = !isLoopbackAddress(bind);
        if (nonLoopback && !viewerSecret) {
            // Another address is opt-in, and then a password is needed.
            say("Console: Bind=" + util::printable(bind) +
                " needs a ViewerPasswordFile (and an OperatorPasswordFile for commands); the console stays on "
                "127.0.0.1.");
            bind = "127.0.0.1";
            nonLoopback = false;
        }
        unsigned port = 0;
        const std::string portText = settings.port;
        const auto [end, pec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        boost::system::error_code ec;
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
        const std::string where = "http://" + (address.is_v6() && !address.is_unspecified() ? "[" + shownHost + "]" : shownHost) +
                                  ":" + std::to_string(got) + "/";
        setUrl(where, got);
        say("Console: " + where + (nonLoopback ? " (this PC's other addresses too; a password is needed)" : ""));
        show(where);
        if (options.openBrowser && !browserOpened && hub.controls().on(Switch::OpenBrowser)) {
            browserOpened = true;
            options.openBrowser(where);
        }
        accept();
    }

    void setUrl(std::string u, uint16_t p) {
        std::lock_guard<std::mutex> g(urlMutex);
        url = std::move(u);
        boundPort = p;
    }

    void accept();
    void close() {
        closed = true;
        hub.stop();
        boost::system::error_code ignored;
        acceptor.close(ignored);
        retry.cancel();
        for (const auto& w : sessions)
            if (auto s = std::static_pointer_cast<tcp::socket>(w.lock())) closeNow(*s);
        sessions.clear();
        fe.removeObserver(&hub);
    }

    // Who a request comes from: an operator, a viewer, or nobody the console serves.
    std::optional<Role> roleOf(const http::request<http::string_body>& req) const {
        std::string given;
        const auto auth = req[http::field::authorization];
        if (auth.size() > 6 && util::upperAscii(std::string(auth.substr(0, 6))) == "BASIC ") {
            const std::string pair = base64Decode(auth.substr(6));
            const size_t colon = pair.find(':');
            given = colon == std::string::npos ? pair : pair.substr(colon + 1);
        }
        if (given.empty()) given = queryValue(req.target(), "key");
        if (operatorSecret && sameSecret(given, *operatorSecret)) return Role::Operator;
        if (viewerSecret && sameSecret(given, *viewerSecret)) return Role::Viewer;
        if (viewerSecret) return std::nullopt;
        // Only this PC reaches it: everyone views, and commands unless an operator's
        // password was set.
        return operatorSecret ? Role::Viewer : Role::Operator;
    }

    // Whether the Host header names this server: "localhost", this PC's name, or the
    // address the request came in on; a name of anybody else's (DNS rebinding) is refused.
    bool hostAllowed(std::string_view host, const tcp::socket& s) const {
        const std::string name = util::upperAscii(hostName(host));
        if (name == "LOCALHOST") return true;
        boost::system::error_code ec;
        const auto local = s.local_endpoint(ec);
        if (!ec && name == util::upperAscii(local.address().to_string())) return true;
        if (!ec && local.address().is_loopback() && (name == "127.0.0.1" || name == "::1")) return true;
        return nonLoopback && name == util::upperAscii(asio::ip::host_name(ec));
    }

    http::response<http::string_body> respond(const http::request<http::string_body>& req, const tcp::socket& s);
};

namespace {
http::response<http::string_body> textResponse(http::status status, unsigned version, const std::string& body,
                                               const char* type = "text/plain; charset=utf-8") {
    http::response<http::string_body> res{status, version};
    res.set(http::field::server, "Pitwire");
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.body() = body;
    res.prepare_payload();
    return res;
}
} // namespace

http::response<http::string_body> ConsoleServer::Core::respond(const http::request<http::string_body>& req,
                                                               const tcp::socket& s) {
    const unsigned v = req.version();
    if (!hostAllowed(req[http::field::host], s))
        return textResponse(http::status::forbidden, v, "This console answers to its own address only.\n");
    const std::optional<Role> role = roleOf(req);
    if (!role) {
        auto res = textResponse(http::status::unauthorized, v, "The Pitwire console needs its password.\n");
        res.set(http::field::www_authenticate, "Basic realm=\"Pitwire console\", charset=\"UTF-8\"");
        return res;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head)
        return textResponse(http::status::method_not_allowed, v, "The console's pages and API are read with GET.\n");
    std::string path(req.target().substr(0, req.target().find('?')));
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
        const std::string type = std::string(a->type) + (std::string_view(a->type).substr(0, 5) == "text/" ? "; charset=utf-8" : "");
        auto res = textResponse(http::status::ok, v, std::string(a->data, a->size), type.c_str());
        res.set(http::field::cache_control, "no-cache");
        // The pages are the console's own: none of them may be framed by another site.
        res.set("X-Frame-Options", "SAMEORIGIN");
        return res;
    }
    return textResponse(http::status::not_found, v, "Not here.\n");
}

// One WebSocket: a page.
class ConsoleServer::Core::WsSession final : public std::enable_shared_from_this<WsSession>, public Page {
public:
    WsSession(std::shared_ptr<Core> core, beast::tcp_stream&& stream, Role role)
        : m_core(std::move(core)), m_ws(std::move(stream)), m_role(role) {}
    ~WsSession() override { --m_core->connections; }

    void run(http::request<http::string_body> req) {
        ++m_core->connections;
        m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        m_ws.read_message_max(kMaxMessage);
        m_ws.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
            if (ec || self->m_core->closed) return;
            self->m_open = true;
            self->m_core->hub.open(self.get());
            self->read();
        });
    }
    Role role() const override { return m_role; }
    tcp::socket& socket() { return beast::get_lowest_layer(m_ws).socket(); }
    void send(const Message& m) override {
        if (!m_open) return;
        // A page that stops reading is closed at its socket; the others go on. It is judged
        // by what it has not taken: more than 1 MiB waiting behind the message it is being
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
            m_core->fe.debug("Console: a page at " + peer() +
                             (stalled ? " stopped reading (more than 1 MiB unsent, none taken for 3 s); closed."
                                      : " fell behind (more than 16 MiB unsent); closed."));
            end();
            closeNow(beast::get_lowest_layer(m_ws).socket());
            return;
        }
        m_queue.push_back(m);
        if (m_queue.size() == 1) write();
    }

private:
    std::string peer() {
        beast::error_code ec;
        const auto p = beast::get_lowest_layer(m_ws).socket().remote_endpoint(ec);
        return ec ? std::string("?") : p.address().to_string();
    }
    void read() {
        m_ws.async_read(m_buffer, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->end();
            const std::string text = beast::buffers_to_string(self->m_buffer.data());
            self->m_buffer.consume(self->m_buffer.size());
            if (self->m_open) self->m_core->hub.received(self.get(), text);
            self->read();
        });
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
class ConsoleServer::Core::HttpSession final : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(std::shared_ptr<Core> core, tcp::socket&& socket) : m_core(std::move(core)), m_stream(std::move(socket)) {
        ++m_core->connections;
    }
    ~HttpSession() { --m_core->connections; }
    tcp::socket& socket() { return m_stream.socket(); }

    void read() {
        m_parser.emplace();
        m_parser->header_limit(16 * 1024);
        m_parser->body_limit(kMaxMessage);
        m_stream.expires_after(std::chrono::seconds(30));
        http::async_read(m_stream, m_buffer, *m_parser, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec == http::error::body_limit || ec == http::error::header_limit)
                return self->reply(textResponse(http::status::payload_too_large, 11, "At most 64 KiB a request.\n"), false);
            if (ec) return self->close();
            self->handle(self->m_parser->release());
        });
    }

private:
    void handle(http::request<http::string_body> req) {
        Core& core = *m_core;
        if (websocket::is_upgrade(req)) {
            const std::optional<Role> role = core.roleOf(req);
            const std::string origin(req[http::field::origin]);
            const std::string own = "http://" + std::string(req[http::field::host]);
            if (!core.hostAllowed(req[http::field::host], m_stream.socket()) || (!origin.empty() && origin != own))
                return reply(textResponse(http::status::forbidden, req.version(),
                                          "A page of another site may not use the console.\n"),
                             false);
            if (!role) {
                auto res = textResponse(http::status::unauthorized, req.version(), "The Pitwire console needs its password.\n");
                res.set(http::field::www_authenticate, "Basic realm=\"Pitwire console\", charset=\"UTF-8\"");
                return reply(std::move(res), false);
            }
            m_stream.expires_never();
            auto ws = std::make_shared<WsSession>(m_core, std::move(m_stream), *role);
            core.sessions.insert(std::shared_ptr<tcp::socket>(ws, &ws->socket()));
            ws->run(std::move(req));
            return;
        }
        const bool keep = req.keep_alive();
        auto res = core.respond(req, m_stream.socket());
        res.keep_alive(keep);
        if (req.method() == http::verb::head) res.body().clear();
        reply(std::move(res), keep);
    }
    void reply(http::response<http::string_body> res, bool keep) {
        auto sp = std::make_shared<http::response<http::string_body>>(std::move(res));
        sp->keep_alive(keep);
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

void ConsoleServer::Core::accept() {
    acceptor.async_accept([self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
        if (!self->acceptor.is_open() || self->closed) return;
        if (!ec) {
            if (self->connections >= kMaxConnections) {
                // A clear refusal past the limit.
                static const std::string reason = "The Pitwire console serves 32 connections at most.\n";
                static const std::string busy =
                    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                    "Content-Length: " + std::to_string(reason.size()) + "\r\n\r\n" + reason;
                // Said, then the request is read and dropped until the client closes (a
                // close with its request unread would reset the connection before the
                // client reads the reason).
                auto s = std::make_shared<tcp::socket>(std::move(socket));
                asio::async_write(*s, asio::buffer(busy), [s](boost::system::error_code written, size_t) {
                    boost::system::error_code ignored;
                    s->shutdown(tcp::socket::shutdown_send, ignored);
                    if (written) return;
                    auto drain = std::make_shared<std::function<void()>>();
                    auto buf = std::make_shared<std::array<char, 1024>>();
                    *drain = [s, buf, drain] {
                        s->async_read_some(asio::buffer(*buf), [s, buf, drain](boost::system::error_code e, size_t) {
                            if (!e) (*drain)();
                            else *drain = nullptr; // done: the cycle of references ends
                        });
                    };
                    (*drain)();
                });
            } else {
                auto session = std::make_shared<HttpSession>(self, std::move(socket));
                self->sessions.insert(std::shared_ptr<tcp::socket>(session, &session->socket()));
                session->read();
            }
        }
        // Clean up the sessions that have gone.
        for (auto it = self->sessions.begin(); it != self->sessions.end();) it = it->expired() ? self->sessions.erase(it) : std::next(it);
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

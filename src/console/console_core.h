#pragma once
// The console server's inside, shared by its two files: the server's core (listening, the
// connections it holds, the settings it follows; console_server.cpp) and the sessions of
// its connections (console_sessions.cpp). Engine loop only.
#include "console/console_server.h"

#include "console/access_policy.h"
#include "console/console_hub.h"
#include "util/guarded.h"
#include "util/platform.h"
#include "util/strings.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>

#include "util/asio.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pitwire::console {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Closes a socket with its operations in progress: they are cancelled and the connection
// shut down first, so that they end at once even under Wine's completion ports, which do not
// end a send waiting on a full buffer when its socket is only closed.
void closeNow(tcp::socket& s);
// An answer with the headers every answer carries: never sniffed as another type, never a
// referrer to elsewhere.
http::response<http::string_body> textResponse(http::status status, unsigned version, const std::string& body,
                                               const char* type = "text/plain; charset=utf-8");
// A page's own scripts and styles only, no inline script, and its WebSocket back to this
// console. The operator's pages may not be framed by another site; an overlay may be, by
// whatever streaming software or layout page shows it, and so may the spectator page, which
// also talks to a broker's WebSockets wherever the league runs it.
enum class PageKind { Console, Overlay, Spectator };
void pageHeaders(http::response<http::string_body>& res, PageKind kind);

struct ConsoleServer::Core : std::enable_shared_from_this<Core> {
    class Connection;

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
        s.enabled = c.on(engine::Switch::Console) && !options.disabled && !closed;
        s.bind = util::trim(c.text(engine::Text::ConsoleBind));
        if (s.bind.empty()) s.bind = "127.0.0.1";
        s.port = options.port ? std::to_string(*options.port) : util::trim(c.text(engine::Text::ConsolePort));
        s.viewerFile = util::trim(c.text(engine::Text::ViewerPasswordFile));
        s.operatorFile = util::trim(c.text(engine::Text::OperatorPasswordFile));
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
    // Serves an admitted connection (an HTTP session, held), or refuses one with its reason
    // (console_sessions.cpp).
    void serve(tcp::socket socket, std::string address, bool loopback);
    void refuse(tcp::socket socket, const std::string& reason);
    void close();

    http::response<http::string_body> respond(const Verdict& v, const http::request<http::string_body>& req);
    http::response<http::string_body> resultsResponse(const std::string& rest, unsigned version);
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

} // namespace pitwire::console

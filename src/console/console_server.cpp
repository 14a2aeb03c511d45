// The console's server: its core listens on the engine loop as its settings say, holds its
// connections and gives each new one its room or its refusal (access_policy.h), and routes
// what is asked of it; the sessions themselves are console_sessions.cpp's.
#include "console/console_core.h"

#include "console/assets.h"
#include "feeds/net_errors.h"

#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <future>

namespace pitwire::console {

using engine::Switch;

namespace {
// Gives the first line of the file, without its line ending, as the password. An empty path
// returns nothing and leaves *why alone, so the caller can tell "none was set" (silent) from "set
// but unusable" (said).
std::optional<std::string> readSecret(const std::string& path, std::string* why) {
    if (path.empty()) return std::nullopt;
    // Binary leaves the line ending as it is in the file: "abc\r\n" comes out of getline as
    // "abc\r", and the loop below takes the '\r' off.
    std::ifstream in(util::pathFromUtf8(path), std::ios::binary);
    std::string line;
    // A file with no bytes at all fails here, since getline has nothing to take; one whose first
    // line is blank gets as far as the check below.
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
} // namespace

// Starts from nothing each time: the old acceptor, the pending retry and the shown address go
// first, so it can run again, as the retry timer does. The password files are read again on each
// run. Connections already held are left as they are.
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
    // A failure to get the name does not stop the listening: make_address sets ec afresh below.
    policy.pcName = policy.nonLoopback ? asio::ip::host_name(ec) : std::string();
    unsigned port = 0;
    const std::string portText = settings.port;
    // The whole text must be the number: "50080x" stops at the x and is refused, an empty text is
    // no number, and 70000 parses but is over 65535. 0 passes, and the system then picks a free
    // port.
    const auto [end, pec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // make_address takes numeric addresses and looks no names up, so "localhost" is translated by
    // hand; any other host name ends as an error.
    const auto address = asio::ip::make_address(bind == "localhost" ? "127.0.0.1" : bind, ec);
    if (ec || pec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
        say("Console off: \"" + util::printable(bind) + ":" + util::printable(portText) +
            "\" is not an address and port to listen on.");
        // No retry is armed on this path: the same text would fail the same way each time. It
        // takes another call of listen() with other settings.
        show("off: " + util::printable(bind) + ":" + util::printable(portText) + " cannot be used");
        return;
    }
    const tcp::endpoint at(address, static_cast<uint16_t>(port));
    // Each step runs only if those before it succeeded, so ec still holds the first error when it
    // is reported. The address reuse option has to be set between open and bind to have effect.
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
        // The socket may have been opened before the bind or listen failed, so it is given back
        // during the pause.
        acceptor.close(ignored);
        retry.expires_after(options.retryEvery);
        // The handler owns the core, which therefore outlives the wait. A cancel arrives as an
        // error and does nothing; the test of closed covers a handler that was already queued when
        // close() cancelled the timer.
        retry.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
            if (!e && !self->closed) self->listen();
        });
        return;
    }
    // Asked of the socket, not taken from the settings: with port 0 only the system knows which
    // one it gave.
    const uint16_t got = acceptor.local_endpoint(ec).port();
    const std::string shownHost = address.is_unspecified() ? "127.0.0.1" : bind;
    const std::string where = "http://" +
                              (address.is_v6() && !address.is_unspecified() ? "[" + shownHost + "]" : shownHost) + ":" +
                              std::to_string(got) + "/";
    setUrl(where, got);
    say("Console: " + where + (policy.nonLoopback ? " (this PC's other addresses too; a password is needed)" : ""));
    show(where);
    // browserOpened stays set, so listening again after a change of settings or a retry opens no
    // second browser window.
    if (options.openBrowser && !browserOpened && hub.controls().on(Switch::OpenBrowser)) {
        browserOpened = true;
        options.openBrowser(where);
    }
    accept();
}

// Must run on the loop, or once it has ended. closed is set first, so that retry and accept
// handlers still queued do nothing. The sessions own the core, so it lives until their cancelled
// operations have ended and each page has left the hub in its destructor.
void ConsoleServer::Core::close() {
    closed = true;
    hub.stop();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
    trim.cancel();
    // The loop walks a copy, so held is already empty whatever a stop sets off.
    const auto all = held;
    held.clear();
    for (const auto& w : all)
        if (auto c = w.lock()) c->stop();
    fe.removeObserver(&hub);
}

// Answers a request that judge() has already let through. The first matching path wins. What is
// thrown here is caught in HttpSession::handle and answered 500, and the body of a HEAD answer is
// dropped there too.
http::response<http::string_body> ConsoleServer::Core::respond(const Verdict& verdict,
                                                               const http::request<http::string_body>& req) {
    const unsigned v = req.version();
    const std::string& path = verdict.target.path;
    if (path == "/api/state") return textResponse(http::status::ok, v, broker::dump(hub.stateDoc()), "application/json");
    if (path == "/api/results") return textResponse(http::status::ok, v, broker::dump(hub.resultsDoc()), "application/json");
    // 13 is the length of "/api/results/": "/api/results/3/KEY" passes on "3/KEY".
    if (path.rfind("/api/results/", 0) == 0) return resultsResponse(path.substr(13), v);
    if (path == kTrackUploadPath) {
        // GET: the track's outline, if one was imported; POST (an operator's, judged so): a
        // disk telemetry file of a lap on it.
        if (req.method() == http::verb::post) {
            // Whatever importTrackShape puts in said goes back to the page, kept or not; the
            // status, 200 or 422, tells the two apart.
            std::string said;
            const bool kept = fe.importTrackShape(req.body(), said);
            const broker::Json doc = {{"imported", kept}, {"message", said}};
            return textResponse(kept ? http::status::ok : http::status::unprocessable_entity, v, broker::dump(doc),
                                "application/json");
        }
        // (none imported: no points, so that a page asks without an error)
        const std::optional<track::TrackShape> shape = fe.trackShape();
        broker::Json pts = broker::Json::array();
        if (shape)
            for (const auto& p : shape->points) pts.push_back(broker::Json::array({broker::jsonNumber(p[0]), broker::jsonNumber(p[1])}));
        const broker::Json doc = {{"trackId", shape ? shape->trackId : 0}, {"config", shape ? shape->config : ""},
                                  {"name", shape ? shape->name : ""}, {"points", std::move(pts)}};
        return textResponse(http::status::ok, v, broker::dump(doc), "application/json");
    }
    if (path == "/livetiming.json") {
        // The spectator page served here reads the broker under the program's own prefix;
        // its host and port come from its query string, or are the page's host and 9001.
        const broker::Json doc = {{"prefix", fe.brokerTopicPrefix()}};
        return textResponse(http::status::ok, v, broker::dump(doc), "application/json");
    }
    if (path == "/api/events") {
        // ?since=N: the events changed after the log's count N; ?car=C: that car's only.
        uint64_t since = 0;
        int32_t car = -1;
        // Generic because since is unsigned 64-bit and car signed 32-bit. A parameter left out
        // keeps its default (0 and -1) and passes; "12a" and a negative since are refused.
        const auto number = [](const std::optional<std::string>& text, auto& into) {
            if (!text) return true;
            const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), into);
            return ec == std::errc() && end == text->data() + text->size();
        };
        if (!number(verdict.target.param("since"), since) || !number(verdict.target.param("car"), car))
            return textResponse(http::status::bad_request, v, "{\"error\":\"since and car are numbers\"}", "application/json");
        const engine::RaceLogPage page = fe.raceEvents(since, car);
        broker::Json doc;
        doc["version"] = page.version;
        // Set before the loop, so that a page with no events still gets an empty array rather than
        // no member.
        doc["events"] = broker::Json::array();
        for (const racelog::RaceEvent& e : page.events) doc["events"].push_back(broker::eventDoc(e));
        return textResponse(http::status::ok, v, broker::dump(doc), "application/json");
    }
    if (path.rfind("/api/cars/", 0) == 0) {
        // 10 is the length of "/api/cars/". Text that is not a number and a car without a document
        // end in the same 404.
        const std::string n = path.substr(10);
        int32_t car = -1;
        const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), car);
        if (ec == std::errc() && end == n.data() + n.size())
            if (const auto doc = hub.carDoc(car)) return textResponse(http::status::ok, v, broker::dump(*doc), "application/json");
        return textResponse(http::status::not_found, v, "{\"error\":\"no such car\"}", "application/json");
    }
    if (const Asset* a = findAsset(path)) {
        const std::string_view type(a->type);
        // Only text types get the charset: "text/html" becomes "text/html; charset=utf-8",
        // "image/png" stays as it is. The later test for HTML therefore uses type, not shown.
        const std::string shown = std::string(type) + (type.substr(0, 5) == "text/" ? "; charset=utf-8" : "");
        auto res = textResponse(http::status::ok, v, std::string(a->data, a->size), shown.c_str());
        // Replaces the "no-store" from textResponse: a browser may keep an asset but must ask
        // before using it again.
        res.set(http::field::cache_control, "no-cache");
        if (type == "text/html")
            pageHeaders(res, path == "/spectator"                ? PageKind::Spectator
                             : path.rfind("/overlay/", 0) == 0 ? PageKind::Overlay
                                                               : PageKind::Console);
        return res;
    }
    return textResponse(http::status::not_found, v, "Not here.\n");
}

// /api/results/sessions, /api/results/N (a final classification), /api/results/N/KEY (one
// of its files, as a download).
http::response<http::string_body> ConsoleServer::Core::resultsResponse(const std::string& rest, unsigned v) {
    // what goes into the JSON unescaped, so pass only fixed texts without quotes or backslashes,
    // never part of the request.
    const auto notFound = [&](const char* what) {
        return textResponse(http::status::not_found, v, std::string("{\"error\":\"") + what + "\"}", "application/json");
    };
    if (rest == "sessions") return textResponse(http::status::ok, v, broker::dump(finalsDoc(fe.finalSessions())), "application/json");
    const size_t slash = rest.find('/');
    // Without a slash, find gives npos and n is the whole rest. "7/KEY" gives session 7 and the
    // file key "KEY"; a further slash would stay in the key.
    const std::string n = rest.substr(0, slash);
    int32_t number = -1;
    const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), number);
    if (ec != std::errc() || end != n.data() + n.size()) return notFound("no such session");
    if (slash == std::string::npos) {
        const auto c = fe.finalResults(number);
        if (!c) return notFound("no final results for that session");
        return textResponse(http::status::ok, v, broker::dump(broker::resultsDoc(*c)), "application/json");
    }
    const auto file = fe.resultsFile(number, rest.substr(slash + 1));
    if (!file) return notFound("no such results file");
    auto res = textResponse(http::status::ok, v, file->text, file->mediaType.c_str());
    // The name is ours (letters, digits, "_" and "."), safe in the header as it stands.
    res.set(http::field::content_disposition, "attachment; filename=\"" + file->name + "\"");
    return res;
}

// Decides whether a new connection gets a place, perhaps at the cost of a held one, before
// anything is read from it.
void ConsoleServer::Core::arrive(tcp::socket socket) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return; // gone already
    const std::string address = peer.address().to_string();
    const bool loopback = peer.address().is_loopback();
    // The connections that still hold their places.
    held.erase(std::remove_if(held.begin(), held.end(), [](const auto& w) { return w.expired(); }), held.end());
    // live and places are filled side by side, so an index into one is valid in the other: evict 2
    // stops live[2]. Connections already stopping are left out, as their places are free although
    // their last handlers may not have run.
    std::vector<std::shared_ptr<Connection>> live;
    std::vector<HeldConnection> places;
    for (const auto& w : held)
        if (auto c = w.lock(); c && !c->stopping) {
            places.push_back(c->held());
            live.push_back(std::move(c));
        }
    const Admission a = admit(places, address, loopback);
    if (a.evict >= 0) live[static_cast<size_t>(a.evict)]->stop();
    // A refused connection never enters held, so it takes no place; its own timer ends it.
    if (!a.admit) return refuse(std::move(socket), a.reason);
    serve(std::move(socket), address, loopback);
}

// One accept waits at a time, and each handler starts the next. A failed accept costs only that
// connection; the chain ends once the acceptor is closed. Holding self keeps the core alive while
// an accept is pending.
void ConsoleServer::Core::accept() {
    acceptor.async_accept([self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
        if (!self->acceptor.is_open() || self->closed) return;
        if (!ec) self->arrive(std::move(socket));
        self->accept();
    });
}

ConsoleServer::ConsoleServer(engine::FrontEnd& fe, ConsoleOptions options)
    : m_fe(fe), m_core(std::make_shared<Core>(fe, options)) {
    // Apart from the construction, because listen() and accept() use shared_from_this(), which
    // works only once a shared_ptr owns the core.
    m_core->start();
}

ConsoleServer::~ConsoleServer() {
    // Waiting here for a handler posted to this same loop would never end, so the core is closed
    // directly.
    if (m_fe.onLoop()) {
        m_core->close();
        return;
    }
    // Closed on the loop; should the loop end before it gets there, closed here.
    auto done = std::make_shared<std::promise<void>>();
    auto closedThere = done->get_future();
    // The handler owns the core and the promise and touches nothing of this object, so it may run
    // or be dropped after the destructor has returned. The promise is set after close(), so the
    // wait ends with the hub no longer an observer.
    asio::post(m_fe.loopContext(), [core = m_core, done] {
        core->close();
        done->set_value();
    });
    // Waits in steps of 100 ms, since a loop that ends without running the handler would never set
    // the promise. onLoop() turning true shows that, and the core is then closed from this thread.
    while (closedThere.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        if (m_fe.onLoop()) {
            m_core->close();
            return;
        }
}

// The copy is made while the lock is held, as the loop may change the address at the same moment.
std::string ConsoleServer::url() const {
    std::lock_guard<std::mutex> g(m_core->urlMutex);
    return m_core->url;
}

// Locked apart from url(): if the console starts listening anew between the two calls, they may
// tell of different addresses.
uint16_t ConsoleServer::port() const {
    std::lock_guard<std::mutex> g(m_core->urlMutex);
    return m_core->boundPort;
}

} // namespace pitwire::console

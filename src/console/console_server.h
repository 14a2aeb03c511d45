#pragma once
// The browser console's server: HTTP and WebSocket (Boost.Beast) on the engine's own loop.
// It serves the console's page, its views and overlays (every asset compiled into the
// program), the JSON API, and a WebSocket per page through which the hub (console_hub.h)
// pushes the changes and takes the page's commands.
//
// Access (access_policy.h): on 127.0.0.1 (the default) anyone on this PC may view and
// command; on any other address (Bind) every request needs a password, a viewer's for the
// views, overlays and API, an operator's for the commands, each read from its file (never
// logged or shown, compared in constant time), given as HTTP Basic credentials or ?key=.
// The Host header must name this server, and a WebSocket's Origin must be its own page, so
// that no other web site open in a browser can drive it (and DNS rebinding fails).
//
// Limits: a request's head at most 16 KiB, sent within 5 s; its body and a WebSocket message
// at most 64 KiB; a page that has more than 256 KiB unsent and took nothing for 3 s is closed
// (so is one with 16 MiB unsent); at most 32 connections, and 8 from one other PC, where a
// connection still waiting for its head makes room for a new one. Nothing a request or a
// message holds ends the program: a fault answering one is said once, and that request is
// answered 500 or that message refused.
//
// Threads: everything on the engine loop; the constructor and destructor from any thread.
#include "console/access_policy.h"
#include "console/console_hub.h"
#include "engine/front_end.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pitwire::console {

struct ConsoleOptions {
    // From the command line, for this run only (not stored): another port, or no console.
    std::optional<uint16_t> port;
    bool disabled = false;
    // Opens the console's address in a browser: called once, when the console first
    // listens and OpenBrowser is on. Empty: never (the program was not started from the
    // desktop, or its host opens no browser).
    std::function<void(const std::string& url)> openBrowser;
    // The pause before a port it could not listen on is tried again.
    std::chrono::milliseconds retryEvery{5000};
    // How long a request's head may take to arrive (an idle keep-alive connection is
    // closed after as long).
    std::chrono::milliseconds headTime{5000};
};

class ConsoleServer {
public:
    ConsoleServer(engine::FrontEnd& fe, ConsoleOptions options = {});
    // Closes every connection; from the loop or with the loop not running, at once,
    // otherwise on the loop, waited for.
    ~ConsoleServer();
    ConsoleServer(const ConsoleServer&) = delete;
    ConsoleServer& operator=(const ConsoleServer&) = delete;

    // Any thread: the address pages open ("http://127.0.0.1:50080/"), empty while it does
    // not listen; and the port it listens on (0: none).
    std::string url() const;
    uint16_t port() const;

    static constexpr size_t kMaxHead = 16 * 1024;
    static constexpr size_t kMaxMessage = 64 * 1024;
    // An operator's disk telemetry file (POST /api/track), and the time it is given to arrive.
    static constexpr size_t kMaxUpload = 100u << 20;
    static constexpr std::chrono::seconds kUploadTime{120};
    static constexpr size_t kMaxUnsent = 256u << 10;
    static constexpr size_t kMaxBacklog = 16u << 20;
    static constexpr std::chrono::seconds kStallTime{3};
    // What the system may hold unsent for a page: small, so that a page that stops
    // reading shows in the console's own count within seconds (the system's own default
    // grows to megabytes on loopback, which at 64 cars took a minute to fill). Ample for a
    // page on this PC or the LAN.
    static constexpr int kPageSendBuffer = 64 * 1024;

    struct Core;

private:
    engine::FrontEnd& m_fe;
    std::shared_ptr<Core> m_core;
};

} // namespace pitwire::console

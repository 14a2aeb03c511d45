#pragma once
// A browser's ways into the console, for tests and benchmarks: an HTTP request and a
// WebSocket client (Boost.Beast, blocking, with timeouts), on loopback. Compiled once, in
// console_client.cpp: Beast's WebSocket code is the slowest thing to compile in the tree.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pitwire::test {

struct Reply {
    int status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // A header's value by its name in any case; empty when it has none.
    std::string header(const std::string& name) const;
};

// A GET (or another method) with the given extra headers; status 0 when the server closed
// the connection without a reply.
Reply request(uint16_t port, const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
              const std::string& method = "GET", std::string body = {});

// The Authorization header's value for the operator's password.
std::string basicAuth(const std::string& password);

// A page's WebSocket, read on demand.
class Page {
public:
    // With headers (Host, Origin, Authorization) as a browser would send them.
    explicit Page(uint16_t port, std::vector<std::pair<std::string, std::string>> headers = {}, int rcvbuf = 0);
    ~Page();
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    bool open() const { return m_open; }
    int handshakeStatus() const { return m_status; }
    // The bytes of the messages read so far.
    uint64_t received() const { return m_received; }
    // Whether bytes wait on the socket, so that next() would not wait for a message to come.
    bool pending();
    // The next message, or nothing when none comes within the guard (or it closed).
    std::optional<nlohmann::json> next(int timeoutMs = 10000);
    // The next message of a type, skipping the others.
    std::optional<nlohmann::json> nextOf(const std::string& type, int timeoutMs = 10000);
    // Whether the console closes the page within the guard, whatever it sends before.
    bool closes(int timeoutMs = 10000);
    bool send(const nlohmann::json& m) { return send(m.dump()); }
    bool send(const std::string& text);

private:
    struct Socket;
    std::unique_ptr<Socket> m_ws;
    bool m_open = false;
    bool m_timedOut = false;
    int m_status = 0;
    uint64_t m_received = 0;
};

} // namespace pitwire::test

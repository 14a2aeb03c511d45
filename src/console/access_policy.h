#pragma once
// Who may use the console, judged from a request's head alone: plain code, without Beast,
// so that it can be tested with tables of hostile and odd heads and fuzzed.
//
// A request is served when its target is a well-formed address of this console, its Host
// names this console (so a DNS-rebinding site is refused), a WebSocket's Origin is the
// console's own page (so a page of another site open in the operator's browser cannot
// drive it), and it carries the password its role needs. Every text here comes from
// outside: nothing throws, and whatever cannot be read is an answer (400), never a guess.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pitwire::console {

enum class Role { Viewer, Operator };

// Percent-decoding (RFC 3986) of a path, or of a query's name or value (where '+' is a
// blank). Nothing for a bad escape ("%", "%4", "%g0"), a NUL, or bytes that are not UTF-8
// once decoded (an overlong form such as "%C0%AF" among them).
std::optional<std::string> percentDecode(std::string_view text, bool query);

// A request target ("/overlay/tower?rows=10&key=..."), decoded.
struct Target {
    std::string path;
    std::vector<std::pair<std::string, std::string>> query; // names and values, in order
    // The first value of a query parameter; nothing when it has none.
    std::optional<std::string> param(std::string_view name) const;
};
// Nothing when the target is not a path ('/' first) or holds a bad escape.
std::optional<Target> parseTarget(std::string_view target);

// The host part of a Host header ("127.0.0.1:50080" -> "127.0.0.1", "[::1]:80" -> "::1").
std::string hostName(std::string_view host);
// Whether an address text names this PC alone (127.0.0.0/8, ::1, "localhost").
bool isLoopbackAddress(const std::string& address);
// Two secrets compared in a time that depends on their lengths only.
bool sameSecret(std::string_view a, std::string_view b);
// The password of an HTTP Basic Authorization header (the user name is not looked at);
// nothing for another scheme or a value that is not base64.
std::optional<std::string> basicPassword(std::string_view authorization);

// What the console knows of itself to judge a request.
struct AccessPolicy {
    std::optional<std::string> viewerSecret, operatorSecret; // the passwords, where set
    bool nonLoopback = false;                                // it serves other PCs (Bind)
    std::string pcName;                                      // this PC's name
};

// A request's head as the policy reads it.
struct RequestHead {
    std::string_view method; // "GET", "HEAD", ...
    std::string_view target;
    std::string_view host, origin, authorization; // the headers (empty where missing)
    bool websocket = false;                       // an upgrade to a WebSocket
    std::string localAddress;                     // the address it came in on
    bool localLoopback = false;                   // ... and whether that is this PC's own
};

struct Verdict {
    int status = 200;   // 200: serve it; otherwise the answer: 400, 401, 403 or 405
    std::string reason; // the answer's text (a line)
    Role role = Role::Viewer;
    Target target; // decoded (a 200 only)
};

// The one address that takes a POST: an operator's disk telemetry file, for its track's shape.
inline constexpr const char* kTrackUploadPath = "/api/track";

Verdict judge(const AccessPolicy& policy, const RequestHead& head);

// Room for a connection that has just arrived. The console holds at most kMaxConnections,
// and at most kMaxPerAddress from any one other PC's address (this PC's own programs, the
// operator's browser and streaming software among them, share 127.0.0.1 and are not held
// to it). Where there is no room, the connection that has waited longest for a request's
// head (a slow sender, or an idle keep-alive) makes room: so connections that send their
// heads a byte at a time lock nobody out, and the operator's page on this PC always gets
// in unless as many pages are really open.
inline constexpr int kMaxConnections = 32;
inline constexpr int kMaxPerAddress = 8;

struct HeldConnection {
    std::string address;
    bool loopback = false;
    bool waitingForHead = false; // no request under way: it may be closed to make room
    uint64_t waitingSince = 0;   // when it began to wait (any clock that only rises)
};
struct Admission {
    bool admit = false;
    int evict = -1;     // the held connection to close to make room (-1: none)
    std::string reason; // why not, where not admitted (a line)
};
Admission admit(const std::vector<HeldConnection>& held, const std::string& address, bool loopback);

} // namespace pitwire::console

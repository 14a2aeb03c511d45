/*
 * Decides from a request's head whether to serve it and in which role, and separately whether a
 * new connection has room. judge() decodes the target, checks the Host and Origin headers, finds
 * the role from the password and last checks the method; the first failure sets the answer.
 * admit() works on a list of held connections and changes none of them. The functions keep no
 * state between calls, so the caller has to carry out what they decide.
 */
#include "console/access_policy.h"

#include "util/strings.h"

#include <boost/asio/ip/address.hpp>

#include "util/asio.h"

#include <algorithm>
#include <array>

namespace pitwire::console {

namespace {
// Returns -1 for anything that is not a hex digit, which percentDecode() takes as a bad escape.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace

std::optional<std::string> percentDecode(std::string_view text, bool query) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%4" has length 2 and fails at i = 0, while
            // "%41" has length 3 and gives 4 * 16 + 1 = 65, an 'A'.
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hexDigit(text[i + 1]), lo = hexDigit(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(query && c == '+' ? ' ' : c);
        }
    }
    // Checked on the decoded bytes, because "%00" and split UTF-8 sequences look like harmless
    // ASCII before decoding.
    if (out.find('\0') != std::string::npos || !util::isUtf8(out)) return std::nullopt;
    return out;
}

std::optional<std::string> Target::param(std::string_view name) const {
    for (const auto& [n, v] : query)
        if (n == name) return v;
    return std::nullopt;
}

// The target is split at '?', '&' and '=' before its pieces are decoded. An escaped "%26" in a
// value therefore stays part of that value and does not start a new parameter.
std::optional<Target> parseTarget(std::string_view target) {
    if (target.empty() || target.front() != '/') return std::nullopt;
    const size_t q = target.find('?');
    Target t;
    auto path = percentDecode(target.substr(0, q), false);
    if (!path) return std::nullopt;
    t.path = std::move(*path);
    if (q == std::string_view::npos) return t;
    std::string_view rest = target.substr(q + 1);
    // A fragment is the browser's own and never sent; one that comes anyway ends the query.
    rest = rest.substr(0, rest.find('#'));
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        // Empty pairs, as in "a=1&&b=2", are skipped and not treated as errors.
        if (!pair.empty()) {
            // Splits at the first '=', so "key=a=b" has the value "a=b". A name without '=' gets
            // an empty value.
            const size_t eq = pair.find('=');
            auto name = percentDecode(pair.substr(0, eq), true);
            auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
            if (!name || !value) return std::nullopt;
            t.query.emplace_back(std::move(*name), std::move(*value));
        }
        // Needed to end the loop: npos + 1 wraps to 0, so the line below would remove nothing and
        // the last pair would be read forever.
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return t;
}

std::string hostName(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        // For "[::1]:80" the bracket closes at index 4, so 3 characters are taken. Without a
        // closing bracket the whole rest is returned.
        return std::string(host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    return std::string(host.substr(0, host.find(':')));
}

bool isLoopbackAddress(const std::string& address) {
    if (util::upperAscii(address) == "LOCALHOST") return true;
    boost::system::error_code ec;
    // The overload with an error code does not throw, so a host name or other text that is no
    // address simply gives false.
    const auto a = asio::ip::make_address(address, ec);
    return !ec && a.is_loopback();
}

bool sameSecret(std::string_view a, std::string_view b) {
    // Every byte of the longer one is looked at, whatever differs where.
    const size_t n = std::max(a.size(), b.size());
    // A difference in length is recorded at once. Without it, a secret followed by NUL bytes would
    // equal the bare secret, since missing bytes count as 0 below.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>((i < a.size() ? a[i] : 0) ^ (i < b.size() ? b[i] : 0));
    return diff == 0;
}

std::optional<std::string> basicPassword(std::string_view authorization) {
    const std::string_view a = util::trimView(authorization);
    if (a.size() < 6 || util::upperAscii(a.substr(0, 6)) != "BASIC ") return std::nullopt;
    const std::string_view in = util::trimView(a.substr(6));
    static constexpr std::string_view chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string pair;
    unsigned v = 0;
    // Counts the bits ready beyond one whole byte. Over four characters it runs -2, 4, 2, 0 after
    // each addition, so the last three each give a byte and it is back at -8. Old high bits shift
    // out of v, and the 0xFF mask drops the rest.
    int bits = -8;
    size_t i = 0;
    for (; i < in.size() && in[i] != '='; ++i) {
        const size_t p = chars.find(in[i]);
        if (p == std::string_view::npos) return std::nullopt;
        v = (v << 6) | static_cast<unsigned>(p);
        bits += 6;
        if (bits >= 0) {
            pair.push_back(static_cast<char>((v >> bits) & 0xFF));
            bits -= 8;
        }
    }
    for (; i < in.size(); ++i)
        if (in[i] != '=') return std::nullopt; // padding only at the end
    const size_t colon = pair.find(':');
    // Cuts at the first colon, so the password itself may contain colons. Text without any colon
    // is taken as the password.
    return colon == std::string::npos ? pair : pair.substr(colon + 1);
}

namespace {
// The port is ignored and case does not matter. The PC's name counts only when the console serves
// other PCs.
bool hostAllowed(const AccessPolicy& p, const RequestHead& h) {
    const std::string name = util::upperAscii(hostName(h.host));
    if (name == "LOCALHOST") return true;
    if (!h.localAddress.empty() && name == util::upperAscii(h.localAddress)) return true;
    if (h.localLoopback && (name == "127.0.0.1" || name == "::1")) return true;
    return p.nonLoopback && !p.pcName.empty() && name == util::upperAscii(p.pcName);
}

std::optional<Role> roleOf(const AccessPolicy& p, const RequestHead& h, const Target& t) {
    // The header's password comes first; the "key" parameter is read only when the header gives
    // none or an empty one.
    std::string given = basicPassword(h.authorization).value_or("");
    if (given.empty()) given = t.param("key").value_or("");
    // The operator's secret is compared first, so if both passwords are the same, the caller
    // becomes an operator.
    if (p.operatorSecret && sameSecret(given, *p.operatorSecret)) return Role::Operator;
    if (p.viewerSecret && sameSecret(given, *p.viewerSecret)) return Role::Viewer;
    // A password that matched neither secret is refused only where a viewer's password is set.
    // Otherwise the caller falls through to the role below.
    if (p.viewerSecret) return std::nullopt;
    // Only this PC reaches it: everyone views, and commands unless an operator's password
    // was set.
    return p.operatorSecret ? Role::Viewer : Role::Operator;
}
} // namespace

Verdict judge(const AccessPolicy& policy, const RequestHead& head) {
    Verdict v;
    // Clears the target, so a refusal never carries a decoded path, even when parsing had
    // succeeded.
    auto answer = [&](int status, const char* reason) {
        v.status = status;
        v.reason = reason;
        v.target = {};
        return v;
    };
    auto target = parseTarget(head.target);
    if (!target) return answer(400, "That address is not one of the console's (a bad escape?).");
    v.target = std::move(*target);
    if (!hostAllowed(policy, head)) return answer(403, "This console answers to its own address only.");
    if (head.websocket && !head.origin.empty() && head.origin != "http://" + std::string(head.host))
        return answer(403, "A page of another site may not use the console.");
    const std::optional<Role> role = roleOf(policy, head, v.target);
    if (!role) return answer(401, "The Pitwire console needs its password.");
    v.role = *role;
    // Must come before the general method check, which would answer this POST with 405.
    if (!head.websocket && head.method == "POST" && v.target.path == kTrackUploadPath) {
        // An operator's upload, from this console's own page or a program (never a page of
        // another site, which a browser would let post a form here).
        if (!head.origin.empty() && head.origin != "http://" + std::string(head.host))
            return answer(403, "A page of another site may not use the console.");
        if (v.role != Role::Operator) return answer(403, "Only an operator imports a track's shape.");
        return v;
    }
    if (!head.websocket && head.method != "GET" && head.method != "HEAD")
        return answer(405, "The console's pages and API are read with GET.");
    return v;
}

// The caller must close held[evict] itself when evict is not -1. The new connection is not in the
// list yet, so the limits are tested with >=.
Admission admit(const std::vector<HeldConnection>& held, const std::string& address, bool loopback) {
    Admission a;
    // The oldest of the connections that wait for a head and match `which`.
    auto oldestWaiting = [&](auto which) {
        int best = -1;
        // The strict comparison keeps the earlier entry when two have waited equally long.
        for (size_t i = 0; i < held.size(); ++i)
            if (held[i].waitingForHead && which(held[i]) &&
                (best < 0 || held[i].waitingSince < held[static_cast<size_t>(best)].waitingSince))
                best = static_cast<int>(i);
        return best;
    };
    if (!loopback) {
        const auto same = [&](const HeldConnection& h) { return h.address == address; };
        if (std::count_if(held.begin(), held.end(), same) >= kMaxPerAddress) {
            // An address at its limit can push out only one of its own waiting connections. That
            // swaps one for one, so the total does not grow and need not be tested.
            a.evict = oldestWaiting(same);
            a.admit = a.evict >= 0;
            if (!a.admit)
                a.reason = "The Pitwire console serves " + std::to_string(kMaxPerAddress) +
                           " connections from one address at most.";
            return a;
        }
    }
    if (static_cast<int>(held.size()) >= kMaxConnections) {
        // Here a waiting connection from any address may be closed, this PC's own included. If all
        // of them have a request under way, the newcomer is turned away.
        a.evict = oldestWaiting([](const HeldConnection&) { return true; });
        a.admit = a.evict >= 0;
        if (!a.admit) a.reason = "The Pitwire console serves " + std::to_string(kMaxConnections) + " connections at most.";
        return a;
    }
    a.admit = true;
    return a;
}

} // namespace pitwire::console

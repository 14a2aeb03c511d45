// Fuzz target: bytes as the head of a request to the console, read as the console reads it
// (Beast's parser, its 16 KiB limit), then judged by the access policy as it stands on this
// PC and with passwords for other PCs; the room a connection gets among held ones made
// from the same bytes. Nothing may throw or crash, a verdict is one of the console's
// answers, and nothing is served to anyone without the password where one is needed.
#include "console/access_policy.h"
#include "util/strings.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdlib>

using namespace pitwire;
namespace http = boost::beast::http;

namespace {
void check(const console::Verdict& v, bool guarded, bool gavePassword) {
    if (v.status != 200 && v.status != 400 && v.status != 401 && v.status != 403 && v.status != 405) std::abort();
    if (v.status != 200) {
        if (v.reason.empty()) std::abort();
        return;
    }
    if (v.target.path.empty() || v.target.path.front() != '/' || !util::isUtf8(v.target.path)) std::abort();
    for (const auto& [name, value] : v.target.query)
        if (!util::isUtf8(name) || !util::isUtf8(value)) std::abort();
    if (guarded && !gavePassword) std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)console::percentDecode(bytes, true);
    (void)console::parseTarget(bytes);
    (void)console::basicPassword(bytes);

    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    parser.eager(false);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);
    if (!ec && parser.is_header_done()) {
        const auto& req = parser.get();
        console::RequestHead head;
        head.method = req.method_string();
        head.target = req.target();
        head.host = req[http::field::host];
        head.origin = req[http::field::origin];
        head.authorization = req[http::field::authorization];
        head.websocket = boost::beast::iequals(req[http::field::upgrade], "websocket");
        head.localAddress = "127.0.0.1";
        head.localLoopback = true;
        console::AccessPolicy open;
        check(console::judge(open, head), false, false);
        console::AccessPolicy guarded;
        guarded.viewerSecret = "look";
        guarded.operatorSecret = "drive";
        guarded.nonLoopback = true;
        guarded.pcName = "racepc";
        head.localAddress = "192.168.1.5";
        head.localLoopback = false;
        const console::Verdict v = console::judge(guarded, head);
        // The password given as the policy takes it: the Basic header's, else ?key=.
        const auto target = console::parseTarget(head.target);
        std::string given = console::basicPassword(head.authorization).value_or("");
        if (given.empty() && target) given = target->param("key").value_or("");
        check(v, true, given == "look" || given == "drive");
    }

    // Held connections from the bytes: their addresses and whether they wait for a head.
    std::vector<console::HeldConnection> held;
    for (size_t i = 0; i + 1 < size && held.size() < 40; i += 2)
        held.push_back({"10.0.0." + std::to_string(data[i] % 4), (data[i] & 0x80) != 0, (data[i + 1] & 1) != 0, data[i + 1]});
    const bool loopback = size > 0 && (data[0] & 1);
    const console::Admission a = console::admit(held, loopback ? "127.0.0.1" : "10.0.0.1", loopback);
    if (a.evict >= static_cast<int>(held.size()) || (a.evict >= 0 && !held[static_cast<size_t>(a.evict)].waitingForHead))
        std::abort();
    if (!a.admit && a.reason.empty()) std::abort();
    return 0;
}

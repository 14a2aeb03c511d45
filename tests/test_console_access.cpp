// Who may use the console, judged from request heads alone: tables of hostile and odd
// escapes, targets, Host and Origin headers and passwords, and the room a new connection
// gets among those held.
#include "console/access_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace pitwire::console;

// Feeds tables of input to the console's access functions and compares plain return values, so no
// socket or running server is needed. The tests climb from the pieces to the decisions: decoding
// one escaped text, taking a target, a host or a credential apart, judging a whole request head
// against a policy, and choosing what happens to a new connection. The escapes refused in the
// first two tests come back in the verdict table, where they must end in status 400. Each test
// builds its own data, so they can run in any order.
TEST(ConsoleAccess, PercentDecoding) {
    struct Case {
        const char* in;
        bool query;
        std::optional<std::string> out;
    };
    // A plus sign becomes a space only when it stands raw in a query: "a+b" gives "a b" there and
    // keeps its plus in a path, while "%2B" gives a real plus even in a query. The UTF-8 check
    // covers the decoded result and not just the escapes, so a raw 0xFF byte is refused too.
    const Case cases[] = {
        {"", false, ""},
        {"/api/cars/%31", false, "/api/cars/1"},
        {"a+b", true, "a b"},
        {"a+b", false, "a+b"},
        {"%2B%2b", true, "++"},
        {"caf%C3%A9", true, "café"},
        {"%zz", true, std::nullopt},
        {"%", true, std::nullopt},
        {"%4", true, std::nullopt},
        {"abc%", false, std::nullopt},
        {"%g0", true, std::nullopt},
        {"%0g", true, std::nullopt},
        {"%%41", true, std::nullopt},
        {"%00", true, std::nullopt},           // a NUL
        {"%C0%AF", false, std::nullopt},       // an overlong "/"
        {"%E0%80%AF", false, std::nullopt},    // another
        {"%ED%A0%80", true, std::nullopt},     // a surrogate
        {"%F4%90%80%80", true, std::nullopt},  // past U+10FFFF
        {"%C3", true, std::nullopt},           // a sequence cut short
        {"\xC3\xA9", true, "\xC3\xA9"},        // UTF-8 as it stands
        {"\xFF", true, std::nullopt},
    };
    // The results are optionals, so a refusal (nullopt) and a successful empty result ("") count
    // as different.
    for (const Case& c : cases) EXPECT_EQ(percentDecode(c.in, c.query), c.out) << c.in;
}

TEST(ConsoleAccess, TargetsAndCredentials) {
    // One target packs the odd forms together: an empty pair between the two ampersands, a
    // repeated key, a name without "=", a pair with an empty name, and a fragment. The pairs must
    // be split before they are decoded, or the "%26" in the first key would cut its value off
    // after "a".
    const auto t = parseTarget("/overlay/tower?rows=10&&key=a%26b+c&key=second&flag&=x#frag");
    // An assertion that ends the test, because the lines below dereference the optional.
    ASSERT_TRUE(t);
    EXPECT_EQ(t->path, "/overlay/tower");
    EXPECT_EQ(t->param("rows"), "10");
    EXPECT_EQ(t->param("key"), "a&b c"); // the first of two
    // A name given without a value reads as an empty string, which keeps it apart from the absent
    // name on the next line.
    EXPECT_EQ(t->param("flag"), "");
    EXPECT_EQ(t->param("none"), std::nullopt);
    // A bad escape spoils the whole target wherever it stands: in the path, in a parameter's value
    // or in a parameter's name, as in "/x?%4=1".
    for (const char* bad : {"", "api/state", "*", "http://evil.example/", "/?key=%zz", "/%", "/x?%4=1", "/x?a=%g0",
                            "/%C0%AF"})
        EXPECT_FALSE(parseTarget(bad)) << bad;

    EXPECT_EQ(hostName("127.0.0.1:50080"), "127.0.0.1");
    EXPECT_EQ(hostName("[::1]:80"), "::1");
    // A missing closing bracket still yields the address inside.
    EXPECT_EQ(hostName("[::1"), "::1");
    EXPECT_EQ(hostName(""), "");
    EXPECT_TRUE(isLoopbackAddress("127.0.0.2"));
    EXPECT_TRUE(isLoopbackAddress("LocalHost"));
    EXPECT_FALSE(isLoopbackAddress("0.0.0.0"));
    EXPECT_FALSE(isLoopbackAddress("not an address"));

    // "Basic " base64("user:pass").
    EXPECT_EQ(basicPassword("Basic dXNlcjpwYXNz"), "pass");
    // The scheme's case and extra spaces around the credentials make no difference.
    EXPECT_EQ(basicPassword("basic   dXNlcjpwYXNz  "), "pass");
    EXPECT_EQ(basicPassword("Basic OnNlY3JldA=="), "secret"); // no user name
    EXPECT_EQ(basicPassword("Basic bm9jb2xvbg=="), "nocolon");
    // "Basi" is shorter than the scheme's name, and "ab=c" has its padding in the middle; both
    // must give no password, not an empty one.
    for (const char* bad : {"", "Bearer abc", "Basic", "Basic ***", "Basic ab=c", "Basi"})
        EXPECT_FALSE(basicPassword(bad)) << bad;
    EXPECT_TRUE(sameSecret("drive s3cret", "drive s3cret"));
    // A secret that matches as far as it goes but is one character short must not pass.
    EXPECT_FALSE(sameSecret("drive s3cret", "drive s3cre"));
    EXPECT_FALSE(sameSecret("", "x"));
}

// Request heads against policies: served (with its role), or the answer and its status.
TEST(ConsoleAccess, Verdicts) {
    AccessPolicy open; // on 127.0.0.1, no passwords
    AccessPolicy guarded;
    guarded.viewerSecret = "look";
    guarded.operatorSecret = "drive";
    guarded.nonLoopback = true;
    // The table sends this name as "RacePC:50080" and expects it to be served, so the comparison
    // ignores case and the port.
    guarded.pcName = "racepc";
    const std::string basicLook = "Basic dmlld2VyOmxvb2s=";   // viewer:look
    const std::string basicDrive = "Basic b3A6ZHJpdmU=";      // op:drive
    struct Case {
        const char* what;
        const AccessPolicy* policy;
        RequestHead head;
        int status;
        // Compared only in rows expecting 200, so the refused rows leave it at its default.
        Role role = Role::Operator;
    };
    // The defaults describe a request that arrived on loopback; rows for the guarded policy pass
    // the LAN address and false instead.
    auto head = [](const char* method, const char* target, const char* host, std::string local = "127.0.0.1",
                   bool loopback = true) {
        RequestHead h;
        h.method = method;
        h.target = target;
        h.host = host;
        h.localAddress = std::move(local);
        h.localLoopback = loopback;
        return h;
    };
    // Takes the head by value and returns the changed copy, so a row can set extra fields inside
    // the table's initializer.
    auto with = [](RequestHead h, auto f) {
        f(h);
        return h;
    };
    const Case cases[] = {
        {"a page on this PC", &open, head("GET", "/", "127.0.0.1:50080"), 200, Role::Operator},
        {"by name", &open, head("GET", "/api/state", "localhost:50080"), 200},
        {"a bad escape in the query", &open, head("GET", "/?key=%zz", "127.0.0.1:50080"), 400},
        {"a lone percent", &open, head("GET", "/?key=%", "127.0.0.1:50080"), 400},
        {"half an escape", &open, head("GET", "/?key=%4", "127.0.0.1:50080"), 400},
        {"not hex", &open, head("GET", "/%g0", "127.0.0.1:50080"), 400},
        {"an overlong escape in the path", &open, head("GET", "/overlay%C0%AFtower", "127.0.0.1:50080"), 400},
        {"no path", &open, head("GET", "*", "127.0.0.1:50080"), 400},
        {"a rebinding name", &open, head("GET", "/", "evil.example:50080"), 403},
        {"no Host", &open, head("GET", "/", ""), 403},
        {"this PC's name without Bind", &open, head("GET", "/", "racepc"), 403},
        {"a POST", &open, head("POST", "/api/state", "127.0.0.1"), 405},
        {"a page of another site", &open,
         with(head("GET", "/ws", "127.0.0.1:50080"),
              [](RequestHead& h) {
                  h.websocket = true;
                  h.origin = "http://evil.example";
              }),
         403},
        {"its own page's WebSocket", &open,
         with(head("GET", "/ws", "127.0.0.1:50080"),
              [](RequestHead& h) {
                  h.websocket = true;
                  // Matches the Host header with its port, which is what separates this row from
                  // the 403 above it.
                  h.origin = "http://127.0.0.1:50080";
              }),
         200},
        {"no password", &guarded, head("GET", "/api/state", "192.168.1.5", "192.168.1.5", false), 401},
        {"a wrong one", &guarded,
         with(head("GET", "/", "192.168.1.5", "192.168.1.5", false), [](RequestHead& h) { h.authorization = "Basic eDp5"; }),
         401},
        {"a viewer", &guarded,
         with(head("GET", "/", "192.168.1.5", "192.168.1.5", false), [&](RequestHead& h) { h.authorization = basicLook; }),
         200, Role::Viewer},
        {"an operator", &guarded,
         with(head("GET", "/", "RacePC:50080", "192.168.1.5", false), [&](RequestHead& h) { h.authorization = basicDrive; }),
         200, Role::Operator},
        {"a key in the query", &guarded, head("GET", "/overlay/tower?key=look", "192.168.1.5", "192.168.1.5", false), 200,
         Role::Viewer},
        {"an escaped key", &guarded, head("GET", "/overlay/tower?key=%6Cook", "192.168.1.5", "192.168.1.5", false), 200,
         Role::Viewer},
        {"a bad escape before any password", &guarded, head("GET", "/?key=%zz", "192.168.1.5", "192.168.1.5", false), 400},
    };
    for (const Case& c : cases) {
        const Verdict v = judge(*c.policy, c.head);
        EXPECT_EQ(v.status, c.status) << c.what << ": " << v.reason;
        if (c.status == 200) {
            EXPECT_EQ(v.role, c.role) << c.what;
        } else {
            EXPECT_FALSE(v.reason.empty()) << c.what;
        }
    }
    // Only this PC reaches a console without a viewers' password; with only an operator's,
    // everyone else views.
    AccessPolicy operatorOnly;
    operatorOnly.operatorSecret = "drive";
    // The same loopback request under the policy with no passwords is an Operator; setting an
    // operator's password alone lowers it to Viewer until the key is given.
    EXPECT_EQ(judge(operatorOnly, head("GET", "/", "127.0.0.1")).role, Role::Viewer);
    EXPECT_EQ(judge(operatorOnly, head("GET", "/?key=drive", "127.0.0.1")).role, Role::Operator);
}

// Room for a new connection: 32 in all, 8 from any other PC, this PC's own not held to that;
// where there is none, the one that has waited longest for its head makes room.
TEST(ConsoleAccess, RoomForANewConnection) {
    // Entry i gets the time since + i, so within one batch the first entry has waited longest and
    // no two tie.
    auto many = [](int n, const std::string& address, bool loopback, bool waiting, uint64_t since = 0) {
        std::vector<HeldConnection> v;
        for (int i = 0; i < n; ++i) v.push_back({address, loopback, waiting, since + static_cast<uint64_t>(i)});
        return v;
    };
    // Entries of b land after those of a, so their indexes shift by a's size; the expected evict
    // values count on this.
    auto plus = [](std::vector<HeldConnection> a, const std::vector<HeldConnection>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* what;
        std::vector<HeldConnection> held;
        std::string address;
        bool loopback;
        bool admit;
        // An index into held, or -1 when nobody has to go.
        int evict;
    };
    const Case cases[] = {
        {"the first", {}, "127.0.0.1", true, true, -1},
        {"this PC's ninth", many(8, "127.0.0.1", true, false), "127.0.0.1", true, true, -1},
        {"another PC's ninth page", many(8, "10.0.0.7", false, false), "10.0.0.7", false, false, -1},
        {"another PC's ninth, one of its eight slow", plus(many(7, "10.0.0.7", false, false), many(1, "10.0.0.7", false, true, 50)),
         "10.0.0.7", false, true, 7},
        {"a second PC beside the first's eight", many(8, "10.0.0.7", false, false), "10.0.0.8", false, true, -1},
        {"full of pages", many(32, "127.0.0.1", true, false), "127.0.0.1", true, false, -1},
        {"full of slow heads: the oldest makes room", many(32, "127.0.0.1", true, true, 100), "127.0.0.1", true, true, 0},
        {"full, four PCs' slow heads and pages", plus(many(24, "127.0.0.1", true, false), plus(many(4, "10.0.0.1", false, true, 9),
                                                                                               many(4, "10.0.0.2", false, true, 3))),
         "127.0.0.1", true, true, 28},
    };
    for (const Case& c : cases) {
        const Admission a = admit(c.held, c.address, c.loopback);
        EXPECT_EQ(a.admit, c.admit) << c.what;
        EXPECT_EQ(a.evict, c.evict) << c.what;
        if (!c.admit) {
            // A refusal has to name the limit that was reached, so its wording is checked as well
            // as the decision.
            EXPECT_NE(a.reason.find("at most"), std::string::npos) << c.what;
        }
    }
}

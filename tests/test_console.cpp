// The browser console's server against a client of the test's own: the JSON documents
// against tables of their fields, the pages' messages and the engine's answers, the access
// rules (passwords, Host, Origin), and the limits (message and request sizes, a page that
// stops reading, the number of connections).
#include "console/console_server.h"
#include "console_client.h"
#include "engine/engine.h"
#include "engine_helpers.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <set>

using namespace pitwire;
using engine::Engine;
using engine::Switch;
using engine::Text;
using nlohmann::json;

namespace {
// An engine with a session of two cars and its console on a port of its own.
struct Console {
    std::string dir;
    model::ScoringModel model;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<console::ConsoleServer> server;

    explicit Console(const std::string& name, const std::string& viewer = {}, const std::string& op = {}) {
        dir = test::freshDir(name);
        engine::ControlValues c = test::quietControls();
        c.text(Text::ConsolePort) = "0";
        if (!viewer.empty()) {
            std::ofstream(dir + "/viewer.pw") << viewer << "\n";
            c.text(Text::ViewerPasswordFile) = dir + "/viewer.pw";
        }
        if (!op.empty()) {
            std::ofstream(dir + "/operator.pw") << op << "\r\n";
            c.text(Text::OperatorPasswordFile) = dir + "/operator.pw";
        }
        engine = std::make_unique<Engine>(test::engineOptions(dir, "pw_console_" + name + std::to_string(::getpid())), c, model);
        {
            std::lock_guard<std::mutex> g(model.lock);
            model.session.preamble = "R2.X";
            model.session.SessionType = "Race";
            model.session.TrackName = "Pitwire, Raceway";
            model.session.TrackLength = 2.5;
            model.cars.resize(3);
            for (int i = 1; i < 3; ++i) {
                auto& car = model.cars[static_cast<size_t>(i)];
                car.CarIDX = i;
                car.CarNumber = std::to_string(10 + i);
                car.UserName = "Driver " + std::to_string(i);
                car.Position = i;
                car.LapTime = 834560;
                car.liveLapDistPct = 0.25f * static_cast<float>(i);
            }
            model.scoreboard = {0, 1, 2};
        }
        engine->startLoop();
        engine->call([&] { engine->FormCreate(); });
        server = std::make_unique<console::ConsoleServer>(*engine);
        test::waitUntil([&] { return server->port() != 0; });
    }
    ~Console() {
        server.reset();
        engine->call([&] { engine->FormClose(); });
        engine->stopLoop();
    }
    uint16_t port() const { return server->port(); }
};

std::set<std::string> keysOf(const json& o) {
    std::set<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.insert(it.key());
    return k;
}
} // namespace

// The API's documents, field by field (docs/CONSOLE.md lists them with their units).
TEST(Console, TheJsonDocuments) {
    Console c("console_docs");
    ASSERT_NE(c.port(), 0);
    const test::Reply state = test::request(c.port(), "/api/state");
    ASSERT_EQ(state.status, 200);
    EXPECT_EQ(state.header("Content-Type"), "application/json");
    const json doc = json::parse(state.body);
    EXPECT_EQ(keysOf(doc), (std::set<std::string>{"session", "clock", "cars", "standings", "feeds", "engine"}));
    EXPECT_EQ(keysOf(doc["session"]), (std::set<std::string>{"session", "run", "name", "type", "totalLaps", "track", "classes"}));
    EXPECT_EQ(doc["session"]["track"]["name"], "Pitwire, Raceway");
    EXPECT_EQ(keysOf(doc["clock"]),
              (std::set<std::string>{"session", "sessionTime", "timeRemaining", "lapsRemaining", "timeOfDay", "trackStatus"}));
    const std::set<std::string> carFields = {"car",        "number",        "name",     "first",   "last",
                                             "team",       "class",         "classIndex", "position", "classPosition",
                                             "laps",       "lastLap",       "bestLap",  "bestLapNumber", "gapToLeader",
                                             "lapsToLeader", "gapToNext",   "lapsToNext", "pitStops", "status",
                                             "pitRoad",    "lapFraction",   "speed",    "rpm",     "gear",
                                             "lastLine",   "service"};
    ASSERT_EQ(doc["cars"].size(), 2u);
    for (const auto& car : doc["cars"]) EXPECT_EQ(keysOf(car), carFields);
    EXPECT_EQ(doc["cars"][0]["lastLap"], 83.456);
    EXPECT_EQ(doc["cars"][1]["lapFraction"], 0.5);
    EXPECT_EQ(doc["standings"], json::array({1, 2}));
    ASSERT_EQ(doc["feeds"].size(), 3u);
    EXPECT_EQ(keysOf(doc["feeds"][0]),
              (std::set<std::string>{"name", "caption", "switch", "portEdit", "listening", "port", "offBecause", "clients"}));
    EXPECT_EQ(doc["feeds"][1]["name"], "rOVUR");
    EXPECT_TRUE(doc["feeds"][0]["listening"]);

    const test::Reply car = test::request(c.port(), "/api/cars/2");
    ASSERT_EQ(car.status, 200);
    std::set<std::string> withHistory = carFields;
    withHistory.insert({"splits", "lapChart"});
    const json carDoc = json::parse(car.body);
    EXPECT_EQ(keysOf(carDoc), withHistory);
    EXPECT_TRUE(carDoc["laps"].is_number()) << "the laps completed, not the car's history";
    EXPECT_EQ(test::request(c.port(), "/api/cars/9").status, 404);
    EXPECT_EQ(test::request(c.port(), "/api/cars/x").status, 404);
    EXPECT_EQ(test::request(c.port(), "/nothing").status, 404);
    // Every asset comes from the program itself.
    for (const char* path : {"/", "/console.js", "/style.css", "/overlay/tower", "/overlay/map", "/uPlot.iife.min.js"}) {
        const test::Reply r = test::request(c.port(), path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_GT(r.body.size(), 100u) << path;
    }
}

// A page opens with the whole picture, a change made by one page reaches the other, a
// question goes to the page that asked and its answer is the engine's, a change is stored.
TEST(Console, PagesSeeEachOthersChangesAndAnswerQuestions) {
    Console c("console_pages");
    test::Page a(c.port()), b(c.port());
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(b.open());
    const auto snap = a.nextOf("snapshot");
    ASSERT_TRUE(snap);
    EXPECT_EQ((*snap)["role"], "operator");
    EXPECT_EQ((*snap)["controls"]["ckLogging"], false);
    EXPECT_EQ((*snap)["controls"]["Console.Port"], "0");
    EXPECT_EQ((*snap)["grid"]["cols"], 25);
    ASSERT_TRUE(b.nextOf("snapshot"));
    ASSERT_TRUE(a.send(json{{"type", "set"}, {"id", "ckLogging"}, {"value", true}}));
    bool seen = false;
    for (int i = 0; i < 50 && !seen; ++i) {
        const auto m = b.nextOf("update");
        ASSERT_TRUE(m);
        seen = m->contains("controls") && (*m)["controls"]["ckLogging"] == true;
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(c.engine->controls().on(Switch::Logging));
    std::ifstream ini(c.dir + "/pitwire.ini");
    const std::string stored((std::istreambuf_iterator<char>(ini)), {});
    EXPECT_NE(stored.find("ckLogging=1"), std::string::npos) << stored;

    // Reset Data asks the page that pressed it; No sends nothing, and the other page is not asked.
    ASSERT_TRUE(a.send(json{{"type", "command"}, {"name", "resetData"}}));
    const auto q = a.nextOf("question");
    ASSERT_TRUE(q);
    EXPECT_EQ((*q)["text"], engine::questionText(engine::Question::ResetData));
    ASSERT_TRUE(a.send(json{{"type", "answer"}, {"id", (*q)["id"]}, {"yes", true}}));
    ASSERT_TRUE(test::waitUntil([&] {
        std::lock_guard<std::mutex> g(c.model.lock);
        return c.model.session.preamble == "X.X";
    }));
    // Unknown or broken messages are refused, never a crash.
    for (const std::string& bad : {std::string("not json"), std::string("{}"), json{{"type", "set"}, {"id", "nope"}, {"value", 1}}.dump(),
                                  json{{"type", "command"}, {"name", "format"}}.dump()}) {
        ASSERT_TRUE(a.send(bad));
        const auto r = a.nextOf("refused");
        ASSERT_TRUE(r) << bad;
    }
}

// Passwords: with both set, nothing is served without one, a viewer views and is refused
// commands, an operator commands; Host must name this server, a page's Origin its own.
TEST(Console, AccessNeedsItsPasswordAndItsOwnOrigin) {
    Console c("console_access", "look", "drive s3cret");
    const uint16_t p = c.port();
    EXPECT_EQ(test::request(p, "/api/state").status, 401);
    EXPECT_NE(test::request(p, "/").header("WWW-Authenticate").find("Basic"), std::string::npos);
    EXPECT_EQ(test::request(p, "/api/state", {{"Authorization", test::basicAuth("guess")}}).status, 401);
    EXPECT_EQ(test::request(p, "/api/state", {{"Authorization", test::basicAuth("look")}}).status, 200);
    EXPECT_EQ(test::request(p, "/overlay/tower?rows=5&key=look").status, 200);
    EXPECT_EQ(test::request(p, "/api/state", {{"Authorization", test::basicAuth("drive s3cret")}}).status, 200);
    EXPECT_EQ(test::request(p, "/api/state", {{"Host", "evil.example:" + std::to_string(p)},
                                              {"Authorization", test::basicAuth("look")}}).status,
              403);
    EXPECT_EQ(test::request(p, "/api/state", {{"Host", "localhost:" + std::to_string(p)},
                                              {"Authorization", test::basicAuth("look")}}).status,
              200);
    // Neither password is ever said.
    for (const auto& l : c.engine->debugLines()) {
        EXPECT_EQ(l.find("look"), std::string::npos) << l;
        EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
    }

    const std::string own = "http://127.0.0.1:" + std::to_string(p);
    auto upgrade = [&](const std::string& origin, const std::string& password) {
        std::vector<std::pair<std::string, std::string>> h = {{"Upgrade", "websocket"},
                                                               {"Connection", "Upgrade"},
                                                               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                               {"Sec-WebSocket-Version", "13"},
                                                               {"Origin", origin}};
        if (!password.empty()) h.emplace_back("Authorization", test::basicAuth(password));
        return test::request(p, "/ws", h).status;
    };
    // A page of another web site (open in the operator's browser) cannot drive the console.
    EXPECT_EQ(upgrade("http://evil.example", "drive s3cret"), 403);
    EXPECT_EQ(upgrade(own, ""), 401);
    EXPECT_FALSE(test::Page(p, {{"Origin", "http://evil.example"}, {"Authorization", test::basicAuth("look")}}).open());

    test::Page viewer(p, {{"Origin", own}, {"Authorization", test::basicAuth("look")}});
    ASSERT_TRUE(viewer.open());
    EXPECT_EQ((*viewer.nextOf("snapshot"))["role"], "viewer");
    ASSERT_TRUE(viewer.send(json{{"type", "set"}, {"id", "ckLogging"}, {"value", true}}));
    const auto refused = viewer.nextOf("refused");
    ASSERT_TRUE(refused);
    EXPECT_NE((*refused)["message"].get<std::string>().find("Only an operator"), std::string::npos);
    test::Page op(p, {{"Origin", own}, {"Authorization", test::basicAuth("drive s3cret")}});
    ASSERT_TRUE(op.open());
    EXPECT_EQ((*op.nextOf("snapshot"))["role"], "operator");
    ASSERT_TRUE(op.send(json{{"type", "set"}, {"id", "ckLogging"}, {"value", true}}));
    EXPECT_TRUE(test::waitUntil([&] { return c.engine->controls().on(Switch::Logging); }));
    EXPECT_FALSE(c.engine->controls().on(Switch::ByRank) == false); // the viewer's try changed nothing else
}

// The limits: a message over 64 KiB closes its page, so does a request over it; a page
// that stops reading is closed while another goes on receiving its ten updates a second;
// past 32 connections the console says so and closes.
TEST(Console, LimitsKeepThePagesGoing) {
    Console c("console_limits");
    const uint16_t p = c.port();
    {
        test::Page big(p);
        ASSERT_TRUE(big.open());
        ASSERT_TRUE(big.nextOf("snapshot"));
        big.send(std::string(100 * 1024, 'x'));
        EXPECT_TRUE(big.closes());
    }
    EXPECT_EQ(test::request(p, "/api/state", {}, "POST", std::string(100 * 1024, 'x')).status, 413);

    // A stalled page: it never reads, with a small receive buffer; another reads all along.
    test::Page stalled(p, {}, 4096);
    ASSERT_TRUE(stalled.open());
    test::Page reader(p);
    ASSERT_TRUE(reader.open());
    ASSERT_TRUE(reader.nextOf("snapshot"));
    std::atomic<int> updates{0};
    std::atomic<bool> reading{true}, readerEnded{false};
    std::thread readerThread([&] {
        while (reading && reader.nextOf("update", 3000)) ++updates;
        readerEnded = true;
    });
    // Long debug lines, a batch a push, until the stalled page has more than the system's
    // buffers and 1 MiB behind them waiting, and it has taken nothing for 3 s.
    const std::string line(8000, 'd');
    for (int batch = 0; batch < 200 && !test::debugContains(*c.engine, "stopped reading"); ++batch) {
        const int seen = updates;
        for (int i = 0; i < 20; ++i) c.engine->debug(line);
        ASSERT_TRUE(test::waitUntil([&] { return updates > seen; })) << "batch " << batch << (readerEnded ? ", the reader's wait ended" : "") << "\n" << test::debugTail(*c.engine);
    }
    ASSERT_TRUE(test::waitUntil([&] { return test::debugContains(*c.engine, "stopped reading (more than 1 MiB unsent, none taken for 3 s); closed."); }));
    // The reader goes on with its ten updates a second.
    const int before = updates;
    EXPECT_TRUE(test::waitUntil([&] { return updates >= before + 20; }));
    reading = false;
    readerThread.join();

    // 32 connections at most: the reader and 31 more; the next is refused with a reason.
    // (The pages closed above free their places once their sockets' last operations have
    // ended, which may be a moment after the close: a page refused meanwhile is tried again.)
    std::vector<std::unique_ptr<test::Page>> more;
    for (int i = 0; i < 31; ++i)
        ASSERT_TRUE(test::waitUntil([&] {
            auto page = std::make_unique<test::Page>(p);
            if (!page->open()) return false;
            more.push_back(std::move(page));
            return true;
        })) << "page " << i;
    test::Reply last;
    ASSERT_TRUE(test::waitUntil([&] {
        last = test::request(p, "/api/state");
        return last.status == 503 && last.body.find("32 connections at most") != std::string::npos;
    })) << last.status << " " << last.body.substr(0, 80);
    more.clear();
    EXPECT_TRUE(test::waitUntil([&] { return test::request(p, "/api/state").status == 200; }));
}

// A busy port is said and tried again until it is free; a program started from the desktop
// opens its console in the browser once, when it first listens (OpenBrowser), and not
// again when the console listens anew. The tries come often here: between the port's
// release and the next try, a test beside this one could take it.
TEST(Console, ABusyPortIsTriedAgainAndTheBrowserOpensOnce) {
    Console first("console_busy1");
    model::ScoringModel m;
    engine::ControlValues v = test::quietControls();
    v.text(Text::ConsolePort) = std::to_string(first.port());
    v.on(Switch::OpenBrowser) = true;
    Engine e(test::engineOptions(test::freshDir("console_busy2"), "pw_console_busy2"), v, m);
    e.startLoop();
    e.call([&] { e.FormCreate(); });
    std::mutex opened_mutex;
    std::vector<std::string> opened;
    console::ConsoleOptions options;
    options.retryEvery = std::chrono::milliseconds(50);
    options.openBrowser = [&](const std::string& url) {
        std::lock_guard<std::mutex> g(opened_mutex);
        opened.push_back(url);
    };
    const auto openedNow = [&] {
        std::lock_guard<std::mutex> g(opened_mutex);
        return opened;
    };
    auto second = std::make_unique<console::ConsoleServer>(e, options);
    ASSERT_TRUE(test::waitUntil([&] { return test::debugContains(e, "Console off: cannot listen on 127.0.0.1:"); }));
    EXPECT_TRUE(test::debugContains(e, "(port in use); trying again every 50 ms."));
    EXPECT_TRUE(test::waitUntil([&] { return e.state().consoleState.find("port in use") != std::string::npos; }));
    EXPECT_TRUE(openedNow().empty()) << "nothing to open while it does not listen";
    const uint16_t port = first.port();
    first.server.reset();
    ASSERT_TRUE(test::waitUntil([&] { return second->port() == port; }, 15000));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_TRUE(test::waitUntil([&] { return e.state().consoleState == url; })) << e.state().consoleState;
    EXPECT_EQ(openedNow(), std::vector<std::string>{url});
    engine::Command moved = engine::Command::setText(Text::ConsolePort, "0");
    moved.on = true; // committed, as the console's own edits are
    e.command(std::move(moved));
    ASSERT_TRUE(test::waitUntil([&] { return second->port() != 0 && second->port() != port; }));
    EXPECT_EQ(openedNow().size(), 1u);
    second.reset();
    e.call([&] { e.FormClose(); });
    e.stopLoop();
}

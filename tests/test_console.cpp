// The browser console's server against a client of the test's own: the JSON documents
// against tables of their fields, the pages' messages and the engine's answers, the access
// rules (passwords, Host, Origin), and the limits (message and request sizes, a page that
// stops reading, the number of connections).
#include "console/console_server.h"
#include "console_client.h"
#include "engine/engine.h"
#include "engine_helpers.h"
#include "ibt_writer.h"
#include "process_memory.h"
#include "wait.h"
#include "world.h"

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
    std::unique_ptr<Engine> engine;
    model::ScoringModel& model;
    std::unique_ptr<console::ConsoleServer> server;

    // The controls of a console on a port of its own, with the passwords given.
    static engine::ControlValues controlsIn(const std::string& dir, const std::string& viewer, const std::string& op) {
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
        return c;
    }

    explicit Console(const std::string& name, const std::string& viewer = {}, const std::string& op = {},
                     console::ConsoleOptions options = {}, int cars = 2)
        : dir(test::freshDir(name)),
          engine(std::make_unique<Engine>(test::engineOptions(dir, "pw_console_" + name + std::to_string(::getpid())),
                                          controlsIn(dir, viewer, op))),
          model(engine->scoringModel()) {
        {
            std::lock_guard<std::mutex> g(model.lock);
            model.session.preamble = "R2.X";
            model.session.SessionType = "Race";
            model.session.TrackName = "Pitwire, Raceway";
            model.session.TrackLength = 2.5;
            model.cars.resize(static_cast<size_t>(cars + 1));
            model.scoreboard = {0};
            for (int i = 1; i <= cars; ++i) {
                auto& car = model.cars[static_cast<size_t>(i)];
                car.CarIDX = i;
                car.CarNumber = std::to_string(10 + i);
                car.UserName = "Driver " + std::to_string(i);
                car.Position = i;
                car.LapTime = 834560;
                car.liveLapDistPct = 0.25f * static_cast<float>(i);
                model.scoreboard.push_back(i);
            }
        }
        engine->startLoop();
        engine->call([&] { engine->FormCreate(); });
        server = std::make_unique<console::ConsoleServer>(*engine, options);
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
    EXPECT_EQ(keysOf(doc), (std::set<std::string>{"session", "clock", "cars", "standings", "feeds", "engine", "stateFile"}));
    EXPECT_EQ(keysOf(doc["session"]), (std::set<std::string>{"session", "run", "name", "type", "totalLaps", "track", "classes"}));
    EXPECT_EQ(doc["session"]["track"]["name"], "Pitwire, Raceway");
    EXPECT_EQ(keysOf(doc["clock"]),
              (std::set<std::string>{"session", "sessionTime", "timeRemaining", "lapsRemaining", "timeOfDay", "trackStatus"}));
    const std::set<std::string> carFields = {"car",        "number",        "name",     "first",   "last",
                                             "team",       "class",         "classIndex", "position", "classPosition",
                                             "laps",       "lastLap",       "bestLap",  "bestLapNumber", "gapToLeader",
                                             "lapsToLeader", "gapToNext",   "lapsToNext", "pitStops", "status",
                                             "pitRoad",    "lapFraction",   "speed",    "rpm",     "gear",
                                             "lastLine",   "service",       "grid",     "livePosition",
                                             "classColor", "classGapToLeader", "classLapsToLeader", "classGapToNext",
                                             "classLapsToNext"};
    ASSERT_EQ(doc["cars"].size(), 2u);
    for (const auto& car : doc["cars"]) EXPECT_EQ(keysOf(car), carFields);
    EXPECT_EQ(doc["cars"][0]["lastLap"], 83.456);
    EXPECT_EQ(doc["cars"][1]["lapFraction"], 0.5);
    EXPECT_EQ(doc["standings"], json::array({1, 2}));
    ASSERT_EQ(doc["feeds"].size(), 3u);
    EXPECT_EQ(keysOf(doc["feeds"][0]),
              (std::set<std::string>{"name", "caption", "switch", "portEdit", "listening", "port", "offBecause", "clients",
                                    "closedForNotReading"}));
    EXPECT_EQ(doc["feeds"][1]["name"], "rOVUR");
    EXPECT_TRUE(doc["feeds"][0]["listening"]);

    const test::Reply car = test::request(c.port(), "/api/cars/2");
    ASSERT_EQ(car.status, 200);
    std::set<std::string> withHistory = carFields;
    withHistory.insert({"splits", "lapChart", "lapCharts", "drivers", "stints"});
    const json carDoc = json::parse(car.body);
    EXPECT_EQ(keysOf(carDoc), withHistory);
    EXPECT_TRUE(carDoc["laps"].is_number()) << "the laps completed, not the car's history";
    EXPECT_EQ(test::request(c.port(), "/api/cars/9").status, 404);
    EXPECT_EQ(test::request(c.port(), "/api/cars/x").status, 404);
    EXPECT_EQ(test::request(c.port(), "/nothing").status, 404);
    // The classification now, each row with its fields.
    const test::Reply results = test::request(c.port(), "/api/results");
    ASSERT_EQ(results.status, 200);
    const json res = json::parse(results.body);
    EXPECT_EQ(res["schema"], 1);
    EXPECT_EQ(res["kind"], "race");
    ASSERT_EQ(res["rows"].size(), 2u);
    EXPECT_EQ(keysOf(res["rows"][0]),
              (std::set<std::string>{"position", "classPosition", "car", "number", "driver", "team", "class", "laps",
                                    "totalTime", "gap", "interval", "classGap", "bestLap", "bestLapNumber", "lastLap",
                                    "pitStops", "incidents", "status", "outReason", "penalties", "drivers", "stints"}));
    EXPECT_EQ(keysOf(res), (std::set<std::string>{"schema", "kind", "final", "session", "lapsToGo", "rows", "penalties", "finals"}));
    EXPECT_EQ(keysOf(res["session"]), (std::set<std::string>{"id", "number", "type", "name", "track", "trackMiles", "date"}));
    EXPECT_TRUE(res["lapsToGo"].is_null()) << "a race of laps";
    EXPECT_EQ(res["finals"], json::array());
    EXPECT_EQ(test::request(c.port(), "/api/results/sessions").body, "[]");
    EXPECT_EQ(test::request(c.port(), "/api/results/0").status, 404);
    EXPECT_EQ(test::request(c.port(), "/api/results/0/csv").status, 404);
    EXPECT_EQ(test::request(c.port(), "/api/results/x").status, 404);
    EXPECT_TRUE(res["rows"][0]["gap"].is_null());
    // Race control's log, empty before any input: its count of changes and no event; the
    // query's numbers are numbers.
    const test::Reply events = test::request(c.port(), "/api/events?since=0&car=2");
    ASSERT_EQ(events.status, 200);
    EXPECT_EQ(json::parse(events.body), json::parse(R"({"version":0,"events":[]})"));
    EXPECT_EQ(test::request(c.port(), "/api/events?since=x").status, 400);
    EXPECT_EQ(test::request(c.port(), "/api/events?car=-").status, 400);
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

// A penalty given from a page reorders the classification and goes into race control's log;
// withdrawn, the order is back; a penalty of no car or no kind is refused with its reason.
TEST(Console, APenaltyFromAPageReordersTheResults) {
    Console c("console_penalty");
    {
        std::lock_guard<std::mutex> g(c.model.lock);
        c.model.session.SessionID = 4242;
        c.model.session.SessionNumber = 2;
        for (int i = 1; i <= 2; ++i) {
            c.model.cars[static_cast<size_t>(i)].liveLapsComplete = 5;
            c.model.cars[static_cast<size_t>(i)].ElapsedTime = 4000000 + (i - 1) * 5000; // 400 s, 400.5 s
        }
    }
    const auto order = [&] {
        std::string o;
        const json doc = json::parse(test::request(c.port(), "/api/results").body);
        for (const auto& r : doc["rows"]) o += r["number"].get<std::string>() + " ";
        return o;
    };
    ASSERT_EQ(order(), "11 12 ");
    test::Page page(c.port());
    ASSERT_TRUE(page.open());
    ASSERT_TRUE(page.nextOf("snapshot"));
    ASSERT_TRUE(page.send(json{{"type", "penalty"}, {"car", 1}, {"kind", "time"}, {"seconds", 1}, {"reason", "Track limits"},
                               {"steward", "Ann"}}));
    ASSERT_TRUE(test::waitUntil([&] { return order() == "12 11 "; }));
    const json given = json::parse(test::request(c.port(), "/api/results").body)["penalties"];
    ASSERT_EQ(given.size(), 1u);
    EXPECT_EQ(given[0]["reason"], "Track limits");
    const json log = json::parse(test::request(c.port(), "/api/events").body)["events"];
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["kind"], "penalty");
    EXPECT_EQ(log[0]["what"], "time");
    EXPECT_EQ(log[0]["previous"], "Ann");
    ASSERT_TRUE(page.send(json{{"type", "withdrawPenalty"}, {"id", given[0]["id"]}}));
    ASSERT_TRUE(test::waitUntil([&] { return order() == "11 12 "; }));
    const struct {
        json msg;
        const char* why;
    } refused[] = {
        {{{"type", "penalty"}, {"car", 9}, {"kind", "time"}, {"seconds", 1}}, "There is no car 9 in the session."},
        {{{"type", "penalty"}, {"car", 1}, {"kind", "fine"}}, "A penalty's kind is time, laps, positions, driveThrough, stopAndGo or disqualify."},
        {{{"type", "penalty"}, {"car", 1}, {"kind", "time"}}, "A time penalty needs its seconds."},
        {{{"type", "withdrawPenalty"}, {"id", 1}}, "There is no penalty 1 to withdraw."},
    };
    for (const auto& r : refused) {
        ASSERT_TRUE(page.send(r.msg));
        const auto answer = page.nextOf("refused");
        ASSERT_TRUE(answer) << r.msg.dump();
        EXPECT_EQ((*answer)["message"], r.why);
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
    // Nor may it mark an event of race control's log.
    ASSERT_TRUE(viewer.send(json{{"type", "annotate"}, {"id", 1}, {"reviewed", true}}));
    const auto notMarked = viewer.nextOf("refused");
    ASSERT_TRUE(notMarked);
    EXPECT_NE((*notMarked)["message"].get<std::string>().find("Only an operator"), std::string::npos);
    test::Page op(p, {{"Origin", own}, {"Authorization", test::basicAuth("drive s3cret")}});
    ASSERT_TRUE(op.open());
    EXPECT_EQ((*op.nextOf("snapshot"))["role"], "operator");
    // An operator's mark of an event the log does not have, or of the wrong type, is refused.
    ASSERT_TRUE(op.send(json{{"type", "annotate"}, {"id", 99}, {"reviewed", true}}));
    const auto noEvent = op.nextOf("refused");
    ASSERT_TRUE(noEvent);
    EXPECT_EQ((*noEvent)["message"], "There is no event 99 in race control's log.");
    ASSERT_TRUE(op.send(json{{"type", "annotate"}, {"id", 99}, {"note", 5}}));
    const auto badNote = op.nextOf("refused");
    ASSERT_TRUE(badNote);
    EXPECT_EQ((*badNote)["message"], "A note is a text.");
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
    // buffers and 256 KiB behind them waiting, and it has taken nothing for 3 s.
    const std::string line(8000, 'd');
    int batches = 0;
    for (; batches < 200 && !test::debugContains(*c.engine, "stopped reading"); ++batches) {
        const int batch = batches;
        const int seen = updates;
        for (int i = 0; i < 20; ++i) c.engine->debug(line);
        ASSERT_TRUE(test::waitUntil([&] { return updates > seen; })) << "batch " << batch << (readerEnded ? ", the reader's wait ended" : "") << "\n" << test::debugTail(*c.engine);
    }
    ASSERT_TRUE(test::waitUntil([&] { return test::debugContains(*c.engine, "stopped reading (more than 256 KiB unsent, none taken for 3 s); closed."); }));
#ifdef __linux__
    // The system holds little for a page (about 128 KiB): the console sees a page that
    // stopped within its own 256 KiB and 3 s (about 30 batches at its ten pushes a second),
    // where the system's own buffers, grown to megabytes, had taken 48 batches of 160 KB.
    EXPECT_LT(batches, 40);
#endif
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
    engine::ControlValues v = test::quietControls();
    v.text(Text::ConsolePort) = std::to_string(first.port());
    v.on(Switch::OpenBrowser) = true;
    Engine e(test::engineOptions(test::freshDir("console_busy2"), "pw_console_busy2"), v);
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
    e.command(engine::Command::commitText(Text::ConsolePort, "0")); // committed, as the console's own edits are
    ASSERT_TRUE(test::waitUntil([&] { return second->port() != 0 && second->port() != port; }));
    EXPECT_EQ(openedNow().size(), 1u);
    second.reset();
    e.call([&] { e.FormClose(); });
    e.stopLoop();
}

namespace {
// The engine as a front end sees it, with faults on demand: a console over it meets a
// handler that throws.
struct FaultyFrontEnd final : engine::FrontEnd {
    explicit FaultyFrontEnd(Engine& engine) : e(engine) {}
    Engine& e;
    std::atomic<bool> timingThrows{false}, commandThrows{false};
    void command(engine::Command c, engine::Asker asker) override {
        if (commandThrows) throw std::runtime_error("the command broke");
        e.command(std::move(c), std::move(asker));
    }
    engine::EngineState state() const override { return e.state(); }
    engine::ControlValues controls() const override { return e.controls(); }
    std::vector<std::string> debugLines() const override { return e.debugLines(); }
    const engine::EngineOptions& options() const override { return e.options(); }
    void debug(const std::string& m) override { e.debug(m); }
    engine::TimingSnapshot timing() const override {
        if (timingThrows) throw std::runtime_error("the timing broke");
        return e.timing();
    }
    boost::asio::io_context& loopContext() override { return e.loopContext(); }
    bool onLoop() const override { return e.onLoop(); }
    void addObserver(engine::EngineObserver* o) override { e.addObserver(o); }
    void removeObserver(engine::EngineObserver* o) override { e.removeObserver(o); }
    void startLoop() override {}
    void runLoop() override {}
    void stopLoop() override {}
};

int linesWith(const Engine& e, const std::string& text) {
    int n = 0;
    for (const auto& l : e.debugLines()) n += l.find(text) != std::string::npos;
    return n;
}
} // namespace

// No request or message ends the program: bad escapes are a 400, a handler that throws
// answers 500 (a message: refused), each fault said once, and the console goes on.
TEST(Console, NothingARequestHoldsEndsTheProgram) {
    Console c("console_faults");
    const uint16_t p = c.port();
    for (const char* bad : {"/?key=%zz", "/?key=%", "/?key=%4", "/%g0", "/overlay%C0%AFtower", "/api/cars/%zz",
                            "/?k%00ey=1", "/?key=%E0%80%AF"}) {
        const test::Reply r = test::request(p, bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << bad;
    }
    EXPECT_EQ(test::request(p, "/api/cars/%31").status, 200); // an escape that is good
    EXPECT_EQ(test::request(p, "/api/state").status, 200);

    FaultyFrontEnd faulty(*c.engine);
    c.server.reset();
    c.server = std::make_unique<console::ConsoleServer>(faulty);
    ASSERT_TRUE(test::waitUntil([&] { return c.server->port() != 0; }));
    const uint16_t q = c.server->port();
    faulty.timingThrows = true;
    for (int i = 0; i < 3; ++i) {
        const test::Reply r = test::request(q, "/api/state");
        EXPECT_EQ(r.status, 500);
        EXPECT_NE(r.body.find("could not answer"), std::string::npos) << r.body;
    }
    ASSERT_TRUE(test::waitUntil([&] { return test::debugContains(*c.engine, "Console: answering GET /api/state: the timing broke; answered 500."); }));
    faulty.timingThrows = false;
    EXPECT_EQ(test::request(q, "/api/state").status, 200);
    EXPECT_EQ(linesWith(*c.engine, "the timing broke"), 1) << "said once";

    test::Page page(q);
    ASSERT_TRUE(page.open());
    ASSERT_TRUE(page.nextOf("snapshot"));
    faulty.commandThrows = true;
    ASSERT_TRUE(page.send(json{{"type", "set"}, {"id", "ckLogging"}, {"value", true}}));
    const auto refused = page.nextOf("refused");
    ASSERT_TRUE(refused);
    EXPECT_NE((*refused)["message"].get<std::string>().find("could not be carried out"), std::string::npos);
    ASSERT_TRUE(test::waitUntil([&] { return test::debugContains(*c.engine, "the command broke; it was not carried out."); }));
    faulty.commandThrows = false;
    ASSERT_TRUE(page.send(json{{"type", "set"}, {"id", "ckLogging"}, {"value", true}}));
    EXPECT_TRUE(test::waitUntil([&] { return c.engine->controls().on(Switch::Logging); }));
    c.server.reset(); // before the front end it talks to
}

// Connections that send their heads a byte at a time (or not at all) hold no place for
// long, and never lock out a page of this PC: the oldest makes room for a new one, and each
// is closed once its head's time is up. A head past its limit is refused as such.
TEST(Console, SlowHeadsLockNobodyOut) {
    console::ConsoleOptions o;
    o.headTime = std::chrono::milliseconds(1500);
    Console c("console_slow", {}, {}, o);
    const uint16_t p = c.port();
    boost::asio::io_context io;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> slow;
    for (int i = 0; i < 40; ++i) {
        auto s = std::make_unique<boost::asio::ip::tcp::socket>(io);
        boost::system::error_code ec;
        s->connect({boost::asio::ip::address_v4::loopback(), p}, ec);
        ASSERT_FALSE(ec) << i;
        boost::asio::write(*s, boost::asio::buffer(std::string("GET /api/state HTTP/1.1\r\nHo")), ec);
        slow.push_back(std::move(s));
    }
    // A page of this PC gets in at once, whatever the slow ones hold.
    const test::Reply r = test::request(p, "/api/state");
    EXPECT_EQ(r.status, 200) << r.body;
    test::Page page(p);
    EXPECT_TRUE(page.open());
    // Each slow one ends: made room for, or its time up (408 for a head begun).
    std::vector<std::string> got(slow.size());
    std::vector<boost::system::error_code> ended(slow.size());
    std::vector<std::array<char, 512>> bufs(slow.size());
    std::function<void(size_t)> readOn = [&](size_t i) {
        slow[i]->async_read_some(boost::asio::buffer(bufs[i]), [&, i](boost::system::error_code ec, size_t n) {
            got[i].append(bufs[i].data(), n);
            if (ec) ended[i] = ec;
            else readOn(i);
        });
    };
    for (size_t i = 0; i < slow.size(); ++i) readOn(i);
    io.run_for(std::chrono::seconds(20)); // returns once all have ended
    for (size_t i = 0; i < slow.size(); ++i) {
        EXPECT_TRUE(ended[i] == boost::asio::error::eof || ended[i] == boost::asio::error::connection_reset)
            << i << ": " << ended[i].message();
        if (!got[i].empty()) {
            EXPECT_EQ(got[i].rfind("HTTP/1.1 408", 0), 0u) << got[i].substr(0, 60);
        }
    }
    // A head larger than 16 KiB.
    const test::Reply big = test::request(p, "/api/state", {{"X-Padding", std::string(20 * 1024, 'p')}});
    EXPECT_EQ(big.status, 431);
    EXPECT_EQ(test::request(p, "/api/state").status, 200);
}

// Pages that come and go give their memory back: rounds of a full house of pages at 64 cars
// leave the program's memory where the first round left it.
TEST(Console, PagesThatCloseGiveTheirMemoryBack) {
    Console c("console_memory", {}, {}, {}, 64);
    const uint16_t p = c.port();
    // A long debug tail, as a long session leaves: every page's snapshot is about half a megabyte.
    for (size_t i = 0; i < Engine::kDebugLinesKept; ++i) c.engine->debug(std::string(1000, 'a' + static_cast<char>(i % 26)));
    ASSERT_TRUE(test::waitUntil([&] { return c.engine->debugLines().size() == Engine::kDebugLinesKept; }));
    // Where the memory cannot be measured (the sanitizers keep their own), a few pages: a
    // full house read one page after another under them leaves the last ones unread long
    // enough to be closed for it.
    const bool measured = test::residentBytes() > 0;
    const int count = measured ? console::kMaxConnections : 4;
    auto round = [&] {
        std::vector<std::unique_ptr<test::Page>> pages;
        for (int i = 0; i < count; ++i) {
            pages.push_back(std::make_unique<test::Page>(p));
            ASSERT_TRUE(pages.back()->open());
        }
        for (auto& page : pages) ASSERT_TRUE(page->nextOf("snapshot"));
        for (auto& page : pages) ASSERT_TRUE(page->nextOf("update"));
        pages.clear();
        // Every place free again: a full house opens once more.
        ASSERT_TRUE(test::waitUntil([&] { return test::request(p, "/api/state").status == 200; }));
    };
    const int64_t before = test::residentBytes();
    for (int i = 0; i < 5; ++i) round();
    const int64_t after = test::residentBytes();
    if (measured) {
        EXPECT_LT(after - before, 4 << 20) << "before " << before / 1024 << " KiB, after five rounds " << after / 1024 << " KiB";
    }
}

namespace {
// A front end with one car and nothing else, for the hub alone.
struct OneCarFrontEnd final : engine::FrontEnd {
    boost::asio::io_context io;
    engine::EngineOptions opts;
    void command(engine::Command, engine::Asker) override {}
    engine::EngineState state() const override { return {}; }
    engine::ControlValues controls() const override { return {}; }
    std::vector<std::string> debugLines() const override { return {}; }
    const engine::EngineOptions& options() const override { return opts; }
    void debug(const std::string&) override {}
    engine::TimingSnapshot timing() const override {
        engine::TimingSnapshot t;
        model::CarView c;
        c.car = 3;
        c.number = "7";
        t.cars.push_back(c);
        return t;
    }
    boost::asio::io_context& loopContext() override { return io; }
    bool onLoop() const override { return true; }
    void addObserver(engine::EngineObserver*) override {}
    void removeObserver(engine::EngineObserver*) override {}
    void startLoop() override {}
    void runLoop() override {}
    void stopLoop() override {}
};

engine::CrossingEvent crossing(int32_t session, int32_t line, int32_t laps, double time) {
    engine::CrossingEvent e;
    e.car = 3;
    e.number = "7";
    e.session = session;
    e.line = line;
    e.label = line == 0 ? "SFT" : "T" + std::to_string(line);
    e.laps = laps;
    e.position = 1;
    e.gapToLeader = 0;
    e.sessionTime = time;
    e.lapSeconds = line == 0 ? 90 : -1;
    return e;
}
} // namespace

// A new session begins the car's lines and lap chart anew; the last session's lap chart stays
// in the history, by session number; each lap carries its time.
TEST(Console, ANewSessionClearsTheLinesAndKeepsTheLapChartInTheHistory) {
    OneCarFrontEnd fe;
    console::ConsoleHub hub(fe);
    hub.crossings({crossing(1, 0, 1, 90), crossing(1, 1, 1, 120), crossing(1, 0, 2, 180), crossing(1, 2, 2, 210)});
    json doc = *hub.carDoc(3);
    EXPECT_EQ(doc["splits"].size(), 2u);
    EXPECT_EQ(doc["lapChart"], json::parse("[[1,1,0,90],[2,1,0,180]]"));
    hub.crossings({crossing(2, 3, 0, 15)});
    doc = *hub.carDoc(3);
    EXPECT_EQ(doc["splits"], json::parse(R"([{"line":"T3","time":15}])"));
    EXPECT_EQ(doc["lapChart"], json::array());
    EXPECT_EQ(doc["lapCharts"], json::parse(R"({"1":[[1,1,0,90],[2,1,0,180]]})"));
    hub.stop();
}

// A track's shape is an operator's upload of a disk telemetry file of a lap: a viewer's, or
// one posted by a page of another site, is refused; a file that is not a lap is said why;
// the outline then serves every page of that track, and the pages hear of it.
TEST(Console, AnOperatorsLapFileGivesTheTrackItsShape) {
    Console c("console_track", "look", "drive");
    const uint16_t p = c.port();
    {
        std::lock_guard<std::mutex> g(c.model.lock);
        c.model.session.TrackID = 901;
        c.model.session.TrackConfig = "Grand Prix";
    }
    sim::SimConfig cfg;
    cfg.cars = 2;
    cfg.trackMiles = 0.4;
    sim::World world(cfg);
    ASSERT_EQ(sim::writeIbt(world, c.dir + "/lap.ibt"), "");
    std::ifstream in(c.dir + "/lap.ibt", std::ios::binary);
    const std::string lap((std::istreambuf_iterator<char>(in)), {});
    const auto viewer = std::make_pair(std::string("Authorization"), test::basicAuth("look"));
    const auto op = std::make_pair(std::string("Authorization"), test::basicAuth("drive"));
    const std::string own = "http://127.0.0.1:" + std::to_string(p);
    auto pointsNow = [&] {
        const test::Reply r = test::request(p, "/api/track", {viewer});
        return r.status == 200 ? json::parse(r.body)["points"].size() : size_t{999999};
    };
    EXPECT_EQ(pointsNow(), 0u);
    test::Page page(p, {{"Origin", own}, viewer});
    ASSERT_TRUE(page.nextOf("snapshot"));

    EXPECT_EQ(test::request(p, "/api/track", {viewer}, "POST", lap).status, 403);
    EXPECT_EQ(test::request(p, "/api/track", {op, {"Origin", "http://evil.example"}}, "POST", lap).status, 403);
    EXPECT_EQ(test::request(p, "/api/state", {op}, "POST", "x").status, 405);
    const test::Reply notALap = test::request(p, "/api/track", {op}, "POST", "[Broker]\r\nPort=1883\r\n");
    EXPECT_EQ(notALap.status, 422);
    EXPECT_NE(json::parse(notALap.body)["message"].get<std::string>().find("not a disk telemetry file"), std::string::npos)
        << notALap.body;
    const test::Reply kept = test::request(p, "/api/track", {op, {"Origin", own}}, "POST", lap);
    ASSERT_EQ(kept.status, 200) << kept.body;
    EXPECT_EQ(json::parse(kept.body)["imported"], true);
    const auto heard = page.nextOf("notice");
    ASSERT_TRUE(heard);
    EXPECT_NE((*heard)["text"].dump().find("Track shape of Pitwire Raceway (Grand Prix) imported"), std::string::npos) << heard->dump();

    const test::Reply shape = test::request(p, "/api/track", {viewer});
    ASSERT_EQ(shape.status, 200);
    const json doc = json::parse(shape.body);
    EXPECT_EQ(doc["trackId"], 901);
    EXPECT_EQ(doc["config"], "Grand Prix");
    ASSERT_EQ(doc["points"].size(), 400u);
    for (const json& pt : doc["points"]) {
        ASSERT_GE(pt[0].get<double>(), 0);
        ASSERT_LE(pt[1].get<double>(), 1);
    }
    // Another configuration of the track has none.
    {
        std::lock_guard<std::mutex> g(c.model.lock);
        c.model.session.TrackConfig = "Oval";
    }
    EXPECT_EQ(pointsNow(), 0u);
}

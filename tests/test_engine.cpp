// The engine without any front end, its loop driven by the test: Start, Stop and the
// auto-reconnect question, Reset Connection, the track rebuild, debug lines, the settings
// file, the refresh (order, skipped entries, never nested, a storm of connections), the
// heartbeat's supervision, Reset Data and a headless run's own restarts.
#include "engine/engine.h"
#include "engine/status_line.h"
#include "engine/feed_control.h"
#include "engine/input_control.h"
#include "engine_helpers.h"
#include "feed_client.h"
#include "process_memory.h"
#include "wait.h"

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <fstream>
#include <filesystem>
#include <future>
#include <thread>

using namespace pitwire;
using engine::Engine;
using engine::Origin;
using engine::Switch;
using engine::Text;
using test::FeedClient;

namespace {
// Records what the engine says and answers its questions.
struct Watcher final : engine::EngineObserver {
    std::vector<std::string> questions;
    std::function<bool()> answer = [] { return false; };
    std::function<void(const engine::ControlValues&)> onControls;
    int controlChanges = 0;
    int autoSizes = 0;
    void ask(engine::Question q, std::function<void(bool)> reply) {
        questions.push_back(engine::questionText(q));
        reply(answer());
    }
    // The Watcher as the front end that gives a command.
    engine::Asker asker() {
        return [this](engine::Question q, std::function<void(bool)> reply) { ask(q, std::move(reply)); };
    }
    void controlsChanged(const engine::ControlValues& v) override {
        ++controlChanges;
        if (onControls) onControls(v);
    }
    void autoSizeGrid() override { ++autoSizes; }
    std::vector<std::string> notices, refusals;
    void notice(const std::string& text, bool refused) override { (refused ? refusals : notices).push_back(text); }
};

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string blockFor(const std::string& what) { return "pw_engine_" + what + "_" + std::to_string(::getpid()); }

// A session of three cars: cars 1 and 2 at positions 1 and 2, a stale standings entry,
// and car 3 a grown entry (its CarIDX never set).
void fillSession(Engine& e) {
    auto& m = e.scoringModel();
    std::lock_guard<std::mutex> g(m.lock);
    m.session.preamble = "R2.X";
    m.session.SessionType = "Race";
    m.session.Name = "RACE";
    m.session.SessionNumber = 2;
    m.session.TrackName = "Pitwire Raceway";
    m.session.TrackLength = 2.5;
    m.session.SessionState = model::irsdk_StateRacing;
    m.cars.resize(4);
    for (int i = 0; i < 3; ++i) {
        m.cars[static_cast<size_t>(i)].CarIDX = i;
        m.cars[static_cast<size_t>(i)].CarNumber = std::to_string(10 + i);
        m.cars[static_cast<size_t>(i)].UserName = "Driver " + std::to_string(i);
    }
    m.cars[1].Position = 1;
    m.cars[2].Position = 2;
    m.scoreboard = {0, 1, 2, 1};
    m.ClassList.resize(2);
    m.ClassList[1].ClassName = "GT3";
    e.updateTrackConfigurationLocked();
}

uint16_t port(Engine& e, engine::Feed f) { return e.listener(f).port(); }
} // namespace

TEST(Engine, StartStopAndReconnectQuestion) {
    const std::string dir = test::freshDir("engine_startstop");
    engine::EngineOptions o = test::engineOptions(dir, blockFor("startstop"));
    o.autoStart = true;
    o.manualTime = true;
    Engine e(o, test::quietControls());
    model::ScoringModel& model = e.scoringModel();
    Watcher w;
    e.addObserver(&w);
    e.FormCreate();
    EXPECT_FALSE(e.timer(engine::Timer::SessionInfo).isActive());
    EXPECT_TRUE(e.timer(engine::Timer::HeartBeat).isActive());
    EXPECT_TRUE(e.timer(engine::Timer::Refresh).isActive());
    // The first activation starts the input.
    e.FormActivate();
    ASSERT_NE(e.InputThread(), nullptr);
    EXPECT_EQ(e.state().btnConnect, "Abort");
    EXPECT_FALSE(e.state().timeLinesEditable);
    EXPECT_TRUE(e.timer(engine::Timer::SessionInfo).isActive());
    EXPECT_EQ(e.monitor().lastUpdateCount(), -1);
    EXPECT_EQ(model.track.TimeLines.size(), 6u); // rebuilt at Start

    // Logging follows its box while the thread runs.
    e.setSwitch(Switch::Logging, true);
    EXPECT_TRUE(e.InputThread()->logLive);
    e.setSwitch(Switch::Logging, false);
    EXPECT_FALSE(e.InputThread()->logLive);

    // Stop from the button with auto-reconnect on: Yes leaves it off.
    e.setSwitch(Switch::Reconnect, true);
    w.answer = [&] {
        EXPECT_FALSE(e.controls().on(Switch::Reconnect)); // cleared while the question is open
        return true;
    };
    e.connectToiRacing(Origin::User, w.asker());
    e.runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(e.InputThread(), nullptr);
    ASSERT_EQ(w.questions.size(), 1u);
    EXPECT_EQ(w.questions[0], "Disconnected. Disable autoreconnect?");
    EXPECT_FALSE(e.controls().on(Switch::Reconnect));
    EXPECT_EQ(e.state().btnConnect, "Start");
    EXPECT_TRUE(e.state().timeLinesEditable);
    EXPECT_FALSE(e.timer(engine::Timer::SessionInfo).isActive());
    // No turns it back on, and the front end hears of it.
    e.connectToiRacing(Origin::User);
    ASSERT_NE(e.InputThread(), nullptr);
    e.setSwitch(Switch::Reconnect, true);
    w.answer = [] { return false; };
    bool shownOn = false;
    w.onControls = [&](const engine::ControlValues& v) { shownOn = v.on(Switch::Reconnect); };
    e.connectToiRacing(Origin::User, w.asker());
    e.runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(w.questions.size(), 2u);
    EXPECT_TRUE(e.controls().on(Switch::Reconnect));
    EXPECT_TRUE(shownOn);
    // From the program it is turned back on without a question.
    e.connectToiRacing(Origin::Program);
    e.connectToiRacing(Origin::Program);
    EXPECT_EQ(e.InputThread(), nullptr);
    EXPECT_EQ(w.questions.size(), 2u);
    EXPECT_TRUE(e.controls().on(Switch::Reconnect));

    // Reset without a thread only re-reads the session text.
    e.monitor().setLastUpdateCount(9);
    e.ResetConnection();
    EXPECT_EQ(e.monitor().lastUpdateCount(), 0);
    // With a thread: a debug line, a stop, and a new thread 1.1 s later (the loop's time,
    // moved on by hand here).
    e.setSwitch(Switch::Reconnect, false);
    e.connectToiRacing(Origin::Program);
    ASSERT_NE(e.InputThread(), nullptr);
    e.ResetConnection();
    EXPECT_EQ(e.InputThread(), nullptr);
    // (the input thread may have said something of its own as it stopped)
    EXPECT_TRUE(test::debugContains(e, " Manual resetting iRacing Input Thread."));
    e.advance(std::chrono::milliseconds(1099));
    EXPECT_EQ(e.InputThread(), nullptr);
    e.advance(std::chrono::milliseconds(1));
    ASSERT_NE(e.InputThread(), nullptr);
    EXPECT_EQ(e.input().lastStart - e.input().lastStop, std::chrono::milliseconds(1100));
    EXPECT_EQ(e.monitor().lastUpdateCount(), 0);
    e.FormClose();
    EXPECT_EQ(e.InputThread(), nullptr);
    EXPECT_FALSE(e.controls().on(Switch::Reconnect));
}

TEST(Engine, TrackRebuildCorrectsItsBoxes) {
    const std::string dir = test::freshDir("engine_track");
    Engine e(test::engineOptions(dir, blockFor("track")), test::quietControls());
    model::ScoringModel& model = e.scoringModel();
    Watcher w;
    e.addObserver(&w);
    e.setText(Text::TimeLines, "4");
    e.setText(Text::PILapDistPct, "x");
    w.controlChanges = 0; // each edit was told; now the engine's own correction
    e.updateTrackConfiguration();
    EXPECT_EQ(model.track.TimeLines.size(), 4u);
    EXPECT_EQ(e.controls().text(Text::PILapDistPct), "0.90");
    EXPECT_EQ(w.controlChanges, 1);
    e.setText(Text::POLapDistPct, "bad");
    e.setText(Text::SFT, "LINE");
    e.updateTrackConfiguration();
    EXPECT_EQ(e.controls().text(Text::POLapDistPct), "0.10");
    EXPECT_EQ(model.track.TimeLines[0].name, "LINE");
}

TEST(Engine, DebugLinesInOrderFromAnyThreadAndTheSettingsFile) {
    const std::string dir = test::freshDir("engine_debug");
    std::ofstream(dir + "/pitwire.ini") << "[iRacingSDK]\r\nRefreshInterval=20\r\n"
                                        << "[frmiRacing]\r\nckByRank=0\r\nedtSeries=Friday League\r\ntmrHeartBeat=2000\r\n"
                                        << "tmrRefresh=-5\r\nmnuAutoSizeGrid=1\r\n";
    const util::IniFile ini(dir + "/pitwire.ini");
    const engine::ControlValues c = engine::readControlValues(ini);
    EXPECT_FALSE(c.on(Switch::ByRank));
    EXPECT_TRUE(c.on(Switch::Erp));
    EXPECT_TRUE(c.on(Switch::AutoSizeGrid));
    EXPECT_EQ(c.text(Text::Series), "Friday League");
    EXPECT_EQ(c.text(Text::ErpPort), "50005");
    EXPECT_EQ(c.interval(engine::Timer::HeartBeat), 2000);
    EXPECT_EQ(c.interval(engine::Timer::Refresh), 30000); // a negative interval keeps the default
    util::ManualClock clock(util::encodeDate(2021, 3, 3) + util::encodeTime(9, 5, 7, 0));
    Engine e(test::engineOptions(dir, blockFor("debug")), c, clock);
    EXPECT_EQ(e.refreshInterval(), 20);
    std::thread t([&] { e.debug("from the input thread"); });
    t.join();
    e.debug("from the loop");
    const auto lines = e.debugLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "9:05:07 Settings read from " + dir + "/pitwire.ini.");
    EXPECT_EQ(lines[1], "9:05:07 from the input thread");
    EXPECT_EQ(lines[2], "9:05:07 from the loop");
}

TEST(Refresh, OrderAndSkippedEntries) {
    const std::string dir = test::freshDir("refresh_order");
    Engine e(test::engineOptions(dir, blockFor("order")), test::quietControls());
    model::ScoringModel& model = e.scoringModel();
    e.FormCreate();
    e.timer(engine::Timer::HeartBeat).stop(); // only the refresh's records
    e.feedControl().refreshPauseMs = 0;
    FeedClient erp(port(e, engine::Feed::Erp)), rovur(port(e, engine::Feed::Rovur));
    ASSERT_TRUE(test::runUntil(e, [&] { return erp.size() > 0 && rovur.size() > 0; }));
    // Before any session: only the banner.
    EXPECT_EQ(erp.tags(), std::vector<std::string>{"banner"});
    fillSession(e); // its track rebuild sends the track records
    ASSERT_TRUE(test::runUntil(e, [&] { return erp.tags().size() == 2 && rovur.tags().size() == 4; }));
    erp.clear();
    rovur.clear();
    e.sendRefresh(Origin::User);
    ASSERT_TRUE(test::runUntil(e, [&] {
        return !e.feedControl().refreshRunning() && erp.lines().size() >= 8 && rovur.lines().size() >= 16;
    }));
    e.runFor(std::chrono::milliseconds(50));
    // Greeting, run, track, a competitor for each car whose CarIDX is its index (0, 1, 2),
    // a position for each standings entry its car confirms (1 and 2; the stale 3 is skipped).
    EXPECT_EQ(erp.tags(), (std::vector<std::string>{"$V", "$R", "$T", "$E", "$E", "$E", "$C", "$C"}));
    EXPECT_EQ(erp.lines()[0].rfind("$V\xA6N\xA6" "1\xA6R2.X\xA6" "1\xA6" "0\xA6" "eRP feed by Pitwire for Scoreloom, ", 0), 0u);
    EXPECT_EQ(rovur.tags(), (std::vector<std::string>{"$B", "$C", "$C", "$E", "$E", "$T", "$A", "$COMP", "$A", "$COMP",
                                                      "$A", "$COMP", "$G", "$H", "$G", "$H"}));
    // Without a session the refresh sends nothing, not even the greeting.
    {
        std::lock_guard<std::mutex> g(model.lock);
        model.session.preamble = " ";
    }
    erp.clear();
    e.sendRefresh(Origin::Program);
    e.runFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(erp.got().empty());
}

// A client that connects while a refresh runs is not served by a refresh nested inside
// it: the running one goes on (the newcomer receives its rest), then one more runs for
// the newcomer, which gets its banner after that one.
TEST(Refresh, AClientConnectingDuringARefreshGetsOneAfterIt) {
    const std::string dir = test::freshDir("refresh_nested");
    Engine e(test::engineOptions(dir, blockFor("nested")), test::quietControls());
    e.FormCreate();
    e.timer(engine::Timer::HeartBeat).stop(); // only the refresh's records
    e.feedControl().refreshPauseMs = 20;
    fillSession(e);
    FeedClient first(port(e, engine::Feed::Erp));
    ASSERT_TRUE(test::runUntil(e, [&] { return first.tags().size() >= 9; })); // its refresh, then its banner
    first.clear();
    const int before = e.feedControl().refreshes;
    e.sendRefresh(Origin::User);
    ASSERT_TRUE(e.feedControl().refreshRunning());
    FeedClient second(port(e, engine::Feed::Erp));
    ASSERT_TRUE(test::runUntil(e, [&] { return second.tags().size() >= 9 && second.tags().back() == "banner"; }));
    ASSERT_TRUE(test::runUntil(e, [&] { return first.lines().size() >= 16; }));
    e.runFor(std::chrono::milliseconds(100)); // room for a third refresh, which must not come
    EXPECT_EQ(e.feedControl().refreshes, before + 2);
    const std::vector<std::string> whole{"$V", "$R", "$T", "$E", "$E", "$E", "$C", "$C", "banner"};
    const auto t2 = second.tags();
    ASSERT_GE(t2.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(t2.end() - 9, t2.end()), whole);
    EXPECT_EQ(std::count(t2.begin(), t2.end(), "banner"), 1);
    // The first client: both refreshes whole, one after the other.
    const auto t1 = first.tags();
    ASSERT_EQ(t1.size(), 16u);
    EXPECT_EQ(std::vector<std::string>(t1.begin(), t1.begin() + 8), std::vector<std::string>(whole.begin(), whole.end() - 1));
    EXPECT_EQ(std::vector<std::string>(t1.begin() + 8, t1.end()), std::vector<std::string>(whole.begin(), whole.end() - 1));
}

// Hundreds of clients that connect and leave at once while cars run: each refresh runs
// once for all that arrived during the one before, never nested, nothing is kept for the
// clients that have gone, and memory stays flat.
TEST(Refresh, AStormOfShortConnections) {
    const std::string dir = test::freshDir("refresh_storm");
    Engine e(test::engineOptions(dir, blockFor("storm")), test::quietControls());
    model::ScoringModel& model = e.scoringModel();
    e.startLoop();
    e.call([&] {
        e.FormCreate();
        fillSession(e);
        std::lock_guard<std::mutex> g(model.lock);
        model.cars.resize(64);
        for (int i = 0; i < 64; ++i) {
            model.cars[static_cast<size_t>(i)].CarIDX = i;
            model.cars[static_cast<size_t>(i)].CarNumber = std::to_string(i);
            model.cars[static_cast<size_t>(i)].Position = i + 1;
        }
        model.scoreboard.assign(65, 0);
        for (int i = 0; i < 64; ++i) model.scoreboard[static_cast<size_t>(i + 1)] = i;
    });
    const uint16_t p = e.call([&] { return port(e, engine::Feed::Erp); });
    FeedClient stay(p);
    ASSERT_TRUE(test::waitUntil([&] { return stay.count("Scoreloom Pitwire eRP Data Feed") == 1; }));
    const int64_t before = test::residentBytes();
    for (int i = 0; i < 600; ++i) {
        FeedClient c(p, false);
        c.abort();
    }
    ASSERT_TRUE(test::waitUntil([&] { return e.call([&] { return !e.feedControl().refreshRunning(); }); }, 20000));
    const int64_t after = test::residentBytes();
    const int refreshes = e.call([&] { return e.feedControl().refreshes; });
    // Far fewer refreshes than connections: they were gathered, not nested or queued each.
    EXPECT_LT(refreshes, 100);
    EXPECT_EQ(e.listener(engine::Feed::Erp).clientCount(), 1);
    if (before > 0) {
        EXPECT_LT(after - before, 20 << 20);
    }
    e.call([&] { e.FormClose(); });
    e.stopLoop();
}

TEST(Heartbeat, SupervisionOfTheInput) {
    const std::string dir = test::freshDir("heartbeat");
    Engine e(test::engineOptions(dir, blockFor("heartbeat")), test::quietControls());
    model::ScoringModel& model = e.scoringModel();
    e.FormCreate();
    e.connectToiRacing(Origin::Program); // no simulator: the thread keeps waiting
    ASSERT_NE(e.InputThread(), nullptr);
    for (int tick = 1; tick <= 6; ++tick) {
        e.SendHeartBeat();
        EXPECT_EQ(e.state().btnConnect, "Waiting") << tick;
        EXPECT_EQ(e.state().statusPanel[2], "iRacing Input Thread Running. Not connected.");
    }
    EXPECT_EQ(e.state().feedCaption[0], "eRP (0)");
    EXPECT_EQ(e.state().feedCaption[1], "rOVUR (0)");
    EXPECT_EQ(e.state().feedCaption[2], "eRP+ (0)");
    e.SendHeartBeat(); // idle above five: stopped
    EXPECT_EQ(e.InputThread(), nullptr);
    EXPECT_EQ(e.state().statusPanel[2], "iRacing Input Thread Closing. Input Idle.");
    // (the stopping input thread may have said something of its own after it)
    EXPECT_TRUE(test::debugContains(e, " Input Idle. Closing iRacing Input Thread."));
    // No thread, no auto-reconnect.
    e.SendHeartBeat();
    EXPECT_EQ(e.state().statusPanel[2], "iRacing Input Thread Closed. Please connect.");
    EXPECT_EQ(e.state().btnConnect, "Start");
    // Auto-reconnect with an invalid state: nothing starts.
    e.setSwitch(Switch::Reconnect, true);
    e.SendHeartBeat();
    EXPECT_EQ(e.InputThread(), nullptr);
    // With a state seen before, the input starts again on this tick.
    {
        std::lock_guard<std::mutex> g(model.lock);
        model.session.SessionState = model::irsdk_StateRacing;
    }
    e.SendHeartBeat();
    EXPECT_NE(e.InputThread(), nullptr);
    EXPECT_EQ(e.state().btnConnect, "Reconnecting");
    EXPECT_TRUE(e.controls().on(Switch::Reconnect));
}

// A headless run has no Start button: an idle stop is followed by a start on the next
// tick, with Reconnect off and no session ever seen.
TEST(Heartbeat, AHeadlessRunRestartsItsInput) {
    const std::string dir = test::freshDir("heartbeat_headless");
    engine::EngineOptions o = test::engineOptions(dir, blockFor("headless"));
    o.headless = true;
    Engine e(o, test::quietControls());
    e.FormCreate();
    e.connectToiRacing(Origin::Program);
    for (int tick = 0; tick < 7; ++tick) e.SendHeartBeat();
    EXPECT_EQ(e.InputThread(), nullptr);
    e.SendHeartBeat();
    EXPECT_NE(e.InputThread(), nullptr);
    // The new input thread may already have said something of its own after this line.
    EXPECT_TRUE(test::debugContains(e, "Heartbeat Auto Reconnect. Starting iRacing Input Thread."));
    EXPECT_FALSE(e.controls().on(Switch::Reconnect));
    const std::string status = e.statusLine();
    EXPECT_EQ(status.rfind("Status: no session, 0 cars; clients eRP 0, rOVUR 0, telemetry 0; input ", 0), 0u) << status;
}

TEST(ResetData, NoSendsNothingYesSendsTheNewSession) {
    const std::string dir = test::freshDir("resetdata");
    Engine e(test::engineOptions(dir, blockFor("resetdata")), test::quietControls());
    model::ScoringModel& model = e.scoringModel();
    Watcher w;
    e.addObserver(&w);
    e.FormCreate();
    e.timer(engine::Timer::HeartBeat).stop(); // only the records under test
    e.feedControl().refreshPauseMs = 0;
    fillSession(e);
    // The clients join one at a time, each after the one before has its welcome (a refresh
    // for all, then its own banner), so each one's count of lines says when nothing more
    // is on its way: eRP 8 records a refresh, rOVUR 16.
    const auto settled = [&](FeedClient& c, size_t n) {
        return test::runUntil(e, [&] { return !e.feedControl().refreshRunning() && c.lines().size() == n; });
    };
    FeedClient erp(port(e, engine::Feed::Erp));
    ASSERT_TRUE(settled(erp, 9)) << ::testing::PrintToString(erp.tags());
    FeedClient rovur(port(e, engine::Feed::Rovur));
    ASSERT_TRUE(settled(rovur, 17)) << ::testing::PrintToString(rovur.tags());
    ASSERT_TRUE(settled(erp, 17)) << ::testing::PrintToString(erp.tags());
    FeedClient tel(port(e, engine::Feed::Telemetry));
    ASSERT_TRUE(settled(tel, 9)) << ::testing::PrintToString(tel.tags());
    ASSERT_TRUE(settled(erp, 25)) << ::testing::PrintToString(erp.tags());
    ASSERT_TRUE(settled(rovur, 33)) << ::testing::PrintToString(rovur.tags());
    erp.clear();
    rovur.clear();
    tel.clear();
    e.ResetData(w.asker());
    e.runFor(std::chrono::milliseconds(50));
    ASSERT_EQ(w.questions.size(), 1u);
    EXPECT_EQ(w.questions[0], "WARNING: Send Reset Session to all clients? This will clear existing data from clients.");
    EXPECT_TRUE(erp.got().empty());
    // Yes, with eRP off: the telemetry clients still get the eRP new-session record.
    e.setSwitch(Switch::Erp, false);
    w.answer = [] { return true; };
    e.ResetData(w.asker());
    ASSERT_TRUE(test::runUntil(e, [&] { return tel.size() > 0 && rovur.lines().size() >= 2; }));
    EXPECT_TRUE(erp.got().empty());
    EXPECT_EQ(tel.lines()[0].rfind("$H\xA6U\xA6" "0\xA6X99.X\xA6U\xA6", 0), 0u);
    EXPECT_EQ(rovur.lines()[0].rfind("$I,\"", 0), 0u);
    EXPECT_EQ(rovur.lines()[1], "$B,999,\"Pitwire New Session\"");
    std::lock_guard<std::mutex> g(model.lock);
    EXPECT_EQ(model.session.preamble, "X.X");
}

// A port that cannot be opened clears its switch and says why; the front end hears of it.
TEST(Engine, ABusyPortClearsItsSwitch) {
    const std::string dir = test::freshDir("engine_busy");
    engine::ControlValues c = test::quietControls();
    Engine first(test::engineOptions(dir, blockFor("busy1")), c);
    first.FormCreate();
    c.text(Text::RovurPort) = std::to_string(port(first, engine::Feed::Erp));
    Engine e(test::engineOptions(dir, blockFor("busy2")), c);
    Watcher w;
    e.addObserver(&w);
    e.FormCreate();
    EXPECT_FALSE(e.controls().on(Switch::Rovur));
    EXPECT_TRUE(e.controls().on(Switch::Erp));
    EXPECT_FALSE(e.state().listening[1]);
    EXPECT_TRUE(e.state().listening[0]);
    EXPECT_GE(w.controlChanges, 1);
    EXPECT_TRUE(test::debugContains(e, "rOVUR feed off: cannot listen on port " + c.text(Text::RovurPort) + " ("));
}

// Without a window nobody can clear the switch or pick another port: the port is tried
// again (every 5 s in the programs; often here, since between the port's release and the
// next try a test beside this one could take it), with one line when it fails and one when
// it listens; meanwhile the state and the status line say which feed is off and why.
TEST(Engine, WithoutAWindowABusyPortIsTriedAgain) {
    const std::string dir = test::freshDir("engine_busy_headless");
    engine::ControlValues c = test::quietControls();
    auto first = std::make_unique<Engine>(test::engineOptions(dir, blockFor("busyh1")), c);
    first->FormCreate();
    const std::string busy = std::to_string(port(*first, engine::Feed::Erp));
    c.text(Text::RovurPort) = busy;
    engine::EngineOptions o = test::engineOptions(dir, blockFor("busyh2"));
    o.headless = true;
    o.portRetryMs = 50;
    Engine e(o, c);
    e.FormCreate();
    EXPECT_TRUE(e.controls().on(Switch::Rovur)) << "the switch says what is wanted";
    EXPECT_FALSE(e.state().listening[1]);
    EXPECT_EQ(e.state().offBecause[1], "port in use");
    EXPECT_TRUE(test::debugContains(e, "rOVUR feed off: cannot listen on port " + busy + " (port in use); trying again every 50 ms."));
    EXPECT_NE(e.statusLine().find("rOVUR off (port in use)"), std::string::npos) << e.statusLine();
    first->FormClose();
    first.reset();
    ASSERT_TRUE(test::runUntil(e, [&] { return e.state().listening[1]; }, 15000));
    EXPECT_EQ(e.state().port[1], std::stoi(busy));
    EXPECT_EQ(e.state().offBecause[1], "");
    EXPECT_TRUE(test::debugContains(e, "rOVUR feed listening on port " + busy + " again."));
    EXPECT_NE(e.statusLine().find("rOVUR 0"), std::string::npos) << e.statusLine();
    // Said once: the tries between were silent.
    int said = 0;
    for (const std::string& l : e.debugLines()) said += l.find("rOVUR feed off") != std::string::npos;
    EXPECT_EQ(said, 1);
}

// The status line: race cars apart from the pace car, and the feeds that are off with why.
TEST(Engine, TheStatusLineSaysWhatIsOff) {
    engine::StatusFacts f;
    f.preamble = "R2.S";
    f.sessionType = "Race";
    f.trackName = "Pitwire Raceway";
    f.lapsToGo = 12;
    f.cars = 40;
    f.paceCars = 1;
    f.clients = {3, 0, 0};
    f.off = {false, true, true};
    f.offBecause = {"", "", "port in use"};
    f.input = engine::StatusFacts::Input::Sampling;
    f.samplesPerSecond = 59.96;
    f.figures = {true, 8, 3600, 2, 5};
    EXPECT_EQ(engine::statusLine(f), "Status: R2.S Race at Pitwire Raceway, 12 laps to go, 40 cars + pace car; clients eRP 3, "
                                     "rOVUR off, telemetry off (port in use); input 60.0 samples/s on the simulator's signal, "
                                     "3600 ticks read, 2 skipped, 5 late wakes.");
    f.figures.onSignal = false;
    EXPECT_NE(engine::statusLine(f).find("input 60.0 samples/s polling every 8 ms, 3600 ticks read,"), std::string::npos);
    f.cars = 1;
    f.paceCars = 2;
    f.off = {};
    EXPECT_NE(engine::statusLine(f).find(", 1 car + 2 pace cars; clients eRP 3, rOVUR 0, telemetry 0;"), std::string::npos);
    f.closedForNotReading = {0, 2, 0};
    EXPECT_NE(engine::statusLine(f).find("clients eRP 3, rOVUR 0 (2 closed for not reading), telemetry 0;"),
              std::string::npos);
}

// Several front ends at once: every observer hears every change, in the order made, from
// the snapshot it attached with; once removed (on the loop inside its own call, or from
// another thread while the loop runs) it hears nothing more.
TEST(FrontEnd, ObserversHearEveryChangeUntilRemoved) {
    struct Recorder final : engine::EngineObserver {
        std::vector<std::string> events;
        std::optional<engine::EngineSnapshot> snap;
        std::function<void()> onDebug;
        std::atomic<int> calls{0};
        void attached(const engine::EngineSnapshot& s) override { snap = s; }
        void controlsChanged(const engine::ControlValues& v) override {
            ++calls;
            events.push_back("controls " + v.text(Text::Series) + (v.on(Switch::ByRank) ? " by rank" : ""));
        }
        void stateChanged(const engine::EngineState& s) override {
            ++calls;
            events.push_back("state " + s.btnConnect);
        }
        void debugLine(const std::string& l) override {
            ++calls;
            events.push_back("debug " + l.substr(l.find(' ') + 1));
            if (onDebug) onDebug();
        }
    };
    const std::string dir = test::freshDir("frontend_observers");
    Engine e(test::engineOptions(dir, blockFor("observers")), test::quietControls());
    Recorder a, b;
    e.addObserver(&a);
    e.FormCreate();
    e.runFor(std::chrono::milliseconds(5));
    e.addObserver(&b);
    ASSERT_TRUE(b.snap);
    EXPECT_EQ(b.snap->state, e.state());
    EXPECT_EQ(b.snap->controls, e.controls());
    EXPECT_FALSE(b.snap->grid.empty()); // the header row
    const size_t aBefore = a.events.size();
    std::thread front([&] {
        e.command(engine::Command::setSwitch(Switch::ByRank, false));
        e.command(engine::Command::setText(Text::Series, "Friday"));
        e.debug("from another front end");
    });
    front.join();
    // (The switch's own line comes after the line the other thread gave before it ran.)
    ASSERT_TRUE(test::runUntil(e, [&] { return !b.events.empty() && b.events.back() == "debug By Rank off."; }))
        << testing::PrintToString(b.events);
    EXPECT_EQ(std::vector<std::string>(a.events.begin() + static_cast<std::ptrdiff_t>(aBefore), a.events.end()), b.events);
    EXPECT_EQ(b.events, (std::vector<std::string>{"controls ", "controls Friday", "debug from another front end",
                                                   "debug By Rank off."}));

    // Removed on the loop from inside its own call: the next line is not heard.
    b.onDebug = [&] { e.removeObserver(&b); };
    e.debug("one");
    e.debug("two");
    ASSERT_TRUE(test::runUntil(e, [&] { return a.events.back() == "debug two"; }));
    EXPECT_EQ(b.events.back(), "debug one");

    // Removed from another thread while the loop runs and keeps telling.
    Recorder c;
    e.startLoop();
    e.addObserver(&c);
    std::atomic<bool> telling{true};
    std::thread talker([&] {
        for (int i = 0; telling; ++i) {
            e.debug("line " + std::to_string(i));
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(test::waitUntil([&] { return c.calls.load() > 20; }));
    e.removeObserver(&c);
    const int heard = c.calls.load();
    e.call([] {}); // the loop has run on after the removal
    EXPECT_EQ(c.calls.load(), heard);
    telling = false;
    talker.join();
    e.removeObserver(&a);
}

// Without a window an operator's Stop holds until an operator's Start, where an idle stop is
// followed by a start at once; with Reconnect on, the question's Yes leaves it off, stored
// so, and No lets the input start again by itself.
TEST(Heartbeat, AnOperatorsStopHoldsWithoutAWindow) {
    const std::string dir = test::freshDir("heartbeat_operator");
    engine::EngineOptions o = test::engineOptions(dir, blockFor("operator"));
    o.headless = true;
    Engine e(o, test::quietControls());
    Watcher w;
    e.addObserver(&w);
    e.FormCreate();
    e.connectToiRacing(Origin::User, w.asker()); // Start
    ASSERT_NE(e.InputThread(), nullptr);
    e.connectToiRacing(Origin::User, w.asker()); // Stop, Reconnect off: no question
    EXPECT_TRUE(w.questions.empty());
    for (int tick = 0; tick < 3; ++tick) {
        e.SendHeartBeat();
        EXPECT_EQ(e.InputThread(), nullptr) << tick;
        EXPECT_EQ(e.state().statusPanel[2], "iRacing Input Thread Closed. Please connect.");
        EXPECT_EQ(e.state().btnConnect, "Start");
    }
    e.connectToiRacing(Origin::User, w.asker());
    ASSERT_NE(e.InputThread(), nullptr);

    e.setSwitch(Switch::Reconnect, true);
    EXPECT_NE(fileText(dir + "/pitwire.ini").find("ckReconnect=1"), std::string::npos);
    w.answer = [] { return true; };
    e.connectToiRacing(Origin::User, w.asker());
    e.runFor(std::chrono::milliseconds(20));
    ASSERT_EQ(w.questions.size(), 1u);
    for (int tick = 0; tick < 3; ++tick) e.SendHeartBeat();
    EXPECT_EQ(e.InputThread(), nullptr);
    EXPECT_FALSE(e.controls().on(Switch::Reconnect));
    EXPECT_NE(fileText(dir + "/pitwire.ini").find("ckReconnect=0"), std::string::npos) << "Yes is stored";

    e.connectToiRacing(Origin::User, w.asker());
    e.setSwitch(Switch::Reconnect, true);
    w.answer = [] { return false; };
    e.connectToiRacing(Origin::User, w.asker());
    e.runFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(e.controls().on(Switch::Reconnect));
    EXPECT_NE(fileText(dir + "/pitwire.ini").find("ckReconnect=1"), std::string::npos);
    e.SendHeartBeat();
    EXPECT_NE(e.InputThread(), nullptr) << "No: it starts again by itself";
    e.FormClose();
}

// The engine stores what it accepts when it accepts it: a switch, a committed edit, an edit
// as the rebuild corrected it, a feed switch as the operator set it though its port failed.
// An edit not yet committed, one refused (the timing lines while the input runs) and a
// switch the program clears by itself are not stored; a refusal is told, with its reason.
TEST(Settings, TheEngineStoresWhatItAccepts) {
    const std::string dir = test::freshDir("engine_store");
    const std::string ini = dir + "/pitwire.ini";
    std::ofstream(ini, std::ios::binary) << "; kept\r\n[Plugins]\r\nx=1\r\n";
    Engine e(test::engineOptions(dir, blockFor("store")), test::quietControls());
    Watcher w;
    e.addObserver(&w);
    e.FormCreate();
    const auto stored = [&](const char* section, const char* key) {
        return util::IniFile(ini).readString(section, key, "(none)");
    };
    e.setSwitch(Switch::Logging, true);
    EXPECT_EQ(stored("frmiRacing", "ckLogging"), "1");
    e.setText(Text::Series, "Friday");
    EXPECT_EQ(stored("frmiRacing", "edtSeries"), "(none)") << "not committed yet";
    e.setText(Text::Series, "Friday League", true);
    EXPECT_EQ(stored("frmiRacing", "edtSeries"), "Friday League");
    e.setText(Text::PILapDistPct, "x", true);
    EXPECT_EQ(stored("frmiRacing", "edtPILapDistPct"), "0.90") << "as corrected";
    e.setText(Text::ConsolePort, "50181", true);
    EXPECT_EQ(stored("Console", "Port"), "50181");
    // A port in use: the switch shows off, and is stored as set.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::any(), 0});
    e.setText(Text::RovurPort, std::to_string(taken.local_endpoint().port()), true);
    EXPECT_FALSE(e.controls().on(Switch::Rovur));
    EXPECT_EQ(stored("frmiRacing", "ckeRMON"), "(none)") << "the program's own clearing is not stored";
    e.setSwitch(Switch::Rovur, false);
    EXPECT_EQ(stored("frmiRacing", "ckeRMON"), "0") << "off as the operator set it, though it showed off already";
    e.setSwitch(Switch::Rovur, true);
    EXPECT_FALSE(e.controls().on(Switch::Rovur));
    EXPECT_EQ(stored("frmiRacing", "ckeRMON"), "1") << "on as the operator set it, though its port failed again";
    // The timing lines while the input runs: refused, told, not stored.
    e.connectToiRacing(Origin::User);
    e.setText(Text::TimeLines, "9", true);
    EXPECT_EQ(e.controls().text(Text::TimeLines), "6");
    EXPECT_EQ(stored("frmiRacing", "edtTimeLines"), "(none)");
    ASSERT_EQ(w.refusals.size(), 1u);
    EXPECT_EQ(w.refusals[0], "\"# Timelines\" cannot change while the input runs: Stop the input first.");
    EXPECT_TRUE(test::debugContains(e, "Refused: \"# Timelines\" cannot change"));
    e.connectToiRacing(Origin::User);
    e.setText(Text::TimeLines, "9", true);
    EXPECT_EQ(stored("frmiRacing", "edtTimeLines"), "9");
    // The close clears Reconnect for itself, not in the file.
    e.setSwitch(Switch::Reconnect, true);
    e.FormClose();
    EXPECT_EQ(stored("frmiRacing", "ckReconnect"), "1");
    EXPECT_EQ(util::IniFile(ini).readInteger("Plugins", "x", 0), 1);
    EXPECT_EQ(fileText(ini).rfind("; kept\r\n", 0), 0u);
}

// A settings file that cannot be replaced: the change holds in the program, and the reason
// is said once.
TEST(Settings, AStoreThatFailsIsSaidOnce) {
    const std::string dir = test::freshDir("engine_store_readonly");
    const std::string ini = dir + "/pitwire.ini";
    std::ofstream(ini, std::ios::binary) << "[frmiRacing]\r\nedtSeries=Old\r\n";
    std::filesystem::permissions(ini, std::filesystem::perms::owner_read);
    Engine e(test::engineOptions(dir, blockFor("store_ro")), test::quietControls());
    e.setSwitch(Switch::Logging, true);
    e.setSwitch(Switch::ByRank, false);
    EXPECT_TRUE(e.controls().on(Switch::Logging));
    int said = 0;
    for (const auto& l : e.debugLines()) said += l.find("Settings: not stored. Unable to write to " + ini) != std::string::npos;
    EXPECT_EQ(said, 1);
    EXPECT_EQ(fileText(ini), "[frmiRacing]\r\nedtSeries=Old\r\n");
    std::filesystem::permissions(ini, std::filesystem::perms::owner_all);
}

// Values out of range at start are said with what is used, and the file holds what is used.
TEST(Settings, ValuesOutOfRangeAreSaidAtStart) {
    const std::string dir = test::freshDir("engine_ranges");
    const std::string ini = dir + "/pitwire.ini";
    std::ofstream(ini, std::ios::binary) << "[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\nedtTimeLines=100000\r\n"
                          "edtTrackLength=nan\r\nedtPILapDistPct=text\r\nedtPOLapDistPct=-3\r\n[Broker]\r\nPort=-1\r\n";
    Engine e(test::engineOptions(dir, blockFor("ranges")), engine::readControlValues(util::IniFile(ini)));
    e.FormCreate();
    for (const char* said : {"Settings: edtTimeLines=100000 is more timing lines than a lap takes; 1000 are used.",
                             "Settings: edtTrackLength=nan is not a length in miles; 1.0 is shown",
                             "Settings: edtPILapDistPct=text is not a lap fraction from 0 to 1; 0.90 is used.",
                             "Settings: edtPOLapDistPct=-3 is not a lap fraction from 0 to 1; 0.10 is used.",
                             "Settings: [Broker] Port=-1 is not a port from 1 to 65535; 1883 is used."})
        EXPECT_TRUE(test::debugContains(e, said)) << said << "\n" << test::debugTail(e);
    EXPECT_EQ(e.controls().text(Text::TimeLines), "1000");
    const util::IniFile back(ini);
    EXPECT_EQ(back.readString("frmiRacing", "edtTimeLines", ""), "1000");
    EXPECT_EQ(back.readString("frmiRacing", "edtPOLapDistPct", ""), "0.10");
    e.FormClose();
}

// Every command an operator gives answers: a notice to every front end, and the debug line.
TEST(Engine, EveryCommandAnswers) {
    const std::string dir = test::freshDir("engine_answers");
    Engine e(test::engineOptions(dir, blockFor("answers")), test::quietControls());
    Watcher w;
    e.addObserver(&w);
    e.FormCreate();
    struct Case {
        engine::Command command;
        const char* notice;
    } cases[] = {
        {engine::Command::of(engine::Command::Kind::SendRefresh), "Send Refresh: the whole picture goes to the feeds' 0 clients."},
        {engine::Command::of(engine::Command::Kind::ResetSections), "Reset Sections: 6 timing lines rebuilt, the track records sent."},
        {engine::Command::of(engine::Command::Kind::ResetConnection), "Reset Connection: the session text is read again."},
        {engine::Command::of(engine::Command::Kind::ResetRates), "The sample and session-text rates count from now."},
        {engine::Command::setSwitch(Switch::ByRank, false), "By Rank off."},
        {engine::Command::setSwitch(Switch::Telemetry, false), "+ Telemetry off."},
        {engine::Command::commitText(Text::ErpPort, " 0"), "eRP feed port:  0."},
        {engine::Command::commitText(Text::Series, "Friday"), "Series: Friday."},
    };
    for (const Case& c : cases) {
        w.notices.clear();
        e.command(c.command);
        ASSERT_TRUE(test::runUntil(e, [&] { return !w.notices.empty(); })) << c.notice;
        EXPECT_EQ(w.notices[0], c.notice);
        EXPECT_TRUE(test::debugContains(e, c.notice)) << c.notice;
    }
    e.FormClose();
}

// A handler on the loop that throws ends that handler alone: it is said once, and the loop
// carries out what comes after it.
TEST(Engine, AFaultOnTheLoopIsSaidOnceAndTheLoopGoesOn) {
    const std::string dir = test::freshDir("engine_fault");
    Engine e(test::engineOptions(dir, blockFor("fault")), test::quietControls());
    e.startLoop();
    for (int i = 0; i < 3; ++i) e.post([] { throw std::runtime_error("a handler broke"); });
    EXPECT_EQ(e.call([] { return 7; }), 7);
    e.command(engine::Command::setSwitch(Switch::ByRank, false));
    ASSERT_TRUE(test::waitUntil([&] { return !e.controls().on(Switch::ByRank); }));
    int said = 0;
    for (const auto& l : e.debugLines())
        said += l.find("The engine loop: a handler broke; that piece of work was dropped and the rest goes on.") !=
                std::string::npos;
    EXPECT_EQ(said, 1);
    e.call([&] { e.FormClose(); });
    e.stopLoop();
}

// An observer removed before the loop got to its attach is never attached nor called, and
// the count of those that watch crossings stays true.
TEST(FrontEnd, ARemovalBeforeTheAttachHoldsForGood) {
    struct Counter final : engine::EngineObserver {
        std::atomic<int> calls{0};
        void attached(const engine::EngineSnapshot&) override { ++calls; }
        void debugLine(const std::string&) override { ++calls; }
        bool wantsCrossings() const override { return true; }
    };
    const std::string dir = test::freshDir("frontend_race");
    Engine e(test::engineOptions(dir, blockFor("race")), test::quietControls());
    e.startLoop();
    for (int round = 0; round < 50; ++round) {
        // The loop busy until the removal has returned: the attach waits behind it.
        std::promise<void> go;
        auto gate = go.get_future().share();
        e.post([gate] { gate.wait(); });
        Counter c;
        e.addObserver(&c);
        EXPECT_EQ(e.crossingWatchers(), 1);
        e.removeObserver(&c);
        EXPECT_EQ(e.crossingWatchers(), 0);
        go.set_value();
        e.debug("after the removal");
        e.call([] {});
        e.call([] {}); // the debug line's flush, posted after the attach
        EXPECT_EQ(c.calls.load(), 0) << round;
    }
    e.call([&] { e.FormClose(); });
    e.stopLoop();
}

// The loop's time moved by hand: a repeating timer ticks at each interval passed, in order
// with the one-shot waits, and a stop, a replacement or a cancel leaves nothing to run.
TEST(LoopTime, TimersKeepTheLoopsTime) {
    boost::asio::io_context io;
    engine::LoopTime time(io, true);
    std::vector<std::string> ran;
    engine::LoopTimer every(time, 1000, [&] { ran.push_back("tick"); });
    engine::LoopTime::Alarm once(time), replaced(time);
    every.start();
    once.after(std::chrono::milliseconds(1500), [&] { ran.push_back("once"); });
    replaced.after(std::chrono::milliseconds(500), [&] { ran.push_back("first"); });
    replaced.after(std::chrono::milliseconds(2500), [&] { ran.push_back("second"); });
    time.advance(std::chrono::milliseconds(3500));
    EXPECT_EQ(ran, (std::vector<std::string>{"tick", "once", "tick", "second", "tick"}));
    EXPECT_FALSE(once.pending());
    once.after(std::chrono::milliseconds(10), [&] { ran.push_back("cancelled"); });
    once.cancel();
    every.stop();
    time.advance(std::chrono::milliseconds(5000));
    EXPECT_EQ(ran.size(), 5u);
    EXPECT_EQ(io.poll(), 0u) << "manual time leaves nothing on the loop";
}

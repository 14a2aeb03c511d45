// End to end: the stand-in's live block, the engine on its own loop thread with its three
// feeds on free loopback ports, real TCP clients. Banners, then every crossing record in
// order and in exact bytes with the eRP times against the stand-in's ground truth; the
// session read into the model with its captions, grid texts and logs, and their replay;
// refresh, heartbeat, new session with the restart, idle stop and reconnect.
#include "engine/engine.h"
#include "engine/feed_control.h"
#include "engine/input_control.h"
#include "engine_helpers.h"
#include "feed_client.h"
#include "record_text.h"
#include "session/status_monitor.h"
#include "telemetry/block_layout.h"
#include "telemetry/session_text_source.h"
#include "process_memory.h"
#include "sim_process.h"

#include "block_writer.h"
#include "catalogue.h"
#include "world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

using namespace pitwire;
using test::truthLine;
using test::split;
using test::startsWith;
using engine::Engine;
using engine::Feed;
using test::FeedClient;
namespace fs = std::filesystem;

namespace {
// Collects the grid texts the engine sends to a front end.
struct GridWatcher final : engine::EngineObserver {
    std::mutex m;
    std::map<std::pair<int, int>, std::string> cells;
    void gridChanged(const std::vector<engine::GridCell>& changed) override {
        std::lock_guard<std::mutex> g(m);
        for (const auto& c : changed) cells[{c.col, c.row}] = c.text;
    }
    std::string cell(int col, int row) {
        std::lock_guard<std::mutex> g(m);
        auto it = cells.find({col, row});
        return it == cells.end() ? std::string() : it->second;
    }
};

// The records only the live path sends: crossings and heartbeats, on eRP and telemetry
// ("$L", "$H") and on rOVUR ("$L", "$J", "$F").
std::vector<std::string> liveRecords(const std::vector<std::string>& lines) {
    std::vector<std::string> live;
    for (const std::string& l : lines)
        for (const char* tag : {"$L\xA6", "$H\xA6", "$L,", "$J,", "$F,"})
            if (startsWith(l, tag)) live.push_back(l);
    return live;
}

// Two clients of a feed get the same records, the live ones in the same order. A refresh's
// lines may sit at different places among them: a live line goes ahead of the refresh lines
// still queued for a client, and how many are still queued is each client's own.
::testing::AssertionResult sameRecords(std::vector<std::string> a, std::vector<std::string> b) {
    if (liveRecords(a) != liveRecords(b)) return ::testing::AssertionFailure() << "the live records differ";
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b) return ::testing::AssertionFailure() << "the records differ";
    return ::testing::AssertionSuccess();
}

std::string preamble(model::ScoringModel& m) {
    std::lock_guard<std::mutex> g(m.lock);
    return m.session.preamble;
}
} // namespace

TEST(EngineEndToEnd, CrossingRecordsReachEveryClientInOrder) {
    const std::string dir = test::freshDir("feeds_e2e");
    const std::string block = test::uniqueBlockName("feeds_e2e");
    const std::string truthPath = dir + "/truth.csv";
    test::SimProcess sim;
    ASSERT_TRUE(sim.start(block, {"--cars", "10", "--speed", "6", "--track-length", "0.5", "--laps", "4", "--duration",
                                  "75", "--seed", "3", "--ground-truth", truthPath}));
    engine::EngineOptions o = test::engineOptions(dir, block);
    o.autoStart = true;
    Engine e(o, test::quietControls());
    model::ScoringModel& model = e.scoringModel();
    e.startLoop();
    e.call([&] { e.FormCreate(); });
    std::vector<std::unique_ptr<FeedClient>> erp, rovur, tel;
    for (int i = 0; i < 3; ++i) erp.push_back(std::make_unique<FeedClient>(e.call([&] { return e.listener(Feed::Erp).port(); })));
    for (int i = 0; i < 2; ++i)
        rovur.push_back(std::make_unique<FeedClient>(e.call([&] { return e.listener(Feed::Rovur).port(); })));
    for (int i = 0; i < 2; ++i)
        tel.push_back(std::make_unique<FeedClient>(e.call([&] { return e.listener(Feed::Telemetry).port(); })));
    ASSERT_TRUE(test::waitUntil([&] {
        return e.listener(Feed::Erp).clientCount() == 3 && e.listener(Feed::Rovur).clientCount() == 2 &&
               e.listener(Feed::Telemetry).clientCount() == 2;
    }));
    e.post([&] { e.FormActivate(); });
    // One eRP client leaves mid-stream; the others go on.
    ASSERT_TRUE(test::waitUntil([&] { return erp[2]->lines().size() > 20; }, 30000));
    erp[2]->abort();
    ASSERT_TRUE(test::waitUntil([&] { return !sim.running() || sim.wait() >= 0; }, 60000));
    ASSERT_TRUE(test::waitForTheRun(e, {{Feed::Erp, erp[0].get()}, {Feed::Erp, erp[1].get()},
                                        {Feed::Rovur, rovur[0].get()}, {Feed::Rovur, rovur[1].get()},
                                        {Feed::Telemetry, tel[0].get()}, {Feed::Telemetry, tel[1].get()}}));
    double lastST = 0;
    {
        std::lock_guard<std::mutex> g(model.lock);
        lastST = model.session.SessionTime;
    }
    e.call([&] { e.FormClose(); });

    // Banners first.
    std::vector<std::string> lines;
    for (auto& c : erp) {
        ASSERT_TRUE(c->lines(lines) || c == erp[2]);
        EXPECT_EQ(lines.at(0), "Scoreloom Pitwire eRP Data Feed");
    }
    ASSERT_TRUE(rovur[0]->lines(lines));
    EXPECT_EQ(lines.at(0), "Scoreloom Pitwire rOVUR Data Feed");
    ASSERT_TRUE(tel[0]->lines(lines));
    EXPECT_EQ(lines.at(0), "Scoreloom Pitwire Telemetry data feed");

    // Every remaining client of a feed got the same records; the one that left, the live
    // records of the others up to its leaving.
    const auto linesOf = [](FeedClient& c) {
        std::vector<std::string> v;
        EXPECT_TRUE(c.lines(v));
        return v;
    };
    EXPECT_TRUE(sameRecords(linesOf(*erp[0]), linesOf(*erp[1])));
    EXPECT_TRUE(sameRecords(linesOf(*rovur[0]), linesOf(*rovur[1])));
    EXPECT_TRUE(sameRecords(linesOf(*tel[0]), linesOf(*tel[1])));
    const std::string part = erp[2]->got();
    std::vector<std::string> left = split(part.substr(0, part.rfind("\r\n")), '\n');
    for (std::string& l : left)
        if (!l.empty() && l.back() == '\r') l.pop_back();
    const std::vector<std::string> leftLive = liveRecords(left), stayedLive = liveRecords(linesOf(*erp[1]));
    ASSERT_LE(leftLive.size(), stayedLive.size());
    EXPECT_TRUE(std::equal(leftLive.begin(), leftLive.end(), stayedLive.begin()));
    std::vector<std::string> erpLines, telLines, rovurLines;
    ASSERT_TRUE(erp[0]->lines(erpLines));
    ASSERT_TRUE(tel[0]->lines(telLines));
    ASSERT_TRUE(rovur[0]->lines(rovurLines));
    // The telemetry feed carries every eRP record too, and its own "$P" records.
    std::vector<std::string> telWithoutP;
    for (size_t i = 1; i < telLines.size(); ++i)
        if (!startsWith(telLines[i], "$P\xA6")) telWithoutP.push_back(telLines[i]);
    EXPECT_TRUE(sameRecords(std::vector<std::string>(erpLines.begin() + 1, erpLines.end()), telWithoutP));
    EXPECT_GT(telLines.size(), telWithoutP.size() + 1);

    // eRP records: Windows-1252 broken bars, keys in sequence per car, times as the truth says.
    std::map<int, std::vector<std::pair<std::string, double>>> got;
    std::map<int, int> lastSeq;
    for (size_t i = 1; i < erpLines.size(); ++i) {
        const std::string& l = erpLines[i];
        EXPECT_EQ(l.find('\xC2'), std::string::npos) << l;
        if (!startsWith(l, "$L\xA6N\xA6")) continue;
        const std::vector<std::string> f = split(l.substr(5), '\xA6');
        ASSERT_EQ(f.size(), 9u) << l;
        const int idx = std::stoi(f[3], nullptr, 16);
        const int key = std::stoi(f[0], nullptr, 16);
        EXPECT_EQ(key, idx * 1000 + ++lastSeq[idx]);
        EXPECT_EQ(f[1], "R2.X");
        EXPECT_EQ(f[5], "M");
        const double t = static_cast<double>(std::stoll(f[6], nullptr, 16)) / 10000.0;
        got[idx].push_back({truthLine(f[4]), t});
    }
    std::map<int, std::vector<test::TruthEvent>> want;
    for (const auto& ev : test::readGroundTruth(truthPath))
        if (ev.time < lastST - 0.5) want[ev.car].push_back(ev);
    int compared = 0;
    for (auto& [car, events] : want) {
        auto& g = got[car];
        ASSERT_GE(g.size(), events.size()) << "car " << car;
        for (size_t i = 0; i < events.size(); ++i) {
            ASSERT_EQ(g[i].first, events[i].line) << "car " << car << " event " << i;
            const bool pit = events[i].line == "PI" || events[i].line == "PO";
            EXPECT_NEAR(g[i].second, events[i].time, pit ? 2.5 * 6.0 / 60 : 0.005) << "car " << car;
            ++compared;
        }
    }
    EXPECT_GT(compared, 80);

    // rOVUR: one "$L" per eRP record, each "$J" right after its car's crossing of the
    // start/finish line (on track or on pit road), with the lap between that crossing and
    // the one before as the ground truth has them (within the record's 1 ms).
    std::map<std::string, int> indexOf; // car number -> car index, from the eRP records
    for (const std::string& l : erpLines)
        if (startsWith(l, "$L\xA6N\xA6")) {
            const std::vector<std::string> f = split(l.substr(5), '\xA6');
            indexOf[f[2]] = std::stoi(f[3], nullptr, 16);
        }
    int crossings = 0, passings = 0;
    std::map<int, std::vector<double>> laps;
    for (size_t i = 1; i < rovurLines.size(); ++i) {
        const std::string& l = rovurLines[i];
        if (startsWith(l, "$L,")) ++crossings;
        if (startsWith(l, "$J,")) {
            ++passings;
            const std::vector<std::string> f = split(l, ',');
            const std::string car = f[1];
            ASSERT_TRUE(startsWith(rovurLines[i - 1], "$L," + car + ",\"SFT\",") ||
                        startsWith(rovurLines[i - 1], "$L," + car + ",\"SFP\","))
                << rovurLines[i - 1];
            const std::string lap = f[2].substr(1, f[2].size() - 2); // "00:01:02.345"
            laps[indexOf[car.substr(1, car.size() - 2)]].push_back(std::stoi(lap.substr(0, 2)) * 3600 +
                                                                  std::stoi(lap.substr(3, 2)) * 60 + std::stod(lap.substr(6)));
        }
    }
    int erpCrossings = 0;
    for (auto& [car, g] : got) erpCrossings += static_cast<int>(g.size());
    EXPECT_EQ(crossings, erpCrossings);
    EXPECT_GT(passings, 5);
    int lapsCompared = 0;
    for (auto& [car, seen] : laps) {
        // The car's start/finish crossings as the eRP records give them (to 1/10000 s) and as
        // the truth has them.
        std::vector<double> lapLine, truthLapLine;
        for (const auto& [line, t] : got[car])
            if (line == "0") lapLine.push_back(t);
        for (const auto& ev : test::readGroundTruth(truthPath))
            if (ev.car == car && ev.line == "0") truthLapLine.push_back(ev.time);
        // The first crossing of the session gives no passing; each later one the lap before it.
        ASSERT_LE(seen.size() + 1, lapLine.size()) << "car " << car;
        ASSERT_LE(seen.size() + 1, truthLapLine.size()) << "car " << car;
        for (size_t j = 0; j < seen.size(); ++j) {
            // A lap is the difference of the two crossings the records carry, written to the
            // millisecond: a timing client that works it out from them gets the same.
            EXPECT_NEAR(seen[j], lapLine[j + 1] - lapLine[j], 0.0006) << "car " << car << " lap " << j;
            // And as true as those crossings are (each within the 5 ms above).
            EXPECT_NEAR(seen[j], truthLapLine[j + 1] - truthLapLine[j], 0.0105) << "car " << car << " lap " << j;
            ++lapsCompared;
        }
    }
    EXPECT_EQ(lapsCompared, passings);
    e.stopLoop();
}

TEST(EngineEndToEnd, SessionCaptionsGridLogsAndTheirReplay) {
    const std::string dir = test::freshDir("session_e2e");
    const std::string block = test::uniqueBlockName("session_e2e");
    test::SimProcess sim;
    ASSERT_TRUE(sim.start(block, {"--cars", "15", "--speed", "6", "--track-length", "0.5", "--laps", "5", "--duration",
                                  "60"}));
    std::map<int, std::string> versions;
    {
        engine::ControlValues c = test::quietControls();
        c.on(engine::Switch::Logging) = true;
        Engine e(test::engineOptions(dir, block), c);
    model::ScoringModel& model = e.scoringModel();
        GridWatcher grid;
        e.addObserver(&grid);
        e.setGridWanted(true);
        e.startLoop();
        e.call([&] {
            e.FormCreate();
            e.connectToiRacing(engine::Origin::Program);
        });
        ASSERT_TRUE(test::waitUntil([&] { return preamble(model) == "R2.X"; }, 10000));
        {
            std::lock_guard<std::mutex> g(model.lock);
            EXPECT_EQ(model.cars.size(), 16u); // fifteen cars and the pace car
            EXPECT_NEAR(model.session.TrackLength, 0.5, 0.01);
            EXPECT_EQ(model.track.TimeLines.size(), 6u);
            EXPECT_NEAR(model.track.Sections[0].length, model.session.TrackLength / 6, 1e-9);
        }
        EXPECT_EQ(e.call([&] { return e.controls().text(engine::Text::TrackLength); }).rfind("0.49", 0), 0u);
        // The race gets going: captions, then the grid by rank as results arrive.
        ASSERT_TRUE(test::waitUntil([&] { return !grid.cell(1, 1).empty() && !grid.cell(1, 3).empty(); }, 30000));
        const engine::EngineState s = e.state();
        EXPECT_EQ(s.labTrack.substr(0, 18), "Pitwire Raceway - ");
        EXPECT_EQ(s.labSession.rfind("RACE - Race - Racing", 0), 0u) << s.labSession;
        EXPECT_FALSE(s.labFlag.empty());
        EXPECT_EQ(s.labLaps.rfind("Laps To Go: ", 0), 0u) << s.labLaps;
        EXPECT_EQ(s.labTOD.rfind("14:", 0), 0u) << s.labTOD;
        EXPECT_EQ(grid.cell(0, 1).rfind("1/", 0), 0u) << grid.cell(0, 1);
        EXPECT_NE(s.statusPanel[0].find("Hz/"), std::string::npos) << s.statusPanel[0];
        EXPECT_NE(s.statusPanel[1].find('('), std::string::npos) << s.statusPanel[1];
        EXPECT_EQ(grid.cell(0, 0), "P");
        {
            std::lock_guard<std::mutex> g(model.lock);
            EXPECT_EQ(model.session.TrackStatus, "G");
            // The car in row 1 is the results leader.
            const int32_t leader = model.scoreboard.at(1);
            EXPECT_EQ(grid.cell(1, 1), model.cars.at(static_cast<size_t>(leader)).CarNumber);
        }
        // By index: switching empties the rows; the next tick fills them in car order. The
        // emptied row is read in the same turn of the loop: a tick after it (100 ms on, or
        // sooner on a busy machine) fills it again.
        const std::string emptied = e.call([&] {
            e.setSwitch(engine::Switch::ByRank, false);
            return grid.cell(1, 1);
        });
        EXPECT_EQ(emptied, "");
        ASSERT_TRUE(test::waitUntil([&] { return grid.cell(2, 16) == "Pace Car"; }, 2000)); // index 15, last
        EXPECT_EQ(sim.wait(), 0);
        // The monitor has seen the block go: every version it could read is logged.
        ASSERT_TRUE(test::waitUntil([&] { return e.state().labSession == "No Session available."; }, 10000));
        e.call([&] { e.FormClose(); });
        e.stopLoop();
    }
    // Each version of the text was logged under its counter.
    for (auto& en : fs::directory_iterator(dir + "/logfiles")) {
        const std::string n = en.path().filename().string();
        if (n.rfind("sessioninfo_", 0) == 0) {
            std::ifstream in(en.path(), std::ios::binary);
            versions[std::stoi(n.substr(12))] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    ASSERT_GE(versions.size(), 3u);
    EXPECT_EQ(versions.begin()->second.substr(0, 4), "---\n");

    // The replay publishes the logged versions again, in order, beside the recording.
    std::string recording;
    for (auto& en : fs::directory_iterator(dir + "/logfiles"))
        if (en.path().filename().string().rfind("LiveData_", 0) == 0 && fs::file_size(en.path()) > 0)
            recording = en.path().string();
    ASSERT_FALSE(recording.empty());
    const std::string replayBlock = test::uniqueBlockName("session_replay");
    test::SimProcess replay;
    ASSERT_TRUE(replay.start(replayBlock, {"--replay", recording, "--speed", "2"}));
    telemetry::SessionTextSource src(telemetry::makeSharedMemorySource(replayBlock));
    int32_t last = -1;
    std::vector<int> seen;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (replay.running() && std::chrono::steady_clock::now() < end) {
        auto p = src.poll(last);
        if (p.text) {
            seen.push_back(p.counter);
            // A poll that falls between the replay's copy of a text and its store of the new
            // counter takes the new text under the counter before it (the header names that
            // counter before and after the read): the version logged under it, or the next.
            const auto same = versions.find(p.counter);
            const auto next = versions.upper_bound(p.counter);
            EXPECT_TRUE((same != versions.end() && p.raw == same->second) || (next != versions.end() && p.raw == next->second))
                << "version " << p.counter;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (seen.size() == versions.size()) break;
    }
    replay.stop();
    ASSERT_GE(seen.size(), versions.size() - 1); // the last version may come after the recording ended
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
}

TEST(EngineEndToEnd, TheTextWaitsForTheSessionNumberAndAnUnwritableLogStillParses) {
    const std::string dir = test::freshDir("session_snapshot");
    const std::string image = dir + "/block.bin";
    test::SimProcess snap;
    ASSERT_TRUE(snap.start(test::uniqueBlockName("snapshot"), {"--snapshot", image, "--duration", "30"}, false));
    ASSERT_EQ(snap.wait(), 0);
    engine::EngineOptions o = test::engineOptions(dir, "unused");
    o.blockFile = image;
    o.logsDir = "/proc/pitwire/no/such/folder";
    engine::ControlValues c = test::quietControls();
    c.on(engine::Switch::Logging) = true;
    Engine e(o, c);
    model::ScoringModel& model = e.scoringModel();
    e.FormCreate();
    e.timer(engine::Timer::Refresh).stop();
    e.feedControl().refreshPauseMs = 0;
    FeedClient early(e.listener(Feed::Erp).port()); // connected before any session
    ASSERT_TRUE(test::runUntil(e, [&] { return early.count("Scoreloom Pitwire eRP Data Feed") == 1; }));
    e.monitor().setLastUpdateCount(-1);
    // Until a sample has said which session is current, the text waits: read now, it would
    // make session 0 (practice here) current.
    e.updateSessionInfo(); // takes the view
    e.updateSessionInfo();
    EXPECT_EQ(e.monitor().textsRead(), 0);
    EXPECT_EQ(e.monitor().lastUpdateCount(), -1);
    {
        // The input thread is not running: the live number by hand.
        std::lock_guard<std::mutex> g(model.lock);
        model.session.SessionNumber = 2;
        model.session.SessionNumberKnown = true;
    }
    e.updateSessionInfo(); // reads the text
    EXPECT_EQ(e.monitor().textsRead(), 1);
    EXPECT_TRUE(test::debugContains(e, "Cannot write the session-information log"));
    EXPECT_EQ(preamble(model), "R2.X");
    e.updateSessionInfo();
    EXPECT_EQ(e.monitor().textsRead(), 1); // the same version is not read again
    // The log that cannot be written is said once, not for every version read.
    e.monitor().setLastUpdateCount(-1);
    e.updateSessionInfo();
    EXPECT_EQ(e.monitor().textsRead(), 2);
    int said = 0;
    for (const auto& l : e.debugLines()) said += l.find("Cannot write the session-information log") != std::string::npos;
    EXPECT_EQ(said, 1);
    // The first parse of the new preamble sent the whole picture to the early client.
    ASSERT_TRUE(test::runUntil(e, [&] { return !e.feedControl().refreshRunning() && early.count("$E\xA6U\xA6") > 0; }));
    EXPECT_EQ(early.count("$V\xA6N\xA6" "1\xA6R2.X\xA6"), 1);
    EXPECT_EQ(early.count("$R\xA6U\xA6"), 1);
}

TEST(EngineEndToEnd, RefreshHeartbeatNewSessionIdleAndReconnect) {
    const std::string dir = test::freshDir("lifecycle");
    const std::string block = test::uniqueBlockName("lifecycle");
    test::SimProcess sim;
    ASSERT_TRUE(sim.start(block, {"--cars", "7", "--speed", "6", "--track-length", "0.5", "--new-session-at", "60"}));
    engine::EngineOptions o = test::engineOptions(dir, block);
    o.autoStart = true;
    engine::ControlValues c = test::quietControls();
    c.on(engine::Switch::Reconnect) = true;
    Engine e(o, c);
    model::ScoringModel& model = e.scoringModel();
    e.startLoop();
    e.call([&] {
        e.FormCreate();
        e.FormActivate();
    });
    ASSERT_TRUE(test::waitUntil([&] { return preamble(model) == "R2.X"; }, 10000));
    // The session's first text sent a refresh to nobody; once it is over, a client now:
    // the greeting and the whole picture, then its banner.
    ASSERT_TRUE(test::waitUntil([&] { return e.call([&] { return !e.feedControl().refreshRunning(); }); }, 5000));
    FeedClient erp(e.call([&] { return e.listener(Feed::Erp).port(); }));
    ASSERT_TRUE(test::waitUntil([&] { return erp.count("Scoreloom Pitwire eRP Data Feed") == 1; }, 5000));
    const std::vector<std::string> first = erp.lines();
    EXPECT_TRUE(startsWith(first[0], "$V\xA6N\xA6" "1\xA6R2.X\xA6"));
    EXPECT_EQ(erp.count("$R\xA6U\xA6"), 1);
    EXPECT_GE(erp.count("$T\xA6U\xA6"), 1);
    EXPECT_EQ(erp.count("$E\xA6U\xA6"), 7); // every car but the pace car
    FeedClient rovur(e.call([&] { return e.listener(Feed::Rovur).port(); })); // its refresh goes to every client again
    ASSERT_TRUE(test::waitUntil([&] { return rovur.count("Scoreloom Pitwire rOVUR Data Feed") == 1; }, 5000));
    // The eRP client's copy of that refresh travels on its own connection.
    EXPECT_TRUE(test::waitUntil([&] { return erp.count("$E\xA6U\xA6") == 14; }, 2000)) << erp.count("$E\xA6U\xA6");
    EXPECT_GE(rovur.count("$C,"), 3);
    EXPECT_EQ(rovur.count("$A,"), 7);
    // Then live: heartbeats on both feeds, numbered one after the other, crossings as the
    // cars lap.
    const int beats = erp.count("$H\xA6U\xA6");
    ASSERT_TRUE(test::waitUntil([&] { return erp.count("$H\xA6U\xA6") >= beats + 2 && rovur.count("$F,") >= 2; }, 10000));
    {
        std::vector<long> seq;
        for (const std::string& l : erp.lines())
            if (l.rfind("$H\xA6U\xA6", 0) == 0) seq.push_back(std::stol(test::split(l.substr(5), '\xA6').at(0), nullptr, 16));
        for (size_t i = 1; i < seq.size(); ++i) EXPECT_EQ(seq[i], seq[i - 1] + 1) << "heartbeat " << i;
    }
    ASSERT_TRUE(test::waitUntil([&] { return erp.count("$L\xA6N\xA6") > 5; }, 15000));

    // The stand-in starts a new session: new-session records on both feeds, the input
    // restarted (1.1 s later: test_engine's StartStopAndReconnectQuestion measures the wait)
    // with the catalogue read again, then the new preamble.
    const int stopsBefore = e.call([&] { return e.input().stops; });
    ASSERT_TRUE(test::waitUntil([&] { return erp.count("$H\xA6U\xA6" "0\xA6X99.X\xA6U\xA6") == 1; }, 20000));
    ASSERT_TRUE(test::waitUntil([&] { return rovur.count("$B,999,\"Pitwire New Session\"") == 1; }, 2000));
    EXPECT_EQ(rovur.count("$I,"), 1);
    ASSERT_TRUE(test::waitUntil(
        [&] { return e.call([&] { return e.input().stops > stopsBefore && e.input().lastStart > e.input().lastStop; }); },
        3000));
    ASSERT_TRUE(test::waitUntil([&] { return preamble(model) == "R3.X"; }, 5000));
    ASSERT_TRUE(test::waitUntil([&] { return e.call([&] { return e.InputThread() && e.InputThread()->attaches == 1; }); }, 2000));
    // The new preamble's own refresh may still be on its way: the operator's refresh is
    // checked by the refresh count, and its lines by the new preamble arriving at all.
    ASSERT_TRUE(test::waitUntil([&] { return e.call([&] { return !e.feedControl().refreshRunning(); }); }, 5000));
    const int refreshesBefore = e.call([&] { return e.feedControl().refreshes; });
    erp.clear();
    e.post([&] { e.sendRefresh(engine::Origin::User); });
    ASSERT_TRUE(test::waitUntil([&] {
        return e.call([&] { return e.feedControl().refreshes > refreshesBefore && !e.feedControl().refreshRunning(); });
    }, 5000));
    ASSERT_TRUE(test::waitUntil([&] { return erp.count("$V\xA6N\xA6" "1\xA6R3.X\xA6") >= 1; }, 3000));

    // The stand-in goes away: the input sees its block closed. Where the block vanishes
    // with its writer (POSIX) the input goes idle and is stopped after six seconds, and with
    // "Reconnect to iRacing" it starts again; where the name lives on while the input holds
    // it (Windows) the input keeps reading the closed block. Either way it attaches when
    // the stand-in returns.
    sim.stop();
    ASSERT_TRUE(test::waitUntil([&] { return e.call([&] { return e.InputThread() && !e.InputThread()->IsConnected; }); }, 3000));
    if (!test::blockOutlivesItsWriter()) {
        ASSERT_TRUE(test::waitUntil([&] { return test::debugContains(e, "Input Idle. Closing iRacing Input Thread."); }, 12000));
        ASSERT_TRUE(test::waitUntil([&] { return test::debugContains(e, "Heartbeat Auto Reconnect."); }, 3000));
    }
    ASSERT_TRUE(sim.start(block, {"--cars", "8", "--speed", "6", "--track-length", "0.5"}));
    ASSERT_TRUE(test::waitUntil(
        [&] { return e.call([&] { return e.InputThread() && e.InputThread()->livesamples > 10; }); }, 15000));
    e.call([&] { e.FormClose(); });
    e.stopLoop();
}

namespace {
bool validUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// Fields of a comma-separated record, quotes honoured.
size_t csvFields(const std::string& line) {
    size_t fields = 1, quotes = 0;
    for (char ch : line) {
        quotes += ch == '"';
        fields += ch == ',' && quotes % 2 == 0;
    }
    return fields;
}
} // namespace

// With "Standard RMonitor" and "UTF-8" on, a standard client reads the whole race from the
// rOVUR feed as UTF-8, every record with its protocol's field count and no banner; the eRP
// feed sends its broken bars as two bytes and its greeting says so.
TEST(EngineEndToEnd, StandardClientsReadTheWholeRaceAsUtf8) {
    const std::string dir = test::freshDir("standard_e2e");
    const std::string block = test::uniqueBlockName("standard_e2e");
    test::SimProcess sim;
    ASSERT_TRUE(sim.start(block, {"--cars", "10", "--speed", "6", "--track-length", "0.5", "--laps", "3", "--duration",
                                  "60", "--seed", "4"}));
    engine::EngineOptions o = test::engineOptions(dir, block);
    o.autoStart = true;
    engine::ControlValues c = test::quietControls();
    c.on(engine::Switch::StandardRMonitor) = true;
    c.on(engine::Switch::Utf8Text) = true;
    Engine e(o, c);
    e.startLoop();
    e.call([&] { e.FormCreate(); });
    FeedClient rovur(e.call([&] { return e.listener(Feed::Rovur).port(); }));
    FeedClient erp(e.call([&] { return e.listener(Feed::Erp).port(); }));
    e.post([&] { e.FormActivate(); });
    ASSERT_TRUE(test::waitUntil([&] { return !sim.running() || sim.wait() >= 0; }, 60000));
    ASSERT_TRUE(test::waitForTheRun(e, {{Feed::Rovur, &rovur}, {Feed::Erp, &erp}}));
    e.call([&] { e.FormClose(); });
    e.stopLoop();

    ASSERT_TRUE(validUtf8(rovur.got()));
    ASSERT_TRUE(validUtf8(erp.got()));
    std::vector<std::string> lines;
    ASSERT_TRUE(rovur.lines(lines));
    const std::map<std::string, size_t> protocol = {{"$A", 8}, {"$B", 3}, {"$C", 3}, {"$COMP", 8}, {"$E", 3},
                                                     {"$F", 6}, {"$G", 5}, {"$H", 5}, {"$I", 3},    {"$J", 4}};
    std::map<std::string, int> seen;
    bool nonAscii = false;
    for (const std::string& l : lines) {
        ASSERT_FALSE(l.empty());
        ASSERT_EQ(l[0], '$') << "not a record (a banner?): " << l;
        const std::string tag = l.substr(0, l.find(','));
        ++seen[tag];
        nonAscii = nonAscii || l.find('\xC3') != std::string::npos;
        if (auto it = protocol.find(tag); it != protocol.end()) {
            EXPECT_EQ(csvFields(l), it->second) << l;
        }
        if (tag == "$B") {
            const int run = std::stoi(l.substr(3));
            EXPECT_GE(run, 1);
            EXPECT_LE(run, 99);
        }
        if (tag == "$F") {
            EXPECT_EQ(l.size() - l.rfind(",\"") - 3, 6u) << l; // the flag in six characters
        }
    }
    for (const char* tag : {"$A", "$B", "$C", "$COMP", "$E", "$F", "$G", "$H", "$J"}) EXPECT_GT(seen[tag], 0) << tag;
    EXPECT_TRUE(nonAscii) << "the stand-in's accented names arrive as UTF-8";
    EXPECT_EQ(erp.count("Scoreloom Pitwire eRP Data Feed"), 1);
    EXPECT_GT(erp.count("$L\xC2\xA6N\xC2\xA6"), 5);
    EXPECT_GT(erp.count("$V\xC2\xA6N\xC2\xA6"), 0);
    EXPECT_TRUE(erp.contains(", text in UTF-8"));
    EXPECT_FALSE(erp.contains("$L\xA6"));
}

// A stand-in that dies leaves its block behind, still and looking live. The input goes
// idle, is stopped and started again (a headless run keeps it running) once every few
// seconds: that is said once, not once a cycle, and leaves no log file behind per cycle.
TEST(EngineEndToEnd, AStaleBlockIsSaidOnceAndLeavesNoLogs) {
    const std::string dir = test::freshDir("e2e_stale");
    const std::string block = test::uniqueBlockName("e2e_stale");
    test::SimProcess sim;
    ASSERT_TRUE(sim.start(block, {"--cars", "4", "--speed", "4"}));
    engine::EngineOptions o = test::engineOptions(dir, block);
    o.headless = true;
    Engine e(o, test::quietControls());
    e.FormCreate();
    e.timer(engine::Timer::HeartBeat).stop(); // the heartbeats are this test's own
    e.timer(engine::Timer::Refresh).stop();
    e.connectToiRacing(engine::Origin::Program);
    ASSERT_TRUE(test::runUntil(e, [&] { return e.InputThread() && e.InputThread()->livesamples > 10; }));
    sim.kill();
    auto count = [&](const std::string& what) {
        int n = 0;
        for (const auto& l : e.debugLines()) n += l.find(what) != std::string::npos;
        return n;
    };
    auto logs = [&] {
        int n = 0;
        for (const auto& f : std::filesystem::directory_iterator(o.logsDir.empty() ? dir + "/logfiles" : o.logsDir))
            n += f.path().filename().string().rfind("LiveData_", 0) == 0 ||
                 f.path().filename().string().rfind("varHeader_", 0) == 0;
        return n;
    };
    const int logsBefore = logs();
    // Three idle cycles, a heartbeat a "second": each new input attaches to the still block.
    int cycles = 0;
    for (int beat = 0; beat < 40 && cycles < 3; ++beat) {
        const int starts = e.input().starts;
        e.SendHeartBeat();
        e.runFor(std::chrono::milliseconds(5));
        if (e.input().starts > starts) {
            ++cycles;
            // Attached to the still block (POSIX); where the block went with its last handle
            // (Windows), looked for it.
            ASSERT_TRUE(test::runUntil(e, [&] {
                const auto* t = e.InputThread();
                return t && (t->attaches > 0 || t->openAttempts > 1);
            }));
        }
    }
    ASSERT_EQ(cycles, 3);
    EXPECT_EQ(count("Input Idle. Closing iRacing Input Thread."), 1);
    EXPECT_LE(count("Heartbeat Auto Reconnect."), 1);
    EXPECT_LE(count("Increment Idlecount"), 5); // the first cycle's: idle 2 to 6 s
    EXPECT_LE(count("Attached to "), 2);
    EXPECT_LE(count("Telemetry input waiting: no telemetry block"), 1);
    EXPECT_TRUE(e.feedControl().stale());
    EXPECT_EQ(logs(), logsBefore) << "a log file per cycle";
    // A new stand-in under the name: live again, and said so.
    ASSERT_TRUE(sim.start(block, {"--cars", "4", "--speed", "4"}));
    ASSERT_TRUE(test::runUntil(e, [&] {
        e.SendHeartBeat();
        return !e.feedControl().stale();
    }, 10000));
    EXPECT_EQ(count("Telemetry input live again."), 1);
    e.FormClose();
}

// Each input that attaches to a still block takes one sample of it, and that one may be of
// a tick the input before never read (written as that input idled, or as the publisher
// died). The block is stale until it moves under one input. With a captured image the test
// decides when the block moves: its newest slot's tick is raised in place.
TEST(EngineEndToEnd, AStillBlockIsLiveAgainOnlyWhenItMovesUnderOneInput) {
    namespace L = telemetry::layout;
    const std::string dir = test::freshDir("e2e_still");
    const std::string image = dir + "/block.bin";
    test::SimProcess snap;
    ASSERT_TRUE(snap.start(test::uniqueBlockName("still"), {"--cars", "4", "--snapshot", image, "--duration", "5"}, false));
    ASSERT_EQ(snap.wait(), 0);
    int mtimeStep = 0;
    const auto move = [&] {
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        const auto at = [&](size_t off) {
            int32_t v = 0;
            f.seekg(static_cast<std::streamoff>(off));
            f.read(reinterpret_cast<char*>(&v), 4);
            return v;
        };
        const int32_t slots = at(L::kNumBuf);
        size_t newest = L::kSlots;
        for (int32_t k = 1; k < slots && k < 4; ++k)
            if (at(L::kSlots + 16 * static_cast<size_t>(k)) > at(newest)) newest = L::kSlots + 16 * static_cast<size_t>(k);
        const int32_t tick = at(newest) + 1;
        f.seekp(static_cast<std::streamoff>(newest));
        f.write(reinterpret_cast<const char*>(&tick), 4);
        f.close();
        // A write within the file clock's grain would leave the time as it was.
        fs::last_write_time(image, fs::last_write_time(image) + std::chrono::seconds(++mtimeStep));
    };
    engine::EngineOptions o = test::engineOptions(dir, "unused");
    o.blockFile = image;
    o.headless = true;
    Engine e(o, test::quietControls());
    e.FormCreate();
    e.timer(engine::Timer::HeartBeat).stop();
    e.timer(engine::Timer::Refresh).stop();
    const auto count = [&](const std::string& what) {
        int n = 0;
        for (const auto& l : e.debugLines()) n += l.find(what) != std::string::npos;
        return n;
    };
    const auto sampled = [&](int32_t n) {
        return test::runUntil(e, [&] { return e.InputThread() && e.InputThread()->livesamples >= n; });
    };
    const auto idleOut = [&] {
        for (int beat = 0; beat < 10 && e.InputThread(); ++beat) e.SendHeartBeat();
        return e.InputThread() == nullptr;
    };
    e.connectToiRacing(engine::Origin::Program);
    ASSERT_TRUE(sampled(1));
    ASSERT_TRUE(idleOut());
    ASSERT_EQ(count("Input Idle. Closing iRacing Input Thread."), 1);
    // A tick no input read, then a new input: one sample, and the block is still stale.
    move();
    e.SendHeartBeat();
    ASSERT_TRUE(sampled(1));
    ASSERT_TRUE(idleOut());
    EXPECT_TRUE(e.feedControl().stale());
    EXPECT_EQ(count("Telemetry input live again."), 0);
    EXPECT_EQ(count("Input Idle. Closing iRacing Input Thread."), 1);
    // The block moves under an input: live again, said once.
    e.SendHeartBeat();
    ASSERT_TRUE(sampled(1));
    move();
    ASSERT_TRUE(sampled(2));
    e.SendHeartBeat();
    EXPECT_FALSE(e.feedControl().stale());
    EXPECT_EQ(count("Telemetry input live again."), 1);
    e.FormClose();
}

// A session text of 10 MB (a hostile or broken publisher): read and parsed, and the memory
// it took is given back afterwards, none of it kept by a buffer at its peak size.
TEST(EngineEndToEnd, AHugeSessionTextLeavesNoMemoryBehind) {
    if (test::residentBytes() < 0) GTEST_SKIP() << "no resident-memory figure in this build";
    const std::string dir = test::freshDir("e2e_huge_text");
    const std::string name = "pw_huge_" + std::to_string(::getpid());
    sim::World world{sim::SimConfig{}};
    sim::Catalogue cat;
    std::string text = world.sessionInfoText();
    std::string junk = "Junk:\n";
    while (junk.size() < (10u << 20)) junk += " Line" + std::to_string(junk.size()) + ": " + std::string(90, 'x') + "\n";
    text.insert(text.rfind("...\n"), junk + "\n");
    const sim::BlockGeometry geo = sim::layoutFor(cat, static_cast<int>(text.size() + 1024));
    auto region = sim::createSharedRegion(name, geo.totalSize);
    {
        sim::BlockWriter w(*region, geo);
        w.writeCatalogue(cat, 60);
        std::vector<uint8_t> sample(static_cast<size_t>(cat.bufferLength()));
        world.step();
        world.fillSample(sample.data(), cat);
        w.publish(sample.data(), world.tick());
        w.setSessionInfo(text);
        w.setConnected(true);
    }
    Engine e(test::engineOptions(dir, name), test::quietControls());
    e.FormCreate();
    e.runFor(std::chrono::milliseconds(50));
    const int64_t before = test::residentBytes();
    e.connectToiRacing(engine::Origin::Program);
    ASSERT_TRUE(test::runUntil(e, [&] { return e.monitor().textsRead() == 1; }, 10000));
    e.runFor(std::chrono::milliseconds(250)); // a few more monitor ticks
    const int64_t after = test::residentBytes();
    EXPECT_LT(after - before, 12 << 20) << "resident memory grew by " << (after - before) / (1 << 20) << " MiB";
    e.FormClose();
}

// The status bar's double-click counts the rates from that moment: a second later the
// sample rate is the stand-in's 60 Hz, not the samples since the input started over that
// second. So after Reset Data, whose restart counts from its own start.
TEST(EngineEndToEnd, TheRatesCountFromTheDoubleClick) {
    const std::string dir = test::freshDir("rates");
    const std::string block = test::uniqueBlockName("rates");
    test::SimProcess sim;
    ASSERT_TRUE(sim.start(block, {"--cars", "4", "--quiet"}));
    engine::EngineOptions o = test::engineOptions(dir, block);
    o.autoStart = true;
    Engine e(o, test::quietControls());
    e.startLoop();
    e.call([&] {
        e.FormCreate();
        e.FormActivate();
    });
    const auto samples = [&] {
        return e.call([&] { return e.InputThread() ? e.InputThread()->livesamples.load() : 0; });
    };
    // The rate shown once the rates have counted for a second.
    const auto rateAfterASecond = [&] {
        EXPECT_TRUE(test::waitUntil([&] { return e.call([&] { return e.monitor().rateSeconds() >= 1.0; }); }, 5000));
        const int shownAt = e.call([&] { return e.monitor().samplesCounted(); });
        std::string panel;
        // The monitor's next tick writes the panel from the counts of the moment.
        EXPECT_TRUE(test::waitUntil([&] {
            panel = e.state().statusPanel[0];
            const size_t hz = panel.find("Hz/");
            return hz != std::string::npos && std::stoi(panel.substr(hz + 3)) >= shownAt;
        }));
        return std::stod(panel.substr(0, panel.find("Hz/")));
    };
    ASSERT_TRUE(test::waitUntil([&] { return samples() > 180; }, 10000)); // three seconds of samples
    e.command(engine::Command::of(engine::Command::Kind::ResetRates));
    double hz = rateAfterASecond();
    EXPECT_LE(hz, 62.0);
    EXPECT_GE(hz, 30.0);

    e.command(engine::Command::of(engine::Command::Kind::ResetData),
              [](engine::Question, std::function<void(bool)> answer) { answer(true); });
    ASSERT_TRUE(test::waitUntil([&] { return e.call([&] { return e.input().starts; }) == 2; }, 5000));
    ASSERT_TRUE(test::waitUntil([&] { return samples() > 120; }, 10000));
    e.command(engine::Command::of(engine::Command::Kind::ResetRates));
    hz = rateAfterASecond();
    EXPECT_LE(hz, 62.0);
    EXPECT_GE(hz, 30.0);
    e.call([&] { e.FormClose(); });
    e.stopLoop();
}

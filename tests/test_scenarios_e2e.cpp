// End to end with the stand-in's scenarios: what a plain race never shows. Crossings
// through a spin, a car leaving the world, a tow, a paused clock, a clock stepping back and
// a status drop, each against the ground truth both ways; a driver joining mid-session
// getting competitor records; a timed race's clock and a red flag on both feeds, from a
// scenario file.
#include "engine/engine.h"
#include "engine_helpers.h"
#include "recorded_samples.h"
#include "feed_client.h"
#include "record_text.h"
#include "race_truth.h"
#include "sim_process.h"

#include "broker/state_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>

using namespace pitwire;
using test::truthLine;
using test::split;
using test::startsWith;
using engine::Engine;
using engine::Feed;
using test::FeedClient;

namespace {
struct Crossing {
    int car;
    std::string line;
    double time;
};

// The engine with an eRP and a rOVUR client, following a stand-in run to its end.
struct FollowedRun {
    model::ScoringModel model;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<FeedClient> erp, rovur;
    std::vector<std::string> erpLines, rovurLines;
    engine::RaceLogPage raceLog; // race control's log at the end
    nlohmann::json results;      // the classification at the end, as the console's API gives it
    bool logging = false; // the live-data log, in dir/logfiles

    void follow(test::SimProcess& sim, const std::string& dir, const std::string& block) {
        engine::EngineOptions o = test::engineOptions(dir, block);
        o.autoStart = true;
        engine::ControlValues c = test::quietControls();
        c.on(engine::Switch::Logging) = logging;
        engine = std::make_unique<Engine>(o, c);
        Engine& e = *engine;
        e.startLoop();
        e.call([&] { e.FormCreate(); });
        erp = std::make_unique<FeedClient>(e.call([&] { return e.listener(Feed::Erp).port(); }));
        rovur = std::make_unique<FeedClient>(e.call([&] { return e.listener(Feed::Rovur).port(); }));
        e.post([&] { e.FormActivate(); });
        ASSERT_TRUE(test::waitUntil([&] { return !sim.running() || sim.wait() >= 0; }, 90000));
        ASSERT_TRUE(test::waitForTheRun(e, {{Feed::Erp, erp.get()}, {Feed::Rovur, rovur.get()}}));
        raceLog = e.raceEvents(0, -1);
        results = nlohmann::json::parse(broker::dump(broker::resultsDoc(e.results())));
        e.call([&] { e.FormClose(); });
        e.stopLoop();
        ASSERT_TRUE(erp->lines(erpLines));
        ASSERT_TRUE(rovur->lines(rovurLines));
    }

    // The log's events as the console's API gives them.
    nlohmann::json raceLogJson() const {
        nlohmann::json a = nlohmann::json::array();
        for (const racelog::RaceEvent& e : raceLog.events) a.push_back(nlohmann::json::parse(broker::dump(broker::eventDoc(e))));
        return a;
    }

    std::vector<Crossing> erpCrossings() const {
        std::vector<Crossing> out;
        for (const std::string& l : erpLines) {
            if (!startsWith(l, "$L\xA6N\xA6")) continue;
            const std::vector<std::string> f = split(l.substr(5), '\xA6');
            out.push_back({std::stoi(f.at(3), nullptr, 16), truthLine(f.at(4)),
                           static_cast<double>(std::stoll(f.at(6), nullptr, 16)) / 10000.0});
        }
        return out;
    }
};

double eventTime(const std::vector<test::TruthEvent>& all, const std::string& what) {
    for (const auto& e : all)
        if (e.line == what) return e.time;
    return -1;
}
} // namespace

// Chaos: every true crossing outside the status drop is reported once, at its time, and
// every reported crossing happened; nothing is reported for a car out of the world; the
// driver who joins gets competitor records on both feeds, each one line however odd the
// name.
TEST(ScenarioEndToEnd, ChaosCrossingsAgainstTheTruthBothWays) {
    const std::string dir = test::freshDir("chaos_e2e");
    const std::string block = test::uniqueBlockName("chaos_e2e");
    const std::string truthPath = dir + "/truth.csv";
    test::SimProcess sim;
    ASSERT_TRUE(sim.start(block, {"--scenario", "chaos", "--cars", "10", "--speed", "8", "--track-length", "0.5",
                                  "--duration", "140", "--seed", "5", "--ground-truth", truthPath}));
    FollowedRun run;
    run.logging = true;
    run.follow(sim, dir, block);
    ASSERT_FALSE(HasFailure());

    const auto all = test::readGroundTruth(truthPath, true);
    // The input sees nothing while the status is 0, and takes up again a moment after.
    const double dropFrom = eventTime(all, "status=0"), dropTo = eventTime(all, "status=1");
    ASSERT_GT(dropFrom, 0);
    ASSERT_GT(dropTo, dropFrom);
    // Nor between two samples it read more than a tick apart (8/60 s of session time at this
    // pace) when it was starved on a busy machine: what happened there it cannot know, and it
    // takes up again a moment after, as after the drop.
    const std::vector<double> sampled = test::recordedSampleTimes(dir + "/logfiles");
    ASSERT_GT(sampled.size(), 100u);
    std::vector<std::pair<double, double>> gaps;
    for (size_t k = 1; k < sampled.size(); ++k)
        if (sampled[k] - sampled[k - 1] > 1.5 * 8.0 / 60) gaps.push_back({sampled[k - 1], sampled[k]});
    auto inDrop = [&](double t) {
        if (t > dropFrom - 0.2 && t < dropTo + 1.5) return true;
        return std::any_of(gaps.begin(), gaps.end(), [&](const auto& g) { return t > g.first - 0.2 && t < g.second + 1.5; });
    };
    double lastST = 0;
    for (const auto& e : all) lastST = std::max(lastST, e.time);
    std::map<int, std::vector<test::TruthEvent>> want;
    for (const auto& e : all)
        if (test::isCrossing(e) && !inDrop(e.time) && e.time < lastST - 1) want[e.car].push_back(e);
    std::map<int, std::vector<Crossing>> got;
    for (const Crossing& c : run.erpCrossings()) got[c.car].push_back(c);

    auto closeEnough = [](const std::string& line, double a, double b) {
        const bool pit = line == "PI" || line == "PO";
        return std::fabs(a - b) <= (pit ? 2.5 * 8.0 / 60 : 0.01);
    };
    int matched = 0;
    for (auto& [car, events] : want) {
        for (const auto& w : events) {
            const auto& g = got[car];
            const bool found = std::any_of(g.begin(), g.end(),
                                           [&](const Crossing& c) { return c.line == w.line && closeEnough(w.line, c.time, w.time); });
            EXPECT_TRUE(found) << "car " << car << " line " << w.line << " at " << w.time << " not reported";
            matched += found;
        }
    }
    EXPECT_GT(matched, 150);
    for (auto& [car, g] : got) {
        for (const Crossing& c : g) {
            if (inDrop(c.time) || c.time >= lastST - 1) continue;
            const auto& w = want[car];
            EXPECT_TRUE(std::any_of(w.begin(), w.end(),
                                    [&](const auto& e) { return e.line == c.line && closeEnough(c.line, c.time, e.time); }))
                << "car " << car << " line " << c.line << " at " << c.time << " reported but never crossed";
        }
    }
    // The spin, the car leaving and the tow happened in this run.
    for (const char* what : {"spin", "leave", "return", "tow", "join", "drop", "pause"})
        EXPECT_GE(eventTime(all, what), 0) << what;

    // Race control's log: the spin is an off track and the tow a tow, each of its car and
    // within a second of its true time; nobody stopped or crawled. A car that left the world
    // from the track and came back in its pit stall reads as towed: the block cannot tell a
    // driver who rejoined in the pits from a tow.
    std::map<std::string, std::vector<std::pair<int, double>>> logged;
    for (const racelog::RaceEvent& e : run.raceLog.events) logged[racelog::kindRow(e.kind).key].push_back({e.car, e.time});
    const auto truthOf = [&](const std::string& what) {
        std::vector<std::pair<int, double>> v;
        for (const auto& e : all)
            if (e.line == what) v.push_back({e.car, e.time});
        return v;
    };
    const auto sameEvents = [](const std::vector<std::pair<int, double>>& a, const std::vector<std::pair<int, double>>& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i].first != b[i].first || std::fabs(a[i].second - b[i].second) > 1.0) return false;
        return true;
    };
    EXPECT_TRUE(sameEvents(logged["offTrack"], truthOf("spin"))) << ::testing::PrintToString(logged["offTrack"]);
    std::vector<std::pair<int, double>> towed = truthOf("tow"), left = truthOf("leave");
    towed.insert(towed.end(), left.begin(), left.end());
    std::sort(towed.begin(), towed.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    EXPECT_TRUE(sameEvents(logged["tow"], towed)) << ::testing::PrintToString(logged["tow"]);
    EXPECT_TRUE(logged["stopped"].empty()) << ::testing::PrintToString(logged["stopped"]);
    EXPECT_TRUE(logged["slow"].empty()) << ::testing::PrintToString(logged["slow"]);

    // The driver who joined (index 11, after the pace car at 10) gets competitor records.
    int joined = -1;
    for (const auto& e : all)
        if (e.line == "join") joined = e.car;
    ASSERT_EQ(joined, 11);
    const std::string number = "111";
    EXPECT_TRUE(std::any_of(run.rovurLines.begin(), run.rovurLines.end(),
                            [&](const std::string& l) { return startsWith(l, "$A,\"" + number + "\""); }));
    EXPECT_TRUE(std::any_of(run.erpLines.begin(), run.erpLines.end(), [&](const std::string& l) {
        return startsWith(l, "$E\xA6U\xA6") && l.find("\xA6" + number + "\xA6") != std::string::npos;
    }));
    // Their name holds a carriage return and their team a tab: every record of the race is
    // still one line ended by the one CR LF.
    for (const auto* lines : {&run.erpLines, &run.rovurLines})
        for (const std::string& l : *lines)
            for (const char ch : l) {
                const auto u = static_cast<unsigned char>(ch);
                ASSERT_FALSE(u < 0x20 || u == 0x7F) << "byte " << int(u) << " inside: " << l;
            }
}

// A timed race with a red flag, from a scenario file: the heartbeats count the time down
// (laps unlimited), and the red flag shows on both feeds while it is out.
TEST(ScenarioEndToEnd, TimedRaceAndRedFlagFromAFile) {
    const std::string dir = test::freshDir("timed_e2e");
    const std::string block = test::uniqueBlockName("timed_e2e");
    const std::string scenario = dir + "/timed_red.txt";
    {
        std::ofstream out(scenario);
        out << "# a timed race, red-flagged for a while\n"
               "0 session race time 90\n"
               "40 flag red\n"
               "64 flag green   # the restart\n";
    }
    test::SimProcess sim;
    ASSERT_TRUE(sim.start(block, {"--scenario", scenario, "--cars", "6", "--speed", "8", "--track-length", "0.5",
                                  "--duration", "80", "--seed", "2"}));
    FollowedRun run;
    run.follow(sim, dir, block);
    ASSERT_FALSE(HasFailure());

    // eRP heartbeat: ... track status, time of day, session time, laps to go, time to go.
    // The red flag is out for 24 s of session time, 3 s at this pace: a heartbeat a second
    // falls in it even when a busy machine holds one back. A heartbeat carries the status as
    // the session-info tick (every 100 ms on the loop) last decoded it, a moment behind the
    // flag: none says red before the flag, nor a second (8 s of session time) after the
    // restart.
    std::vector<double> remain;
    int redBeats = 0;
    for (const std::string& l : run.erpLines) {
        if (!startsWith(l, "$H\xA6U\xA6")) continue;
        const std::vector<std::string> f = split(l.substr(5), '\xA6');
        if (f.size() < 7 || !startsWith(f.at(1), "R0.")) continue; // the race is session 0 here
        const double at = static_cast<double>(std::stoll(f.at(4), nullptr, 16)) / 10000.0;
        if (at < 40 || at > 72) {
            EXPECT_NE(f.at(2), "R") << l;
        }
        redBeats += f.at(2) == "R";
        EXPECT_EQ(f.at(5), "0") << l; // unlimited laps go out as 0
        remain.push_back(static_cast<double>(std::stoll(f.at(6), nullptr, 16)) / 10000.0);
    }
    ASSERT_GT(remain.size(), 5u);
    EXPECT_GT(remain.front(), 30);
    EXPECT_LT(remain.back(), remain.front());
    EXPECT_TRUE(std::is_sorted(remain.rbegin(), remain.rend()));
    EXPECT_GE(redBeats, 1);
    // rOVUR: "$F,99999,...,"RED"" while the red flag is out.
    bool rovurRed = false;
    for (const std::string& l : run.rovurLines)
        if (startsWith(l, "$F,")) {
            EXPECT_TRUE(startsWith(l, "$F,99999,")) << l;
            rovurRed = rovurRed || l.find("\"RED\"") != std::string::npos;
        }
    EXPECT_TRUE(rovurRed);
}

// The stand-in's default race for 64 cars, with its caution and its pit stops: race
// control's log has no off track, stop, slow car or tow, and a pit stop for every pit entry
// the truth has, each at its entry's time.
TEST(ScenarioEndToEnd, ACleanRaceGivesRaceControlItsPitStopsAndNothingElse) {
    const std::string dir = test::freshDir("clean_racelog_e2e");
    const std::string block = test::uniqueBlockName("clean_racelog_e2e");
    const std::string truthPath = dir + "/truth.csv";
    test::SimProcess sim;
    ASSERT_TRUE(sim.start(block, {"--cars", "64", "--speed", "10", "--track-length", "0.5", "--laps", "12", "--duration",
                                  "260", "--seed", "6", "--ground-truth", truthPath}));
    FollowedRun run;
    run.follow(sim, dir, block);
    ASSERT_FALSE(HasFailure());
    const auto truth = test::readGroundTruth(truthPath, true);
    const test::RaceTruthMatch match = test::matchRaceLog(nlohmann::json(run.raceLogJson()), truth, 64);
    for (const std::string& u : match.unexpected) ADD_FAILURE() << "in a clean race: " << u;
    ASSERT_GT(match.pitEntries, 3u);
    EXPECT_EQ(match.pitStops, match.pitEntries);
    std::vector<double> entries, stops;
    for (const auto& t : truth)
        if (t.line == "PI" && t.car < 64) entries.push_back(t.time);
    for (const racelog::RaceEvent& e : run.raceLog.events)
        if (e.kind == racelog::EventKind::PitStop) stops.push_back(e.pitEntry);
    std::sort(entries.begin(), entries.end());
    std::sort(stops.begin(), stops.end());
    ASSERT_EQ(stops.size(), entries.size());
    // Race control looks at a car every 0.4 s of session time; a sample is 1/6 s of it here.
    for (size_t i = 0; i < stops.size(); ++i) EXPECT_NEAR(stops[i], entries[i], 0.4 + 10.0 / 60) << i;
}

namespace {
// "H:MM:SS.mmm" or "MM:SS.mmm" as seconds.
double clockSeconds(const std::string& text) {
    double s = 0;
    for (const std::string& part : split(text, ':')) s = s * 60 + std::stod(part);
    return s;
}

// Where in a feed's stream the first line that `is` takes comes, and the latest session time
// of a crossing the stream gave before it (-1: none).
struct Arrival {
    bool found = false;
    double latestCrossingBefore = -1;
};
template <class IsIt, class CrossingTime>
Arrival arrival(const std::vector<std::string>& lines, IsIt is, CrossingTime crossingTime) {
    Arrival a;
    for (const std::string& l : lines) {
        if (is(l)) {
            a.found = true;
            return a;
        }
        if (const double t = crossingTime(l); t >= 0) a.latestCrossingBefore = std::max(a.latestCrossingBefore, t);
    }
    return a;
}
} // namespace

// A team's next driver takes over in the pits: the competitor records with the new name reach
// both feeds before anything that happened a second after the change (the text that says so
// is the only way a reader learns of it), and race control's log has the change.
TEST(ScenarioEndToEnd, ADriverChangeReachesTheFeedsAtOnce) {
    const std::string dir = test::freshDir("driver_change_e2e");
    const std::string block = test::uniqueBlockName("driver_change_e2e");
    const std::string truthPath = dir + "/truth.csv";
    test::SimProcess sim;
    ASSERT_TRUE(sim.start(block, {"--scenario", "incidents", "--cars", "20", "--speed", "8", "--track-length", "0.5",
                                  "--duration", "200", "--seed", "4", "--ground-truth", truthPath}));
    FollowedRun run;
    run.follow(sim, dir, block);
    ASSERT_FALSE(HasFailure());
    std::map<int, std::vector<double>> swaps; // car -> the times the text said so
    for (const auto& t : test::readGroundTruth(truthPath, true))
        if (t.line == "swap") swaps[t.car].push_back(t.time);
    ASSERT_EQ(swaps.size(), 2u);
    std::vector<const racelog::RaceEvent*> changes;
    for (const racelog::RaceEvent& e : run.raceLog.events)
        if (e.kind == racelog::EventKind::DriverChange) changes.push_back(&e);
    ASSERT_EQ(changes.size(), 2u);
    const auto erpCrossingTime = [](const std::string& l) {
        if (!startsWith(l, "$L\xA6N\xA6")) return -1.0;
        return static_cast<double>(std::stoll(split(l.substr(5), '\xA6').at(6), nullptr, 16)) / 10000.0;
    };
    const auto rovurCrossingTime = [](const std::string& l) {
        if (!startsWith(l, "$J,")) return -1.0;
        const std::vector<std::string> f = split(l, ',');
        return clockSeconds(f.at(3).substr(1, f.at(3).size() - 2));
    };
    for (const racelog::RaceEvent* e : changes) {
        SCOPED_TRACE("car " + e->number + ", now " + e->what);
        ASSERT_EQ(swaps.count(e->car), 1u);
        const double said = swaps.at(e->car).front();
        EXPECT_NEAR(e->time, said, 1.0);
        const std::string last = e->what.substr(e->what.find(' ') + 1);
        const auto erp = arrival(
            run.erpLines, [&](const std::string& l) { return startsWith(l, "$E\xA6U\xA6") && l.find(last) != std::string::npos; },
            erpCrossingTime);
        const auto rovurA = arrival(
            run.rovurLines, [&](const std::string& l) { return startsWith(l, "$A,\"" + e->number + "\"") && l.find(last) != std::string::npos; },
            rovurCrossingTime);
        const auto rovurComp = arrival(
            run.rovurLines,
            [&](const std::string& l) { return startsWith(l, "$COMP,\"" + e->number + "\"") && l.find(last) != std::string::npos; },
            rovurCrossingTime);
        for (const auto& [feed, a] : {std::pair{"eRP", erp}, {"rOVUR $A", rovurA}, {"rOVUR $COMP", rovurComp}}) {
            EXPECT_TRUE(a.found) << feed;
            EXPECT_LT(a.latestCrossingBefore, said + 1.0) << feed;
        }
        // Two stints, the new driver's the last, adding up to the car's laps.
        for (const auto& r : run.results["rows"]) {
            if (r["car"] != e->car) continue;
            ASSERT_EQ(r["stints"].size(), 2u) << r.dump();
            EXPECT_EQ(r["stints"][1]["driver"], e->what);
            EXPECT_EQ(r["drivers"], nlohmann::json::array({r["stints"][0]["driver"], e->what}));
            EXPECT_EQ(r["stints"][0]["laps"].get<int>() + r["stints"][1]["laps"].get<int>(), r["laps"].get<int>());
            EXPECT_EQ(r["stints"][0]["pitStops"].get<int>() + r["stints"][1]["pitStops"].get<int>(), r["pitStops"].get<int>());
        }
    }
}

// The stand-in's own checks: scenario files read or refused with the line named; each
// built-in scenario does what it says at its times, as its ground truth records it; the
// block and the text as the simulator writes them (three buffers, Pa, the full field with
// the pace car past the per-car arrays); motion that is not the detector's linear model.
#include "block_writer.h"
#include "catalogue.h"
#include "scenario.h"
#include "world.h"

#include "telemetry/block_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

using namespace pitwire;
using sim::World;

namespace {
sim::SimConfig config(const std::string& scenario, int cars = 8, double miles = 0.5) {
    sim::SimConfig cfg;
    cfg.cars = cars;
    cfg.trackMiles = miles;
    cfg.speed = 4;
    cfg.seed = 7;
    if (!scenario.empty()) {
        const double paceLap = miles / 100.0 * 3600.0;
        cfg.scenario = *sim::builtInScenario(scenario, paceLap);
    }
    return cfg;
}

void runFor(World& w, double seconds) {
    while (w.runTime() < seconds) w.step();
}

std::vector<std::string> events(const World& w, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : w.groundTruth())
        if (e.line.rfind(prefix, 0) == 0) out.push_back(e.line);
    return out;
}

bool hasFlag(const World& w, int bits) {
    for (const auto& e : w.groundTruth())
        if (e.line.rfind("flags=", 0) == 0 && (std::stoul(e.line.substr(6), nullptr, 16) & static_cast<unsigned>(bits)))
            return true;
    return false;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// One sample's value of a variable, element idx.
template <typename T> T valueOf(const std::vector<uint8_t>& sample, const sim::Catalogue& cat, const char* name, int idx = 0) {
    T v{};
    std::memcpy(&v, sample.data() + cat.offsetOf(name) + static_cast<int>(sizeof(T)) * idx, sizeof(T));
    return v;
}
} // namespace

TEST(Scenario, FilesReadOrRefusedWithTheLine) {
    std::string error;
    auto ok = sim::parseScenario("# a comment\n\n0 session race time 300 warmup 5\n40 flag red  # out\n"
                                 "12.5 spin 3 at 0.25\n30 join\n",
                                 "my.txt", error);
    ASSERT_TRUE(ok) << error;
    ASSERT_EQ(ok->events.size(), 4u);
    EXPECT_EQ(ok->events[1].what, "spin"); // sorted by time
    EXPECT_EQ(ok->events[1].at, 12.5);
    EXPECT_EQ(ok->events[3].args, (std::vector<std::string>{"red"}));

    const struct {
        const char* text;
        const char* message;
    } bad[] = {
        {"soon flag red\n", "my.txt line 1: starts with a time in seconds, not \"soon\""},
        {"1 flag red\n2 flag purple\n",
         "my.txt line 2: flag: unknown flag \"purple\" (flag green|yellow|caution|red|crossed|white|checkered, or flag "
         "CAR black|meatball|dq|clear)"},
        {"1 flag 3 orange\n", "my.txt line 1: flag: unknown car flag \"orange\" (flag green|yellow|caution|red|crossed|"
                              "white|checkered, or flag CAR black|meatball|dq|clear)"},
        {"1 stop 3 at 0.5\n", "my.txt line 1: stop: needs \"for SECONDS\" (stop CAR [at FRACTION] for SECONDS)"},
        {"1 slow 3 at 0.5\n", "my.txt line 1: slow: unknown option \"at\" (slow CAR for SECONDS)"},
        {"1 offtrack 3 for\n", "my.txt line 1: offtrack: \"for\" needs a number after it (offtrack CAR [at FRACTION] [for SECONDS])"},
        {"1 offtrack 3 for 0\n", "my.txt line 1: offtrack: for needs a number of seconds (offtrack CAR [at FRACTION] [for SECONDS])"},
        {"1 incident 3 x\n", "my.txt line 1: incident: needs a number of points, not \"x\" (incident CAR POINTS)"},
        {"1 wave\n", "my.txt line 1: unknown event \"wave\""},
        {"5\n", "my.txt line 1: a time needs an event after it"},
        {"1 spin\n", "my.txt line 1: is written spin CAR [at FRACTION]"},
        {"1 spin x\n", "my.txt line 1: spin: needs a car index, not \"x\" (spin CAR [at FRACTION])"},
        {"1 tow 70\n", "my.txt line 1: tow: car index 70 is above 63 (tow CAR [at FRACTION])"},
        {"1 leave 2 at 1.5\n", "my.txt line 1: leave: a place on the lap is written \"at FRACTION\", a fraction from "
                               "0 to below 1 (leave CAR [at FRACTION])"},
        {"0 session sprint\n", "my.txt line 1: session: the kind is practice, qualify or race (session "
                               "practice|qualify|race [laps N] [time SECONDS] [warmup SECONDS] [track MILES])"},
        {"0 session race laps\n",
         "my.txt line 1: session: options come as pairs: laps N, time SECONDS, warmup SECONDS, track MILES (session "
         "practice|qualify|race [laps N] [time SECONDS] [warmup SECONDS] [track MILES])"},
        {"-1 pause 3\n", "my.txt line 1: starts with a time in seconds, not \"-1\""},
    };
    for (const auto& b : bad) {
        error.clear();
        EXPECT_FALSE(sim::parseScenario(b.text, "my.txt", error)) << b.text;
        EXPECT_EQ(error, b.message);
    }
    for (const std::string& name : sim::builtInScenarioNames()) EXPECT_TRUE(sim::builtInScenario(name, 18)) << name;
    EXPECT_FALSE(sim::builtInScenario("sprint", 18));
}

// A weekend: practice, qualifying and race in one text, numbers rising, each session's
// results kept, the race gridded by the qualifying that ran, a warm-up before its parade.
TEST(Scenario, WeekendRunsThreeSessionsAndCarriesTheResults) {
    World w(config("weekend"));
    EXPECT_EQ(w.sessionNum(), 0);
    std::string text = w.sessionInfoText();
    for (const char* s : {"- SessionNum: 0", "- SessionNum: 1", "- SessionNum: 2", "SessionType: Practice",
                          "SessionType: Lone Qualify", "SessionType: Race", "SessionTime: 54.0000 sec"})
        EXPECT_NE(text.find(s), std::string::npos) << s;
    runFor(w, 18 * 3 + 20);
    EXPECT_EQ(w.sessionNum(), 0);
    EXPECT_EQ(w.state(), 6); // practice over by time: checkered, then cool-down
    runFor(w, 18 * 6 + 45);
    EXPECT_EQ(w.sessionNum(), 1);
    const auto qualifying = w.liveResults();
    ASSERT_GT(qualifying.size(), 3u);
    EXPECT_TRUE(std::is_sorted(qualifying.begin(), qualifying.end(),
                               [](const auto& a, const auto& b) { return a.fastestTime < b.fastestTime; }));
    runFor(w, 18 * 6 + 51);
    ASSERT_EQ(w.sessionNum(), 2);
    // The grid is the qualifying order, and the text keeps both earlier sessions' results.
    for (size_t p = 0; p < qualifying.size(); ++p)
        EXPECT_EQ(w.cars()[static_cast<size_t>(qualifying[p].carIdx)].qualPos, static_cast<int>(p) + 1);
    text = w.sessionInfoText();
    const size_t race = text.find("- SessionNum: 2"), qinfo = text.find("QualifyResultsInfo:");
    EXPECT_GT(count(text.substr(0, race), "- Position: "), 2 * (qualifying.size() - 1));
    EXPECT_NE(text.find("CarIdx: " + std::to_string(qualifying[0].carIdx), qinfo), std::string::npos);
    runFor(w, 18 * 6 + 50 + 18 * 9);
    const auto states = events(w, "state=");
    // Each session's states in order; the race has its warm-up (2) before the parade (3).
    EXPECT_EQ(states, (std::vector<std::string>{"state=1", "state=4", "state=5", "state=6", "state=1", "state=4",
                                                "state=5", "state=6", "state=1", "state=2", "state=3", "state=4",
                                                "state=5", "state=6"}));
    EXPECT_EQ(events(w, "session="), (std::vector<std::string>{"session=0 practice", "session=1 qualify", "session=2 race"}));
}

// Practice starts from the pit boxes (the cars on pit road as the session begins, leaving
// one after another); a later session on another track gives a new track in the text.
TEST(Scenario, PitLaneStartAndAnotherTrack) {
    sim::SimConfig cfg = config("");
    std::string error;
    cfg.scenario = *sim::parseScenario("0 session practice time 40\n60 session race laps 3 track 1.2\n", "two", error);
    World w(cfg);
    sim::Catalogue cat;
    std::vector<uint8_t> sample(static_cast<size_t>(cat.bufferLength()));
    w.step();
    w.fillSample(sample.data(), cat);
    for (int i = 0; i < cfg.cars; ++i) {
        EXPECT_EQ(valueOf<uint8_t>(sample, cat, "CarIdxOnPitRoad", i), 1) << i;
        EXPECT_EQ(valueOf<int32_t>(sample, cat, "CarIdxTrackSurface", i), 1) << i; // in the pit stall
    }
    runFor(w, 30);
    int exits = 0;
    for (const auto& e : w.groundTruth()) exits += e.line == "PO";
    EXPECT_EQ(exits, cfg.cars);
    EXPECT_NE(w.sessionInfoText().find("TrackName: pitwire_raceway gp"), std::string::npos);
    runFor(w, 61);
    ASSERT_EQ(w.sessionNum(), 1);
    const std::string text = w.sessionInfoText();
    EXPECT_NE(text.find("TrackName: pitwire_oval"), std::string::npos);
    EXPECT_NE(text.find("TrackLength: 1.93 km"), std::string::npos);
    EXPECT_FALSE(events(w, "track=").empty());
}

// A timed race: time remaining counts down from the limit, laps are unlimited (32767), the
// white flag shows when the time is up and the checkered on the leader's next lap.
TEST(Scenario, TimedRaceCountsTheTimeDown) {
    World w(config("timed"));
    sim::Catalogue cat;
    std::vector<uint8_t> sample(static_cast<size_t>(cat.bufferLength()));
    double last = 1e9;
    int checks = 0;
    while (w.state() < 5 && w.runTime() < 300) {
        w.step();
        w.fillSample(sample.data(), cat);
        const double remain = valueOf<double>(sample, cat, "SessionTimeRemain");
        EXPECT_LE(remain, last);
        last = remain;
        EXPECT_EQ(valueOf<int32_t>(sample, cat, "SessionLapsRemainEx"), 32767);
        EXPECT_EQ(valueOf<double>(sample, cat, "SessionTimeTotal"), 108.0);
        ++checks;
    }
    EXPECT_EQ(w.state(), 5);
    EXPECT_EQ(last, 0.0);
    EXPECT_GT(checks, 100);
    EXPECT_TRUE(hasFlag(w, 0x0002)); // white once the time is up
    EXPECT_NE(w.sessionInfoText().find("SessionLaps: unlimited"), std::string::npos);
}

// Caution: every flag the race can show, the start lights, race control's flags at their
// times, and the field slowed under caution and red.
TEST(Scenario, CautionShowsEveryFlag) {
    World w(config("caution"));
    double redSpeed = 0, greenSpeed = 0;
    while (w.state() != 6 && w.runTime() < 18 * 25) {
        w.step();
        const auto order = w.raceOrder();
        if (order.empty()) continue;
        const double rate = w.cars()[static_cast<size_t>(order.front())].rate;
        if (w.flags() == 0x10) redSpeed = rate;
        if (w.flags() == 0x4) greenSpeed = rate;
    }
    for (int bits : {0x0010, 0x0080, 0x0008, 0x0100, 0x4000, 0x8000, 0x0004, 0x0200, 0x0001, 0x0002, 0x10000000,
                     0x20000000, static_cast<int>(0x80000000u)})
        EXPECT_TRUE(hasFlag(w, bits)) << std::hex << bits;
    EXPECT_EQ(events(w, "flag "), (std::vector<std::string>{"flag yellow", "flag green", "flag caution", "flag green",
                                                            "flag red", "flag green", "flag crossed", "flag green"}));
    EXPECT_GT(greenSpeed, 2.5 * redSpeed);
    // At its exact time: 6.5 pace laps, the first tick at or after it.
    for (const auto& e : w.groundTruth()) {
        if (e.line == "flag red") {
            EXPECT_NEAR(e.sessionTime, 18 * 6.5, w.dt());
        }
    }
}

// Chaos: out of the world and back, a driver leaving and one joining (new text versions),
// the clock standing still and stepping back, the status and the state dropping and coming
// back.
TEST(Scenario, ChaosCarsComeAndGoAndTheClockStops) {
    World w(config("chaos", 8));
    sim::Catalogue cat;
    std::vector<uint8_t> sample(static_cast<size_t>(cat.bufferLength()));
    const size_t drivers0 = count(w.sessionInfoText(), "UserName: ");
    bool sawOut = false, sawDisconnected = false, sawInvalid = false, sawPause = false, sawBackwards = false,
         sawRewind = false;
    size_t driversMax = drivers0, driversEnd = drivers0;
    double lastST = -1, prevPct2 = -1;
    while (w.runTime() < 18 * 8) {
        w.step();
        w.fillSample(sample.data(), cat);
        const float pct3 = valueOf<float>(sample, cat, "CarIdxLapDistPct", 3);
        if (pct3 == -1.0f) {
            sawOut = true;
            EXPECT_EQ(valueOf<int32_t>(sample, cat, "CarIdxTrackSurface", 3), -1);
        }
        const float pct2 = valueOf<float>(sample, cat, "CarIdxLapDistPct", 2);
        sawBackwards = sawBackwards || (pct2 < prevPct2 && prevPct2 - pct2 < 0.5f);
        prevPct2 = pct2;
        sawDisconnected = sawDisconnected || !w.connected();
        sawInvalid = sawInvalid || valueOf<int32_t>(sample, cat, "SessionState") == 0;
        const double st = valueOf<double>(sample, cat, "SessionTime");
        sawPause = sawPause || st == lastST;
        sawRewind = sawRewind || st < lastST;
        lastST = st;
        if (w.takeResultsChanged()) {
            const size_t n = count(w.sessionInfoText(), "UserName: ");
            driversMax = std::max(driversMax, n);
            driversEnd = n;
        }
    }
    EXPECT_TRUE(sawOut && sawDisconnected && sawInvalid && sawPause && sawBackwards && sawRewind);
    EXPECT_EQ(driversMax, drivers0 + 1); // the driver who joined
    EXPECT_EQ(driversEnd, drivers0);     // and the one who left
    // The car that left is gone from the arrays: the simulator's values for an empty index.
    EXPECT_EQ(valueOf<int32_t>(sample, cat, "CarIdxLap", 5), -1);
    EXPECT_TRUE(w.connected());
    for (const char* what : {"spin", "leave", "return", "tow", "join", "drop", "pause", "status=0", "status=1", "state=0"})
        EXPECT_FALSE(events(w, what).empty()) << what;
}

// The full field: 64 cars and the pace car at index 64, past the per-car arrays; no index
// left for a driver who joins; the block with three buffers and the simulator's units.
TEST(Scenario, FullFieldAndTheBlockAsTheSimulatorWritesIt) {
    sim::SimConfig cfg = config("", 64, 2.5);
    std::string error;
    cfg.scenario = *sim::parseScenario("20 join\n", "full", error);
    World w(cfg);
    ASSERT_EQ(w.cars().size(), 65u);
    EXPECT_EQ(w.paceCarIdx(), 64);
    EXPECT_TRUE(w.cars()[64].isPace);
    const std::string text = w.sessionInfoText();
    EXPECT_NE(text.find("PaceCarIdx: 64"), std::string::npos);
    EXPECT_NE(text.find("- CarIdx: 64\n   UserName: Pace Car"), std::string::npos);
    // Read back as a block reader reads it: a top-level section runs from its name to the
    // first blank line after it, the last one too, and "..." ends the text.
    EXPECT_EQ(text.substr(text.size() - 6), "\n\n...\n");
    std::vector<std::string> sections;
    for (size_t at = text.find('\n') + 1; at < text.size() && text.compare(at, 4, "...\n") != 0;) {
        const size_t end = text.find("\n\n", at);
        ASSERT_NE(end, std::string::npos) << "no blank line after the section at " << at;
        const std::string body = text.substr(at, end - at);
        sections.push_back(body.substr(0, body.find(':')));
        for (size_t nl = body.find('\n'); nl != std::string::npos; nl = body.find('\n', nl + 1))
            EXPECT_EQ(body[nl + 1], ' ') << "a second top-level key inside " << sections.back();
        at = end + 2;
    }
    EXPECT_EQ(sections, (std::vector<std::string>{"WeekendInfo", "SessionInfo", "QualifyResultsInfo", "CameraInfo",
                                                  "RadioInfo", "DriverInfo", "SplitTimeInfo", "CarSetup"}));
    runFor(w, 25);
    const auto messages = w.takeMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "join at 20.000 s: no free car index below 64; skipped");

    sim::Catalogue cat;
    const auto geo = sim::layoutFor(cat);
    auto region = sim::createMemoryRegion(geo.totalSize);
    sim::BlockWriter writer(*region, geo);
    writer.writeCatalogue(cat, 60);
    std::vector<uint8_t> sample(static_cast<size_t>(cat.bufferLength()));
    for (int t = 0; t < 5; ++t) {
        w.step();
        w.fillSample(sample.data(), cat);
        writer.publish(sample.data(), w.tick());
    }
    namespace L = telemetry::layout;
    auto headerInt = [&](size_t off) {
        int32_t v;
        std::memcpy(&v, region->data() + off, 4);
        return v;
    };
    EXPECT_EQ(headerInt(L::kNumBuf), 3);
    for (int k = 0; k < 3; ++k) EXPECT_GT(headerInt(L::kSlots + L::kSlotSize * k + L::kSlotTickCount), 0) << k;
    EXPECT_EQ(headerInt(L::kSlots + L::kSlotSize * 3 + L::kSlotTickCount), 0);
    EXPECT_EQ(headerInt(L::kSlots + L::kSlotSize * 3 + L::kSlotBufOffset), 0);
    std::map<std::string, const sim::VarDef*> vars;
    bool comma = false;
    for (const auto& v : cat.vars()) {
        vars[v.name] = &v;
        comma = comma || v.desc.find(',') != std::string::npos;
    }
    EXPECT_TRUE(comma);
    EXPECT_EQ(vars.at("AirPressure")->unit, "Pa");
    EXPECT_NEAR(valueOf<float>(sample, cat, "AirPressure"), 100574.0f, 1.0f);
    EXPECT_EQ(vars.at("SessionFlags")->type, sim::kBitField);
    EXPECT_EQ(vars.at("CarIdxTrackSurface")->count, 64);
}

// The ground truth is the smooth motion's own: a straight line between two samples (the
// detector's model) misses it by a little, and by more when it has fewer samples.
TEST(Scenario, TheTruthIsNotTheLinearModel) {
    sim::SimConfig cfg = config("", 6, 1.0);
    cfg.speed = 1;
    World w(cfg);
    std::map<int, std::vector<std::pair<double, double>>> track; // car: (session time, progress)
    while (w.runTime() < 120) {
        w.step();
        for (const auto& c : w.cars()) track[c.idx].push_back({w.sessionTime(), c.progress});
    }
    auto linearError = [&](int every) {
        double worst = 0;
        int n = 0;
        for (const auto& e : w.groundTruth()) {
            if (e.line.find_first_not_of("0123456789") != std::string::npos || w.cars()[e.carIdx].isPace) continue;
            const auto& t = track[e.carIdx];
            const double f = std::stod(e.line) / cfg.timelines;
            for (size_t i = static_cast<size_t>(every); i < t.size(); i += static_cast<size_t>(every)) {
                const auto& [t0, x0] = t[i - static_cast<size_t>(every)];
                const auto& [t1, x1] = t[i];
                if (!(t0 < e.sessionTime && e.sessionTime <= t1) || !(x1 > x0)) continue;
                const double line = std::floor(x1 - f) + f; // the line's place in the progress
                const double linear = t0 + (t1 - t0) * (line - x0) / (x1 - x0);
                worst = std::max(worst, std::fabs(linear - e.sessionTime));
                ++n;
            }
        }
        EXPECT_GT(n, 100);
        return worst;
    };
    const double everyTick = linearError(1), everyThird = linearError(3);
    EXPECT_GT(everyTick, 1e-7);
    EXPECT_LT(everyTick, 1e-3);
    EXPECT_GT(everyThird, everyTick);
}

// The 24-hour race, its first eleven hours at 60 times: 40 team cars in three classes, each
// driver change at a stop in the pits, two or three drivers taking turns (the first one back
// after the last), a full caution from the third hour, incidents, and the time of day going
// through the night.
TEST(Scenario, EnduranceTeamsTakeTurnsThroughTheNight) {
    sim::SimConfig cfg;
    cfg.speed = 60;
    cfg.seed = 3;
    cfg.trackMiles = 2.5;
    cfg.scenario = *sim::builtInScenario("endurance", 2.5 / 100.0 * 3600.0);
    cfg.cars = cfg.scenario.cars;
    ASSERT_EQ(cfg.cars, 40);
    World w(cfg);
    std::vector<std::string> firstDrivers;
    std::set<std::string> classes;
    for (const sim::SimCar& c : w.cars())
        if (!c.isPace) {
            firstDrivers.push_back(c.userName);
            classes.insert(c.classShort);
        }
    EXPECT_EQ(firstDrivers.size(), 40u);
    EXPECT_EQ(classes.size(), 3u);
    std::map<int, std::set<std::string>> names; // car -> every driver seen
    std::map<int, int> swaps;                   // car -> the changes of driver
    std::vector<std::string> now = firstDrivers;
    sim::Catalogue cat;
    std::vector<uint8_t> sample(static_cast<size_t>(cat.bufferLength()));
    bool night = false;
    while (w.runTime() < 11 * 3600) {
        w.step();
        for (const sim::SimCar& c : w.cars()) {
            if (c.isPace) continue;
            names[c.idx].insert(c.userName);
            if (c.userName != now[static_cast<size_t>(c.idx)]) ++swaps[c.idx];
            now[static_cast<size_t>(c.idx)] = c.userName;
        }
        if (static_cast<int64_t>(w.runTime()) % 600 == 0) {
            w.fillSample(sample.data(), cat);
            const float tod = valueOf<float>(sample, cat, "SessionTimeOfDay");
            EXPECT_GE(tod, 0);
            EXPECT_LT(tod, 86400);
            night = night || tod < 4 * 3600; // past midnight
        }
    }
    EXPECT_TRUE(night);
    EXPECT_EQ(w.state(), 4);
    // Ten changes each by now (one an hour); two drivers in the even cars, three in the odd.
    for (const sim::SimCar& c : w.cars()) {
        if (c.isPace) continue;
        EXPECT_EQ(swaps[c.idx], 10) << "car " << c.idx;
        EXPECT_EQ(names[c.idx].size(), c.idx % 2 == 0 ? 2u : 3u) << "car " << c.idx;
        // Ten turns: back to the first driver in a team of two (and of three after nine).
        if (c.idx % 2 == 0) {
            EXPECT_EQ(c.userName, firstDrivers[static_cast<size_t>(c.idx)]) << "car " << c.idx;
        }
    }
    EXPECT_TRUE(hasFlag(w, 0x4000)) << "no caution";
    int withIncidents = 0;
    for (const sim::SimCar& c : w.cars()) withIncidents += c.incidents > 0 ? 1 : 0;
    EXPECT_GE(withIncidents, 20); // (33 by now, for cars in turn)
    EXPECT_GE(events(w, "offtrack").size(), 20u);
}

#pragma once
// A bridge killed in the middle of a race and started again, against one that never
// stopped, both reading the same stand-in's block: once the race is over, their results,
// lap charts, race control's logs, penalties and cars agree, except for what happened while
// the killed one was down (from its last write of the state file, a second at most before
// the kill, to its first sample after the restart). Its eRP line-crossing sequence goes on
// from where it was. Shared by the Linux test and the Windows program's under Wine.
#include "child_process.h"
#include "console_client.h"
#include "feed_client.h"
#include "wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace pitwire::test {

struct RestartRig {
    std::string dir;
    // The command that starts a bridge ("steady" or "killed") on its own logs and settings.
    std::function<std::vector<std::string>(const std::string& name)> command;
    // Ends a bridge at once, as a crash would (SIGKILL; TerminateProcess under Wine).
    std::function<void(ChildProcess&)> hardKill;
    // Where the stand-in can be told to begin a new session: then a restart in the new
    // session leaves the last session's file alone, and says so.
    std::function<void()> newSession;
    double speed = 8;      // the stand-in's
    int startMs = 30000;   // a bridge's first start may take this long (Wine)
};

namespace restart {
using nlohmann::json;

inline uint16_t consolePort(ChildProcess& p, int timeoutMs) {
    const std::regex line("Console: http://127\\.0\\.0\\.1:([0-9]+)/");
    std::smatch m;
    std::string out;
    waitUntil([&] { return std::regex_search(out = p.output(), m, line) || !p.running(); }, timeoutMs);
    return std::regex_search(out, m, line) ? static_cast<uint16_t>(std::stoi(m[1])) : 0;
}

inline json get(uint16_t port, const std::string& target) {
    const Reply r = request(port, target);
    return r.status == 200 ? json::parse(r.body, nullptr, false) : json();
}

inline double sessionTime(uint16_t port) {
    const json s = get(port, "/api/state");
    return s.is_object() ? s["clock"].value("sessionTime", -1.0) : -1.0;
}

// The eRP line crossings a client saw: car -> its sequence keys, in order.
inline std::map<int, std::vector<int64_t>> lineKeys(const FeedClient& c) {
    std::map<int, std::vector<int64_t>> keys;
    for (const std::string& l : c.lines()) {
        if (l.rfind("$L\xA6N\xA6", 0) != 0) continue;
        const size_t a = 5, b = l.find('\xA6', a);
        const int64_t key = std::stoll(l.substr(a, b - a), nullptr, 16);
        keys[static_cast<int>(key / 1000)].push_back(key);
    }
    return keys;
}
} // namespace restart

inline void killedAndResumedAgreesWithTheOneNeverKilled(const RestartRig& rig) {
    using restart::get;
    using restart::json;
    for (const char* name : {"steady", "killed"}) {
        std::filesystem::create_directories(rig.dir + "/" + name);
        std::ofstream(rig.dir + "/" + name + "/pitwire.ini")
            << "[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\nedtSeries=\r\n";
    }
    ChildProcess steady(rig.command("steady"), rig.dir + "/steady.txt");
    auto killed = std::make_unique<ChildProcess>(rig.command("killed"), rig.dir + "/killed.txt");
    const uint16_t steadyPort = restart::consolePort(steady, rig.startMs), firstPort = restart::consolePort(*killed, rig.startMs);
    ASSERT_NE(steadyPort, 0) << steady.output();
    ASSERT_NE(firstPort, 0) << killed->output();
    const uint16_t erpPort = waitForPort(*killed, "eRP", rig.startMs);
    ASSERT_NE(erpPort, 0);
    FeedClient before(erpPort);
    ASSERT_TRUE(before.connected());

    // A few laps in, the same penalty given on both, then the kill once the killed one's
    // state file has had a second's changes since the penalty.
    auto leaderLaps = [](uint16_t port) {
        const json s = get(port, "/api/state");
        int most = 0;
        if (s.is_object())
            for (const json& c : s["cars"]) most = std::max(most, c.value("laps", 0));
        return most;
    };
    ASSERT_TRUE(waitUntil([&] { return leaderLaps(firstPort) >= 4 && leaderLaps(steadyPort) >= 4; }, 120000))
        << killed->output();
    for (uint16_t port : {steadyPort, firstPort}) {
        Page page(port);
        ASSERT_TRUE(page.nextOf("snapshot"));
        ASSERT_TRUE(page.send(json{{"type", "penalty"}, {"car", 3}, {"kind", "time"}, {"seconds", 10}, {"reason", "Contact"},
                                   {"steward", "R. Steward"}}));
        ASSERT_TRUE(waitUntil([&] { return get(port, "/api/results")["penalties"].size() == 1; }));
    }
    const uint64_t writes = get(firstPort, "/api/state")["stateFile"].value("writes", uint64_t{0});
    ASSERT_TRUE(waitUntil([&] { return get(firstPort, "/api/state")["stateFile"].value("writes", uint64_t{0}) >= writes + 2; }));
    const json fileBefore = get(firstPort, "/api/state")["stateFile"];
    ASSERT_GT(fileBefore.value("crossings", 0), 20) << fileBefore.dump();
    // The gap: from a second's writes before the kill to the restarted one's first sample.
    const double gapFrom = restart::sessionTime(steadyPort) - 1.5 * rig.speed;
    rig.hardKill(*killed);
    killed->wait();
    const auto keysBefore = restart::lineKeys(before);
    killed = std::make_unique<ChildProcess>(rig.command("killed"), rig.dir + "/killed2.txt");
    ASSERT_TRUE(killed->waitForOutput("Resumed session 2 (Race) from session_", rig.startMs)) << killed->output();
    const double gapTo = restart::sessionTime(steadyPort) + 1.0 * rig.speed;
    const uint16_t port = restart::consolePort(*killed, rig.startMs);
    ASSERT_NE(port, 0);
    const std::regex said("Resumed session 2 \\(Race\\) from session_[0-9]+_2_[0-9_-]+\\.state, ([0-9,]+) crossings");
    std::smatch m;
    const std::string out = killed->output();
    ASSERT_TRUE(std::regex_search(out, m, said)) << out;
    const uint16_t erpAgain = waitForPort(*killed, "eRP", rig.startMs);
    ASSERT_NE(erpAgain, 0);
    FeedClient after(erpAgain);

    // The race runs to its end; both have the final results.
    for (uint16_t p : {steadyPort, port})
        ASSERT_TRUE(waitUntil([&] { return get(p, "/api/results").value("final", false); }, 240000)) << killed->output();

    // The feed's line crossings go on from where they were.
    const auto keysAfter = restart::lineKeys(after);
    int carried = 0;
    for (const auto& [car, keys] : keysAfter) {
        const auto was = keysBefore.find(car);
        if (was == keysBefore.end() || keys.empty()) continue;
        EXPECT_GT(keys.front(), was->second.back()) << "car " << car;
        ++carried;
    }
    EXPECT_GE(carried, 5);

    auto inGap = [&](double t) { return t >= gapFrom && t <= gapTo; };
    // The results: the same cars with the same laps, best laps and penalties; the same order
    // but for cars closer at the line than the bridges' time at the line can tell.
    const json a = get(steadyPort, "/api/results"), b = get(port, "/api/results");
    EXPECT_EQ(a["penalties"], b["penalties"]);
    ASSERT_EQ(a["rows"].size(), b["rows"].size());
    std::map<int, json> rowsB;
    for (const json& r : b["rows"]) rowsB[r["car"].get<int>()] = r;
    for (size_t i = 0; i < a["rows"].size(); ++i) {
        const json& ra = a["rows"][i];
        const json& rb = rowsB[ra["car"].get<int>()];
        const std::string what = "car " + ra["number"].get<std::string>();
        EXPECT_EQ(ra["laps"], rb["laps"]) << what;
        EXPECT_EQ(ra["bestLap"], rb["bestLap"]) << what;
        EXPECT_EQ(ra["penalties"], rb["penalties"]) << what;
        EXPECT_EQ(ra["drivers"], rb["drivers"]) << what;
        if (ra["totalTime"].is_number() && rb["totalTime"].is_number()) {
            EXPECT_NEAR(ra["totalTime"].get<double>(), rb["totalTime"].get<double>(), 0.3) << what;
        }
        if (ra["position"] != rb["position"]) {
            const json& other = a["rows"][static_cast<size_t>(rb["position"].get<int>() - 1)];
            EXPECT_NEAR(ra["totalTime"].get<double>(), other["totalTime"].get<double>(), 0.5) << what;
        }
    }

    // The cars: laps and best laps; pit stops but for one made in the gap.
    // (Each reads the session text in its own time: the two are taken once they have read
    // the same version of it.)
    json sa, sb;
    std::map<int, json> carsB;
    waitUntil(
        [&] {
            sa = get(steadyPort, "/api/state");
            sb = get(port, "/api/state");
            carsB.clear();
            for (const json& c : sb["cars"]) carsB[c["car"].get<int>()] = c;
            for (const json& c : sa["cars"])
                if (c["laps"] != carsB[c["car"].get<int>()]["laps"]) return false;
            return true;
        },
        10000);
    const json logA = get(steadyPort, "/api/events")["events"], logB = get(port, "/api/events")["events"];
    auto pitInGap = [&](int car) {
        for (const json& e : logA)
            if (e["kind"] == "pitStop" && e["car"] == car &&
                (inGap(e["time"].get<double>()) || (e["end"].is_number() && inGap(e["end"].get<double>()))))
                return true;
        return false;
    };
    for (const json& ca : sa["cars"]) {
        const int car = ca["car"].get<int>();
        const json& cb = carsB[car];
        EXPECT_EQ(ca["laps"], cb["laps"]) << "car " << car;
        EXPECT_EQ(ca["bestLap"], cb["bestLap"]) << "car " << car;
        if (!pitInGap(car)) {
            EXPECT_EQ(ca["pitStops"], cb["pitStops"]) << "car " << car;
        }
    }

    // Each car's lap chart: the same laps at the same times, but those completed in the gap.
    int laps = 0, missed = 0;
    for (const json& ca : sa["cars"]) {
        const int car = ca["car"].get<int>();
        const json da = get(steadyPort, "/api/cars/" + std::to_string(car)), db = get(port, "/api/cars/" + std::to_string(car));
        std::map<int, json> chartB;
        for (const json& l : db["lapChart"]) chartB[l[0].get<int>()] = l;
        std::map<int, double> chartA; // lap -> when completed
        for (const json& l : da["lapChart"]) chartA[l[0].get<int>()] = l[3].get<double>();
        for (const auto& [lap, t] : chartA) {
            const auto it = chartB.find(lap);
            if (it == chartB.end()) {
                // Completed in the gap, or the lap after one that was (its time spans the gap).
                const auto lapBefore = chartA.find(lap - 1);
                const bool afterOneInTheGap = lapBefore != chartA.end() && inGap(lapBefore->second);
                EXPECT_TRUE(inGap(t) || afterOneInTheGap)
                    << "car " << car << " lap " << lap << " at " << t << ", the gap " << gapFrom << " to " << gapTo;
                ++missed;
                continue;
            }
            EXPECT_NEAR(it->second[3].get<double>(), t, 0.3) << "car " << car << " lap " << lap;
            ++laps;
        }
        EXPECT_LE(db["lapChart"].size(), da["lapChart"].size()) << "car " << car;
    }
    EXPECT_GT(laps, 100);

    // Race control's log: the killed one's every event is the other's, and what it lacks
    // began in the gap (or lasted into it, and was ended where it was at the kill).
    auto key = [](const json& e) { return e["kind"].get<std::string>() + "/" + (e["car"].is_number() ? e["car"].dump() : "-"); };
    std::multimap<std::string, double> eventsA, eventsB;
    for (const json& e : logA) eventsA.emplace(key(e), e["time"].get<double>());
    for (const json& e : logB) eventsB.emplace(key(e), e["time"].get<double>());
    // (a penalty is the steward's, given to each program in turn: its time is when each got it)
    auto has = [&](const std::multimap<std::string, double>& events, const std::string& k, double t) {
        const double within = k.rfind("penalty/", 0) == 0 ? 10 * rig.speed : 0.5;
        const auto [from, to] = events.equal_range(k);
        for (auto it = from; it != to; ++it)
            if (std::abs(it->second - t) < within) return true;
        return false;
    };
    int same = 0;
    for (const json& e : logA) {
        const double t = e["time"].get<double>();
        const bool lasted = e["end"].is_number() && e["end"].get<double>() >= gapFrom && t <= gapTo;
        if (has(eventsB, key(e), t)) {
            ++same;
        } else {
            EXPECT_TRUE(inGap(t) || lasted) << "missing after the restart: " << e.dump();
        }
    }
    for (const json& e : logB) {
        const double t = e["time"].get<double>();
        if (!has(eventsA, key(e), t)) {
            EXPECT_TRUE(inGap(t)) << "not in the other's log: " << e.dump();
        }
    }
    EXPECT_GT(same, 10);

    if (rig.newSession) {
        const std::string logs = rig.dir + "/killed/logs/state";
        rig.hardKill(*killed);
        killed->wait();
        std::vector<std::string> files;
        for (const auto& f : std::filesystem::directory_iterator(logs)) files.push_back(f.path().filename().string());
        ASSERT_EQ(files.size(), 1u);
        const int run = get(steadyPort, "/api/state")["session"].value("run", -1);
        rig.newSession();
        ASSERT_TRUE(waitUntil([&] { return get(steadyPort, "/api/state")["session"].value("run", -1) != run; }, 60000));
        killed = std::make_unique<ChildProcess>(rig.command("killed"), rig.dir + "/killed3.txt");
        ASSERT_TRUE(killed->waitForOutput("State: " + files[0] + " is of session 2 (id ", rig.startMs)) << killed->output();
        EXPECT_TRUE(killed->waitForOutput("), not of this one; left alone.")) << killed->output();
        EXPECT_TRUE(std::filesystem::exists(logs + "/" + files[0]));
        EXPECT_EQ(killed->output().find("Resumed"), std::string::npos);
    }
    std::cout << "resumed with " << m[1] << " crossings; gap " << gapFrom << " to " << gapTo << " s; laps compared " << laps
              << ", missed " << missed << "; events the same " << same << " of " << logA.size() << "\n";
}

} // namespace pitwire::test

#pragma once
// Race control's log against the stand-in's ground truth: what the truth says happened
// (its off tracks, stops, slow cars, tows, car flags, driver changes and incidents), matched
// one to one with the log's events of those kinds, each of its car, kind and lap and within
// a second of its true time. For the end-to-end test and the benchmark alike.
#include "sim_process.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace pitwire::test {

struct RaceTruthMatch {
    size_t wanted = 0;                  // the truth's events
    size_t found = 0;                   // of those, in the log
    size_t logged = 0;                  // the log's events of the kinds a truth can state
    std::vector<std::string> missing;   // the truth's events not in the log
    std::vector<std::string> unexpected; // the log's events that did not happen
    size_t pitEntries = 0, pitStops = 0; // the truth's pit entries; the log's pit stops
    std::set<std::string> kindsWanted;  // the kinds the truth has

    double precision() const { return logged ? static_cast<double>(logged - unexpected.size()) / static_cast<double>(logged) : 1; }
    double recall() const { return wanted ? static_cast<double>(found) / static_cast<double>(wanted) : 1; }
};

// events: the log's "events" array (GET /api/events); cars: the race cars' count (the pace
// car's index and above are left out).
inline RaceTruthMatch matchRaceLog(const nlohmann::json& events, const std::vector<TruthEvent>& truth, int cars) {
    struct Want {
        std::string kind, what;
        int car, lap;
        double time;
        int value;
    };
    std::vector<Want> want;
    RaceTruthMatch r;
    for (const TruthEvent& t : truth) {
        const auto is = [&](const char* prefix) { return t.line.rfind(prefix, 0) == 0; };
        if (t.line == "offtrack") want.push_back({"offTrack", "", t.car, t.lap, t.time, 0});
        else if (t.line == "stop") want.push_back({"stopped", "", t.car, t.lap, t.time, 0});
        else if (t.line == "slow") want.push_back({"slow", "", t.car, t.lap, t.time, 0});
        else if (t.line == "tow") want.push_back({"tow", "", t.car, t.lap, t.time, 0});
        else if (t.line == "swap") want.push_back({"driverChange", "", t.car, t.lap, t.time, 0});
        else if (is("incident ")) want.push_back({"incidents", "", t.car, t.lap, t.time, std::stoi(t.line.substr(9))});
        else if (is("flag ") && t.car >= 0 && t.line != "flag clear")
            want.push_back({"carFlag", t.line.substr(5), t.car, t.lap, t.time, 0});
        else if (t.line == "PI" && t.car >= 0 && t.car < cars) ++r.pitEntries;
    }
    for (const Want& w : want) r.kindsWanted.insert(w.kind);
    r.wanted = want.size();
    // The kinds a truth can state: every event of these in the log is to be in the truth.
    static const std::set<std::string> kStated{"offTrack", "stopped", "slow", "tow", "carFlag", "driverChange", "incidents"};
    std::vector<bool> matched(events.size(), false);
    for (const Want& w : want) {
        bool found = false;
        for (size_t i = 0; i < events.size() && !found; ++i) {
            const auto& ev = events[i];
            if (matched[i] || ev["kind"] != w.kind || ev["car"] != w.car) continue;
            if (!w.what.empty() && ev["what"] != w.what) continue;
            if (w.value && ev["value"] != w.value) continue;
            found = std::fabs(ev["time"].get<double>() - w.time) <= 1.0 && ev["lap"] == w.lap;
            matched[i] = found;
        }
        r.found += found;
        if (!found)
            r.missing.push_back(w.kind + " " + w.what + " of car " + std::to_string(w.car) + " on lap " +
                                std::to_string(w.lap) + " at " + std::to_string(w.time));
    }
    for (size_t i = 0; i < events.size(); ++i) {
        const auto& ev = events[i];
        if (ev["kind"] == "pitStop" && ev["car"].is_number() && ev["car"].get<int>() < cars) ++r.pitStops;
        if (!kStated.count(ev["kind"].get<std::string>())) continue;
        ++r.logged;
        if (!matched[i]) r.unexpected.push_back(ev.dump());
    }
    return r;
}

} // namespace pitwire::test

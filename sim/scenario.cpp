/*
 * Turns scenario text into a checked, time-ordered list of events, and supplies the built-in
 * scenarios by writing that same text and parsing it. parseScenario cuts a line into words, finds
 * the event in kRules, checks the argument count there, then the arguments' content in checkArgs,
 * and sorts at the end. Count before content matters, since checkArgs indexes the arguments
 * without looking at their number. builtInScenario scales its plans by the pace lap and hands them
 * to scenarioOf, so a built-in event passes the same checks as one from a file. No state is kept
 * between calls.
 */
#include "scenario.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace pitwire::sim {

std::optional<double> parseNumber(std::string_view text) {
    // from_chars takes a leading minus but no plus, so one plus is dropped here; a lone "+"
    // becomes empty and is refused below.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // end must reach the last character, so "12s" is refused. The finite test is needed because
    // from_chars reads "inf" and "nan" as numbers, while "1e999" already fails through ec.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

namespace {
struct Rule {
    const char* what;
    // Counts of the words after the event's name, both bounds included.
    int minArgs, maxArgs;
    const char* usage;
};
// A new event needs a row here and, unless it takes nothing or just CAR [at FRACTION], its own
// branch in checkArgs. The session row's 9 is the kind plus four option pairs. The usage text goes
// into error messages as written.
const Rule kRules[] = {
    {"session", 1, 9, "session practice|qualify|race [laps N] [time SECONDS] [warmup SECONDS] [track MILES]"},
    {"flag", 1, 2, "flag green|yellow|caution|red|crossed|white|checkered, or flag CAR black|meatball|dq|clear"},
    {"offtrack", 1, 5, "offtrack CAR [at FRACTION] [for SECONDS]"},
    {"stop", 3, 5, "stop CAR [at FRACTION] for SECONDS"},
    {"slow", 3, 3, "slow CAR for SECONDS"},
    {"swap", 1, 1, "swap CAR"},
    {"incident", 2, 2, "incident CAR POINTS"},
    {"spin", 1, 3, "spin CAR [at FRACTION]"},
    {"leave", 1, 3, "leave CAR [at FRACTION]"},
    {"return", 1, 1, "return CAR"},
    {"tow", 1, 3, "tow CAR [at FRACTION]"},
    {"pit", 1, 1, "pit CAR"},
    {"join", 0, 0, "join"},
    {"drop", 1, 3, "drop CAR [at FRACTION]"},
    {"pause", 1, 1, "pause SECONDS"},
    {"rewind", 1, 1, "rewind SECONDS"},
    {"status-drop", 1, 1, "status-drop SECONDS"},
    {"invalid", 1, 1, "invalid SECONDS"},
};

// Accepts zero but no negative number. The integer test goes by value, so "3.0" and "1e1" count as
// whole.
bool isNumber(const std::string& s, bool integer) {
    const auto v = parseNumber(s);
    if (!v || *v < 0) return false;
    return !integer || *v == std::floor(*v);
}

// The arguments' own rules; an empty result when they hold.
std::string checkArgs(const std::string& what, const std::vector<std::string>& a) {
    // a[0] is read unchecked here and in the branches below, which holds because parseScenario has
    // tested the count against kRules first.
    if (what == "session") {
        if (a[0] != "practice" && a[0] != "qualify" && a[0] != "race") return "the kind is practice, qualify or race";
        // The kind plus whole pairs makes an odd count: "race laps 5 warmup 6" is 5 words. This
        // keeps a[i + 1] in range in the loop.
        if (a.size() % 2 != 1) return "options come as pairs: laps N, time SECONDS, warmup SECONDS, track MILES";
        for (size_t i = 1; i < a.size(); i += 2) {
            if (a[i] != "laps" && a[i] != "time" && a[i] != "warmup" && a[i] != "track")
                return "unknown option \"" + a[i] + "\"";
            // Only laps must be whole; time, warmup and track may have a fraction, and 0 passes
            // for all four.
            if (!isNumber(a[i + 1], a[i] == "laps")) return a[i] + " needs a number, not \"" + a[i + 1] + "\"";
        }
        return {};
    }
    // Tests a[0] just as a whole number from 0 to 63; whether the field has such a car is not
    // known here.
    const auto carIndex = [&]() -> std::string {
        if (!isNumber(a[0], true)) return "needs a car index, not \"" + a[0] + "\"";
        if (numberOf(a[0]) > 63) return "car index " + a[0] + " is above 63";
        return {};
    };
    // Two words mean a flag for one car, a single word race control's flag, so this test has to
    // come before the plain one.
    if (what == "flag" && a.size() == 2) {
        if (std::string why = carIndex(); !why.empty()) return why;
        for (const char* f : {"black", "meatball", "dq", "clear"})
            if (a[1] == f) return {};
        return "unknown car flag \"" + a[1] + "\"";
    }
    if (what == "flag") {
        static const char* flags[] = {"green", "yellow", "caution", "red", "crossed", "white", "checkered"};
        for (const char* f : flags)
            if (a[0] == f) return {};
        return "unknown flag \"" + a[0] + "\"";
    }
    if (what == "offtrack" || what == "stop" || what == "slow") {
        // CAR, then "at FRACTION" (not for slow) and "for SECONDS" (needed by stop and slow).
        if (std::string why = carIndex(); !why.empty()) return why;
        bool hasFor = false;
        for (size_t i = 1; i < a.size(); i += 2) {
            // The count alone does not catch a half pair: "stop 5 at 0.5 for" has 4 arguments,
            // within 3 to 5, but its last word has no number.
            if (i + 1 >= a.size()) return "\"" + a[i] + "\" needs a number after it";
            // For slow, "at" falls through to the unknown option below.
            if (a[i] == "at" && what != "slow") {
                if (!isNumber(a[i + 1], false) || numberOf(a[i + 1]) >= 1) return "at needs a fraction from 0 to below 1";
            } else if (a[i] == "for") {
                if (!isNumber(a[i + 1], false) || numberOf(a[i + 1]) <= 0) return "for needs a number of seconds";
                hasFor = true;
            } else {
                return "unknown option \"" + a[i] + "\"";
            }
        }
        if (!hasFor && what != "offtrack") return "needs \"for SECONDS\"";
        return {};
    }
    if (what == "swap") return carIndex();
    if (what == "incident") {
        if (std::string why = carIndex(); !why.empty()) return why;
        return isNumber(a[1], true) && numberOf(a[1]) > 0 ? std::string() : "needs a number of points, not \"" + a[1] + "\"";
    }
    if (what == "pause" || what == "rewind" || what == "status-drop" || what == "invalid")
        return isNumber(a[0], false) ? std::string() : "needs a number of seconds, not \"" + a[0] + "\"";
    // Left here are spin, leave, return, tow, pit, join and drop. Two arguments are a place
    // without its number; with three, the middle one must be "at".
    if (a.size() == 2 || (a.size() == 3 && (a[1] != "at" || !isNumber(a[2], false) || numberOf(a[2]) >= 1)))
        return "a place on the lap is written \"at FRACTION\", a fraction from 0 to below 1";
    // join arrives with no arguments, hence the empty test before a[0].
    if (!a.empty() && !isNumber(a[0], true)) return "needs a car index, not \"" + a[0] + "\"";
    if (!a.empty() && numberOf(a[0]) > 63) return "car index " + a[0] + " is above 63";
    return {};
}

void sortByTime(Scenario& s) {
    // Stable, so events with equal times keep the order they were written in.
    std::stable_sort(s.events.begin(), s.events.end(),
                     [](const ScenarioEvent& x, const ScenarioEvent& y) { return x.at < y.at; });
}
} // namespace

std::optional<Scenario> parseScenario(const std::string& text, const std::string& name, std::string& error) {
    Scenario s;
    s.name = name;
    std::istringstream in(text);
    std::string raw;
    int lineNo = 0;
    while (std::getline(in, raw)) {
        // Blank and comment lines count too, so the number in an error is the line's place in the
        // text.
        ++lineNo;
        if (const auto hash = raw.find('#'); hash != std::string::npos) raw.erase(hash);
        std::istringstream words(raw);
        std::vector<std::string> w;
        // Splitting at white space also drops the carriage return of a Windows line ending.
        for (std::string x; words >> x;) w.push_back(x);
        if (w.empty()) continue;
        // Sets error and gives the empty result, so the first bad line ends the parse. On success
        // error is left as it was.
        auto fail = [&](const std::string& why) {
            error = name + " line " + std::to_string(lineNo) + ": " + why;
            return std::nullopt;
        };
        if (!isNumber(w[0], false)) return fail("starts with a time in seconds, not \"" + w[0] + "\"");
        if (w.size() < 2) return fail("a time needs an event after it");
        const Rule* rule = nullptr;
        for (const Rule& r : kRules)
            if (w[1] == r.what) rule = &r;
        if (!rule) return fail("unknown event \"" + w[1] + "\"");
        ScenarioEvent e;
        e.at = numberOf(w[0]);
        e.what = w[1];
        e.args.assign(w.begin() + 2, w.end());
        e.line = lineNo;
        const int n = static_cast<int>(e.args.size());
        if (n < rule->minArgs || n > rule->maxArgs) return fail(std::string("is written ") + rule->usage);
        if (const std::string why = checkArgs(e.what, e.args); !why.empty())
            return fail(e.what + ": " + why + " (" + rule->usage + ")");
        s.events.push_back(std::move(e));
    }
    sortByTime(s);
    return s;
}

std::vector<std::string> builtInScenarioNames() {
    return {"race", "weekend", "timed", "caution", "chaos", "incidents", "endurance"};
}

namespace {
// A 24-hour race of team cars: a driver change at a pit stop for every car about every hour
// (each car at its own minute), a full caution every six hours from the third, an incident
// every 20 minutes and an off track every 25 for a car in turn.
std::vector<std::pair<double, std::string>> endurancePlan(int cars) {
    // cars must be above 0 for the remainders below, and at most 64: a swap for car 64 would fail
    // the parse and with it the whole plan. The entries need no order here, as the parse sorts
    // them.
    std::vector<std::pair<double, std::string>> plan{{0, "session race time 86400 warmup 30"}};
    const double hour = 3600;
    for (int h = 1; h < 24; ++h)
        for (int c = 0; c < cars; ++c) {
            // Cars are 53 s apart: in hour 1 car 0 swaps at 3600 s and car 39 at 3600 + 2067 =
            // 5667 s.
            const double at = h * hour + c * 53.0;
            plan.push_back({at, "swap " + std::to_string(c)}); // (into the pits for it)
        }
    // Hours 3, 9, 15 and 21: the first caution comes at 10800 + 1200 = 12000 s, its green 420 s
    // later.
    for (int h = 3; h < 24; h += 6) {
        plan.push_back({h * hour + 1200, "flag caution"});
        plan.push_back({h * hour + 1200 + 420, "flag green"});
    }
    // With 40 cars, k = 1 gives car 7 two points at 1230 s; the points then cycle through 3, 4, 1
    // and 2.
    for (int k = 1; k * 1200.0 < 24 * hour; ++k)
        plan.push_back({k * 1200.0 + 30, "incident " + std::to_string((k * 7) % cars) + " " + std::to_string(1 + k % 4)});
    // With 40 cars, k = 1 sends car 14 off at 1590 s; the last, k = 57, falls at 85590 s.
    for (int k = 1; k * 1500.0 < 24 * hour; ++k)
        plan.push_back({k * 1500.0 + 90, "offtrack " + std::to_string((k * 11 + 3) % cars) + " for 3"});
    return plan;
}
// A built-in scenario from its events, each at a time in seconds.
std::optional<Scenario> scenarioOf(const std::vector<std::pair<double, std::string>>& events, const std::string& name) {
    std::string text;
    for (const auto& [at, ev] : events) {
        char when[64];
        std::snprintf(when, sizeof when, "%.4f ", at);
        text += when + ev + "\n";
    }
    // The message is dropped: a plan that does not parse just gives the caller an empty result.
    std::string error;
    auto s = parseScenario(text, name, error);
    if (s) s->name = name;
    return s;
}
} // namespace

std::optional<Scenario> builtInScenario(const std::string& name, double paceLap, int cars) {
    if (name == "endurance") {
        auto s = scenarioOf(endurancePlan(cars > 0 ? cars : 40), name);
        if (s) {
            // With 3, even cars have two drivers and odd cars three (2 + i % 2).
            s->teamDrivers = 3;
            s->cars = 40;
        }
        return s;
    }
    // Each event as "LAPS SECONDS event args": at LAPS pace laps plus SECONDS.
    struct At {
        double laps, seconds;
        const char* event;
    };
    std::vector<At> plan;
    if (name == "race") {
        plan = {};
    } else if (name == "weekend") {
        // Each later session starts 25 s after the one before runs out: with a 90 s pace lap
        // practice lasts 270 s and qualifying starts at 3 * 90 + 25 = 295 s.
        plan = {{0, 0, "session practice time %T3"},
                {3, 25, "session qualify time %T3"},
                {6, 50, "session race laps 5 warmup 6"}};
    } else if (name == "timed") {
        plan = {{0, 0, "session race time %T6 warmup 5"}};
    } else if (name == "caution") {
        plan = {{0, 0, "session race laps 12"},
                {2.5, 0, "flag yellow"},
                {2.5, 8, "flag green"},
                {3.5, 0, "flag caution"},
                {5, 0, "flag green"},
                {6.5, 0, "flag red"},
                {7.5, 0, "flag green"},
                {8.5, 0, "flag crossed"},
                {8.5, 10, "flag green"}};
    } else if (name == "chaos") {
        // Not in time order as written (return 3 at 4.6 stands before tow 4 at 4.0); the parse
        // sorts it.
        plan = {{0, 0, "session race laps 10"},
                {2.4, 0, "spin 2 at 0.334"},  // backwards over the line at 1/3
                {3.0, 0, "leave 3 at 0.95"},  // out of the world just before the line
                {4.6, 0, "return 3"},
                {4.0, 0, "tow 4 at 0.9"},
                {4.5, 0, "join"},
                {5.2, 0, "drop 5"},
                {5.6, 0, "pause 3"},
                {5.9, 0, "rewind 0.5"},
                {6.2, 0, "status-drop 3"},
                {6.7, 0, "invalid 2"}};
    } else if (name == "incidents") {
        // Race control's every kind at least twice, for cars 2 to 17 of a field of 20.
        plan = {{0, 0, "session race laps 10"},
                {1.3, 0, "offtrack 3 at 0.3 for 2"},
                {1.6, 0, "incident 2 4"},
                {2.0, 0, "stop 5 at 0.5 for 6"},
                {2.2, 0, "swap 10"},
                {2.5, 0, "slow 11 for 6"},
                {3.0, 0, "tow 4 at 0.4"},
                {3.2, 0, "flag 6 black"},
                {3.2, 20, "flag 6 clear"},
                {3.6, 0, "incident 17 2"},
                {4.2, 0, "flag 8 meatball"},
                {4.2, 25, "flag 8 clear"},
                {4.5, 0, "offtrack 7 at 0.6 for 3"},
                {5.0, 0, "swap 16"},
                {5.5, 0, "stop 9 at 0.2 for 5"},
                {6.0, 0, "slow 13 for 5"},
                {6.5, 0, "tow 15 at 0.7"},
                {6.8, 0, "incident 2 1"},
                {7.0, 0, "flag 12 dq"},
                {7.5, 0, "flag 14 black"},
                {7.5, 15, "flag 14 clear"}};
    } else {
        return std::nullopt;
    }
    std::vector<std::pair<double, std::string>> events;
    for (const At& a : plan) {
        std::string ev = a.event;
        // %Tn: n pace laps in seconds.
        if (const auto p = ev.find("%T"); p != std::string::npos) {
            // With no blank after the number, end is npos and the number runs to the end of the
            // event.
            const auto end = ev.find(' ', p);
            const double laps = numberOf(ev.substr(p + 2, end == std::string::npos ? end : end - p - 2));
            // Rounded to whole seconds: %T6 with a pace lap of 92.37 s is 554.22, written 554.
            ev = ev.substr(0, p) + std::to_string(static_cast<long>(std::round(laps * paceLap))) +
                 (end == std::string::npos ? "" : ev.substr(end));
        }
        events.push_back({a.laps * paceLap + a.seconds, ev});
    }
    return scenarioOf(events, name);
}

} // namespace pitwire::sim

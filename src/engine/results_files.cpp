// The texts of the results files.
#include "engine/results_files.h"

#include "broker/state_json.h"
#include "util/datetime_format.h"
#include "util/number_format.h"
#include "util/strings.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace pitwire::engine {

// The order is that of the texts in resultsFileTexts(), which flush() pairs with these by index. A
// kind added here needs its text at the same place there, and the array size of both changed.
const std::array<ResultsFileKind, 5>& resultsFileKinds() {
    static const std::array<ResultsFileKind, 5> kinds{{
        {"json", "results_", ".json", "application/json"},
        {"csv", "results_", ".csv", "text/csv; charset=utf-8"},
        {"html", "results_", ".html", "text/html; charset=utf-8"},
        {"laps", "laps_", ".csv", "text/csv; charset=utf-8"},
        {"racecontrol", "racecontrol_", ".csv", "text/csv; charset=utf-8"},
    }};
    return kinds;
}

// The pointer stays valid for the whole run, as it points into the static table. An unknown key
// gives nullptr, which callers must check.
const ResultsFileKind* resultsFileKind(std::string_view key) {
    for (const ResultsFileKind& k : resultsFileKinds())
        if (key == k.key) return &k;
    return nullptr;
}

std::string resultsFileName(const ResultsFileKind& kind, const results::SessionMeta& session) {
    // Session id 51234, number 2 and the key "laps" give laps_51234_2.csv. Three kinds share the
    // prefix "results_" and differ by suffix alone, so each pair of prefix and suffix must stay
    // unique or one file would overwrite another.
    return std::string(kind.prefix) + std::to_string(session.id) + "_" + std::to_string(session.number) + kind.suffix;
}

namespace {
using util::csvField;
using util::htmlEscape;

// A negative time means there is none and leaves the field empty, while 0 is a real value and is
// written with its three decimals.
std::string seconds(double t) { return t < 0 ? std::string() : util::formatFixed(t, 3); }

// A time as people read it: 1:23.456, 1:02:03.456.
std::string clock(double t) {
    if (t < 0) return "";
    // Rounded to whole milliseconds before it is split, so that a carry reaches the minutes:
    // 59.9996 becomes 60000 ms and reads 1:00.000, not 0:60.000.
    const auto ms = static_cast<int64_t>(std::llround(t * 1000));
    // Minutes are padded to two digits only after an hour, seconds in every case: 5250 ms reads
    // 0:05.250.
    const int64_t h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, f = ms % 1000;
    const auto two = [](int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
    std::string frac = std::to_string(f);
    // The fraction needs its leading zeros: 7 ms must read .007, not .7.
    frac.insert(0, 3 - frac.size(), '0');
    return (h > 0 ? std::to_string(h) + ":" + two(m) : std::to_string(m)) + ":" + two(s) + "." + frac;
}

// The gap as the page shows it. Whole laps come before seconds: 2 laps down reads "2 laps"
// whatever s holds, and 3.2 seconds reads "+3.200". The leader has no gap.
std::string behind(const results::Row& r, bool first, double s, int32_t laps, bool race) {
    if (first) return "";
    if (laps > 0) return std::to_string(laps) + (laps == 1 ? " lap" : " laps");
    // Without a time of its own a car has no meaningful gap in seconds, so the cell stays empty. A
    // race goes by total time, where 0 counts, and other sessions by best lap, where 0 means none.
    const bool timed = race ? r.totalTime >= 0 : r.entry.bestLap > 0;
    return timed ? "+" + util::formatFixed(s, 3) : "";
}

// Everyone who drove the car, in turn (the current driver alone when that is all there is).
std::string driversOf(const results::Entry& e, const char* between) {
    if (e.drivers.empty()) return e.driver;
    std::string out;
    for (const std::string& d : e.drivers) out += (out.empty() ? "" : between) + d;
    return out;
}

// Joins only the parts that apply: 5 seconds, 1 lap and no others read "+5 s, -1 lap". A row
// without penalties gives an empty string.
std::string penaltiesOf(const results::Row& r) {
    std::vector<std::string> parts;
    if (r.penaltySeconds > 0) parts.push_back("+" + util::formatFixed(r.penaltySeconds, 0) + " s");
    if (r.penaltyLaps > 0) parts.push_back("-" + std::to_string(r.penaltyLaps) + (r.penaltyLaps == 1 ? " lap" : " laps"));
    if (r.penaltyPositions > 0) parts.push_back(std::to_string(r.penaltyPositions) + " places");
    if (r.pendingServes > 0) parts.push_back(std::to_string(r.pendingServes) + " to serve");
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
}

std::string csvOf(const results::Classification& c) {
    const bool race = c.kind == results::SessionKind::Race;
    // The names here and the fields joined below must keep the same order and number, since
    // nothing else ties them together.
    std::string out = "position,classPosition,car,number,driver,team,class,laps,totalTime,gap,interval,classGap,bestLap,"
                      "bestLapNumber,lastLap,pitStops,incidents,status,outReason,penaltySeconds,penaltyLaps,"
                      "penaltyPositions,toServe,drivers\r\n";
    // The gap for a program to read: bare seconds without a plus sign, or laps as "2L". Otherwise
    // it follows the same rules as behind().
    const auto gapField = [&](const results::Row& r, bool first, double s, int32_t laps) {
        if (first) return std::string();
        if (laps > 0) return std::to_string(laps) + "L";
        return (race ? r.totalTime >= 0 : r.entry.bestLap > 0) ? util::formatFixed(s, 3) : std::string();
    };
    for (const results::Row& r : c.rows) {
        const results::Entry& e = r.entry;
        // Free text goes through csvField(), so that a comma or quote in a name does not shift the
        // columns. Each interval is blank for the overall leader, the class gap for each class
        // leader.
        out += std::to_string(r.position) + ',' + std::to_string(r.classPosition) + ',' + std::to_string(e.car) + ',' +
               csvField(e.number) + ',' + csvField(e.driver) + ',' + csvField(e.team) + ',' + csvField(e.className) + ',' +
               std::to_string(r.laps) + ',' + seconds(r.totalTime) + ',' + gapField(r, r.position == 1, r.gap, r.gapLaps) + ',' +
               gapField(r, r.position == 1, r.interval, r.intervalLaps) + ',' +
               gapField(r, r.classPosition == 1, r.classGap, r.classGapLaps) + ',' + seconds(e.bestLap) + ',' +
               (e.bestLap > 0 ? std::to_string(e.bestLapNumber) : std::string()) + ',' + seconds(e.lastLap) + ',' +
               std::to_string(e.pitStops) + ',' + std::to_string(e.incidents) + ',' + results::statusName(r.status) + ',' +
               csvField(e.outReason) + ',' + util::formatFixed(r.penaltySeconds, 3) + ',' + std::to_string(r.penaltyLaps) + ',' +
               std::to_string(r.penaltyPositions) + ',' + std::to_string(r.pendingServes) + ',' + csvField(driversOf(e, "; ")) +
               "\r\n";
    }
    return out;
}

std::string lapsCsvOf(const results::Classification& c, const std::vector<results::LapTime>& laps) {
    std::map<int32_t, const results::Entry*> byCar;
    // The pointers lead into c.rows, so they hold only while c is there and unchanged. If a car
    // had two rows, the later one would win.
    for (const results::Row& r : c.rows) byCar[r.entry.car] = &r.entry;
    std::string out = "car,number,driver,lap,lapTime,sessionTime\r\n";
    for (const results::LapTime& l : laps) {
        const auto it = byCar.find(l.car);
        // A lap by a car that is not in the classification is still written, with number and
        // driver left empty.
        out += std::to_string(l.car) + ',' + (it != byCar.end() ? csvField(it->second->number) : std::string()) + ',' +
               (it != byCar.end() ? csvField(it->second->driver) : std::string()) + ',' + std::to_string(l.lap) + ',' +
               seconds(l.time) + ',' + seconds(l.crossing) + "\r\n";
    }
    return out;
}

std::string raceControlCsvOf(const std::vector<racelog::RaceEvent>& events) {
    std::string out = racelog::csvHeader() + "\r\n";
    for (const racelog::RaceEvent& e : events) out += racelog::csvLine(e) + "\r\n";
    return out;
}

std::string htmlOf(const results::Classification& c, const std::vector<racelog::RaceEvent>& events) {
    const bool race = c.kind == results::SessionKind::Race;
    const results::SessionMeta& s = c.session;
    // Without a type the title starts with "Session", as in "Session 2", and the track is added
    // only when known. It is kept unescaped here and escaped at each use.
    const std::string title = (s.type.empty() ? std::string("Session") : s.type) + " " + std::to_string(s.number) +
                              (s.track.empty() ? "" : " - " + s.track);
    std::string h;
    h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) + "</title>\n";
    h += "<style>body{font-family:sans-serif;font-size:10pt;margin:1.5em}h1{font-size:15pt;margin:0}"
         "h2{font-size:12pt;margin:1.2em 0 .3em}p.meta{margin:.2em 0 1em;color:#444}"
         "table{border-collapse:collapse;width:100%}th,td{border-bottom:1px solid #bbb;padding:2px 5px;text-align:left}"
         "th{background:#eee}td.n{text-align:right;font-variant-numeric:tabular-nums}"
         "td.n,td.w{white-space:nowrap}@page{size:A4 landscape;margin:12mm}"
         "@media print{body{margin:0}section{break-inside:avoid}thead{display:table-header-group}}</style></head><body>\n";
    // Date and track length are left out when they are 0 rather than shown as empty values.
    h += "<h1>" + htmlEscape(title) + "</h1>\n<p class=\"meta\">" + htmlEscape(s.name) +
         (s.date > 0 ? " &middot; " + htmlEscape(util::formatDateTime("yyyy-mm-dd hh:nn", s.date)) : "") +
         (s.trackMiles > 0 ? " &middot; " + util::formatFixed(s.trackMiles, 2) + " miles" : "") + " &middot; session id " +
         std::to_string(s.id) + (c.final ? " &middot; final" : " &middot; provisional") + "</p>\n";
    // The classification, overall and then each class.
    std::vector<std::string> classes;
    // Classes are listed in the order their best placed car appears in the rows, not by name.
    for (const results::Row& r : c.rows)
        if (std::find(classes.begin(), classes.end(), r.entry.className) == classes.end()) classes.push_back(r.entry.className);
    // Adds one table to h. With `all` set, cls is ignored and places and gaps are the overall
    // ones. Otherwise only the rows of cls are shown, with their class places and class gaps.
    const auto table = [&](const std::string& heading, const std::string& cls, bool all) {
        h += "<section><h2>" + htmlEscape(heading) + "</h2>\n<table><thead><tr><th>Pos</th><th>Class</th><th>No.</th>"
             "<th>Driver</th><th>Team</th><th>Car class</th><th>Laps</th><th>" +
             std::string(race ? "Time" : "Best lap") + "</th><th>Gap</th><th>Interval</th><th>Best lap</th><th>Pits</th>"
             "<th>Inc.</th><th>Status</th><th>Penalties</th></tr></thead><tbody>\n";
        for (const results::Row& r : c.rows) {
            if (!all && r.entry.className != cls) continue;
            const results::Entry& e = r.entry;
            // Each table has its own leader: a car fifth overall but first in its class has a gap
            // in the first table and none in the second.
            const bool first = all ? r.position == 1 : r.classPosition == 1;
            // Every text from the session is escaped before it goes into a cell. Numbers and
            // clock() results hold no markup and go in as they are. The interval is filled in the
            // overall table only.
            h += "<tr><td class=\"n\">" + std::to_string(all ? r.position : r.classPosition) + "</td><td class=\"n\">" +
                 std::to_string(r.classPosition) + "</td><td>" + htmlEscape(e.number) + "</td><td class=\"w\">" + htmlEscape(driversOf(e, " / ")) +
                 "</td><td>" + htmlEscape(e.team) + "</td><td class=\"w\">" + htmlEscape(e.className) + "</td><td class=\"n\">" +
                 std::to_string(r.laps) + "</td><td class=\"n\">" + clock(race ? r.totalTime : e.bestLap) +
                 "</td><td class=\"n\">" +
                 behind(r, first, all ? r.gap : r.classGap, all ? r.gapLaps : r.classGapLaps, race) + "</td><td class=\"n\">" +
                 (all ? behind(r, first, r.interval, r.intervalLaps, race) : std::string()) + "</td><td class=\"n\">" +
                 (e.bestLap > 0 ? clock(e.bestLap) + " (" + std::to_string(e.bestLapNumber) + ")" : std::string()) +
                 "</td><td class=\"n\">" + std::to_string(e.pitStops) + "</td><td class=\"n\">" + std::to_string(e.incidents) +
                 "</td><td>" + htmlEscape(results::statusName(r.status)) +
                 (e.outReason.empty() ? "" : " (" + htmlEscape(e.outReason) + ")") + "</td><td>" + htmlEscape(penaltiesOf(r)) +
                 "</td></tr>\n";
        }
        h += "</tbody></table></section>\n";
    };
    table("Classification", "", true);
    // With a single class, its table would only repeat the overall one.
    if (classes.size() > 1)
        for (const std::string& cls : classes) table("Class " + (cls.empty() ? std::string("(none)") : cls), cls, false);
    // The fastest laps.
    std::vector<const results::Row*> fastest;
    // A best lap of 0 or less means no lap was set, and such a car would otherwise sort to the
    // top.
    for (const results::Row& r : c.rows)
        if (r.entry.bestLap > 0) fastest.push_back(&r);
    // The sort is stable, so cars with equal laps stay in classification order. The numbers in the
    // table are plain positions: two equal laps at the top still read 1 and 2.
    std::stable_sort(fastest.begin(), fastest.end(), [](const results::Row* a, const results::Row* b) { return a->entry.bestLap < b->entry.bestLap; });
    h += "<section><h2>Fastest laps</h2>\n<table><thead><tr><th>#</th><th>No.</th><th>Driver</th><th>Class</th><th>Lap time</th>"
         "<th>On lap</th></tr></thead><tbody>\n";
    for (size_t i = 0; i < fastest.size(); ++i) {
        const results::Entry& e = fastest[i]->entry;
        h += "<tr><td class=\"n\">" + std::to_string(i + 1) + "</td><td>" + htmlEscape(e.number) + "</td><td>" +
             htmlEscape(e.driver) + "</td><td>" + htmlEscape(e.className) + "</td><td class=\"n\">" + clock(e.bestLap) +
             "</td><td class=\"n\">" + std::to_string(e.bestLapNumber) + "</td></tr>\n";
    }
    h += "</tbody></table></section>\n";
    // The pit stops, as race control's log has them.
    h += "<section><h2>Pit stops</h2>\n<table><thead><tr><th>No.</th><th>Driver</th><th>Lap</th><th>Entered</th>"
         "<th>In the lane</th></tr></thead><tbody>\n";
    for (const racelog::RaceEvent& e : events) {
        // The events are the session's whole log, so other kinds are passed over. A stop still
        // open has no final duration yet and shows words in place of seconds.
        if (e.kind != racelog::EventKind::PitStop) continue;
        h += "<tr><td>" + htmlEscape(e.number) + "</td><td>" + htmlEscape(e.driver) + "</td><td class=\"n\">" +
             std::to_string(e.lap) + "</td><td class=\"n\">" + clock(e.time) + "</td><td class=\"n\">" +
             (e.open ? std::string("in the lane") : util::formatFixed(e.value, 1) + " s") + "</td></tr>\n";
    }
    h += "</tbody></table></section>\n";
    // The penalties.
    std::map<int32_t, const results::Entry*> byCar;
    for (const results::Row& r : c.rows) byCar[r.entry.car] = &r.entry;
    h += "<section><h2>Penalties</h2>\n<table><thead><tr><th>No.</th><th>Driver</th><th>Penalty</th><th>Reason</th>"
         "<th>Steward</th><th>State</th></tr></thead><tbody>\n";
    // Withdrawn penalties are listed too, and one for a car without a row keeps its line with
    // number and driver empty.
    for (const results::Penalty& p : c.penalties) {
        const auto it = byCar.find(p.car);
        std::string what = results::penaltyName(p.kind);
        // Only these kinds carry an amount: seconds for a time penalty, a count for laps or
        // positions. For the others the name says it all.
        if (p.kind == results::PenaltyKind::Time) what += " " + util::formatFixed(p.seconds, 0) + " s";
        if (p.kind == results::PenaltyKind::Laps || p.kind == results::PenaltyKind::Positions) what += " " + std::to_string(p.count);
        // Only these two kinds have to be served, so only they show "served" or "not served".
        // Withdrawn is tested first and wins over both, and each other kind reads "applied".
        const bool serves = p.kind == results::PenaltyKind::DriveThrough || p.kind == results::PenaltyKind::StopAndGo;
        h += "<tr><td>" + (it != byCar.end() ? htmlEscape(it->second->number) : std::string()) + "</td><td>" +
             (it != byCar.end() ? htmlEscape(it->second->driver) : std::string()) + "</td><td>" + htmlEscape(what) + "</td><td>" +
             htmlEscape(p.reason) + "</td><td>" + htmlEscape(p.steward) + "</td><td>" +
             (p.withdrawn ? "withdrawn" : serves ? (p.served ? "served" : "not served") : "applied") + "</td></tr>\n";
    }
    h += "</tbody></table></section>\n</body></html>\n";
    return h;
}
} // namespace

std::array<std::string, 5> resultsFileTexts(const results::Classification& c, const std::vector<results::LapTime>& laps,
                                            const std::vector<racelog::RaceEvent>& events) {
    // The five texts stand in the order of resultsFileKinds(): JSON, classification CSV, page,
    // laps, race control. Swapping two would write each under the other's name, with nothing to
    // stop it at compile time.
    return {broker::dump(broker::resultsDoc(c)) + "\n", csvOf(c), htmlOf(c, events), lapsCsvOf(c, laps), raceControlCsvOf(events)};
}

} // namespace pitwire::engine

/*
 * Turns model values into JSON documents in two layers: the Doc functions build a document, and
 * the Json functions build the view where one is needed, call the matching Doc function and
 * serialise the result with dump(). Events and results have the Doc layer alone here. Numbers that
 * may be fractional go through jsonNumber(), and fixed-point lap times and gaps through
 * jsonSeconds(), so rounding and the use of null are decided in one place. The functions share no
 * state and can be called in any order.
 */
#include "broker/state_json.h"

#include "util/datetime_format.h"
#include "util/strings.h"

#include <cmath>

namespace pitwire::broker {

// Scales, rounds and scales back: 12.34567 becomes 123457 and then 12.3457. The non-finite test
// comes first because the integer cast below is undefined for NaN and infinities. The 9e15 bound
// keeps that cast within int64_t and below 2^53, up to which a double holds each integer exactly.
Json jsonNumber(double v) {
    if (!std::isfinite(v)) return nullptr;
    const double r = std::round(v * 10000.0) / 10000.0;
    // 12.0 is written 12, and -0 is 0.
    if (r == std::trunc(r) && std::fabs(r) < 9e15) return static_cast<int64_t>(r);
    return r;
}

// 913456 becomes 91.3456. Zero needs the flag because it means different things: no lap set yet
// for a lap time, but a real value for a gap.
Json jsonSeconds(int32_t tenThousandths, bool zeroIsNone) {
    if (tenThousandths < 0 || (zeroIsNone && tenThousandths == 0)) return nullptr;
    return jsonNumber(tenThousandths / 10000.0);
}

// The replace handler matters: with the library's default strict handler, one badly encoded name
// would make the dump throw. The indent of -1 keeps the document on a single line.
std::string dump(const Json& doc) { return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// A negative lapSeconds means no lap time and goes out as null, while zero is kept. A negative
// line ID likewise gives a null lineIndex, though the line's label is still sent.
Json crossingDoc(int32_t carIdx, const model::TCarInfo& car, const model::TSessionInfo& s, double lapSeconds) {
    return {{"session", util::trim(s.preamble)},
            {"car", carIdx},
            {"number", car.CarNumber},
            {"line", car.LastLineLabel},
            {"lineIndex", car.LastLineID >= 0 ? Json(car.LastLineID) : Json(nullptr)},
            {"time", jsonNumber(car.ElapsedTimeAtLine)},
            {"lapTime", lapSeconds >= 0 ? jsonNumber(lapSeconds) : Json(nullptr)},
            {"pitRoad", car.liveOnPitRoad}};
}

Json competitorDoc(const model::CarView& car) {
    return {{"car", car.car},         {"number", car.number}, {"name", car.name},
            {"first", car.first},     {"last", car.last},     {"team", car.team},
            {"class", car.className}, {"classIndex", car.classIndex}, {"classColor", car.classColor},
            {"service", car.service}};
}

// Lap times pass true to jsonSeconds(), so an unset 0 becomes null. Gaps pass false, so a gap of 0
// stays 0 and only a negative one becomes null.
Json positionDoc(const model::CarView& car) {
    return {{"car", car.car},
            {"number", car.number},
            {"position", car.position},
            {"classPosition", car.classPosition},
            {"laps", car.laps},
            {"lastLap", jsonSeconds(car.lastLap, true)},
            {"bestLap", jsonSeconds(car.bestLap, true)},
            {"bestLapNumber", car.bestLapNumber},
            {"gapToLeader", jsonSeconds(car.gapToLeader, false)},
            {"lapsToLeader", car.lapsToLeader},
            {"gapToNext", jsonSeconds(car.gapToNext, false)},
            {"lapsToNext", car.lapsToNext},
            {"pitStops", car.pitStops},
            {"status", car.status},
            {"grid", car.grid},
            {"livePosition", car.racePosition}};
}

Json sessionDoc(const model::SessionView& s) {
    Json list = Json::array();
    // The published index starts at 1: classes[0] goes out with index 1.
    for (size_t i = 0; i < s.classes.size(); ++i) list.push_back({{"index", i + 1}, {"name", s.classes[i]}});
    // Starts as an explicit array, so a track without lines gives [] and not null. The class list
    // above does the same.
    Json lines = Json::array();
    for (const auto& l : s.lines) lines.push_back({{"name", l.name}, {"fraction", jsonNumber(l.fraction)}});
    return {{"session", s.session},
            {"run", s.run},
            {"name", s.name},
            {"type", s.type},
            {"totalLaps", s.totalLaps},
            {"track",
             {{"name", s.trackName},
              {"city", s.trackCity},
              {"country", s.trackCountry},
              {"lengthMiles", jsonNumber(s.trackMiles)},
              {"lines", std::move(lines)}}},
            {"classes", std::move(list)}};
}

Json heartbeatDoc(const model::SessionView& s) {
    return {{"session", s.session},           {"sessionTime", jsonNumber(s.sessionTime)},
            {"timeRemaining", jsonNumber(s.timeRemaining)}, {"lapsRemaining", s.lapsRemaining},
            {"timeOfDay", jsonNumber(s.timeOfDay)},   {"trackStatus", s.trackStatus}};
}

std::string crossingJson(int32_t carIdx, const model::TCarInfo& car, const model::TSessionInfo& s, double lapSeconds) {
    return dump(crossingDoc(carIdx, car, s, lapSeconds));
}
std::string competitorJson(int32_t carIdx, const model::TCarInfo& car) {
    return dump(competitorDoc(model::carView(carIdx, car)));
}
// The class position comes from the caller and overwrites whatever carView() put there, so it must
// be set before the document is built.
std::string positionJson(int32_t carIdx, const model::TCarInfo& car, int32_t classPosition) {
    model::CarView v = model::carView(carIdx, car);
    v.classPosition = classPosition;
    return dump(positionDoc(v));
}
std::string sessionJson(const model::ScoringModel& m) {
    return dump(sessionDoc(model::sessionView(m.session, m.ClassList, m.track)));
}
// Builds the view from the session record alone, without the class list and track that
// sessionJson() passes, as the heartbeat reads neither.
std::string heartbeatJson(const model::TSessionInfo& s) { return dump(heartbeatDoc(model::sessionView(s))); }

Json eventDoc(const racelog::RaceEvent& e) {
    // A default-constructed Json is null, so a negative time is published as null. Zero counts as
    // a real time.
    const auto time = [](double t) { return t < 0 ? Json() : jsonNumber(t); };
    Json d;
    d["id"] = e.id;
    d["version"] = e.version;
    d["kind"] = racelog::kindRow(e.kind).key;
    d["caption"] = racelog::kindRow(e.kind).caption;
    d["session"] = e.sessionNum;
    d["time"] = time(e.time);
    d["end"] = time(e.endTime);
    d["open"] = e.open;
    // An event without a car has a null "car" and leaves out number, driver, class, lap and lapPct
    // altogether. Readers must test "car" before using those keys.
    if (e.car >= 0) {
        d["car"] = e.car;
        d["number"] = e.number;
        d["driver"] = e.driver;
        d["class"] = e.carClass;
        d["lap"] = e.lap;
        d["lapPct"] = jsonNumber(e.lapPct);
    } else {
        d["car"] = nullptr;
    }
    d["value"] = jsonNumber(e.value);
    d["what"] = e.what;
    d["previous"] = e.previous;
    d["total"] = e.total;
    // The "pit" key exists for pit stops alone. Each of its four times can be null by itself, for
    // example the exit while it is still negative.
    if (e.kind == racelog::EventKind::PitStop)
        d["pit"] = {{"entry", time(e.pitEntry)}, {"stallIn", time(e.stallIn)}, {"stallOut", time(e.stallOut)}, {"exit", time(e.pitExit)}};
    d["note"] = e.note;
    d["reviewed"] = e.reviewed;
    return d;
}

// Builds one row per classified car, then the penalty list, the session block and the laps-to-go
// block, and joins them at the end. Rows keep the order of c.rows; nothing is sorted here.
Json resultsDoc(const results::Classification& c) {
    const auto seconds = [](double t) { return t < 0 ? Json() : jsonNumber(t); };
    // Behind: seconds, or laps when lapped ({"laps": N}); null for the first.
    const auto behind = [](bool first, double s, int32_t laps) {
        // Being first wins over both numbers. Otherwise a lap count above 0 wins over the seconds:
        // 2 laps and 95.3 s give {"laps": 2}, and 0 laps with 95.3 s give {"seconds": 95.3}.
        if (first) return Json();
        return laps > 0 ? Json{{"laps", laps}} : Json{{"seconds", jsonNumber(s)}};
    };
    Json rows = Json::array();
    for (const results::Row& r : c.rows) {
        const results::Entry& e = r.entry;
        // No gap where the car has no time to measure it by (a race before its first lap, a
        // session without its best lap) and is not lapped.
        const bool timed = c.kind == results::SessionKind::Race ? r.totalTime >= 0 : e.bestLap > 0;
        // Reuses the "first" path to get null for a car without a time, so that its gap is not
        // published as a number of seconds. A lapped car still gets its laps, because those need
        // no time.
        const auto gapOf = [&](bool first, double s, int32_t laps) { return behind(first || (!timed && laps == 0), s, laps); };
        Json d;
        d["position"] = r.position;
        d["classPosition"] = r.classPosition;
        d["car"] = e.car;
        d["number"] = e.number;
        d["driver"] = e.driver;
        // "drivers" is an array even when the entry lists none: it then holds the single driver
        // name, so readers need no special case.
        d["drivers"] = e.drivers.empty() ? Json::array({e.driver}) : Json(e.drivers);
        Json stints = Json::array();
        for (const results::Stint& st : e.stints)
            stints.push_back({{"driver", st.driver}, {"firstLap", st.firstLap}, {"laps", st.laps},
                              {"seconds", jsonNumber(st.seconds)}, {"bestLap", seconds(st.bestLap)}, {"pitStops", st.pitStops}});
        d["stints"] = std::move(stints);
        d["team"] = e.team;
        d["class"] = e.className;
        d["laps"] = r.laps;
        d["totalTime"] = seconds(r.totalTime);
        // The overall gap and interval are null for position 1, but the class gap depends on the
        // class position. A class leader in position 5 therefore has a gap and an interval but a
        // null classGap.
        d["gap"] = gapOf(r.position == 1, r.gap, r.gapLaps);
        d["interval"] = gapOf(r.position == 1, r.interval, r.intervalLaps);
        d["classGap"] = gapOf(r.classPosition == 1, r.classGap, r.classGapLaps);
        d["bestLap"] = seconds(e.bestLap);
        d["bestLapNumber"] = e.bestLap > 0 ? Json(e.bestLapNumber) : Json();
        d["lastLap"] = seconds(e.lastLap);
        d["pitStops"] = e.pitStops;
        d["incidents"] = e.incidents;
        d["status"] = results::statusName(r.status);
        d["outReason"] = e.outReason;
        d["penalties"] = {{"seconds", jsonNumber(r.penaltySeconds)}, {"laps", r.penaltyLaps}, {"positions", r.penaltyPositions},
                          {"toServe", r.pendingServes}};
        rows.push_back(std::move(d));
    }
    // Withdrawn and served penalties are listed too, marked by their flags, so a reader adding up
    // penalties must check them.
    Json penalties = Json::array();
    for (const results::Penalty& p : c.penalties)
        penalties.push_back({{"id", p.id}, {"car", p.car}, {"kind", results::penaltyName(p.kind)},
                             {"seconds", jsonNumber(p.seconds)}, {"count", p.count}, {"reason", p.reason},
                             {"steward", p.steward}, {"served", p.served}, {"withdrawn", p.withdrawn}});
    // Any kind that is neither a race nor qualifying is published as practice, and a new kind
    // would be as well until it is given a case here.
    const char* kind = c.kind == results::SessionKind::Race ? "race" : c.kind == results::SessionKind::Qualifying ? "qualifying" : "practice";
    const results::SessionMeta& m = c.session;
    Json session = {{"id", m.id},
                    {"number", m.number},
                    {"type", m.type},
                    {"name", m.name},
                    {"track", m.track},
                    {"trackMiles", jsonNumber(m.trackMiles)},
                    {"date", m.date > 0 ? Json(util::formatDateTime("yyyy-mm-dd hh:nn", m.date)) : Json()}};
    // Stays null for a session that is not timed, so "lapsToGo" is present in the document either
    // way.
    Json lapsToGo;
    if (c.lapsToGo.timed) {
        const results::LapsToGo& g = c.lapsToGo;
        // Without a projection, both projectedLaps and the inner lapsToGo are null. A plain 0
        // there would read as no laps left.
        lapsToGo = {{"timeRemaining", seconds(g.timeRemaining)},
                    {"projectedLaps", g.projectedLaps > 0 ? Json(g.projectedLaps) : Json()},
                    {"lapsToGo", g.projectedLaps > 0 ? Json(g.lapsToGo) : Json()},
                    {"whiteFlagLap", g.whiteFlagLap > 0 ? Json(g.whiteFlagLap) : Json()}};
    }
    return {{"schema", 1},     {"kind", kind},           {"final", c.final}, {"session", session},
            {"lapsToGo", lapsToGo}, {"rows", rows}, {"penalties", penalties}};
}

} // namespace pitwire::broker

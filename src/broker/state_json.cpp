/*
 * Builds the JSON documents for crossings, cars, positions, the session and the clock out of model
 * values. The Doc functions return a document that a caller can extend or nest, and the Json
 * functions pass the same document through dump() for its text. Numbers go through shared helpers,
 * so rounding and the use of null are the same across the documents.
 */
#include "broker/state_json.h"

#include "util/strings.h"

#include <cmath>

namespace pitwire::broker {

Json jsonNumber(double v) {
    if (!std::isfinite(v)) return nullptr;
    // 12.34567 becomes 123456.7, rounds to 123457 and comes out as 12.3457.
    const double r = std::round(v * 10000.0) / 10000.0;
    // 12.0 is written 12, and -0 is 0.
    if (r == std::trunc(r) && std::fabs(r) < 9e15) return static_cast<int64_t>(r);
    // Whole values of 9e15 and more stay doubles: the limit lies within both int64_t and the range
    // where a double holds each integer exactly.
    return r;
}

Json jsonSeconds(int32_t tenThousandths, bool zeroIsNone) {
    // 853217 gives 85.3217. Lap times pass zeroIsNone, so a lap of 0 is null, while the gaps do
    // not: a gap of 0 is a real value and is written as 0.
    if (tenThousandths < 0 || (zeroIsNone && tenThousandths == 0)) return nullptr;
    return jsonNumber(tenThousandths / 10000.0);
}

// One line without indentation. The replace handler matters because nlohmann's default throws on
// invalid UTF-8, and one odd byte in a driver's name would then lose the whole document.
std::string dump(const Json& doc) { return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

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

Json competitorDoc(int32_t carIdx, const model::TCarInfo& car) {
    return {{"car", carIdx},         {"number", car.CarNumber}, {"name", car.UserName},
            {"first", car.FirstName}, {"last", car.LastName},    {"team", car.TeamName},
            {"class", car.ClassName}, {"classIndex", car.ClassIDX}};
}

Json positionDoc(int32_t carIdx, const model::TCarInfo& car) {
    return {{"car", carIdx},
            {"number", car.CarNumber},
            {"position", car.Position},
            {"classPosition", car.ClassPosition},
            {"laps", car.Lap},
            {"lastLap", jsonSeconds(car.LapTime, true)},
            {"bestLap", jsonSeconds(car.FastLapTime, true)},
            {"bestLapNumber", car.FastLap},
            {"gapToLeader", jsonSeconds(car.TimeBehindLeader, false)},
            {"lapsToLeader", car.LapsBehindLeader},
            {"gapToNext", jsonSeconds(car.TimeBehindPrec, false)},
            {"lapsToNext", car.LapsBehindPrec},
            {"pitStops", car.numPits},
            {"status", car.Status}};
}

Json sessionDoc(const model::TSessionInfo& s, const std::vector<model::TClassNames>& classes) {
    Json list = Json::array();
    // Entry 0 is left out and the index written is the place in the vector, so three entries give
    // indexes 1 and 2. An empty vector gives an empty list.
    for (size_t i = 1; i < classes.size(); ++i) list.push_back({{"index", i}, {"name", classes[i].ClassName}});
    return {{"session", util::trim(s.preamble)},
            {"run", s.SessionNumber},
            {"name", s.Name},
            {"type", s.SessionType},
            {"totalLaps", s.TotalLaps},
            {"track",
             {{"name", s.TrackName},
              {"city", s.TrackCity},
              {"country", s.TrackCountry},
              {"lengthMiles", jsonNumber(s.TrackLength)}}},
            {"classes", std::move(list)}};
}

Json heartbeatDoc(const model::TSessionInfo& s) {
    return {{"session", util::trim(s.preamble)},     {"sessionTime", jsonNumber(s.SessionTime)},
            {"timeRemaining", jsonNumber(s.TimeRemain)}, {"lapsRemaining", s.LapsRemain},
            {"timeOfDay", jsonNumber(s.TimeOfDay)},      {"trackStatus", util::trim(s.TrackStatus)}};
}

std::string crossingJson(int32_t carIdx, const model::TCarInfo& car, const model::TSessionInfo& s, double lapSeconds) {
    return dump(crossingDoc(carIdx, car, s, lapSeconds));
}
std::string competitorJson(int32_t carIdx, const model::TCarInfo& car) { return dump(competitorDoc(carIdx, car)); }
std::string positionJson(int32_t carIdx, const model::TCarInfo& car) { return dump(positionDoc(carIdx, car)); }
std::string sessionJson(const model::ScoringModel& m) { return dump(sessionDoc(m.session, m.ClassList)); }
std::string heartbeatJson(const model::TSessionInfo& s) { return dump(heartbeatDoc(s)); }

} // namespace pitwire::broker

#include "broker/state_json.h"

#include "util/strings.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace pitwire::broker {

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    return out + "\"";
}

std::string jsonNumber(double v) {
    if (!std::isfinite(v)) return "null";
    // Without the C library's locale: JSON has a full stop whatever the host's numbers use.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
    std::string s(buf, r.ptr);
    // No trailing zeros: 83.4560 -> 83.456, 12.0000 -> 12.
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s == "-0" ? "0" : s;
}

namespace {
// Times the model keeps in 1/10000 s, in seconds; none (<= 0 where noted) is null.
std::string seconds(int32_t tenThousandths, bool zeroIsNone) {
    if (tenThousandths < 0 || (zeroIsNone && tenThousandths == 0)) return "null";
    return jsonNumber(tenThousandths / 10000.0);
}

class Object {
public:
    Object& add(const char* key, const std::string& rawValue) {
        m_s += m_s.size() > 1 ? "," : "";
        m_s += "\"";
        m_s += key;
        m_s += "\":";
        m_s += rawValue;
        return *this;
    }
    Object& text(const char* key, const std::string& v) { return add(key, jsonString(v)); }
    Object& num(const char* key, double v) { return add(key, jsonNumber(v)); }
    Object& integer(const char* key, int64_t v) { return add(key, std::to_string(v)); }
    Object& flag(const char* key, bool v) { return add(key, v ? "true" : "false"); }
    std::string done() { return m_s + "}"; }

private:
    std::string m_s = "{";
};
} // namespace

std::string crossingJson(int32_t carIdx, const model::TCarInfo& car, const model::TSessionInfo& s, double lapSeconds) {
    return Object()
        .text("session", util::trim(s.preamble))
        .integer("car", carIdx)
        .text("number", car.CarNumber)
        .text("line", car.LastLineLabel)
        .add("lineIndex", car.LastLineID >= 0 ? std::to_string(car.LastLineID) : "null")
        .num("time", car.ElapsedTimeAtLine)
        .add("lapTime", lapSeconds >= 0 ? jsonNumber(lapSeconds) : "null")
        .flag("pitRoad", car.liveOnPitRoad)
        .done();
}

std::string competitorJson(int32_t carIdx, const model::TCarInfo& car) {
    return Object()
        .integer("car", carIdx)
        .text("number", car.CarNumber)
        .text("name", car.UserName)
        .text("first", car.FirstName)
        .text("last", car.LastName)
        .text("team", car.TeamName)
        .text("class", car.ClassName)
        .integer("classIndex", car.ClassIDX)
        .done();
}

std::string positionJson(int32_t carIdx, const model::TCarInfo& car) {
    return Object()
        .integer("car", carIdx)
        .text("number", car.CarNumber)
        .integer("position", car.Position)
        .integer("classPosition", car.ClassPosition)
        .integer("laps", car.Lap)
        .add("lastLap", seconds(car.LapTime, true))
        .add("bestLap", seconds(car.FastLapTime, true))
        .integer("bestLapNumber", car.FastLap)
        .add("gapToLeader", seconds(car.TimeBehindLeader, false))
        .integer("lapsToLeader", car.LapsBehindLeader)
        .add("gapToNext", seconds(car.TimeBehindPrec, false))
        .integer("lapsToNext", car.LapsBehindPrec)
        .integer("pitStops", car.numPits)
        .text("status", car.Status)
        .done();
}

std::string sessionJson(const model::ScoringModel& m) {
    const model::TSessionInfo& s = m.session;
    std::string classes = "[";
    for (size_t i = 1; i < m.ClassList.size(); ++i) {
        if (classes.size() > 1) classes += ",";
        classes += Object().integer("index", static_cast<int64_t>(i)).text("name", m.ClassList[i].ClassName).done();
    }
    classes += "]";
    const std::string track = Object()
                                  .text("name", s.TrackName)
                                  .text("city", s.TrackCity)
                                  .text("country", s.TrackCountry)
                                  .num("lengthMiles", s.TrackLength)
                                  .done();
    return Object()
        .text("session", util::trim(s.preamble))
        .integer("run", s.SessionNumber)
        .text("name", s.Name)
        .text("type", s.SessionType)
        .integer("totalLaps", s.TotalLaps)
        .add("track", track)
        .add("classes", classes)
        .done();
}

std::string heartbeatJson(const model::TSessionInfo& s) {
    return Object()
        .text("session", util::trim(s.preamble))
        .num("sessionTime", s.SessionTime)
        .num("timeRemaining", s.TimeRemain)
        .integer("lapsRemaining", s.LapsRemain)
        .num("timeOfDay", s.TimeOfDay)
        .text("trackStatus", util::trim(s.TrackStatus))
        .done();
}

} // namespace pitwire::broker

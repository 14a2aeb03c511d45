/*
 * Computes a car's gaps to the leader and to the car ahead, and formats position and run records
 * for the eRP and rOVUR feeds. The gap functions find the reference car through the scoreboard,
 * then share one time formula and one lap formula. The record builders don't call them:
 * erpPosition sends the gap figures already stored in the car, so these must be up to date before
 * it runs. Times are held in 1/10000 s.
 */
#include "feeds/position_records.h"

#include "feeds/record_format.h"
#include "util/korrin_utils.h"
#include "util/number_format.h"
#include "util/strings.h"

#include <algorithm>

namespace pitwire::feeds {

using util::hex32;

namespace {
bool isRace(const model::TSessionInfo& s) { return s.SessionType == "R" || s.SessionType == "Race"; }

// The car at a standings position when it indexes the car table, else nullptr.
const model::TCarInfo* carAt(const model::ScoringModel& m, int64_t pos) {
    if (pos < 0 || static_cast<size_t>(pos) >= m.scoreboard.size()) return nullptr;
    const int32_t idx = m.scoreboard[static_cast<size_t>(pos)];
    if (idx < 0 || static_cast<size_t>(idx) >= m.cars.size()) return nullptr;
    return &m.cars[static_cast<size_t>(idx)];
}

const model::TCarInfo* ahead(int32_t c, const model::ScoringModel& m) {
    const int32_t p = m.cars[static_cast<size_t>(c)].Position;
    // The leader, and a car with no position yet, have nobody ahead; the nullptr becomes a gap of
    // 0 in timeGap and lapGap.
    return p >= 2 ? carAt(m, p - 1) : nullptr;
}

// Wrapping 32-bit arithmetic, as the records carry it.
int32_t sub(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }

int32_t timeGap(const model::TCarInfo& car, const model::TCarInfo* ref, bool race) {
    if (!ref) return 0;
    if (race) {
        if (ref->ElapsedTime <= car.ElapsedTime) return sub(car.ElapsedTime, ref->ElapsedTime);
        // The reference has the larger elapsed time, so it is compared at its previous crossing.
        // With ref at 9900000 after a lap of 900000 and the car at 9050000, the gap is 9050000 -
        // 9000000 = 50000, or 5 s.
        return sub(car.ElapsedTime, sub(ref->ElapsedTime, ref->LapTime));
    }
    // Outside a race the gap is between best laps, and 0 while the reference has none.
    return ref->FastLapTime > 0 ? sub(car.FastLapTime, ref->FastLapTime) : 0;
}

int32_t lapGap(const model::TCarInfo& car, const model::TCarInfo* ref, bool race) {
    if (!ref || !race) return 0;
    int32_t g = sub(ref->Lap, car.Lap);
    // Matches the step back in timeGap: with ref on lap 11 and the car on lap 10, but ref's
    // elapsed time larger, the gap is 11 - 10 - 1 = 0 laps. Change both together, or the time and
    // lap figures will refer to different crossings.
    if (ref->ElapsedTime > car.ElapsedTime) g = sub(g, 1);
    return g;
}

std::string clock3(int32_t tenThousandths) { return util::FormatElapsedTime(tenThousandths / 10000.0, false, 3); }
} // namespace

int32_t calcTimeBehindLeader(int32_t c, const model::ScoringModel& m) {
    // c is used as an index unchecked, so it must lie within m.cars; just the scoreboard lookup is
    // guarded.
    return timeGap(m.cars[static_cast<size_t>(c)], carAt(m, 1), isRace(m.session));
}
int32_t calcLapsBehindLeader(int32_t c, const model::ScoringModel& m) {
    return lapGap(m.cars[static_cast<size_t>(c)], carAt(m, 1), isRace(m.session));
}
int32_t calcTimeBehindPrec(int32_t c, const model::ScoringModel& m) {
    return timeGap(m.cars[static_cast<size_t>(c)], ahead(c, m), isRace(m.session));
}
int32_t calcLapsBehindPrec(int32_t c, const model::ScoringModel& m) {
    return lapGap(m.cars[static_cast<size_t>(c)], ahead(c, m), isRace(m.session));
}

std::string erpPosition(int32_t c, const model::TCarInfo& car, const model::TSessionInfo& s) {
    return "$C" + std::string(kBar) + "U" + std::string(kBar) +
           joinBar({hex32(c), s.preamble, hex32(car.Position), car.CarNumber, hex32(c), hex32(car.Lap),
                    hex32(car.ElapsedTime), hex32(car.LapTime), car.LapStatus, hex32(car.FastLapTime), hex32(car.FastLap),
                    hex32(car.TimeBehindLeader), hex32(car.LapsBehindLeader), hex32(car.TimeBehindPrec),
                    hex32(car.LapsBehindPrec), hex32(car.QPosition), hex32(car.FastLapTime),
                    car.Status == "Running" ? "Active" : "", s.TrackStatus, hex32(car.numPits), hex32(car.LastPit),
                    hex32(car.StartPosition), hex32(car.LapsLed)});
}

std::string rovurRacePosition(const model::TCarInfo& car) {
    return "$G," + std::to_string(car.Position) + "," + quoted(car.CarNumber) + "," + std::to_string(car.Lap) + "," +
           quoted(clock3(car.ElapsedTime));
}

std::string rovurBestLap(const model::TCarInfo& car) {
    return "$H," + std::to_string(car.Position) + "," + quoted(car.CarNumber) + "," + std::to_string(car.FastLap) + "," +
           quoted(clock3(car.FastLapTime));
}

std::string erpRun(const model::TSessionInfo& s, const util::Clock& clock) {
    // An empty type is sent as "T"; otherwise its first character goes out, so "Race" and "R" look
    // the same to a client.
    const std::string type = s.SessionType.empty() ? "T" : std::string(util::utf8First(s.SessionType));
    return "$R" + std::string(kBar) + "U" + std::string(kBar) +
           joinBar({hex32(s.SessionNumber), s.preamble, s.TrackCity, "4", s.Name, type,
                    util::hex64(util::DateTimeToUnixSeconds(s.DateTime, clock))});
}

std::string rovurRunStandard(const model::TSessionInfo& s) {
    std::string text = " - " + s.Name;
    // The type is added when it says more than the name: "Heat 1" with type "R" gives " - Heat 1
    // (R)", while "Race" with type "Race" gives " - Race".
    if (s.Name != s.SessionType) text += " (" + s.SessionType + ")";
    return "$B," + std::to_string(std::clamp(s.SessionNumber + 1, 1, 99)) + "," + quoted(text);
}

std::string rovurRun(const model::TSessionInfo& s) {
    std::string text = " - " + s.Name;
    if (s.Name != s.SessionType) text += " (" + s.SessionType + ")";
    // The session number goes out as it is, so session 4 is run 4 here but run 5 in the standard
    // form.
    return "$B," + std::to_string(s.SessionNumber) + "," + quoted(text);
}

} // namespace pitwire::feeds

// The classification's order, penalties, positions and gaps.
#include "results/classification.h"

#include "util/number_format.h"
#include "util/strings.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace pitwire::results {

// The match is exact and case-sensitive, so "race" or an empty type falls through to practice and
// is ordered by best lap.
SessionKind sessionKindOf(const std::string& sessionType) {
    if (sessionType == "Race") return SessionKind::Race;
    if (sessionType == "Qualifying") return SessionKind::Qualifying;
    return SessionKind::Practice;
}

const char* statusName(CarStatus s) {
    switch (s) {
    case CarStatus::Running: return "running";
    case CarStatus::InPit: return "in pit";
    case CarStatus::Out: return "out";
    case CarStatus::Disqualified: return "disqualified";
    case CarStatus::DidNotStart: return "did not start";
    }
    return "";
}

// These strings are also the "kind" values in the penalties file, which kindNamed() compares on
// reading. Change one and records already saved under the old string are skipped on load.
const char* penaltyName(PenaltyKind k) {
    switch (k) {
    case PenaltyKind::Time: return "time";
    case PenaltyKind::Laps: return "laps";
    case PenaltyKind::Positions: return "positions";
    case PenaltyKind::DriveThrough: return "driveThrough";
    case PenaltyKind::StopAndGo: return "stopAndGo";
    case PenaltyKind::Disqualify: return "disqualify";
    }
    return "";
}

namespace {
// The classified first, then those that never started, the disqualified last.
int group(const Row& r) {
    if (r.status == CarStatus::Disqualified) return 2;
    if (r.status == CarStatus::DidNotStart) return 1;
    return 0;
}

// A strict "is ahead" test for the sort: group, then laps after penalties, then total time. The
// car index settles what is left, so two different cars never compare equal.
bool raceAhead(const Row& a, const Row& b) {
    if (group(a) != group(b)) return group(a) < group(b);
    if (a.laps != b.laps) return a.laps > b.laps;
    // A car without a time (-1) goes behind one that has it. Comparing the raw values would put -1
    // ahead of every real time.
    const bool at = a.totalTime >= 0, bt = b.totalTime >= 0;
    if (at != bt) return at;
    if (at && a.totalTime != b.totalTime) return a.totalTime < b.totalTime;
    return a.entry.car < b.entry.car;
}

bool lapAhead(const Row& a, const Row& b) {
    if (group(a) != group(b)) return group(a) < group(b);
    const bool ab = a.entry.bestLap > 0, bb = b.entry.bestLap > 0;
    if (ab != bb) return ab;
    if (ab && a.entry.bestLap != b.entry.bestLap) return a.entry.bestLap < b.entry.bestLap;
    // The same time: the one set first is ahead.
    if (ab && a.entry.bestLapSetAt != b.entry.bestLapSetAt) {
        // An unknown moment (-1) loses to a known one. Without this check -1 would count as the
        // earliest.
        if ((a.entry.bestLapSetAt >= 0) != (b.entry.bestLapSetAt >= 0)) return a.entry.bestLapSetAt >= 0;
        return a.entry.bestLapSetAt < b.entry.bestLapSetAt;
    }
    return a.entry.car < b.entry.car;
}

// Behind `ahead`: seconds, or whole laps when lapped.
void behind(SessionKind kind, const Row& r, const Row& ahead, double& seconds, int32_t& laps) {
    seconds = 0;
    laps = 0;
    // Gaps exist only between classified cars. For the others both outputs stay at the zeros set
    // above.
    if (group(r) != 0 || group(ahead) != 0) return;
    if (kind != SessionKind::Race) {
        if (r.entry.bestLap > 0 && ahead.entry.bestLap > 0) seconds = r.entry.bestLap - ahead.entry.bestLap;
        return;
    }
    // Only one of the two outputs is filled: 48 laps against the leader's 50 gives 2 laps and 0
    // seconds, whatever the times are.
    if (r.laps < ahead.laps) {
        laps = ahead.laps - r.laps;
    } else if (r.totalTime >= 0 && ahead.totalTime >= 0) {
        seconds = r.totalTime - ahead.totalTime;
    }
}
} // namespace

// The caller keeps i below m.cars.size(), as there is no bounds check here. A slot counts only
// when its stored index equals its place in the vector and it has a number and a driver's name.
bool classifiable(const model::ScoringModel& m, size_t i) {
    const model::TCarInfo& c = m.cars[i];
    return c.CarIDX == static_cast<int32_t>(i) && !c.CarNumber.empty() && !c.UserName.empty() && !model::isServiceCar(c);
}

// takeText, takeCrossing and takeStatus write separate fields of the entry, so a caller can
// refresh one part and leave the others as they stood. SessionRecord relies on this when it takes
// new text for a car without moving its last crossing.
void takeText(Entry& e, const model::TCarInfo& c) {
    e.car = c.CarIDX;
    e.number = c.CarNumber;
    e.driver = c.UserName;
    e.team = c.TeamName;
    e.className = c.ClassName;
    // FastLapTime counts ten-thousandths of a second: 845000 becomes 84.5. The live time is in
    // seconds already and serves only while the text has none.
    e.bestLap = c.FastLapTime > 0 ? c.FastLapTime / 10000.0 : c.liveBestLapTime > 0 ? c.liveBestLapTime : -1;
    // Chosen by the same test as the time above, so that number and time describe the same lap.
    // SessionRecord looks up when the best lap was set by this number.
    e.bestLapNumber = c.FastLapTime > 0 ? c.FastLap : c.liveBestLapNum;
    // A negative team count gives way to the driver's own, and a negative result becomes 0.
    e.incidents = std::max(0, c.TeamIncidents >= 0 ? c.TeamIncidents : c.DriverIncidents);
    const std::string status = util::trim(c.Status);
    // Assigned in both cases, so a reason taken earlier is cleared once the text says "Running" or
    // "In Pit" again.
    e.outReason = !status.empty() && status != "Running" && status != "In Pit" ? status : std::string();
}

void takeCrossing(Entry& e, const model::TCarInfo& c) {
    e.laps = std::max(0, c.liveLapsComplete);
    // The elapsed time counts as a crossing only once a lap is complete. Until then the entry has
    // no time and sorts behind cars on the same laps that have one.
    e.lastCrossing = e.laps > 0 && c.ElapsedTime > 0 ? c.ElapsedTime / 10000.0 : -1;
    e.lastLap = c.liveLastLapTime > 0 ? c.liveLastLapTime : c.LapTime > 0 ? c.LapTime / 10000.0 : -1;
    e.started = c.liveLapsComplete > 0 || c.ElapsedTime > 0;
}

void takeStatus(Entry& e, const model::TCarInfo& c) {
    constexpr uint32_t kDisqualifyFlag = 0x020000;
    e.pitStops = c.numPits;
    e.onPitRoad = c.liveOnPitRoad;
    e.disqualified = (c.liveSessionFlags & kDisqualifyFlag) != 0;
}

std::vector<Entry> entriesOf(const model::ScoringModel& m) {
    std::vector<Entry> v;
    for (size_t i = 0; i < m.cars.size(); ++i) {
        if (!classifiable(m, i)) continue;
        Entry e;
        takeText(e, m.cars[i]);
        takeCrossing(e, m.cars[i]);
        takeStatus(e, m.cars[i]);
        v.push_back(std::move(e));
    }
    return v;
}

// Works on copies: each row gets its own entry, and the penalties change the row alone. The same
// entries can be classified again with another penalty list and give a fresh result.
Classification classify(SessionKind kind, const std::vector<Entry>& entries, const std::vector<Penalty>& penalties) {
    Classification c;
    c.kind = kind;
    c.penalties = penalties;
    c.rows.reserve(entries.size());
    for (const Entry& e : entries) {
        Row r;
        r.entry = e;
        for (const Penalty& p : penalties) {
            if (p.withdrawn || p.car != e.car) continue;
            switch (p.kind) {
            case PenaltyKind::Time: r.penaltySeconds += p.seconds; break;
            case PenaltyKind::Laps: r.penaltyLaps += p.count; break;
            case PenaltyKind::Positions: r.penaltyPositions += p.count; break;
            case PenaltyKind::DriveThrough:
            // A pending drive-through or stop-and-go is only counted. It changes neither time nor
            // laps.
            case PenaltyKind::StopAndGo: r.pendingServes += p.served ? 0 : 1; break;
            case PenaltyKind::Disqualify: r.entry.disqualified = true; break;
            }
        }
        // The first case that holds wins: a disqualified car sitting in the pits is disqualified,
        // not in pit. When none holds the row keeps its default, Running.
        if (r.entry.disqualified)
            r.status = CarStatus::Disqualified;
        else if (!e.started && kind == SessionKind::Race)
            r.status = CarStatus::DidNotStart;
        else if (!e.outReason.empty())
            r.status = CarStatus::Out;
        else if (e.onPitRoad)
            r.status = CarStatus::InPit;
        // Taken off the row's count only. entry.laps keeps the laps really driven, which
        // textDifferences() and projectLaps() read.
        r.laps = std::max(0, e.laps - r.penaltyLaps);
        // A last crossing at 3600.0 with 5 seconds of penalty gives 3605.0. Without a crossing the
        // time stays -1, as adding seconds to that marker could make it look like a real time.
        r.totalTime = e.lastCrossing >= 0 ? e.lastCrossing + r.penaltySeconds : -1;
        c.rows.push_back(std::move(r));
    }
    std::stable_sort(c.rows.begin(), c.rows.end(), kind == SessionKind::Race ? raceAhead : lapAhead);
    // Positions taken: each penalised car moves down that many places among the classified,
    // the last penalised first so that each move counts from the order the time gave.
    const auto classified = static_cast<size_t>(
        std::count_if(c.rows.begin(), c.rows.end(), [](const Row& r) { return group(r) == 0; }));
    // Going from the back, the rows that slide up one place into i were already handled, so no car
    // is moved twice.
    for (size_t i = classified; i-- > 0;) {
        const int32_t n = c.rows[i].penaltyPositions;
        if (n <= 0) continue;
        // The move stops at the last classified place: with 10 classified, index 8 and 5 places,
        // the car goes to index 9 and not in among those that did not start.
        const size_t to = std::min(classified - 1, i + static_cast<size_t>(n));
        std::rotate(c.rows.begin() + static_cast<std::ptrdiff_t>(i), c.rows.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    c.rows.begin() + static_cast<std::ptrdiff_t>(to) + 1);
    }
    // Holds pointers into c.rows, so the rows may not be added, removed or reordered from here on.
    std::map<std::string, const Row*> classLeader;
    std::map<std::string, int32_t> inClass;
    for (size_t i = 0; i < c.rows.size(); ++i) {
        Row& r = c.rows[i];
        r.position = static_cast<int32_t>(i) + 1;
        r.classPosition = ++inClass[r.entry.className];
        if (i > 0) {
            behind(kind, r, c.rows[0], r.gap, r.gapLaps);
            behind(kind, r, c.rows[i - 1], r.interval, r.intervalLaps);
        }
        // The rows come in final order, so the first of a class is its leader. emplace leaves an
        // existing leader in place, and later cars measure their class gap against it.
        auto [leader, first] = classLeader.emplace(r.entry.className, &r);
        if (!first) behind(kind, r, *leader->second, r.classGap, r.classGapLaps);
    }
    return c;
}

std::vector<std::string> textDifferences(const Classification& c, const model::ScoringModel& m) {
    std::vector<std::string> out;
    for (const Row& r : c.rows) {
        const Entry& e = r.entry;
        if (e.car < 0 || static_cast<size_t>(e.car) >= m.cars.size()) continue;
        const model::TCarInfo& t = m.cars[static_cast<size_t>(e.car)];
        const std::string car = "car #" + e.number + " (" + e.driver + ")";
        if (t.Position <= 0) {
            // A car that is expected to be absent gives no line. Either way the comparisons below
            // are skipped, as there is no text result to compare with.
            const bool unclassified = c.kind == SessionKind::Race ? r.status == CarStatus::DidNotStart : !(e.bestLap > 0);
            if (!unclassified) out.push_back(car + " is not in the session text's results");
            continue;
        }
        if (t.Position != r.position)
            out.push_back(car + ": position " + std::to_string(r.position) + " here, " + std::to_string(t.Position) + " in the session text");
        if (t.Lap != e.laps)
            out.push_back(car + ": " + std::to_string(e.laps) + " laps here, " + std::to_string(t.Lap) + " in the session text");
        const double textBest = t.FastLapTime > 0 ? t.FastLapTime / 10000.0 : -1;
        // Differs when just one side has a lap, or when the two are more than half a thousandth
        // apart: 84.5004 against 84.5 passes, 84.501 does not.
        if ((textBest > 0) != (e.bestLap > 0) || (textBest > 0 && std::fabs(textBest - e.bestLap) > 0.0005))
            out.push_back(car + ": fastest lap " + (e.bestLap > 0 ? util::formatFixed(e.bestLap, 3) : std::string("none")) +
                          " here, " + (textBest > 0 ? util::formatFixed(textBest, 3) : std::string("none")) + " in the session text");
    }
    return out;
}

LapsToGo projectLaps(const Classification& c, double now, double remaining, bool whiteFlag) {
    LapsToGo g;
    g.timed = true;
    g.timeRemaining = std::max(0.0, remaining);
    if (c.rows.empty()) return g;
    const Row& leader = c.rows.front();
    const int32_t laps = leader.entry.laps;
    if (whiteFlag) {
        // A leader with 20 laps complete is on lap 21, which is then the last: 21 projected, 1 to
        // go.
        g.projectedLaps = g.whiteFlagLap = laps + 1;
    } else {
        const double pace = leader.entry.lastLap > 0 ? leader.entry.lastLap : leader.entry.bestLap;
        // Without a pace or a crossing to count from, projectedLaps stays 0, which means not known
        // yet.
        if (!(pace > 0) || leader.entry.lastCrossing < 0) return g;
        // The laps the leader completes before the time is up (its lap under way counted
        // from its last crossing), then the one it is on when it runs out.
        const double untilEnd = now + g.timeRemaining - leader.entry.lastCrossing;
        // With 200 seconds left from the last crossing and a pace of 90, ceil(2.22) - 1 gives 2
        // laps before the end, then one more: 3 to go. At exactly 180 it is 1 + 1, as the lap that
        // ends on zero is the last. The floor at 0 covers a leader already past its expected
        // crossing.
        const auto before = static_cast<int32_t>(std::max(0.0, std::ceil(untilEnd / pace) - 1));
        g.projectedLaps = laps + before + 1;
    }
    g.lapsToGo = std::max(0, g.projectedLaps - laps);
    return g;
}

} // namespace pitwire::results

#pragma once
// The classification of a session, from each car's laps, times and status, with race
// control's penalties applied (a race's "did not start" is a race's alone). A race is ordered by laps, then by the time the car last
// crossed the line (plus its time penalties); practice and qualifying by the best lap, the
// one set first ahead on equal times. Cars that never started come after those classified,
// the disqualified last.
//
// Units: times in seconds (-1: none), positions 1-based.
#include "model/scoring_model.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pitwire::results {

enum class SessionKind { Race, Qualifying, Practice };
SessionKind sessionKindOf(const std::string& sessionType); // "Race", "Qualifying", anything else practice

enum class CarStatus { Running, InPit, Out, Disqualified, DidNotStart };
const char* statusName(CarStatus s); // "running", "in pit", "out", "disqualified", "did not start"

enum class PenaltyKind { Time, Laps, Positions, DriveThrough, StopAndGo, Disqualify };
const char* penaltyName(PenaltyKind k); // "time", "laps", "positions", "driveThrough", "stopAndGo", "disqualify"

struct Penalty {
    uint64_t id = 0;
    int32_t car = -1;
    PenaltyKind kind = PenaltyKind::Time;
    double seconds = 0;     // a time penalty
    int32_t count = 0;      // laps or positions taken
    std::string reason, steward;
    bool served = false;    // a drive-through or stop-and-go, served at a pit stop
    bool withdrawn = false;
};

// One driver's turn at the wheel of a car: from a lap on, until the next driver's.
struct Stint {
    std::string driver;
    int32_t firstLap = 1;     // the lap it began on
    int32_t laps = 0;         // laps completed in it
    double seconds = 0;       // the time of its timed laps (the laps seen whole), seconds
    double bestLap = -1;      // seconds; -1: none
    int32_t pitStops = 0;     // pit stops in it (the one that handed over ends the stint before)
};

// One car as the classification takes it.
struct Entry {
    int32_t car = -1;
    std::string number, driver, team, className;
    std::vector<std::string> drivers; // everyone who drove the car in the session, in turn (the record's)
    std::vector<Stint> stints;        // the record's
    int32_t laps = 0;            // laps completed
    double lastCrossing = -1;    // session time of its last crossing of the line
    double bestLap = -1, lastLap = -1;
    int32_t bestLapNumber = 0;
    double bestLapSetAt = -1;    // session time at which the best lap was set (ties in qualifying)
    int32_t pitStops = 0, incidents = 0;
    bool onPitRoad = false;
    bool started = true;         // took the start (crossed a line of the session)
    bool disqualified = false;   // race control's or the simulator's flag
    std::string outReason;       // the session text's reason, when the car is out
};

struct Row {
    Entry entry;
    int32_t position = 0, classPosition = 0;
    CarStatus status = CarStatus::Running;
    int32_t laps = 0;            // after lap penalties
    double totalTime = -1;       // race: the last crossing plus time penalties
    double penaltySeconds = 0;
    int32_t penaltyLaps = 0, penaltyPositions = 0;
    int32_t pendingServes = 0;   // drive-throughs and stop-and-gos not served yet
    // Behind the leader and the car ahead (in the class for the class's): seconds, or laps
    // when lapped (gapLaps > 0); a race's gaps; in qualifying, best lap against best lap.
    double gap = 0, interval = 0, classGap = 0;
    int32_t gapLaps = 0, intervalLaps = 0, classGapLaps = 0;
};

// Which session it is and where: what the files and the documents name it by.
struct SessionMeta {
    int32_t id = 0, number = -1;  // the simulator's session id and its number in the weekend
    std::string type, name;       // "Race", "RACE"
    std::string track;
    double trackMiles = 0;
    model::TDateTime date = 0;    // the session's date and start time of day
    SessionKind kind = SessionKind::Practice;
};

// A timed race's end as the leader's pace foretells it: the race ends with the lap the
// leader is on when the time runs out.
struct LapsToGo {
    bool timed = false;          // a race over time (the fields below only then)
    double timeRemaining = -1;   // seconds
    int32_t projectedLaps = 0;   // the leader's laps at the end; 0: not known yet (no pace)
    int32_t lapsToGo = 0;        // the leader's laps still to complete
    int32_t whiteFlagLap = 0;    // the lap the white flag is shown on (the last), once known
};

struct Classification {
    SessionMeta session;
    bool final = false;
    LapsToGo lapsToGo;
    SessionKind kind = SessionKind::Race;
    std::vector<Row> rows;          // in order
    std::vector<Penalty> penalties; // every penalty given, withdrawn ones too
};

Classification classify(SessionKind kind, const std::vector<Entry>& entries, const std::vector<Penalty>& penalties);

// Where a classification (without penalties) and the session text's own results
// (ResultsPositions: each car's position, laps and fastest lap, as the model holds them) differ,
// one line a difference. Cars the text leaves out are expected only where nothing classifies
// them: a race's cars that never started, practice's and qualifying's without a timed lap.
std::vector<std::string> textDifferences(const Classification& c, const model::ScoringModel& m);

// A timed race's laps to go from its leader (the first row): `now` the session time, `remaining`
// the time left, both seconds; the leader's pace is its last lap, else its best. With the white
// flag out the lap the leader is on is the last.
LapsToGo projectLaps(const Classification& c, double now, double remaining, bool whiteFlag);

// The model's cars as entries (the pace car and empty indexes left out): laps and the last
// crossing of the line from the live values, the best lap from the session text where it
// has one, else the live one; out with the text's reason when it gives one other than
// "Running"; disqualified by the simulator's flag; started once it completed a lap or began
// one in the session. The time a best lap was set is not known here (-1).
std::vector<Entry> entriesOf(const model::ScoringModel& m);
// Whether car index i is one the results count (not the pace car, not an empty index).
bool classifiable(const model::ScoringModel& m, size_t i);
// The parts of an entry: what the session text gives (names, class, best lap, incidents, the
// reason out), what each crossing gives (laps, the crossing's time, the last lap, started),
// and the status of the moment (pit stops, pit road, the simulator's disqualification).
void takeText(Entry& e, const model::TCarInfo& c);
void takeCrossing(Entry& e, const model::TCarInfo& c);
void takeStatus(Entry& e, const model::TCarInfo& c);

} // namespace pitwire::results

#pragma once
// The scoring model: one record per car, the current session, the track with its timing
// lines and sections, and the indexes kept for the standings. Plain records with public
// fields; every part of the program reads and writes them in place.
//
// Units: integer times in 1/10000 s, floating times in seconds, distances in miles,
// speeds in miles per hour, lap positions as a fraction 0 .. 1 (-1: not on track),
// positions 1-based (0: none).
#include "util/datetime.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace pitwire::model {

using util::TDateTime;

enum Tirsdk_SessionState : uint8_t {
    irsdk_StateInvalid = 0,
    irsdk_StateGetInCar = 1,
    irsdk_StateWarmup = 2,
    irsdk_StateParadeLaps = 3,
    irsdk_StateRacing = 4,
    irsdk_StateCheckered = 5,
    irsdk_StateCoolDown = 6,
};

struct TCarInfo {
    int32_t CarIDX = 0;           // simulator car index; equals the table index once parsed
    std::string CarNumber;        // as shown, double quotes removed; "PC" for the pace car
    int32_t Position = 0;         // official overall position
    int32_t ClassPosition = 0;    // official position in class
    int32_t Lap = 0;              // laps completed (official results)
    int32_t LapTime = 0;          // last lap, 1/10000 s; negative: none
    int32_t ElapsedTime = 0;      // session time at the start of the current lap, 1/10000 s
    int32_t FastLap = 0;          // lap number of the best lap
    int32_t FastLapTime = 0;      // best lap, 1/10000 s; <= 0: none
    std::string Status;           // reason-out text, "In Pit" or "Running"
    int32_t StartPosition = 0;    // never filled
    int32_t QPosition = 0;        // qualifying position
    int32_t QClassPosition = 0;   // qualifying position in class
    int32_t QFastLap = 0;         // lap of the best qualifying lap
    int32_t QFastLapTime = 0;     // best qualifying lap, 1/10000 s
    std::string UserName;         // driver name; "Pace Car" for the pace car
    int32_t UserID = 0;           // the current driver's user id (0: not given)
    int32_t DriverIncidents = -1; // the current driver's incident points (-1: not given)
    int32_t TeamIncidents = -1;   // the car's, every driver's (-1: not given)
    std::string AbbrevName;
    std::string Initials;
    std::string TeamName;         // cleaned; the car's screen name when the entry gives one
    std::string ScreenName;       // never filled
    std::string FirstName;        // first blank-separated word of UserName
    std::string LastName;         // the rest of UserName
    std::string ClassName;        // class short name, cleaned
    int32_t ClassIDX = 0;         // index of ClassName in ClassList (1-based)
    std::string ClassColor;       // the class's colour as "#rrggbb" where the text gives one, else empty
    std::string CarName;          // never filled
    int32_t liveLap = 0;          // lap the car is on
    int32_t liveLapsComplete = 0; // laps completed
    float liveLapDistPct = 0;     // lap fraction
    bool liveOnPitRoad = false;
    int32_t livePosition = 0;
    int32_t liveClassPosition = 0; // never filled
    float liveBehindLeader = 0;    // seconds
    float liveEstTime = 0;         // estimated lap time at the car's point of the lap, seconds
    float liveSteering = 0;
    float liveRPM = 0;             // revolutions per minute; -1: none
    int32_t liveGear = 0;
    bool liveP2PStatus = false;
    int32_t liveP2PCount = 0;
    float liveLastLapTime = 0;     // seconds
    float liveBestLapTime = 0;     // seconds
    int32_t liveBestLapNum = 0;
    int32_t liveTrackSurface = -2; // -1 not in world, 0 off track, 1 in the pit stall, 2 approaching
                                   // pits, 3 on track; -2: the block does not give it
    uint32_t liveSessionFlags = 0; // the car's own flag bits (black, meatball, blue, ...)
    TDateTime liveTimestamp = 0;   // local time of the last change of RPM, steering or gear
    double liveSpeed = 0;          // over the last sample step, mph; known once liveSamples is 2
    int32_t liveSamples = 0;       // samples read into this record, counted to 2: the first only
                                   // sets the car's state, a speed needs a second
    double ElapsedTimeAtLine = 0;  // session time at the last line crossed, seconds
    double LaptimeAtLine = 0;      // estimated lap time at that line, seconds
    int32_t LastLineID = 0;        // index of the last timing line; -1 after a pit-road event
    std::string LastLineLabel;     // name of the last line crossed
    int32_t CurrentSection = 0;    // never filled
    int32_t Lseqno = 0;            // eRP line-crossing records produced for the car
    std::string LapStatus;         // "T" on track, "P" on pit road
    int32_t TimeBehindLeader = 0;  // 1/10000 s
    int32_t LapsBehindLeader = 0;
    int32_t TimeBehindPrec = 0;    // 1/10000 s
    int32_t LapsBehindPrec = 0;
    int32_t numPits = 0;
    int32_t LastPit = 0;           // lap of the last pit stop
    int32_t LapsLed = 0;
    int32_t DriverID = 0;          // never filled
    int32_t TransponderID = 0;     // never filled
    std::string Equipment;         // entry attributes below: never filled, sent empty / 0
    std::string License;
    std::string TeamID;
    std::string Engine;
    std::string EntryID;
    std::string PointsEligible;
    std::string HomeTown;
    int32_t CompetitorID = 0;
    std::string TireType;          // tyre compound; "U" once a telemetry record went out
};

struct TSessionInfo {
    std::string Name;
    std::string SessionType;       // "Qualifying", "Race", "Practice" or the simulator's own
    double Duration = 0;           // planned length, seconds
    int32_t LapsToAverage = 0;
    int32_t TotalLaps = 0;         // 0: unlimited
    std::string TrackName;
    std::string TrackShortName;
    std::string TrackCity;
    std::string TrackCountry;
    double TrackLength = 0;        // miles
    int32_t TrackID = 0;           // the simulator's track id (0: not given)
    std::string TrackConfig;       // the track's configuration ("Grand Prix"; empty: none)
    TDateTime DateTime = 0;        // session date and start time of day
    TDateTime OverRideStart = 0;   // never filled
    double SessionTime = 0;        // seconds since the session began
    int32_t SessionNumber = 0;
    bool SessionNumberKnown = false; // a sample of the current block has given SessionNumber
    int32_t SessionID = 0;
    int32_t SessionTick = 0;
    int32_t TextVersion = -1;      // the session text's version as the block's header counts it
    double TextVersionTime = -1;   // session time at which the input first saw that version, seconds
    Tirsdk_SessionState SessionState = irsdk_StateInvalid; // not reset when the input stops
    int32_t SessionFlag = 0;       // simulator flag bits
    std::string TrackStatus;       // "C", "U", "G", "Y", "R" or "K"
    double TimeRemain = 0;         // seconds
    int32_t LapsRemain = 0;
    float TimeOfDay = 0;           // seconds since midnight
    float TrackTemp = 0;
    float AirTemp = 0;
    float AirPressure = 0;
    float WindSpeed = 0;
    float WindDirection = 0;
    float Humidity = 0;
    bool PitOpen = false;
    std::string preamble;          // e.g. "R2.X"; blank: no session, feeds withheld
    int32_t Hseqno = 0;            // eRP heartbeat sequence number
    float FuelLevel = 0;
};

struct TTimeLines {
    std::string name;
    std::string alias;
    double lapdistance = 0;        // miles from the start/finish line
    double lapdistpct = 0;         // lap fraction
    int32_t lastcarIDX = 0;        // never filled
    double lastelapsedtime = 0;    // never filled
};

struct TSections {
    std::string name;
    std::string alias;             // never set
    std::string startlinelabel;
    int32_t startlineID = 0;       // timing-line index; -1 for a pit line
    std::string endlinelabel;
    int32_t endlineID = 0;
    double length = 0;             // miles
    double lapdistance = 0;        // miles from the start/finish line to the section start
};

struct TTrack {
    std::string Name;
    std::string City;
    std::string Country;
    std::string TrackType;         // "O", "SC", "RC" or "I"
    double Length = 0;             // miles
    std::vector<TTimeLines> TimeLines;
    std::vector<TSections> Sections;
    int32_t PitID = 0;             // index in Sections of the pit-road section
    int32_t LapID = 0;             // index in Sections of the whole-lap section
};

struct TClassNames {
    std::string ClassName;
    std::string LeaderCar;         // never filled
    int32_t LeaderIDX = 0;         // never filled
};

// The counters the feeds keep for a whole session, across restarts of the input (which
// empty the car table and reset the session record): each car's line-crossing sequence
// and the session time of its last crossing of the start/finish line, and the heartbeat
// sequence. A new session (another SessionUniqueID) or Reset Data starts them again.
struct SessionCounters {
    int32_t sessionID = 0;          // the SessionUniqueID they belong to; 0: not known yet
    std::vector<int32_t> lseqno;    // [car] eRP line-crossing records sent
    std::vector<double> lapLineTime; // [car] session time of the last start/finish crossing, seconds; < 0 none
    int32_t hseqno = 0;             // eRP heartbeats sent

    // A known session other than theirs starts them again.
    void follow(int32_t id) {
        if (id > 0 && id != sessionID) {
            reset();
            sessionID = id;
        }
    }
    void reset() { *this = SessionCounters{}; }
    int32_t& lseq(size_t car) {
        if (car >= lseqno.size()) lseqno.resize(car + 1, 0);
        return lseqno[car];
    }
    double& lapLine(size_t car) {
        if (car >= lapLineTime.size()) lapLineTime.resize(car + 1, -1);
        return lapLineTime[car];
    }
};

// The program-wide model.
//
// Guarded by `lock` (the model lock), every field below: the one place the input thread
// and the engine loop meet (docs/ARCHITECTURE.md, "Threads"). Nobody waits for another
// thread while holding it. Growing `cars` may move the records, which is safe because
// nobody holds a reference to a record across a release.
struct ScoringModel {
    mutable std::mutex lock;
    std::vector<TCarInfo> cars;            // indexed by simulator car index
    TSessionInfo session;
    TTrack track;
    std::vector<int32_t> scoreboard;       // [p] = car at results position p; [0] unused
    std::vector<int32_t> qscoreboard;      // the same for qualifying
    std::vector<TClassNames> ClassList;    // [i >= 1] = i-th class met; [0] empty
    SessionCounters counters;              // outlive the input's restarts
};

// A car the feeds skip or send under a substitute number: class name containing "SAFETY"
// or driver name "PACE CAR" (letter case ignored).
bool isServiceCar(const TCarInfo& car);

// A session is present while the preamble, trimmed, is not empty.
bool sessionPresent(const TSessionInfo& session);

// The driver entries the session text gave: records whose CarIDX is their index and that
// carry a driver (the table may hold more slots than the text has entries).
size_t entryCount(const ScoringModel& m);

// The reset made when the input thread ends: texts become one blank, numbers 0, PitOpen
// true; SessionState and OverRideStart keep their values.
void resetSessionRecord(TSessionInfo& session);

} // namespace pitwire::model

#pragma once
// The simulated race weekend behind the stand-in's block: a field of cars lapping a track
// with varied pace and small noise, pit stops, the session states from getting into the
// cars to the cool-down lap, flags, and the results that the session text carries. What
// else happens, and when, comes from a scenario (scenario.h): a whole weekend, a timed race,
// race control's flags, spins, tows, drivers joining and leaving, a paused clock. Everything
// is decided by the seed and the scenario: the same pair gives the same run, tick for tick.
//
// Motion is smooth: a car's speed follows its target (the pace along the lap, pit road, a
// caution) with a time constant, changing linearly through each tick, so the car
// accelerates and brakes within a tick. The ground truth states the exact session time at
// which a car passed each lap fraction k/n under that motion (not the linear interpolation
// a detector makes between two samples), the ticks at which it entered and left pit road,
// and the run's events (flags, states, sessions, cars leaving, joining, spinning).
#include "catalogue.h"
#include "scenario.h"

#include <cstdint>
#include <random>
#include <array>
#include <string>
#include <vector>

namespace pitwire::sim {

struct SimConfig {
    int cars = 20;            // race cars, 1 .. 64; the pace car comes after them
    double speed = 1.0;       // simulated seconds per wall-clock second
    uint64_t seed = 1;
    double duration = 0;      // simulated seconds to run; 0: until stopped
    double trackMiles = 2.5;
    int laps = 30;            // race laps
    int timelines = 6;        // lap fractions k/n the ground truth reports
    double newSessionAt = -1; // simulated seconds after which a new session starts; <0: never
    Scenario scenario;        // what else happens; none: one lap race
};

struct GroundTruthEvent {
    int carIdx = 0;           // -1 for an event of the session
    int lap = 0;
    std::string line;         // timeline index k, "PI", "PO", or an event ("flags=0x4", "spin", ...)
    double sessionTime = 0;
};

struct SimCar {
    int idx = 0;
    bool isPace = false;
    std::string number;       // as the text writes it, without quotes
    std::string userName, abbrev, initials, teamName, carScreenName, classShort;
    std::string classColour = "0xffffff"; // the class's colour as the text writes it
    int classId = 0;
    double baseLap = 90;      // seconds per lap at race pace
    double progress = 0;      // laps since the first start/finish crossing (negative on the grid)
    double lapHigh = 0;       // the furthest progress reached (a spin moves back, laps do not)
    double rate = 0;          // lap fractions per second now
    double lapFactor = 1;     // pace of the current lap
    bool onPitRoad = false;
    int pitLap = -1;          // lap on which the car stops; -1: no stop
    bool forcePit = false;    // stops at the next pit entry, whatever the session
    enum class Pit { None, ToBox, Stopped, ToExit, Parked } pit = Pit::None;
    double stopUntil = 0;
    bool inWorld = true;      // false: lap fraction -1, surface "not in world"
    bool left = false;        // the driver has left the session
    double returnAt = -1;     // run time at which a towed car is back in its box
    double spinUntil = -1, standUntil = -1; // run times: sliding back, then standing
    std::string pendingWhat;  // a spin, leave, tow, drop, off track or stop waiting for the car to
    double pendingAt = 0;     // reach this lap fraction
    double pendingFor = 0;    // how long that off track or stop lasts, seconds
    double offUntil = -1;     // run time: off the track (surface 0) until then, at a slower pace
    double haltUntil = -1;    // run time: standing on the track until then
    double slowUntil = -1;    // run time: crawling until then
    int carFlags = 0;         // race control's flags for the car (black, meatball, disqualify)
    int incidents = 0;        // the car's incident points (its team's: every driver's)
    int driverIncidents = 0;  // the current driver's
    int driver = 0;           // which of the team's drivers drives: 0 the first
    bool swapPending = false; // the next driver takes over at the next stop in the box
    std::array<std::string, 3> firstDriver; // the first driver's name, abbreviation, initials (a team's turns come back to them)
    double lastCross = 0;     // session time of the last start/finish crossing
    double lastLapTime = -1, bestLapTime = -1;
    int bestLapNum = -1;
    int lapsLed = 0;
    bool finished = false;    // took the checkered flag: its results stand as they were then
    int finishLaps = 0;       // laps completed when it took the flag
    double finishCross = 0;   // session time it took the flag
    bool crossedThisTick = false;
    float rpm = -1, steer = 0;
    int gear = 0;
    int qualPos = 0;
    double qualTime = -1;
    int qualLap = 0;

    int lap() const;          // laps started (start/finish crossings)
    int lapsCompleted() const;
    // As the results count: frozen once the car took the flag (laps after it are cool-down).
    int resultLaps() const { return finished ? finishLaps : lapsCompleted(); }
    double resultCross() const { return finished ? finishCross : lastCross; }
    double fraction() const;  // lap fraction 0 .. 1
};

// One session of the weekend as the text lists it.
struct SimSession {
    int num = 0;
    std::string kind = "race"; // practice, qualify, race
    std::string type, name;    // as the text writes them ("Lone Qualify", "QUALIFY")
    int laps = 0;              // 0: unlimited
    double timeLimit = 0;      // seconds; 0: none
    double warmup = 0;         // seconds of warm-up before the parade lap
    double trackMiles = 0;     // another track for this session; 0: the same
    bool live = true;          // run here; false: fixed results of a session before the run
    double startsAt = 0;       // run time at which it starts
    struct Row {
        int carIdx = 0, lapsDone = 0, fastestLap = 0, lapsLed = 0;
        double time = 0, fastestTime = -1, lastTime = -1;
    };
    std::vector<Row> results;  // kept when the session is over
};

class World {
public:
    explicit World(const SimConfig& cfg);

    // Advances one tick of 1/60 simulated second times the speed factor.
    void step();
    // Writes this tick's values into a sample buffer of the catalogue's layout.
    void fillSample(uint8_t* buffer, const Catalogue& cat) const;
    // The session-information text for the current state (UTF-8).
    std::string sessionInfoText() const;
    // True once per change of the results or the field since the last call.
    bool takeResultsChanged();
    // The text was published now: what only the text tells (a driver change, incident
    // points) goes into the ground truth at this time, as the text's readers learn it.
    void textPublished();
    // A new session: new identifier and number, the field back on the grid.
    void startNewSession();
    // What the run had to say about events it could not carry out (once each).
    std::vector<std::string> takeMessages();

    double sessionTime() const { return m_time; }
    double runTime() const { return m_run; }
    int tick() const { return m_tick; }
    int sessionUniqueId() const { return m_uniqueId; }
    int sessionNum() const { return m_sessionNum; }
    // The session state as the block shows it (0 while an "invalid" event lasts).
    int state() const;
    int flags() const { return m_flags; }
    // False while a "status-drop" event lasts: the block's status is 0 then.
    bool connected() const { return m_run >= m_statusDropUntil; }
    int paceCarIdx() const { return m_paceIdx; }
    const std::vector<SimCar>& cars() const { return m_cars; }
    const std::vector<SimSession>& sessions() const { return m_sessions; }
    const SimConfig& config() const { return m_cfg; }
    const std::vector<GroundTruthEvent>& groundTruth() const { return m_truth; }
    double dt() const { return m_dt; }
    // Race order of the cars that have completed a lap: car indexes, leader first.
    std::vector<int> raceOrder() const;
    // The current session's results in order (race order, or best laps in practice and
    // qualifying).
    std::vector<SimSession::Row> liveResults() const;
    double timeRemaining() const; // SessionTimeRemain as the block gives it

    static constexpr double kPitEntry = 0.92;
    static constexpr double kPitBox = 0.975;
    static constexpr double kPitExit = 0.05;

private:
    void setupField();
    SimCar makeCar(int idx);
    // The team's next driver takes over (the car stands in its box), with a new text version.
    void swapDriver(SimCar& c, double when);
    void placeOnGrid();
    void beginSession(size_t index);
    void endSession();
    double targetRate(const SimCar& c) const; // lap fractions per second it aims for
    void moveCar(SimCar& c);
    void updateState();
    void setState(int state);
    void recordLine(const SimCar& c, double x0, double x1, double t0, double r0, double r1);
    double estTime(const SimCar& c) const;
    void runEvents();
    void apply(const ScenarioEvent& e);
    void carAction(SimCar& c, const std::string& what, double when);
    void event(int carIdx, const std::string& what);
    void finish(SimCar& c, double at); // the car takes the checkered flag
    void putInPitBox(SimCar& c, double stopSeconds, bool entersPitRoad);
    SimCar* carFor(const ScenarioEvent& e);
    const SimSession& current() const { return m_sessions[m_sessionIndex]; }

    SimConfig m_cfg;
    std::mt19937_64 m_rng;
    std::vector<SimCar> m_cars;
    std::vector<SimSession> m_sessions;
    size_t m_sessionIndex = 0;
    size_t m_nextEvent = 0;
    int m_sessionEvents = 0;  // "session" events met so far
    bool m_scenarioFlags = false; // race control flags come from the scenario alone
    int m_paceIdx = 0;
    double m_time = 0;
    double m_run = 0;         // simulated seconds since the run began (goes on through pauses)
    double m_dt = 1.0 / 60.0;
    int m_tick = 0;
    int m_state = 1;          // session state, as the simulator numbers it
    int m_flags = 0;
    int m_control = 0;        // flags race control shows (0: none, the race decides)
    double m_controlSince = 0;
    int m_uniqueId = 0;
    int m_sessionNum = 2;
    double m_stateSince = 0;
    double m_paceLap = 90;    // reference lap for pacing speeds
    bool m_otherTrack = false; // a session moved the weekend to the second track
    double m_cautionStart = -1, m_cautionEnd = -1;
    int m_cautionLap = -1;
    double m_checkeredAt = -1;
    double m_greenAt = -1;
    int m_lapsAtTimeUp = -1;  // leader's laps when a timed race ran out of time
    double m_pauseUntil = -1, m_statusDropUntil = -1, m_invalidUntil = -1;
    bool m_rewound = false;   // this step's clock went back: nothing moves in it
    bool m_resultsChanged = true;
    std::vector<GroundTruthEvent> m_truth;
    std::vector<GroundTruthEvent> m_textTruth; // the text's news, stated when it is published
    std::vector<std::string> m_messages;
};

} // namespace pitwire::sim

#pragma once
// The simulated race weekend behind the stand-in's block: a field of cars lapping a track
// with varied pace and small noise, pit stops, the session states from getting into the
// cars to the cool-down lap, flags (green, caution, white, checkered), and the results that
// the session text carries. Everything is decided by the seed: the same seed gives the same
// race, tick for tick.
//
// Motion is linear within each tick: a car moves from x0 to x1 over the tick's dt. The
// ground truth states the exact session time at which a car passed each lap fraction k/n
// under that motion, and the ticks at which it entered and left pit road.
#include "catalogue.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace pitwire::sim {

struct SimConfig {
    int cars = 20;            // cars in the session, the pace car (index 0) included
    double speed = 1.0;       // simulated seconds per wall-clock second
    uint64_t seed = 1;
    double duration = 0;      // simulated seconds to run; 0: until stopped
    double trackMiles = 2.5;
    int laps = 30;            // race laps
    int timelines = 6;        // lap fractions k/n the ground truth reports
    double newSessionAt = -1; // simulated seconds after which a new session starts; <0: never
};

struct GroundTruthEvent {
    int carIdx = 0;
    int lap = 0;
    std::string line;         // timeline index k, "PI" or "PO"
    double sessionTime = 0;
};

struct SimCar {
    int idx = 0;
    bool isPace = false;
    std::string number;       // as the text writes it, without quotes
    std::string userName, abbrev, initials, teamName, carScreenName, classShort;
    int classId = 0;
    double baseLap = 90;      // seconds per lap at race pace
    double progress = 0;      // laps since the first start/finish crossing (negative on the grid)
    double lapFactor = 1;     // pace of the current lap
    bool onPitRoad = false;
    int pitLap = -1;          // lap on which the car stops; -1: no stop
    enum class Pit { None, ToBox, Stopped, ToExit, Parked } pit = Pit::None;
    double stopUntil = 0;
    double lastCross = 0;     // session time of the last start/finish crossing
    double lastLapTime = -1, bestLapTime = -1;
    int bestLapNum = -1;
    int lapsLed = 0;
    bool finished = false;
    bool crossedThisTick = false;
    float rpm = -1, steer = 0;
    int gear = 0;
    int qualPos = 0;
    double qualTime = -1;
    int qualLap = 0;

    int lap() const;          // laps started (start/finish crossings)
    int lapsCompleted() const;
    double fraction() const;  // lap fraction 0 .. 1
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
    // True once per change of the results since the last call.
    bool takeResultsChanged();
    // A new session: new identifier and number, the field back on the grid.
    void startNewSession();

    double sessionTime() const { return m_time; }
    int tick() const { return m_tick; }
    int sessionUniqueId() const { return m_uniqueId; }
    int sessionNum() const { return m_sessionNum; }
    int state() const { return m_state; }
    int flags() const { return m_flags; }
    const std::vector<SimCar>& cars() const { return m_cars; }
    const SimConfig& config() const { return m_cfg; }
    const std::vector<GroundTruthEvent>& groundTruth() const { return m_truth; }
    double dt() const { return m_dt; }
    // Race order of the cars that have completed a lap: car indexes, leader first.
    std::vector<int> raceOrder() const;

    static constexpr double kPitEntry = 0.92;
    static constexpr double kPitBox = 0.975;
    static constexpr double kPitExit = 0.05;

private:
    void setupField();
    void placeOnGrid();
    double fractionRate(const SimCar& c) const; // lap fractions per second at its position
    void moveCar(SimCar& c);
    void updateState();
    void recordLine(const SimCar& c, double x0, double x1, double t0);
    double estTime(const SimCar& c) const;

    SimConfig m_cfg;
    std::mt19937_64 m_rng;
    std::vector<SimCar> m_cars;
    double m_time = 0;
    double m_dt = 1.0 / 60.0;
    int m_tick = 0;
    int m_state = 1;          // session state, as the simulator numbers it
    int m_flags = 0;
    int m_uniqueId = 0;
    int m_sessionNum = 2;
    double m_stateSince = 0;
    double m_paceLap = 90;    // reference lap for pacing speeds
    double m_cautionStart = -1, m_cautionEnd = -1;
    int m_cautionLap = -1;
    double m_checkeredAt = -1;
    bool m_resultsChanged = true;
    std::vector<GroundTruthEvent> m_truth;
};

} // namespace pitwire::sim

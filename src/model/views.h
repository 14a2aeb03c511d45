#pragma once
// What a front end shows of the model: plain copies of the fields the views and documents
// read, taken under the model lock and read anywhere after. The broker's documents and the
// console's are made from these, so a front end never holds a model record.
#include "model/scoring_model.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pitwire::model {

struct CarView {
    int32_t car = 0; // car index
    std::string number, name, first, last, team, className;
    int32_t classIndex = 0;
    int32_t position = 0, classPosition = 0, laps = 0;
    int32_t lastLap = 0, bestLap = 0; // 1/10000 s; <= 0: none
    int32_t bestLapNumber = 0;
    int32_t gapToLeader = 0, lapsToLeader = 0, gapToNext = 0, lapsToNext = 0; // gaps 1/10000 s
    int32_t pitStops = 0;
    std::string status;
    // Live.
    bool pitRoad = false;
    double lapFraction = 0;
    std::optional<double> speed; // mph, once two samples are known
    std::optional<double> rpm;   // none where the simulator gives none for the car
    int32_t gear = 0;
    std::string lastLine; // the label of the last line crossed
    bool service = false; // a pace or safety car
    int32_t grid = 0;     // its place on the grid: the qualifying position (0: not known)
    std::string classColor; // "#rrggbb" from the session text; empty: none given
    // Behind the class's leader and the class's car ahead: 1/10000 s, or laps when lapped
    // (0 for the class's leader).
    int32_t classGapToLeader = 0, classLapsToLeader = 0, classGapToNext = 0, classLapsToNext = 0;
    int32_t racePosition = 0; // the simulator's live position (0: none yet)
};
CarView carView(int32_t carIdx, const TCarInfo& car);
// Each car's place and gaps within its class (from the gaps to the overall leader): its place
// counted from 1 in the order of the positions, and its gaps to the class's leader and to the
// class's car ahead; cars without a position, and service cars, keep the text's place and no gaps.
void classGaps(std::vector<CarView>& cars);
// One car's place in its class, the same way: 1 and the class's cars with a better position;
// 0 for a car without a position and for a service car.
int32_t classPlace(const ScoringModel& m, int32_t carIdx);

struct SessionView {
    std::string session; // the identifier, trimmed ("R2.S")
    int32_t run = 0;
    std::string name, type;
    int32_t totalLaps = 0;
    std::string trackName, trackCity, trackCountry;
    double trackMiles = 0;
    std::vector<std::string> classes; // in class-index order, the first being class 1
    struct Line {
        std::string name;
        double fraction = 0;
    };
    std::vector<Line> lines; // the timing lines
    // The clock and flag.
    double sessionTime = 0, timeRemaining = 0, timeOfDay = 0;
    int32_t lapsRemaining = 0;
    std::string trackStatus; // trimmed
};
SessionView sessionView(const TSessionInfo& s, const std::vector<TClassNames>& classes, const TTrack& track);
// The session record alone (no classes, no lines), for a heartbeat.
SessionView sessionView(const TSessionInfo& s);

} // namespace pitwire::model

#pragma once
// Timing-line crossing detection: between two samples of a car, did it cross the
// start/finish line, one of the timing lines, or the edge of pit road? For each crossing
// the session time and the estimated lap time at the line are interpolated linearly in
// the lap fraction, the car's timing fields are set, and the crossing is reported with the
// car's index. Speed, pit-stop count and lap/pit status are derived on the way.
#include "model/scoring_model.h"

#include <functional>

namespace pitwire::telemetry {

// What the detection needs of a car's previous sample; copied before each sample's reads
// (the whole record with its texts is not needed).
struct CarPrevState {
    float liveLapDistPct = 0;
    float liveEstTime = 0;
    float liveRPM = 0;
    float liveSteering = 0;
    int32_t liveGear = 0;
    int32_t liveLap = 0;
    bool liveOnPitRoad = false;

    static CarPrevState of(const model::TCarInfo& c) {
        return {c.liveLapDistPct, c.liveEstTime, c.liveRPM, c.liveSteering, c.liveGear, c.liveLap, c.liveOnPitRoad};
    }
};

struct CrossingContext {
    double prevST = 0;       // session time of the previous sample, seconds
    double ST = 0;           // session time of this sample, seconds
    double TL = 0;           // track length, miles
    const model::TTrack* track = nullptr;
};

// Handler of a crossing: the car's index. An exception from it is caught: after an
// exactly-on-a-line crossing it ends the detection for this car and sample, otherwise
// the detection goes on.
using CrossingHandler = std::function<void(int32_t carIDX)>;

void CalculateCrossing(const CarPrevState& prev, model::TCarInfo& car, const CrossingContext& ctx,
                       const CrossingHandler& onCrossing);

} // namespace pitwire::telemetry

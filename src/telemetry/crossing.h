#pragma once
// Timing-line crossing detection: between two samples of a car, did it cross the
// start/finish line, one of the timing lines, or the edge of pit road? For each crossing
// the session time and the estimated lap time at the line are interpolated linearly in
// the lap fraction, the car's timing fields are set, and the crossing is reported with the
// car's index. Speed, pit-stop count and lap/pit status are derived on the way.
#include "model/scoring_model.h"
#include "util/checked.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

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
    CrossingContext(double prevTime, double time, double trackMiles, const model::TTrack* t)
        : prevST(prevTime), ST(time), TL(trackMiles), track(t),
          speedScale(time > prevTime && trackMiles > 0 ? trackMiles / (time - prevTime) * 3600 : 0) {}

    double prevST = 0;       // session time of the previous sample, seconds
    double ST = 0;           // session time of this sample, seconds
    double TL = 0;           // track length, miles
    const model::TTrack* track = nullptr;
    double speedScale = 0;   // mph for a whole lap in this sample's time; 0: speed unknown
};

// Handler of a crossing: the car's index. An exception from it is caught: after an
// exactly-on-a-line crossing it ends the detection for this car and sample, otherwise
// the detection goes on.
using CrossingHandler = std::function<void(int32_t carIDX)>;

// The lap fraction the simulator gives a car that is not in the world is -1; anything at or
// below this is taken as that.
constexpr double kNotInWorld = -0.5;

void CalculateCrossing(const CarPrevState& prev, model::TCarInfo& car, const CrossingContext& ctx,
                       const CrossingHandler& onCrossing);

// A quick way past CalculateCrossing for the sample in which a car moved forward, stayed
// on or off pit road and passed no timing line, which is nearly every car in nearly every
// sample: only its speed and lap start change then. The lookup keeps the lines' fractions
// of this sample and, for each car, the two lines it was between; when the fractions rise
// strictly (as the lines the track settings build do), one look at those two tells
// whether the car can have crossed anything.
class QuietSteps {
public:
    // Takes the track's lines for this sample, and makes room for cars 0 .. cars-1.
    void refresh(const model::TTrack& track, size_t cars);

    // Applies the sample to the car and returns true when nothing but its speed and lap
    // start can change; otherwise leaves the car alone and returns false, and the caller
    // runs CalculateCrossing. The context's session time must have moved forward.
    bool apply(const CarPrevState& prev, model::TCarInfo& car, const CrossingContext& ctx) {
        const double p = prev.liveLapDistPct, c = car.liveLapDistPct;
        if (prev.liveOnPitRoad != car.liveOnPitRoad || !(p <= c) || car.CarIDX < 0 ||
            static_cast<size_t>(car.CarIDX) >= m_between.size())
            return false;
        const Between& w = m_between[static_cast<size_t>(car.CarIDX)];
        // With rising lines, only the line above p can be crossed, and only it or the
        // line below (when the car stands on it) can equal c.
        if (!(w.below <= p && c < w.above && c != w.below) && !seek(car.CarIDX, p, c)) return false;
        setSpeed(car, c - p, ctx);
        setLapStart(prev, car, ctx);
        return true;
    }

    static void setSpeed(model::TCarInfo& car, double delta, const CrossingContext& ctx) {
        if (ctx.speedScale > 0) car.liveSpeed = delta * ctx.speedScale;
    }
    // The session time at which the car's current lap began, set when a lap was completed.
    static void setLapStart(const CarPrevState& prev, model::TCarInfo& car, const CrossingContext& ctx) {
        if (prev.liveLap < car.liveLap || car.Lap < car.liveLapsComplete)
            car.ElapsedTime = util::truncOr<int32_t>((ctx.ST - car.liveEstTime) * 10000, 0);
    }

private:
    struct Between {
        double below, above; // fractions of the lines below and above the car; below NaN: unknown
    };
    // Finds the lines around p afresh and gives the same answer as apply's test.
    bool seek(int32_t carIDX, double p, double c);

    std::vector<double> m_pct;
    std::vector<Between> m_between; // per car index
    bool m_rising = false;
};

} // namespace pitwire::telemetry

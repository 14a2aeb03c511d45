/*
 * Looks up simulator variables by name and copies their values from one sample into the session
 * and car records. SampleBindings::resolve has to run first: the reads here depend on the
 * references it fills and on carsInBounds, the limit it derives from the per-car arrays. A car
 * index below that limit is read straight from the sample bytes, through CarArrays or the quick
 * half of readCar. Other indexes go through BlockReader's typed reads, value by value.
 */
#include "telemetry/sample_bindings.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pitwire::telemetry {

// Can be run again for a new block: the old mismatches are dropped, every reference is assigned
// anew and carsInBounds is recomputed.
void SampleBindings::resolve(const BlockReader& r) {
    mismatches.clear();
// The member's own name is turned into the string looked up, so renaming a member changes which
// variable it binds to. The kind must agree with the type the value is later read as.
#define PW_BIND(name, kind)                                                                                            \
    do {                                                                                                               \
        std::string why;                                                                                               \
        name = r.resolve(#name, VarKind::kind, &why);                                                                  \
        if (!why.empty()) mismatches.push_back(std::move(why));                                                        \
    } while (0)
    PW_BIND(SessionUniqueID, Int);
    PW_BIND(SessionNum, Int);
    PW_BIND(SessionTick, Int);
    PW_BIND(SessionTimeOfDay, Float);
    PW_BIND(SessionTime, Double);
    PW_BIND(SessionState, Int);
    PW_BIND(SessionFlags, Int);
    PW_BIND(SessionTimeRemain, Double);
    PW_BIND(SessionLapsRemainEx, Int);
    PW_BIND(TrackTemp, Float);
    PW_BIND(AirTemp, Float);
    PW_BIND(AirPressure, Float);
    PW_BIND(WindVel, Float);
    PW_BIND(WindDir, Float);
    PW_BIND(RelativeHumidity, Float);
    PW_BIND(PitsOpen, Bool);
    PW_BIND(FuelLevel, Float);
    PW_BIND(CarIdxGear, Int);
    PW_BIND(CarIdxRPM, Float);
    PW_BIND(CarIdxSteer, Float);
    PW_BIND(CarIdxPosition, Int);
    PW_BIND(CarIdxLap, Int);
    PW_BIND(CarIdxLapCompleted, Int);
    PW_BIND(CarIdxLapDistPct, Float);
    PW_BIND(CarIdxF2Time, Float);
    PW_BIND(CarIdxOnPitRoad, Bool);
    PW_BIND(CarIdxP2P_Status, Bool);
    PW_BIND(CarIdxP2P_Count, Int);
    PW_BIND(CarIdxEstTime, Float);
    PW_BIND(CarIdxLastLapTime, Float);
    PW_BIND(CarIdxBestLapTime, Float);
    PW_BIND(CarIdxBestLapNum, Int);
    PW_BIND(CarIdxTrackSurface, Int);
    PW_BIND(CarIdxSessionFlags, Int);
#undef PW_BIND
    // The smallest element count among the arrays read unchecked: with 64 elements in all but one
    // and 32 in that one, the limit is 32. An array added to the unchecked reads must join this
    // list. CarIdxTrackSurface and CarIdxSessionFlags stay out, so a block lacking them keeps the
    // quick path for the rest.
    carsInBounds = CarIdxGear.count;
    for (const VarRef* v : {&CarIdxRPM, &CarIdxSteer, &CarIdxPosition, &CarIdxLap, &CarIdxLapCompleted,
                            &CarIdxLapDistPct, &CarIdxF2Time, &CarIdxOnPitRoad, &CarIdxP2P_Status, &CarIdxP2P_Count,
                            &CarIdxEstTime, &CarIdxLastLapTime, &CarIdxBestLapTime, &CarIdxBestLapNum})
        carsInBounds = std::min(carsInBounds, v->count);
}

// The second argument is the element index, as the per-car reads show, so the -1 passed for
// session values is not a fallback result.
int32_t readSessionId(const BlockReader& r, const SampleBindings& b) { return r.readInt(b.SessionUniqueID, -1); }

void readSessionRest(const BlockReader& r, const SampleBindings& b, model::TSessionInfo& s) {
    s.SessionNumber = r.readInt(b.SessionNum, -1);
    s.SessionNumberKnown = b.SessionNum.found();
    s.SessionTick = r.readInt(b.SessionTick, -1);
    s.TimeOfDay = r.readFloat(b.SessionTimeOfDay, -1);
    // Must be taken before SessionTime is overwritten below. It holds until a positive time has
    // been stored, so the start is recomputed up to that sample and then stays. With a time of day
    // of 50400 and a session time of 7200, the day fraction is 43200 / 86400 = 0.5, noon.
    const bool firstTime = s.SessionTime <= 0;
    s.SessionTime = r.readDouble(b.SessionTime, -1);
    // The session's start: the date, and the time of day less the session time, fractions
    // kept, so times of day made from it agree with the session times of the records.
    if (firstTime)
        s.DateTime = std::trunc(s.DateTime) + (static_cast<double>(s.TimeOfDay) - s.SessionTime) / 86400.0;
    // Only the low byte is kept, so -1 becomes 255.
    s.SessionState = static_cast<model::Tirsdk_SessionState>(static_cast<uint8_t>(r.readInt(b.SessionState, -1) & 0xFF));
    s.SessionFlag = r.readInt(b.SessionFlags, -1);
    double remain = r.readDouble(b.SessionTimeRemain, -1);
    // Written as a negated range because every comparison with NaN is false; testing for the bad
    // ranges directly would let NaN through. A value of 604800 gives 0.
    if (!(remain >= 0 && remain <= 604799)) remain = 0; // NaN included
    s.TimeRemain = remain;
    s.LapsRemain = std::max(0, r.readInt(b.SessionLapsRemainEx, -1));
    s.TrackTemp = r.readFloat(b.TrackTemp, -1);
    s.AirTemp = r.readFloat(b.AirTemp, -1);
    s.AirPressure = r.readFloat(b.AirPressure, -1);
    s.WindSpeed = r.readFloat(b.WindVel, -1);
    s.WindDirection = r.readFloat(b.WindDir, -1);
    s.Humidity = r.readFloat(b.RelativeHumidity, -1);
    s.PitOpen = r.readBool(b.PitsOpen, -1);
    s.FuelLevel = r.readFloat(b.FuelLevel, -1);
}

namespace {
// Copies with memcpy because the offset need not be aligned for T. Nothing is checked here: the
// caller must have i below carsInBounds. With offset 1000 and i = 3, a float comes from byte 1012,
// a uint8_t from 1003.
template <typename T> T at(const uint8_t* base, VarRef v, int32_t i) {
    T x;
    std::memcpy(&x, base + static_cast<size_t>(v.offset) + static_cast<size_t>(i) * sizeof(T), sizeof(T));
    return x;
}
} // namespace

void readCarSurface(const BlockReader& r, const SampleBindings& b, model::TCarInfo& car) {
    // The -2 matches what CarArrays::read stores without this array, so both paths report an
    // unknown surface alike.
    car.liveTrackSurface = b.CarIdxTrackSurface.found() ? r.readInt(b.CarIdxTrackSurface, car.CarIDX) : -2;
    car.liveSessionFlags = static_cast<uint32_t>(b.CarIdxSessionFlags.found() ? r.readInt(b.CarIdxSessionFlags, car.CarIDX) : 0);
}

void readCar(const BlockReader& r, const SampleBindings& b, model::TCarInfo& car) {
    // Done before the index test because carsInBounds says nothing about these two arrays.
    readCarSurface(r, b, car);
    const int32_t i = car.CarIDX;
    // The lower bound matters as well: a negative index cast to size_t would point far outside the
    // sample.
    if (i >= 0 && i < b.carsInBounds) {
        const uint8_t* d = r.data.data();
        car.liveGear = at<int32_t>(d, b.CarIdxGear, i);
        car.liveRPM = at<float>(d, b.CarIdxRPM, i);
        car.liveSteering = at<float>(d, b.CarIdxSteer, i);
        car.livePosition = at<int32_t>(d, b.CarIdxPosition, i);
        car.liveLap = at<int32_t>(d, b.CarIdxLap, i);
        car.liveLapsComplete = at<int32_t>(d, b.CarIdxLapCompleted, i);
        car.liveLapDistPct = at<float>(d, b.CarIdxLapDistPct, i);
        car.liveBehindLeader = at<float>(d, b.CarIdxF2Time, i);
        // Flags take one byte per element and are compared with 0, so any nonzero byte counts as
        // true.
        car.liveOnPitRoad = at<uint8_t>(d, b.CarIdxOnPitRoad, i) != 0;
        car.liveP2PStatus = at<uint8_t>(d, b.CarIdxP2P_Status, i) != 0;
        car.liveP2PCount = at<int32_t>(d, b.CarIdxP2P_Count, i);
        car.liveEstTime = at<float>(d, b.CarIdxEstTime, i);
        car.liveLastLapTime = at<float>(d, b.CarIdxLastLapTime, i);
        car.liveBestLapTime = at<float>(d, b.CarIdxBestLapTime, i);
        car.liveBestLapNum = at<int32_t>(d, b.CarIdxBestLapNum, i);
        return;
    }
    // Reached for a negative index or one past the shortest array. A field added to the car must
    // be set here, in the quick half above and in CarArrays::read.
    car.liveGear = r.readInt(b.CarIdxGear, i);
    car.liveRPM = r.readFloat(b.CarIdxRPM, i);
    car.liveSteering = r.readFloat(b.CarIdxSteer, i);
    car.livePosition = r.readInt(b.CarIdxPosition, i);
    car.liveLap = r.readInt(b.CarIdxLap, i);
    car.liveLapsComplete = r.readInt(b.CarIdxLapCompleted, i);
    car.liveLapDistPct = r.readFloat(b.CarIdxLapDistPct, i);
    car.liveBehindLeader = r.readFloat(b.CarIdxF2Time, i);
    car.liveOnPitRoad = r.readBool(b.CarIdxOnPitRoad, i);
    car.liveP2PStatus = r.readBool(b.CarIdxP2P_Status, i);
    car.liveP2PCount = r.readInt(b.CarIdxP2P_Count, i);
    car.liveEstTime = r.readFloat(b.CarIdxEstTime, i);
    car.liveLastLapTime = r.readFloat(b.CarIdxLastLapTime, i);
    car.liveBestLapTime = r.readFloat(b.CarIdxBestLapTime, i);
    car.liveBestLapNum = r.readInt(b.CarIdxBestLapNum, i);
}

} // namespace pitwire::telemetry

namespace pitwire::telemetry {

// The pointers refer to the reader's data, not to a copy, so they serve only while that sample
// stays in place. They may be followed only for indexes below inBounds.
CarArrays::CarArrays(const BlockReader& r, const SampleBindings& b) {
    const uint8_t* d = r.data.data();
    gear = d + b.CarIdxGear.offset;
    rpm = d + b.CarIdxRPM.offset;
    steer = d + b.CarIdxSteer.offset;
    pos = d + b.CarIdxPosition.offset;
    lap = d + b.CarIdxLap.offset;
    lapsDone = d + b.CarIdxLapCompleted.offset;
    pct = d + b.CarIdxLapDistPct.offset;
    f2 = d + b.CarIdxF2Time.offset;
    pit = d + b.CarIdxOnPitRoad.offset;
    p2p = d + b.CarIdxP2P_Status.offset;
    p2pCount = d + b.CarIdxP2P_Count.offset;
    est = d + b.CarIdxEstTime.offset;
    last = d + b.CarIdxLastLapTime.offset;
    best = d + b.CarIdxBestLapTime.offset;
    bestNum = d + b.CarIdxBestLapNum.offset;
    inBounds = b.carsInBounds;
    // With inBounds 64 and only 32 elements here, the pointer is null and read stores -2 for each
    // car. The found() test is still needed when inBounds is 0, since a count of 0 would then
    // pass.
    surface = b.CarIdxTrackSurface.count >= inBounds && b.CarIdxTrackSurface.found() ? d + b.CarIdxTrackSurface.offset : nullptr;
    carFlags = b.CarIdxSessionFlags.count >= inBounds && b.CarIdxSessionFlags.found() ? d + b.CarIdxSessionFlags.offset : nullptr;
}

void readCars(const BlockReader& r, const SampleBindings& b, model::TCarInfo* cars, size_t n) {
    const CarArrays arrays(r, b);
    const auto inside = [&](const model::TCarInfo& c) { return c.CarIDX >= 0 && c.CarIDX < arrays.inBounds; };
    size_t k = 0;
    // With inBounds 64 and car indexes 0, 1, -1, 2, the inner loop takes the first two, readCar
    // the third, and the next round the last.
    while (k < n) {
        // The cars inside the arrays, in a loop without calls, so the array pointers stay
        // in registers; a car outside is read one checked value at a time.
        for (; k < n && inside(cars[k]); ++k) arrays.read(cars[k]);
        // The inner loop also stops at the end of the cars, hence the test; the increment steps
        // past the outside car, so each round advances.
        if (k < n) readCar(r, b, cars[k++]);
    }
}

} // namespace pitwire::telemetry

#pragma once
// The variables one sample step reads, resolved once per attach, and the reads that store
// them into the model. The names are the simulator's; each is bound to the typed read of
// its value.
#include "model/scoring_model.h"
#include "telemetry/block_reader.h"

#include <cstring>
#include <string>
#include <vector>

namespace pitwire::telemetry {

struct SampleBindings {
    // Session values, in the order the sample step reads them.
    VarRef SessionUniqueID, SessionNum, SessionTick, SessionTimeOfDay, SessionTime, SessionState, SessionFlags,
        SessionTimeRemain, SessionLapsRemainEx, TrackTemp, AirTemp, AirPressure, WindVel, WindDir,
        RelativeHumidity, PitsOpen, FuelLevel;
    // Per-car arrays, read with the car's index.
    VarRef CarIdxGear, CarIdxRPM, CarIdxSteer, CarIdxPosition, CarIdxLap, CarIdxLapCompleted, CarIdxLapDistPct,
        CarIdxF2Time, CarIdxOnPitRoad, CarIdxP2P_Status, CarIdxP2P_Count, CarIdxEstTime, CarIdxLastLapTime,
        CarIdxBestLapTime, CarIdxBestLapNum;
    // The race log's per-car values, outside the fast path's set: a block without them
    // leaves the surface unknown (-2) and no flags.
    VarRef CarIdxTrackSurface, CarIdxSessionFlags;
    // Car indexes below this have every per-car array present and inside the buffer, so
    // their values are read without a bound test per value.
    int32_t carsInBounds = 0;
    // Variables left unbound because their type is not the one they are read as.
    std::vector<std::string> mismatches;

    void resolve(const BlockReader& r);
};

// "SessionUniqueID", read first so a change of session is known before anything else.
int32_t readSessionId(const BlockReader& r, const SampleBindings& b);

// The other session values into the record, with the rules of their fields: the start
// time of day is set from the first positive session time, the remaining time is 0 when
// negative or beyond a week, laps remaining 0 when negative.
void readSessionRest(const BlockReader& r, const SampleBindings& b, model::TSessionInfo& s);

// The race log's values of a car: its track surface and its own flags (bounds-checked).
void readCarSurface(const BlockReader& r, const SampleBindings& b, model::TCarInfo& car);

// A car's live values, read with its CarIDX as the element index.
void readCar(const BlockReader& r, const SampleBindings& b, model::TCarInfo& car);
// Element 0 of each per-car array in the copied sample, taken once per sample; the stores
// into the cars cannot alias these locals, so the reads need no reloading.
struct CarArrays {
    const uint8_t *gear, *rpm, *steer, *pos, *lap, *lapsDone, *pct, *f2, *pit, *p2p, *p2pCount, *est, *last, *best,
        *bestNum;
    const uint8_t *surface, *carFlags; // null: not in the block, or shorter than the others
    int32_t inBounds; // car indexes below this are inside every array

    CarArrays(const BlockReader& r, const SampleBindings& b);
    // Reads a car whose index is below inBounds.
    void read(model::TCarInfo& car) const {
        const int32_t i = car.CarIDX;
        car.liveGear = i32(gear, i);
        car.liveRPM = f32(rpm, i);
        car.liveSteering = f32(steer, i);
        car.livePosition = i32(pos, i);
        car.liveLap = i32(lap, i);
        car.liveLapsComplete = i32(lapsDone, i);
        car.liveLapDistPct = f32(pct, i);
        car.liveBehindLeader = f32(f2, i);
        car.liveOnPitRoad = pit[i] != 0;
        car.liveP2PStatus = p2p[i] != 0;
        car.liveP2PCount = i32(p2pCount, i);
        car.liveEstTime = f32(est, i);
        car.liveLastLapTime = f32(last, i);
        car.liveBestLapTime = f32(best, i);
        car.liveBestLapNum = i32(bestNum, i);
        car.liveTrackSurface = surface ? i32(surface, i) : -2;
        car.liveSessionFlags = carFlags ? static_cast<uint32_t>(i32(carFlags, i)) : 0;
    }

private:
    static int32_t i32(const uint8_t* p, int32_t i) {
        int32_t x;
        std::memcpy(&x, p + 4 * static_cast<size_t>(i), 4);
        return x;
    }
    static float f32(const uint8_t* p, int32_t i) {
        float x;
        std::memcpy(&x, p + 4 * static_cast<size_t>(i), 4);
        return x;
    }
};

// The same for n cars in a row.
void readCars(const BlockReader& r, const SampleBindings& b, model::TCarInfo* cars, size_t n);

} // namespace pitwire::telemetry

#pragma once
// The variables one sample step reads, resolved once per attach, and the reads that store
// them into the model. The names are the simulator's; each is bound to the typed read of
// its value.
#include "model/scoring_model.h"
#include "telemetry/block_reader.h"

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
    // Car indexes below this have every per-car array present and inside the buffer, so
    // their values are read without a bound test per value.
    int32_t carsInBounds = 0;

    void resolve(const BlockReader& r);
};

// "SessionUniqueID", read first so a change of session is known before anything else.
int32_t readSessionId(const BlockReader& r, const SampleBindings& b);

// The other session values into the record, with the rules of their fields: the start
// time of day is set from the first positive session time, the remaining time is 0 when
// negative or beyond a week, laps remaining 0 when negative.
void readSessionRest(const BlockReader& r, const SampleBindings& b, model::TSessionInfo& s);

// A car's live values, read with its CarIDX as the element index.
void readCar(const BlockReader& r, const SampleBindings& b, model::TCarInfo& car);
// The same for n cars in a row: the per-array addresses are taken once for all of them.
void readCars(const BlockReader& r, const SampleBindings& b, model::TCarInfo* cars, size_t n);

} // namespace pitwire::telemetry

#include "telemetry/sample_step.h"

#include "telemetry/block_layout.h"

namespace pitwire::telemetry {

void SampleStep::run(const BlockReader& r, const SampleBindings& b, model::ScoringModel& model,
                     const util::Clock& clock, const CrossingHandler& onCrossing,
                     const std::function<void()>& onNewSession) {
    model::TSessionInfo& s = model.session;
    const int32_t prevSessionID = s.SessionID;
    const double prevST = s.SessionTime;
    s.SessionID = readSessionId(r, b);
    if (prevSessionID > 0 && prevSessionID != s.SessionID && onNewSession) {
        try {
            onNewSession();
        } catch (...) {
        }
    }
    readSessionRest(r, b, s);
    // When the session text's version changed, as this sample first shows it: the time of
    // what the new text says (a driver change, an incident).
    if (const int32_t version = r.headerInt(layout::kSessionInfoUpdate); version != s.TextVersion) {
        s.TextVersion = version;
        s.TextVersionTime = s.SessionTime;
    }

    // One pass per car: its previous state, its reads, its comparisons and crossings, so
    // each record is touched once per sample.
    auto& cars = model.cars;
    const size_t n = cars.size();
    const CarArrays arrays(r, b);
    m_quiet.refresh(model.track, cars.size());
    const CrossingContext ctx{prevST, s.SessionTime, s.TrackLength, &model.track};
    const bool timeMoved = ctx.ST > ctx.prevST;
    util::TDateTime now = -1;
    for (size_t k = 0; k < n && k < cars.size(); ++k) {
        model::TCarInfo& car = cars[k];
        const CarPrevState prev = CarPrevState::of(car);
        if (car.CarIDX >= 0 && car.CarIDX < arrays.inBounds)
            arrays.read(car);
        else
            readCar(r, b, car);
        if (car.liveRPM != prev.liveRPM || car.liveSteering != prev.liveSteering || car.liveGear != prev.liveGear) {
            if (now < 0) now = clock.now();
            car.liveTimestamp = now;
        }
        // A record's first sample (after a start of the input, or a car new to the table)
        // only sets its state: there is no earlier sample to cross from, enter pit road
        // from or measure a speed against.
        if (car.liveSamples < 2) {
            if (car.liveSamples++ == 0) continue;
            if (!timeMoved) car.liveSamples = 1;
        }
        if (car.liveEstTime != prev.liveEstTime && !(timeMoved && m_quiet.apply(prev, car, ctx))) {
            try {
                CalculateCrossing(prev, car, ctx, onCrossing);
            } catch (...) {
            }
        }
    }
}

} // namespace pitwire::telemetry

#include "telemetry/sample_step.h"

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

    auto& cars = model.cars;
    const size_t n = cars.size();
    m_prev.resize(n);
    for (size_t k = 0; k < n; ++k) m_prev[k] = CarPrevState::of(cars[k]);
    readCars(r, b, cars.data(), n);
    const CrossingContext ctx{prevST, s.SessionTime, s.TrackLength, &model.track};
    util::TDateTime now = -1;
    for (size_t k = 0; k < n && k < cars.size(); ++k) {
        model::TCarInfo& car = cars[k];
        const CarPrevState& prev = m_prev[k];
        if (car.liveRPM != prev.liveRPM || car.liveSteering != prev.liveSteering || car.liveGear != prev.liveGear) {
            if (now < 0) now = clock.now();
            car.liveTimestamp = now;
        }
        if (car.liveEstTime != prev.liveEstTime) {
            try {
                CalculateCrossing(prev, car, ctx, onCrossing);
            } catch (...) {
            }
        }
    }
}

} // namespace pitwire::telemetry

#pragma once
// The model a sample-step benchmark samples into: cars 0 .. n-1 and the default timing
// lines of a lap of the given length.
#include "model/scoring_model.h"
#include "track/timelines.h"

namespace pitwire::bench {

inline void prepareModel(model::ScoringModel& m, int cars, double trackMiles) {
    m.cars.resize(static_cast<size_t>(cars));
    for (int i = 0; i < cars; ++i) m.cars[static_cast<size_t>(i)].CarIDX = i;
    m.session.TrackLength = trackMiles;
    track::rebuildTrack(m.track, trackMiles, track::TrackSettings{});
}

} // namespace pitwire::bench

#pragma once
// The telemetry record "$P¦" of one car: live speed, engine speed, gear, steering,
// push-to-pass, tyre compound and distance into the lap.
#include "model/scoring_model.h"
#include "util/clock.h"

#include <string>

namespace pitwire::feeds {

// Live data is fresh for 5 s after its last change; a timestamp in the future is fresh.
bool telemetryFresh(const model::TCarInfo& car, const util::Clock& clock);
std::string telemetryRecord(const model::TCarInfo& car, const model::TTrack& t);

} // namespace pitwire::feeds

/*
 * Decides whether a car's live data is recent enough to report and formats it as one telemetry
 * line.
 */
#include "feeds/telemetry_records.h"

#include "feeds/record_format.h"
#include "util/datetime_format.h"
#include "util/number_format.h"

namespace pitwire::feeds {

bool telemetryFresh(const model::TCarInfo& car, const util::Clock& clock) {
    // Date-times count in days, hence the division. Data 4.9 s old passes; at 5 s it no longer
    // does.
    return clock.now() - car.liveTimestamp < 5.0 / util::kSecondsPerDay;
}

std::string telemetryRecord(const model::TCarInfo& car, const model::TTrack& t) {
    using util::formatFixed;
    // The lap distance is a fraction of the track length in miles, turned into metres: 0.5 of 2.5
    // miles gives "2011.7".
    return "$P" + std::string(kBar) +
           joinBar({car.CarNumber, car.TireType, "0", std::to_string(std::max(0, car.liveP2PCount)),
                    car.liveP2PStatus ? "-1" : "0", util::formatDateTime("h:nn:ss.zzz", car.liveTimestamp), "I",
                    formatFixed(car.liveSpeed, 3), formatFixed(car.liveRPM, 0), std::to_string(car.liveGear), "0", "0",
                    formatFixed(car.liveSteering, 3), "0", "0", "0",
                    formatFixed(car.liveLapDistPct * t.Length * 1609.344, 1)});
}

} // namespace pitwire::feeds

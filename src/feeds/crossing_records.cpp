/*
 * Formats a car's latest line crossing for two feeds, and a completed lap as a passing. The
 * functions read the car, session and track as they stand and change nothing, so the car must
 * already hold the crossing when they are called. Two time units meet here: ElapsedTimeAtLine is
 * in seconds, ElapsedTime in 1/10000 s.
 */
#include "feeds/crossing_records.h"
#include "util/checked.h"

#include "feeds/record_format.h"
#include "util/korrin_utils.h"
#include "util/number_format.h"

#include <cmath>

namespace pitwire::feeds {

std::string erpLineCrossing(int32_t carIDX, const model::TCarInfo& car, const model::TSessionInfo& s) {
    // Car 12 with Lseqno 345 gives 12345, sent as hex 3039. The product is taken in 64 bits and
    // narrowed only for output.
    const int64_t key = static_cast<int64_t>(carIDX) * 1000 + car.Lseqno;
    const int64_t time = util::truncOr<int64_t>(car.ElapsedTimeAtLine * 10000, 0);
    return "$L" + std::string(kBar) + "N" + std::string(kBar) +
           joinBar({util::hex32(static_cast<int32_t>(key)), s.preamble, model::isServiceCar(car) ? "PC" : car.CarNumber,
                    util::hex32(carIDX), car.LastLineLabel, "M", util::hex64(time), s.TrackStatus,
                    car.liveOnPitRoad ? "P" : "T"});
}

std::string rovurLineCrossing(const model::TCarInfo& car, const model::TSessionInfo& s, const model::TTrack& t) {
    std::string line, alias;
    // Without a valid timing line the label serves as both line and alias, unless it matches an
    // end of the pit section.
    if (car.LastLineID >= 0 && static_cast<size_t>(car.LastLineID) < t.TimeLines.size()) {
        line = t.TimeLines[static_cast<size_t>(car.LastLineID)].name;
        alias = t.TimeLines[static_cast<size_t>(car.LastLineID)].alias;
    } else {
        line = car.LastLineLabel;
        alias = car.LastLineLabel;
        if (t.PitID >= 0 && static_cast<size_t>(t.PitID) < t.Sections.size()) {
            const model::TSections& pit = t.Sections[static_cast<size_t>(t.PitID)];
            if (car.LastLineLabel == pit.startlinelabel)
                alias = "PIP";
            else if (car.LastLineLabel == pit.endlinelabel)
                alias = "POP";
        }
    }
    // Only the first T changes, and only in the line name: "T1" becomes "P1", while the alias
    // stays.
    if (car.liveOnPitRoad) {
        const size_t tpos = line.find('T');
        if (tpos != std::string::npos) line[tpos] = 'P';
    }
    return "$L," + quoted(model::isServiceCar(car) ? "SC1" : car.CarNumber) + "," + quoted(line) + "," + quoted(alias) +
           "," + quoted(crossingDate(s.DateTime)) + "," + quoted(crossingTime(s.DateTime, car.ElapsedTimeAtLine));
}

std::string passingRecord(const model::TCarInfo& car, double lapSeconds) {
    // Dividing by 10000.0 keeps the fraction: 905000 becomes 90.5 s.
    return "$J," + quoted(car.CarNumber) + "," + quoted(util::FormatElapsedTime(lapSeconds, false, 3)) + "," +
           quoted(util::FormatElapsedTime(car.ElapsedTime / 10000.0, false, 3));
}

bool makesPassing(const model::TCarInfo& car) { return !car.CarNumber.empty() && !model::isServiceCar(car); }

} // namespace pitwire::feeds

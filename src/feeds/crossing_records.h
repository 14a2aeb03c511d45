#pragma once
// The line-crossing records: eRP "$L¦N¦" (copied to the telemetry feed), rOVUR "$L" and
// the rOVUR passing record "$J". Model values in, one line out.
#include "model/scoring_model.h"

#include <string>

namespace pitwire::feeds {

// eRP: key (car index x 1000 + Lseqno, hex), preamble, car number ("PC" for a service
// car), car index, line label, "M", crossing time (1/10000 s, hex), track status, lane.
std::string erpLineCrossing(int32_t carIDX, const model::TCarInfo& car, const model::TSessionInfo& s);
// rOVUR: car number ("SC1" for a service car), line, alias or pit word, date, time.
std::string rovurLineCrossing(const model::TCarInfo& car, const model::TSessionInfo& s, const model::TTrack& t);
// rOVUR passing: car number, the lap just completed (seconds), the session time at which
// the car's current lap began.
std::string passingRecord(const model::TCarInfo& car, double lapSeconds);
// Whether a car's completed lap makes a passing record (numbered, not a service car).
bool makesPassing(const model::TCarInfo& car);

} // namespace pitwire::feeds

#pragma once
// Position and run records: eRP "$C¦U¦" and "$R¦U¦", rOVUR "$G", "$H" and "$B"; and the
// four gap figures against the leader and the car ahead.
#include "model/scoring_model.h"
#include "util/clock.h"

#include <string>

namespace pitwire::feeds {

// Gaps of car c (1/10000 s, or laps) against the leader (scoreboard[1]) and the car one
// position ahead (scoreboard[Position - 1]); 0 when that car is not usable.
int32_t calcTimeBehindLeader(int32_t c, const model::ScoringModel& m);
int32_t calcLapsBehindLeader(int32_t c, const model::ScoringModel& m);
int32_t calcTimeBehindPrec(int32_t c, const model::ScoringModel& m);
int32_t calcLapsBehindPrec(int32_t c, const model::ScoringModel& m);

std::string erpPosition(int32_t c, const model::TCarInfo& car, const model::TSessionInfo& s);
std::string rovurRacePosition(const model::TCarInfo& car);
std::string rovurBestLap(const model::TCarInfo& car);
std::string erpRun(const model::TSessionInfo& s, const util::Clock& clock);
std::string rovurRun(const model::TSessionInfo& s);
// The standard form: the run number within 1 .. 99 (session number 0 is run 1).
std::string rovurRunStandard(const model::TSessionInfo& s);

} // namespace pitwire::feeds

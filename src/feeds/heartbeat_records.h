#pragma once
// Heartbeat records (eRP "$H¦U¦", rOVUR "$F").
#include "model/scoring_model.h"
#include "util/clock.h"

#include <string>

namespace pitwire::feeds {

// The eRP heartbeat with sequence number seq (already raised).
std::string erpHeartbeat(const model::TSessionInfo& s, int32_t seq, bool overrideTOD, const util::Clock& clock);
std::string rovurHeartbeat(const model::TSessionInfo& s);
// The flag text of the rOVUR heartbeat for a track status.
std::string rovurFlagText(const std::string& trackStatus);

// The standard RMonitor forms: $F,laps_to_go,"time_to_go","time_of_day","race_time","flag"
// with times as HH:MM:SS, 9999 laps to go when the session has no lap count, and the flag
// in six characters, mixed case, padded with blanks.
std::string rovurHeartbeatStandard(const model::TSessionInfo& s);
std::string rmonitorFlag(const std::string& trackStatus);

} // namespace pitwire::feeds

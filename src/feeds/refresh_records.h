#pragma once
// The records of a refresh's start and of a new session: the eRP greeting "$V" that opens
// every full refresh, and the new-session records (eRP "$H¦U¦" with start values, rOVUR
// "$I" then "$B" 999). Model values in, one line (or a block of lines) out.
#include "util/clock.h"

#include <string>

namespace pitwire::feeds {

// The eRP greeting "$V¦N¦1¦<preamble>¦1¦0¦<attribution><tail>".
std::string erpGreeting(const std::string& preamble, const std::string& attribution, const std::string& tail);

std::string erpNewSession(const util::Clock& clock);
std::string rovurNewSessionBlock(const util::Clock& clock);
// The standard RMonitor form: the run number within 1 .. 99.
std::string rovurNewSessionBlockStandard(const util::Clock& clock);

} // namespace pitwire::feeds

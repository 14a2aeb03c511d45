#pragma once
// Track records: eRP "$T¦U¦" with its sections, and the rOVUR block of "$E" TRACKNAME,
// "$E" TRACKLENGTH and "$T", sent as one text.
#include "model/scoring_model.h"

#include <string>

namespace pitwire::feeds {

// A section length in inches (miles x 63360, cut toward zero); a length that is a whole
// number of inches up to binary rounding keeps its last inch.
int64_t sectionInches(double miles);
std::string erpTrack(const model::TSessionInfo& s, const model::TTrack& t);
std::string rovurTrackBlock(const model::TSessionInfo& s, const model::TTrack& t);

} // namespace pitwire::feeds

#pragma once
// The virtual timing lines laid over the lap at equal spacing, the sections between them,
// and the four special sections around the pit lane (LAP, PIT, L4, L3), built from the
// Track tab's settings and the track length.
#include "model/scoring_model.h"

#include <optional>
#include <string>

namespace pitwire::track {

// The texts of the Track tab's boxes.
struct TrackSettings {
    std::string timeLines = "6";   // "# Timelines"
    std::string sft = "SFT";       // start/finish line on the track
    std::string sfp = "SFP";       // start/finish line in the pit lane
    std::string pitIn = "PI";
    std::string pitOut = "PO";
    std::string piLapDistPct = "0.9";
    std::string poLapDistPct = "0.1";
};

// Box texts the rebuild corrected, so the next rebuild reads them.
struct TrackCorrections {
    std::optional<std::string> timeLines;
    std::optional<std::string> piLapDistPct;
    std::optional<std::string> poLapDistPct;
};

// Most timing lines a track takes; more would slow every sample step for no use.
constexpr int kMaxTimeLines = 1000;

// A pit box's text as a lap fraction: a number from 0 to 1; nothing for any other text.
std::optional<double> lapFraction(const std::string& text);

// Rebuilds TimeLines, Sections, LapID and PitID of the track for a lap of trackLength
// miles. A "# Timelines" text that is no integer or below 1 keeps the current number
// (1 when there is none yet); above kMaxTimeLines it is cut to that. Pit fractions that are
// no lap fractions (no numbers, or outside 0 to 1, which would make pit road longer than
// the lap or of negative length) fall back to 0.90 and 0.10 with their boxes corrected.
TrackCorrections rebuildTrack(model::TTrack& track, double trackLength, const TrackSettings& settings);

} // namespace pitwire::track

#pragma once
// The simulator's disk telemetry file (.ibt): the block's header and variable catalogue, a
// disk sub-header (the session's start and end, its laps and the samples in the file), the
// session text, and the samples one after another. Read for the car's position on the earth
// against its lap fraction (Lat, Lon, LapDistPct) and the track the text names.
//
// The file is outside input: every offset, count and length is checked against the bytes
// there are, nothing is read outside them, and a file that does not hold what is needed is
// said so (why) rather than read in part.
#include "telemetry/block_source.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pitwire::telemetry {

struct GeoSample {
    double lapFraction = 0; // 0 .. 1
    double latitude = 0, longitude = 0; // degrees
};

struct IbtContents {
    bool ok = false;
    std::string why;        // what is wrong, when not ok
    int32_t trackId = 0;    // WeekendInfo: TrackID, TrackConfigName, TrackDisplayName
    std::string trackConfig, trackName;
    double trackMiles = 0;  // TrackLength, in miles (0: not given)
    std::vector<GeoSample> samples; // in file order (those with a position on the earth)
};

// At most this many samples are taken (some hours of a session at 60 a second).
inline constexpr size_t kIbtMostSamples = 2'000'000;

IbtContents readIbt(ByteView file);

} // namespace pitwire::telemetry

#pragma once
// A track's outline as the map draws it: points at equal steps of the lap fraction, from
// start/finish round in the direction of travel, in a square of side 1 (x to the east, y to
// the south, as a screen's), the track's shape kept (not stretched). Made from a lap's
// positions on the earth against its lap fraction (a disk telemetry file's Lat, Lon and
// LapDistPct), and kept per track: the simulator's track id and its configuration.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pitwire::track {

struct TrackShape {
    int32_t trackId = 0;
    std::string config;      // the configuration ("Grand Prix"); empty: the track has one
    std::string name;        // for people
    std::vector<std::array<double, 2>> points; // [i]: at lap fraction i / size(), x and y in 0 .. 1
    bool operator==(const TrackShape&) const = default;
};

struct EarthPoint {
    double lapFraction = 0, latitude = 0, longitude = 0;
};

inline constexpr size_t kShapePoints = 400;

// The outline from a run of samples: the lap that covers the most of the lap fraction (a lap
// runs from one wrap of the fraction to the next), averaged into kShapePoints steps, a step
// that no sample fell in put between its neighbours. None when no lap covers nine tenths of
// the fraction (*why says what was there).
std::optional<TrackShape> outlineOf(const std::vector<EarthPoint>& samples, std::string* why);

// The point of a shape at a lap fraction (between its two nearest points).
std::array<double, 2> pointAt(const TrackShape& s, double lapFraction);

} // namespace pitwire::track

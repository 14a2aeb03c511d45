#pragma once
// The stand-in's track as a place on the earth: a closed curve as long as the track, laid
// around a point of latitude and longitude, start/finish at lap fraction 0 and the cars
// going round it by lap fraction. The simulator's disk telemetry files give a lap's
// latitude and longitude this way; the stand-in's (--write-ibt) are made from it.
#include <utility>
#include <vector>

namespace pitwire::sim {

class TrackGeometry {
public:
    explicit TrackGeometry(double trackMiles);
    // Metres east and north of the track's middle at a lap fraction (0 .. 1, wrapped).
    std::pair<double, double> metres(double fraction) const;
    // Degrees of latitude and longitude there.
    std::pair<double, double> latLon(double fraction) const;
    double lengthMetres() const { return m_length; }
    static constexpr double kLatitude = 52.0712, kLongitude = -1.0163; // the track's middle

private:
    std::vector<std::pair<double, double>> m_points; // at equal arc lengths, closing on the first
    double m_length = 0;
};

} // namespace pitwire::sim

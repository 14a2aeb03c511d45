// The curve: a radius that varies round the middle (a few harmonics: two long straights, a
// tight end and a kink), scaled to the track's length and resampled at equal arc lengths so
// that a lap fraction is a fraction of the distance.
#include "track_geometry.h"

#include <algorithm>
#include <cmath>

namespace pitwire::sim {

namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr int kFine = 8192, kPoints = 2048;
std::pair<double, double> shape(double angle) {
    const double r = 1 + 0.32 * std::cos(2 * angle) + 0.12 * std::sin(3 * angle) + 0.05 * std::cos(5 * angle + 0.7);
    // Clockwise from the right-hand end, as most circuits are drawn.
    return {r * std::cos(angle) * 1.4, -r * std::sin(angle)};
}
} // namespace

TrackGeometry::TrackGeometry(double trackMiles) {
    std::vector<std::pair<double, double>> fine(kFine + 1);
    std::vector<double> along(kFine + 1, 0);
    for (int i = 0; i <= kFine; ++i) fine[static_cast<size_t>(i)] = shape(2 * kPi * i / kFine);
    for (size_t i = 1; i < fine.size(); ++i)
        along[i] = along[i - 1] + std::hypot(fine[i].first - fine[i - 1].first, fine[i].second - fine[i - 1].second);
    const double unitLength = along.back();
    m_length = std::max(100.0, trackMiles * 1609.344);
    const double scale = m_length / unitLength;
    m_points.resize(kPoints + 1);
    size_t j = 0;
    for (int k = 0; k <= kPoints; ++k) {
        const double want = unitLength * k / kPoints;
        while (j + 1 < along.size() && along[j + 1] < want) ++j;
        const size_t n = std::min(j + 1, along.size() - 1);
        const double span = along[n] - along[j], t = span > 0 ? (want - along[j]) / span : 0;
        m_points[static_cast<size_t>(k)] = {(fine[j].first + t * (fine[n].first - fine[j].first)) * scale,
                                            (fine[j].second + t * (fine[n].second - fine[j].second)) * scale};
    }
}

std::pair<double, double> TrackGeometry::metres(double fraction) const {
    double f = fraction - std::floor(fraction);
    const double at = f * kPoints;
    const size_t i = std::min(static_cast<size_t>(at), static_cast<size_t>(kPoints - 1));
    const double t = at - static_cast<double>(i);
    const auto& a = m_points[i];
    const auto& b = m_points[i + 1];
    return {a.first + t * (b.first - a.first), a.second + t * (b.second - a.second)};
}

std::pair<double, double> TrackGeometry::latLon(double fraction) const {
    const auto [east, north] = metres(fraction);
    constexpr double kEarth = 6371008.8; // mean radius, metres
    const double lat = kLatitude + north / kEarth * 180 / kPi;
    const double lon = kLongitude + east / (kEarth * std::cos(kLatitude * kPi / 180)) * 180 / kPi;
    return {lat, lon};
}

} // namespace pitwire::sim

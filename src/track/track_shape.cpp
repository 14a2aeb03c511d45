// The outline: each sample of the chosen lap projected on a plane about the lap's middle
// (east and north in metres), averaged per step of the fraction, the gaps filled, then fitted
// into the unit square with its proportions.
#include "track/track_shape.h"

#include <algorithm>
#include <cmath>

namespace pitwire::track {

namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr size_t kCoverageBins = 100;
} // namespace

std::optional<TrackShape> outlineOf(const std::vector<EarthPoint>& samples, std::string* why) {
    // The laps: a wrap is the fraction falling by more than half a lap.
    struct Lap {
        size_t from = 0, to = 0; // [from, to)
        size_t covered = 0;      // bins of the fraction it has samples in
    };
    std::vector<Lap> laps;
    Lap cur;
    for (size_t i = 0; i <= samples.size(); ++i) {
        if (i == samples.size() || (i > cur.from && samples[i].lapFraction < samples[i - 1].lapFraction - 0.5)) {
            cur.to = i;
            if (cur.to > cur.from) laps.push_back(cur);
            cur = Lap{i, i, 0};
        }
    }
    for (Lap& l : laps) {
        std::vector<bool> bin(kCoverageBins, false);
        for (size_t i = l.from; i < l.to; ++i)
            bin[std::min(kCoverageBins - 1, static_cast<size_t>(samples[i].lapFraction * kCoverageBins))] = true;
        l.covered = static_cast<size_t>(std::count(bin.begin(), bin.end(), true));
    }
    const auto best = std::max_element(laps.begin(), laps.end(), [](const Lap& a, const Lap& b) { return a.covered < b.covered; });
    if (best == laps.end() || best->covered < kCoverageBins * 9 / 10) {
        if (why)
            *why = "no lap in it covers nine tenths of the track (" + std::to_string(laps.size()) + (laps.size() == 1 ? " lap" : " laps") +
                   ", the most covered " + std::to_string(best == laps.end() ? 0 : best->covered) + " %)";
        return std::nullopt;
    }
    // East and north in metres about the lap's mean position.
    double lat0 = 0, lon0 = 0;
    for (size_t i = best->from; i < best->to; ++i) lat0 += samples[i].latitude, lon0 += samples[i].longitude;
    const double n = static_cast<double>(best->to - best->from);
    lat0 /= n;
    lon0 /= n;
    constexpr double kEarth = 6371008.8;
    const double perLat = kEarth * kPi / 180, perLon = perLat * std::cos(lat0 * kPi / 180);
    std::vector<std::array<double, 2>> sum(kShapePoints, {0, 0});
    std::vector<int> count(kShapePoints, 0);
    for (size_t i = best->from; i < best->to; ++i) {
        const size_t k = std::min(kShapePoints - 1, static_cast<size_t>(std::lround(samples[i].lapFraction * kShapePoints)) % kShapePoints);
        sum[k][0] += (samples[i].longitude - lon0) * perLon;
        sum[k][1] -= (samples[i].latitude - lat0) * perLat; // (south is down)
        ++count[k];
    }
    std::vector<std::array<double, 2>> pts(kShapePoints);
    std::vector<size_t> known;
    for (size_t k = 0; k < kShapePoints; ++k)
        if (count[k] > 0) {
            pts[k] = {sum[k][0] / count[k], sum[k][1] / count[k]};
            known.push_back(k);
        }
    // A step without a sample: between the known steps either side of it, round the lap.
    for (size_t j = 0; j < known.size(); ++j) {
        const size_t a = known[j], b = known[(j + 1) % known.size()];
        const size_t gap = (b + kShapePoints - a) % kShapePoints;
        for (size_t s = 1; s < gap; ++s) {
            const double t = static_cast<double>(s) / static_cast<double>(gap);
            pts[(a + s) % kShapePoints] = {pts[a][0] + t * (pts[b][0] - pts[a][0]), pts[a][1] + t * (pts[b][1] - pts[a][1])};
        }
    }
    double minX = pts[0][0], maxX = minX, minY = pts[0][1], maxY = minY;
    for (const auto& p : pts) {
        minX = std::min(minX, p[0]), maxX = std::max(maxX, p[0]);
        minY = std::min(minY, p[1]), maxY = std::max(maxY, p[1]);
    }
    const double side = std::max(maxX - minX, maxY - minY);
    if (!(side > 1)) { // (a lap in one spot)
        if (why) *why = "its lap does not move over the earth";
        return std::nullopt;
    }
    TrackShape shape;
    const double padX = (side - (maxX - minX)) / 2, padY = (side - (maxY - minY)) / 2;
    for (auto& p : pts) p = {(p[0] - minX + padX) / side, (p[1] - minY + padY) / side};
    shape.points = std::move(pts);
    return shape;
}

std::array<double, 2> pointAt(const TrackShape& s, double lapFraction) {
    if (s.points.empty()) return {0.5, 0.5};
    const double f = lapFraction - std::floor(lapFraction);
    const double at = f * static_cast<double>(s.points.size());
    const size_t i = static_cast<size_t>(at) % s.points.size();
    const auto& a = s.points[i];
    const auto& b = s.points[(i + 1) % s.points.size()];
    const double t = at - std::floor(at);
    return {a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1])};
}

} // namespace pitwire::track

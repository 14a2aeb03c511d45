#include "telemetry/crossing.h"
#include "util/checked.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pitwire::telemetry {

namespace {
// Raises the event; false when the handler failed.
bool raise(const CrossingHandler& h, int32_t carIDX) {
    if (!h) return true;
    try {
        h(carIDX);
        return true;
    } catch (...) {
        return false;
    }
}
} // namespace

void QuietSteps::refresh(const model::TTrack& track, size_t cars) {
    const auto& lines = track.TimeLines;
    bool changed = lines.size() != m_pct.size();
    m_pct.resize(lines.size());
    bool rising = !lines.empty();
    for (size_t k = 0; k < lines.size(); ++k) {
        changed |= m_pct[k] != lines[k].lapdistpct;
        m_pct[k] = lines[k].lapdistpct;
        // written so that a fraction that is not a number also ends the quick way
        if (k > 0 && !(m_pct[k - 1] < m_pct[k])) rising = false;
    }
    m_rising = rising;
    constexpr Between unknown{std::numeric_limits<double>::quiet_NaN(), 0};
    if (changed) std::fill(m_between.begin(), m_between.end(), unknown);
    if (m_between.size() < cars) m_between.resize(cars, unknown);
}

bool QuietSteps::seek(int32_t carIDX, double p, double c) {
    if (!m_rising) return false;
    const size_t h = static_cast<size_t>(std::upper_bound(m_pct.begin(), m_pct.end(), p) - m_pct.begin());
    constexpr double inf = std::numeric_limits<double>::infinity();
    Between& w = m_between[static_cast<size_t>(carIDX)];
    w.below = h > 0 ? m_pct[h - 1] : -inf;
    w.above = h < m_pct.size() ? m_pct[h] : inf;
    return w.below <= p && c < w.above && c != w.below;
}

void CalculateCrossing(const CarPrevState& prev, model::TCarInfo& car, const CrossingContext& ctx,
                       const CrossingHandler& onCrossing) {
    const double p = prev.liveLapDistPct;
    double c = car.liveLapDistPct;
    const double Ep = prev.liveEstTime, Ec = car.liveEstTime;
    const double dt = ctx.ST - ctx.prevST;
    if (dt <= 0) return;
    // The simulator writes -1 for a car that is not in the world (towed, leaving, not yet
    // placed). That is no move along the lap: taking its absolute value as a wrap, as a small
    // negative fraction is taken, would report a start/finish crossing that never happened.
    if (c <= kNotInWorld) return;
    double delta = c - p;
    bool wrapped = false;
    if (delta < 0) {
        if (c < 0.1 && p > 0.9) {
            if (c < 0) {
                c = std::fabs(c);
                car.liveLapDistPct = static_cast<float>(c);
            }
            delta = 1 - (p - c);
            wrapped = true;
            car.LapStatus = car.liveOnPitRoad ? "P" : "T";
        } else {
            return; // the car went backwards
        }
    }
    // Back in the world (after a tow, in its pit box or on the grid): where it reappears is
    // no distance driven and crosses no line; only pit road can have changed.
    const bool reappeared = p <= kNotInWorld;
    if (!reappeared) QuietSteps::setSpeed(car, delta, ctx);

    const model::TTrack& track = *ctx.track;
    const auto nSections = static_cast<int32_t>(track.Sections.size());
    const bool pitSection = track.PitID >= 0 && track.PitID < nSections;
    // Pit-road entry and exit are reported at this sample's time, at the pit section's lines.
    auto pitEvent = [&](const std::string& label, const char* status) {
        car.LaptimeAtLine = Ec;
        car.ElapsedTimeAtLine = ctx.ST;
        car.LastLineID = -1;
        car.LastLineLabel = label;
        car.Status = status;
        raise(onCrossing, car.CarIDX);
    };
    if (!prev.liveOnPitRoad && car.liveOnPitRoad) {
        car.LapStatus = "P";
        if (car.LastPit < car.Lap + 1) ++car.numPits;
        car.LastPit = car.Lap + 1;
        if (pitSection) pitEvent(track.Sections[static_cast<size_t>(track.PitID)].startlinelabel, "In Pit");
    } else if (prev.liveOnPitRoad && !car.liveOnPitRoad) {
        if (car.LastPit < car.Lap) ++car.numPits;
        car.LastPit = car.Lap;
        if (pitSection) pitEvent(track.Sections[static_cast<size_t>(track.PitID)].endlinelabel, "Running");
    }

    if (reappeared) return;
    const auto& lines = track.TimeLines;
    if (wrapped) {
        if (c > 0 && p < 1) {
            car.LaptimeAtLine = Ec + (Ep - Ec) * c / delta;
            car.ElapsedTimeAtLine = ctx.prevST + dt * (1 - p) / delta;
            car.LastLineID = 0;
            const bool lapSection = track.LapID >= 0 && track.LapID < nSections;
            if (lapSection && car.liveOnPitRoad)
                car.LastLineLabel = track.Sections[static_cast<size_t>(track.LapID)].endlinelabel;
            else if (!lines.empty())
                car.LastLineLabel = lines[0].name;
            car.ElapsedTime = util::truncOr<int32_t>((ctx.ST - Ec) * 10000, 0);
            raise(onCrossing, car.CarIDX);
        } else if (c == 0) {
            car.LaptimeAtLine = Ec;
            car.ElapsedTimeAtLine = ctx.ST;
            car.LastLineID = 0;
            if (!lines.empty()) car.LastLineLabel = lines[0].name;
            raise(onCrossing, car.CarIDX);
        }
        return;
    }

    QuietSteps::setLapStart(prev, car, ctx);
    const size_t n = lines.size();
    if (n == 0) return;
    // Every line is tested for every moving car, so the tests are combined without
    // branches; only a crossing (rare) takes one.
    double before = lines[n - 1].lapdistpct; // the line before line 0 is the last one
    for (size_t k = 0; k < n; ++k) {
        const double Lk = lines[k].lapdistpct;
        const bool crossed = (Lk < c) & (p < Lk) & (before < p);
        const bool exactly = c == Lk;
        before = Lk;
        if (!(crossed | exactly)) continue;
        if (crossed) {
            car.LaptimeAtLine = Ec + (Ep - Ec) * (c - Lk) / delta;
            car.ElapsedTimeAtLine = ctx.prevST + dt * (Lk - p) / delta;
            car.LastLineID = static_cast<int32_t>(k);
            car.LastLineLabel = lines[k].name;
            raise(onCrossing, car.CarIDX);
        } else {
            car.LaptimeAtLine = Ec;
            car.ElapsedTimeAtLine = ctx.ST;
            car.LastLineID = static_cast<int32_t>(k);
            car.LastLineLabel = lines[k].name;
            if (!raise(onCrossing, car.CarIDX)) return;
        }
    }
}

} // namespace pitwire::telemetry

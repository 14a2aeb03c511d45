// How the stand-in's cars move: their pace, their estimated lap time, the exact time each
// crosses a line, and their way through pit road and its box.
#include "world.h"
#include "world_detail.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace pitwire::sim {

using namespace detail;

double World::targetRate(const SimCar& c) const {
    using P = SimCar::Pit;
    if (!c.inWorld || m_state == 1 || m_state == 2) return 0;
    if (c.pit == P::Stopped || c.pit == P::Parked) return 0;
    if (c.pit == P::ToBox || c.pit == P::ToExit) return 1.0 / (m_paceLap * 2.4);
    const double prof = profile(c.fraction());
    if (m_state == 3) return 1.0 / (m_paceLap * 1.7 * prof);
    if (c.finished || m_state == 6) return 1.0 / (c.baseLap * 2.0 * prof);
    if (m_control == kFlagRed) return 1.0 / (m_paceLap * 4.0 * prof);
    const bool caution = m_control == kFlagCaution || (m_cautionStart >= 0 && m_time < m_cautionEnd);
    if (caution) return 1.0 / (m_paceLap * 1.6 * prof);
    return 1.0 / (c.baseLap * c.lapFactor * prof);
}

double World::estTime(const SimCar& c) const {
    const double f = c.fraction();
    const double ref = c.isPace ? m_paceLap : c.baseLap;
    return ref * (f + kProfileA * (1 - std::cos(2 * kPi * kProfileK * f)) / (2 * kPi * kProfileK));
}

void World::recordLine(const SimCar& c, double x0, double x1, double t0, double r0, double r1) {
    if (!(x1 > x0)) return;
    const int n = m_cfg.timelines;
    // Events of this tick in the order the car meets them.
    struct Hit {
        double x;
        int k;
    };
    std::vector<Hit> hits;
    for (int k = 0; k < n; ++k) {
        const double f = static_cast<double>(k) / n;
        double pt = passPoint(x0, f);
        while (pt <= x1) {
            hits.push_back({pt, k});
            pt += 1.0;
        }
    }
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.x < b.x; });
    for (const Hit& h : hits) {
        GroundTruthEvent e;
        e.carIdx = c.idx;
        e.lap = static_cast<int>(std::floor(h.x + 1e-12)) + 1;
        e.line = std::to_string(h.k);
        e.sessionTime = t0 + timeToCover(h.x - x0, r0, r1, m_dt);
        m_truth.push_back(e);
    }
}

void World::putInPitBox(SimCar& c, double stopSeconds, bool entersPitRoad) {
    // The next pit box ahead: a car never goes back in laps.
    const double box = passPoint(c.progress, kPitBox);
    c.progress = box - 1.0 >= c.progress ? box - 1.0 : box;
    c.lapHigh = std::max(c.lapHigh, c.progress);
    c.inWorld = true;
    c.rate = 0;
    c.pit = SimCar::Pit::Stopped;
    c.stopUntil = m_time + stopSeconds;
    c.onPitRoad = true;
    // A car back in the world is on pit road now; one that first appears never entered it.
    if (entersPitRoad) m_truth.push_back({c.idx, c.lap(), "PI", m_time + m_dt});
}

void World::moveCar(SimCar& c) {
    using P = SimCar::Pit;
    const double t0 = m_time, t1 = m_time + m_dt;
    if (c.left) return;
    if (!c.inWorld) {
        if (c.returnAt >= 0 && m_run >= c.returnAt) {
            c.returnAt = -1;
            event(c.idx, "return");
            putInPitBox(c, 10, true);
        }
        return;
    }
    if (c.pit == P::Stopped && t1 >= c.stopUntil) c.pit = P::ToExit;
    const double x0 = c.progress;
    double r0 = c.rate, r1;
    if (m_run < c.spinUntil) {
        r0 = r1 = kSpinBackRate;
    } else if (m_run < c.standUntil || m_run < c.haltUntil) {
        r0 = r1 = 0;
    } else {
        double target = targetRate(c);
        // Race control's scenario: crawling, or off the track on the grass.
        if (m_run < c.slowUntil) target *= 0.3;
        if (m_run < c.offUntil) target *= 0.6;
        if (target > 0) {
            std::normal_distribution<double> noise(0.0, 0.002);
            target *= 1.0 + noise(m_rng);
        }
        if (c.pit == P::Stopped || c.pit == P::Parked || target == 0) r0 = std::max(0.0, r0);
        r1 = r0 + (target - r0) * (1 - std::exp(-m_dt / kResponseSeconds));
        if (target == 0 && r1 < 1e-7) r1 = 0;
    }
    double x1 = x0 + m_dt * (r0 + r1) / 2;
    if (c.pit == P::ToBox && passes(x0, x1, kPitBox)) {
        // Stops at the box within this tick: the rest of the tick stands still.
        x1 = passPoint(x0, kPitBox);
        r1 = 0;
        c.pit = c.isPace ? P::Parked : P::Stopped;
        std::uniform_real_distribution<double> stop(8, 20);
        c.stopUntil = c.isPace ? std::numeric_limits<double>::infinity() : t1 + stop(m_rng);
        if (c.swapPending) swapDriver(c, t1);
        recordLine(c, x0, x1, t0, r0, r0); // (the lines before the box, at the speed it had)
    } else {
        recordLine(c, x0, x1, t0, r0, r1);
    }
    c.rate = r1;
    // Start/finish crossings into a lap not started before: laps, lap times, leader, finish.
    if (x1 > c.lapHigh && std::floor(x1) > std::floor(c.lapHigh)) {
        const double m = std::floor(c.lapHigh) + 1;
        const double tc = t0 + timeToCover(m - x0, r0, r1, m_dt);
        c.lapHigh = x1;
        if (c.lap() >= 1 && c.lastCross > 0 && !c.finished) {
            c.lastLapTime = tc - c.lastCross;
            if (c.bestLapTime < 0 || c.lastLapTime < c.bestLapTime) {
                c.bestLapTime = c.lastLapTime;
                c.bestLapNum = static_cast<int>(m);
            }
        }
        c.lastCross = tc;
        c.crossedThisTick = true;
        std::uniform_real_distribution<double> u(0.996, 1.006);
        c.lapFactor = u(m_rng);
        if (!c.isPace) m_resultsChanged = true;
        if ((m_state == 5 || m_state == 6) && !c.finished && !c.isPace) finish(c, tc);
    }
    c.lapHigh = std::max(c.lapHigh, x1);
    c.progress = x1;
    if (!c.pendingWhat.empty() && passes(x0, x1, c.pendingAt)) {
        // At the end of this tick, just past the fraction.
        carAction(c, std::exchange(c.pendingWhat, std::string()), t1);
        if (!c.inWorld) return;
    }
    // Pit road.
    const bool raceStop = !c.isPace && c.pitLap > 0 && c.lap() >= c.pitLap && m_state == 4 &&
                          current().kind == "race";
    if (c.pit == P::None && passes(x0, x1, kPitEntry) &&
        ((c.isPace && m_state == 3) || raceStop || (c.forcePit && m_state >= 3))) {
        c.pit = P::ToBox;
        c.onPitRoad = true;
        c.forcePit = false;
        m_truth.push_back({c.idx, c.lap(), "PI", t1});
    } else if (c.pit == P::ToExit && passes(x0, x1, kPitExit)) {
        c.pit = P::None;
        c.onPitRoad = false;
        c.pitLap = -1;
        m_truth.push_back({c.idx, c.lap(), "PO", t1});
    }
    // Engine, gear and steering follow the speed along the lap.
    const double mph = r1 * m_cfg.trackMiles * 3600.0;
    if (r1 <= 0) {
        c.rpm = 900;
        c.gear = r1 < 0 ? -1 : 0;
    } else {
        c.gear = std::clamp(1 + static_cast<int>(mph / 32.0), 1, 6);
        const double inGear = std::fmod(mph, 32.0) / 32.0;
        c.rpm = static_cast<float>(4200 + 3600 * inGear);
        c.steer = static_cast<float>(0.35 * std::cos(2 * kPi * kProfileK * c.fraction()));
    }
}

} // namespace pitwire::sim

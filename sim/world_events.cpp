// The scenario's events carried out in the world (flags, spins, tows, pit stops, cars that
// leave, join or drop, pauses and rewinds), each stated in the ground truth.
#include "world.h"
#include "world_detail.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace pitwire::sim {

using namespace detail;

void World::event(int carIdx, const std::string& what) {
    const int lap = carIdx >= 0 ? m_cars[static_cast<size_t>(carIdx)].lap() : 0;
    m_truth.push_back({carIdx, lap, what, m_time});
}

void World::finish(SimCar& c, double at) {
    c.finished = true;
    c.finishLaps = c.lapsCompleted();
    c.finishCross = at;
    m_truth.push_back({c.idx, c.finishLaps, "finish", at});
}

SimCar* World::carFor(const ScenarioEvent& e) {
    const int idx = static_cast<int>(numberOf(e.args.at(0)));
    if (idx < 0 || static_cast<size_t>(idx) >= m_cars.size() || m_cars[static_cast<size_t>(idx)].isPace ||
        m_cars[static_cast<size_t>(idx)].left) {
        char at[32];
        std::snprintf(at, sizeof at, "%.3f", e.at);
        m_messages.push_back(e.what + " at " + at + " s: there is no car " + e.args.at(0) + " to take it; skipped");
        return nullptr;
    }
    return &m_cars[static_cast<size_t>(idx)];
}

void World::carAction(SimCar& c, const std::string& what, double when) {
    if (what == "offtrack") {
        // Off the track for a while, at a slower pace, then back on.
        c.offUntil = m_run + c.pendingFor;
    } else if (what == "stop") {
        // Stands on the track at once (a car that hit something), then drives on.
        c.haltUntil = m_run + c.pendingFor;
        c.rate = 0;
    } else if (what == "spin") {
        c.spinUntil = m_run + kSpinSlideSeconds;
        c.standUntil = c.spinUntil + kSpinStandSeconds;
        c.rate = 0;
    } else { // leave, tow, drop
        c.inWorld = false;
        c.onPitRoad = false;
        c.pit = SimCar::Pit::None;
        c.rate = 0;
        if (what == "tow") c.returnAt = m_run + kTowSeconds;
        if (what == "drop") {
            c.left = true;
            m_resultsChanged = true;
        }
    }
    m_truth.push_back({c.idx, c.lap(), what, when});
}

void World::apply(const ScenarioEvent& e) {
    if (e.what == "session") {
        // The first session starts the run, whatever time its event gives.
        if (m_sessionEvents++ == 0) return;
        endSession();
        if (m_sessionIndex + 1 < m_sessions.size()) {
            m_uniqueId += 1 + static_cast<int>(m_rng() % 1000);
            beginSession(m_sessionIndex + 1);
        }
    } else if (e.what == "flag" && e.args.size() == 2) {
        if (SimCar* c = carFor(e)) {
            static const std::pair<const char*, int> kCarFlags[] = {
                {"black", kFlagBlack}, {"meatball", kFlagRepair}, {"dq", kFlagDisqualify}, {"clear", 0}};
            for (const auto& [name, value] : kCarFlags)
                if (e.args[1] == name) c->carFlags = value;
            event(c->idx, "flag " + e.args[1]);
        }
    } else if (e.what == "offtrack" || e.what == "stop") {
        if (SimCar* c = carFor(e)) {
            // Options after the car: "at FRACTION", "for SECONDS" (an off track lasts 2 s unless told).
            double at = -1, seconds = 2;
            for (size_t i = 1; i + 1 < e.args.size(); i += 2)
                (e.args[i] == "at" ? at : seconds) = numberOf(e.args[i + 1]);
            c->pendingFor = seconds;
            if (at >= 0) {
                c->pendingWhat = e.what;
                c->pendingAt = at;
            } else {
                carAction(*c, e.what, m_time);
            }
        }
    } else if (e.what == "slow") {
        if (SimCar* c = carFor(e)) {
            c->slowUntil = m_run + numberOf(e.args.at(2));
            event(c->idx, "slow");
        }
    } else if (e.what == "swap") {
        // The team's next driver takes over when the car next stands in its box.
        if (SimCar* c = carFor(e)) {
            c->forcePit = true;
            c->swapPending = true;
        }
    } else if (e.what == "incident") {
        if (SimCar* c = carFor(e)) {
            const int points = static_cast<int>(numberOf(e.args.at(1)));
            c->incidents += points;
            c->driverIncidents += points;
            m_resultsChanged = true; // a new text version with the counts
            m_textTruth.push_back({c->idx, c->lap(), "incident " + std::to_string(points), 0});
        }
    } else if (e.what == "flag") {
        static const std::pair<const char*, int> kControl[] = {
            {"green", 0},          {"yellow", kFlagYellow}, {"caution", kFlagCaution}, {"red", kFlagRed},
            {"crossed", kFlagCrossed}, {"white", kFlagWhite | kFlagGreen}, {"checkered", kFlagCheckered}};
        for (const auto& [name, value] : kControl)
            if (e.args.at(0) == name) m_control = value;
        m_controlSince = m_time;
        event(-1, "flag " + e.args.at(0));
        if (m_control == 0) m_greenAt = m_time; // a restart shows the go light again
    } else if (e.what == "spin" || e.what == "leave" || e.what == "tow" || e.what == "drop") {
        if (SimCar* c = carFor(e)) {
            // "at F": when the car next passes lap fraction F.
            if (e.args.size() == 3) {
                c->pendingWhat = e.what;
                c->pendingAt = numberOf(e.args[2]);
            } else {
                carAction(*c, e.what, m_time);
            }
        }
    } else if (e.what == "return") {
        if (SimCar* c = carFor(e)) {
            if (c->inWorld) return;
            c->returnAt = -1;
            event(c->idx, "return");
            putInPitBox(*c, 10, true);
        }
    } else if (e.what == "pit") {
        if (SimCar* c = carFor(e)) c->forcePit = true;
    } else if (e.what == "join") {
        if (m_cars.size() >= static_cast<size_t>(kMaxCars)) {
            char at[32];
            std::snprintf(at, sizeof at, "%.3f", e.at);
            m_messages.push_back(std::string("join at ") + at + " s: no free car index below 64; skipped");
            return;
        }
        SimCar c = makeCar(static_cast<int>(m_cars.size()));
        c.number = std::to_string(100 + c.idx);
        // Odd session text: the driver who joins has a carriage return in the name and a tab
        // in the team, which the feeds must send as spaces.
        if (const size_t blank = c.userName.find(' '); blank != std::string::npos) c.userName[blank] = '\r';
        c.teamName += "\tRacing";
        c.qualPos = static_cast<int>(m_cars.size());
        c.progress = c.lapHigh = kPitBox - 1.0;
        c.pitLap = -1;
        m_cars.push_back(c);
        event(c.idx, "join");
        putInPitBox(m_cars.back(), 5, false);
        m_resultsChanged = true;
    } else if (e.what == "pause") {
        m_pauseUntil = m_run + numberOf(e.args.at(0));
        event(-1, "pause");
    } else if (e.what == "rewind") {
        // The clock jumps back; nothing moves in that step (a replay jumping back moves the
        // cars with it, so no car drives anywhere in it).
        m_time = std::max(0.0, m_time - numberOf(e.args.at(0)));
        m_rewound = true;
        event(-1, "rewind");
    } else if (e.what == "status-drop") {
        m_statusDropUntil = m_run + numberOf(e.args.at(0));
        event(-1, "status=0");
    } else if (e.what == "invalid") {
        m_invalidUntil = m_run + numberOf(e.args.at(0));
        event(-1, "state=0");
    }
}

void World::runEvents() {
    const auto& ev = m_cfg.scenario.events;
    while (m_nextEvent < ev.size() && ev[m_nextEvent].at <= m_run + 1e-9) apply(ev[m_nextEvent++]);
}

} // namespace pitwire::sim

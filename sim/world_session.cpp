// The stand-in's sessions, one after another as the scenario lists them, and the state and
// flags of each as the simulator would set them.
#include "world.h"
#include "world_detail.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace pitwire::sim {

using namespace detail;

// Starts and ends the sessions and steps the running one through its states and flags. A "session"
// event calls endSession before beginSession, and that order matters: the results stored at the
// end of qualifying set the grid of a later race. In updateState a race goes from 1, through 2 if
// it has a warmup, to 3 and 4, while other sessions go from 1 straight to 4; 5 and 6 follow the
// checkered flag. Waits are measured on m_time, which restarts with each session.
void World::beginSession(size_t index) {
    m_sessionIndex = index;
    SimSession& s = m_sessions[index];
    m_sessionNum = s.num;
    // A qualifying run here sets the grid of what follows.
    if (s.kind == "race") {
        // Searched from the back, so of several qualifying sessions numbered below the race, the
        // one listed last counts.
        for (auto it = m_sessions.rbegin(); it != m_sessions.rend(); ++it) {
            if (it->num >= s.num || it->kind != "qualify" || !it->live || it->results.empty()) continue;
            int pos = 1;
            for (const SimSession::Row& r : it->results) {
                SimCar& c = m_cars[static_cast<size_t>(r.carIdx)];
                c.qualPos = pos++;
                c.qualTime = r.fastestTime;
                c.qualLap = r.fastestLap;
            }
            // Places carry on from the last row: three rows take 1 to 3, and the first car without
            // one gets 4, in index order.
            for (SimCar& c : m_cars) // cars without a time start behind
                if (!c.isPace && std::none_of(it->results.begin(), it->results.end(),
                                              [&](const SimSession::Row& r) { return r.carIdx == c.idx; }))
                    c.qualPos = pos++;
            break;
        }
    }
    if (s.trackMiles > 0.05 && s.trackMiles != m_cfg.trackMiles) {
        // Another track: the same field, its laps scaled to the new length.
        const double scale = s.trackMiles / m_cfg.trackMiles;
        // The scale is taken from the old length, so it must be worked out before this. From 2 to
        // 3 miles it is 1.5, and an 80 s lap becomes 120 s.
        m_cfg.trackMiles = s.trackMiles;
        m_paceLap *= scale;
        for (SimCar& c : m_cars) {
            c.baseLap *= scale;
            // Runs after the grid was set, so times just copied from qualifying are scaled too.
            c.qualTime *= scale;
        }
        m_otherTrack = !m_otherTrack;
        event(-1, "track=" + std::to_string(s.trackMiles));
    }
    // Set before the events below, so that they are stamped with the new session's time.
    m_time = 0;
    placeOnGrid();
    m_resultsChanged = true;
    event(-1, "session=" + std::to_string(s.num) + " " + s.kind);
    event(-1, "state=1");
}

void World::endSession() {
    SimSession& s = m_sessions[m_sessionIndex];
    if (s.live) s.results = liveResults();
}

double World::timeRemaining() const {
    const SimSession& s = current();
    if (s.timeLimit <= 0) return 604800.0; // a session over laps has no time limit
    return std::max(0.0, s.timeLimit - m_time);
}

// Masks the state for readers only; updateState works on m_state and goes on meanwhile.
int World::state() const { return m_run < m_invalidUntil ? 0 : m_state; }

void World::setState(int state) {
    // Setting the same state again must not restart m_stateSince, from which the waits are
    // counted.
    if (state == m_state) return;
    m_state = state;
    m_stateSince = m_time;
    event(-1, "state=" + std::to_string(state));
}

void World::updateState() {
    const std::vector<int> order = raceOrder();
    const SimCar* leader = order.empty() ? nullptr : &m_cars[static_cast<size_t>(order.front())];
    const SimSession& s = current();
    const bool race = s.kind == "race";
    // Starts from the flags in force, so a state that decides nothing this tick leaves them as
    // they are.
    int flags = m_flags;
    switch (m_state) {
    case 1:
        if (m_time - m_stateSince >= kGetInCarSeconds) {
            if (!race) {
                setState(4);
                flags = kFlagGreen;
            } else {
                setState(s.warmup > 0 ? 2 : 3);
                // Reads m_state after setState has changed it: without a warmup it is already 3
                // and the start lights begin.
                flags = m_state == 3 ? kFlagOneLapToGreen | kStartHidden : 0;
            }
        }
        break;
    case 2:
        if (m_time - m_stateSince >= s.warmup) {
            setState(3);
            flags = kFlagOneLapToGreen | kStartHidden;
        }
        break;
    case 3: {
        if (leader) {
            setState(4);
            m_greenAt = m_time;
            flags = kFlagGreen | kStartGo;
            break;
        }
        // The start lights as the field nears the line.
        double front = -1;
        for (const SimCar& c : m_cars)
            if (!c.isPace && !c.left) front = std::max(front, c.progress);
        // Before the line progress is negative: -0.05 shows hidden, -0.02 ready and -0.005 set.
        flags = kFlagOneLapToGreen | (front > -0.01 ? kStartSet : front > -0.03 ? kStartReady : kStartHidden);
        break;
    }
    case 4: {
        const int done = leader ? leader->lapsCompleted() : 0;
        if (!race) {
            flags = kFlagGreen;
            if (s.timeLimit > 0 && m_time >= s.timeLimit) {
                setState(5);
                flags = kFlagCheckered;
                m_checkeredAt = m_time;
            }
            break;
        }
        // The test on m_cautionStart lets this caution begin once only; it then lasts 0.7 of a
        // pace lap, 70 s for a lap of 100 s.
        if (m_cautionLap > 0 && m_cautionStart < 0 && done >= m_cautionLap) {
            m_cautionStart = m_time;
            m_cautionEnd = m_time + 0.7 * m_paceLap;
        }
        const bool caution = m_cautionStart >= 0 && m_time < m_cautionEnd;
        // Race control's flag comes before the planned caution; 0 means it shows none.
        if (m_control != 0) {
            flags = m_control;
            if (m_control == kFlagCaution && m_time - m_controlSince < 5) flags |= kFlagCautionWaving;
            if (m_control == kFlagYellow) flags |= kFlagYellowWaving;
        } else if (caution) {
            flags = kFlagYellow | kFlagCaution | (m_time - m_cautionStart < 5 ? kFlagCautionWaving : 0);
        } else {
            flags = kFlagGreen | (m_greenAt >= 0 && m_time - m_greenAt < 3 ? kStartGo : 0);
        }
        // The end: after the laps, or on the leader's next lap once the time is up.
        bool last = false, over = false;
        if (s.laps > 0) {
            // In a 10-lap race, 9 laps done brings the white flag and 10 ends it.
            last = done == s.laps - 1;
            over = done >= s.laps;
        }
        if (s.timeLimit > 0 && m_time >= s.timeLimit) {
            // Kept from the first tick after time is up: with 20 laps done then, the race ends
            // when the leader completes 21.
            if (m_lapsAtTimeUp < 0) m_lapsAtTimeUp = done;
            last = true;
            over = over || done > m_lapsAtTimeUp;
        }
        if (last && m_control == 0) flags |= kFlagWhite;
        if (over) {
            setState(5);
            flags = kFlagCheckered;
            m_checkeredAt = m_time;
            // The leader takes the flag, and so does every car over the line after it in the
            // same tick.
            if (leader) {
                const double at = leader->lastCross;
                // moveCar finishes cars only in states 5 and 6, so crossings made while the state
                // was still 4 are caught here. With the leader over at 600.004, a car at 600.009
                // finishes too, but one at 600.001 has another lap to run.
                for (SimCar& c : m_cars)
                    if (!c.isPace && !c.left && !c.finished && (c.idx == leader->idx || (c.crossedThisTick && c.lastCross >= at)))
                        finish(c, c.lastCross);
            }
        }
        break;
    }
    case 5: {
        bool all = true;
        // Cars out of the world are not waited for, as they may never reach the line.
        for (const SimCar& c : m_cars)
            if (!c.isPace && !c.left && c.inWorld && !c.finished) all = false;
        // The time limit, 150 s for a pace lap of 100 s, keeps one stranded car from holding the
        // session in state 5.
        if (all || m_time - m_checkeredAt > 1.5 * m_paceLap) setState(6);
        break;
    }
    default:
        break;
    }
    // Only a change is recorded, so the truth holds one entry for each new set of flags, not one
    // per tick.
    if (flags != m_flags) {
        m_flags = flags;
        event(-1, hexFlags(flags));
    }
}

} // namespace pitwire::sim

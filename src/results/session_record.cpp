// A session's laps, its checkered flag and where each car took it.
#include "results/session_record.h"

#include <algorithm>
#include <cmath>

namespace pitwire::results {

namespace {
bool flagShown(const model::TSessionInfo& s) {
    constexpr int32_t kCheckeredFlag = 0x0001;
    return s.SessionState == model::irsdk_StateCheckered || s.SessionState == model::irsdk_StateCoolDown ||
           (s.SessionFlag & kCheckeredFlag) != 0;
}
} // namespace

void SessionRecord::metaFrom(const model::ScoringModel& m) {
    const model::TSessionInfo& s = m.session;
    if (s.SessionID != 0) m_meta.id = s.SessionID;
    m_meta.number = s.SessionNumber;
    m_meta.type = s.SessionType;
    m_meta.name = s.Name;
    m_meta.track = s.TrackName;
    m_meta.trackMiles = s.TrackLength;
    m_meta.date = s.DateTime;
    m_meta.kind = sessionKindOf(s.SessionType);
}

void SessionRecord::begin(const model::ScoringModel& m) {
    m_meta = {};
    metaFrom(m);
    m_begun = true;
    m_checkered = m_final = false;
    m_cars.clear();
    m_atFlag.clear();
    m_look.clear();
    m_laps.clear();
}

std::optional<FinalSession> SessionRecord::sampled(const model::ScoringModel& m) {
    const model::TSessionInfo& s = m.session;
    if (!s.SessionNumberKnown) return std::nullopt;
    std::optional<FinalSession> ended;
    const bool otherId = s.SessionID != 0 && m_meta.id != 0 && s.SessionID != m_meta.id;
    if (!m_begun || s.SessionNumber != m_meta.number || otherId) {
        // Another session: the one before ends as it stood, unless its end was seen.
        if (m_begun && !m_final && !m_laps.empty()) ended = current(true);
        begin(m);
    }
    if (m_meta.id == 0 && s.SessionID != 0) m_meta.id = s.SessionID;
    if (m_cars.size() < m.cars.size()) {
        m_cars.resize(m.cars.size());
        m_atFlag.resize(m.cars.size());
        m_look.resize(m.cars.size(), kUnseen);
    }
    const bool flag = flagShown(s), firstSight = flag && !m_checkered;
    const bool ending = !m_final && flag && s.SessionState == model::irsdk_StateCoolDown;
    // A sample looks at one group of the cars in turn (a car's last crossing, its time and lap
    // stand until its next one), at all of them when the flag is first seen or the session
    // ends; it looks at a car's lap count alone, the rest is read at its crossings.
    const size_t step = firstSight || ending ? 1 : static_cast<size_t>(m_groups);
    const size_t first = step == 1 ? 0 : static_cast<size_t>(m_turn);
    m_turn = (m_turn + 1) % m_groups;
    for (size_t i = first; i < m.cars.size(); i += step) {
        const model::TCarInfo& c = m.cars[i];
        const int32_t laps = std::max(0, c.liveLapsComplete);
        int32_t& look = m_look[i];
        if (look == laps || look == kIgnored) continue;
        look = laps;
        Car& car = m_cars[i];
        if (car.laps < 0) {
            if (!classifiable(m, i)) {
                look = kIgnored;
                continue;
            }
            // First seen: what it did before is not known lap by lap (its laps go to the
            // first stint, untimed).
            car.laps = laps;
            takeText(car.held, c);
            takeCrossing(car.held, c);
            takeStatus(car.held, c);
            drove(car);
            if (!car.stints.empty()) car.stints.back().laps = laps;
        } else if (laps != car.laps && !car.finished && !m_final) {
            // The driver who completed the lap is the one the text names now.
            takeText(car.held, c);
            takeStatus(car.held, c);
            drove(car);
            if (laps > car.laps) {
                m_laps.push_back({c.CarIDX, laps, c.liveLastLapTime > 0 ? c.liveLastLapTime : -1,
                                  c.ElapsedTime > 0 ? c.ElapsedTime / 10000.0 : -1});
                if (car.lapEnds.size() <= static_cast<size_t>(laps)) car.lapEnds.resize(static_cast<size_t>(laps) + 1, -1);
                car.lapEnds[static_cast<size_t>(laps)] = m_laps.back().crossing;
                if (!car.stints.empty()) {
                    Stint& st = car.stints.back();
                    st.laps += laps - car.laps;
                    const double t = m_laps.back().time;
                    if (t > 0) {
                        st.seconds += t;
                        if (st.bestLap < 0 || t < st.bestLap) st.bestLap = t;
                    }
                }
            }
            car.laps = laps;
            takeCrossing(car.held, c);
            // Past the flag (seen before this sample): this crossing takes it.
            if (m_checkered && laps > 0) finish(i);
        }
    }
    if (firstSight) {
        m_checkered = true;
        if (m_meta.kind == SessionKind::Race) {
            // The leader took the flag with its last crossing, and so did every car over the
            // line after it.
            const Car* leader = nullptr;
            for (const Car& car : m_cars) {
                if (car.laps <= 0 || car.held.lastCrossing < 0) continue;
                if (!leader || car.held.laps > leader->held.laps ||
                    (car.held.laps == leader->held.laps && car.held.lastCrossing < leader->held.lastCrossing))
                    leader = &car;
            }
            if (leader) {
                const double at = leader->held.lastCrossing;
                for (size_t i = 0; i < m_cars.size(); ++i)
                    if (m_cars[i].laps > 0 && m_cars[i].held.lastCrossing >= at) finish(i);
            }
        }
    }
    if (m_checkered && !m_final && (s.SessionState == model::irsdk_StateCoolDown || allFinished())) {
        m_final = true;
        metaFrom(m);
        // Those that did not take the flag: their status as the session ends.
        for (size_t i = 0; i < m_cars.size() && i < m.cars.size(); ++i)
            if (m_cars[i].laps >= 0 && !m_cars[i].finished) takeStatus(m_cars[i].held, m.cars[i]);
        if (!ended) return current(false);
        // (a session ended and the next one was over at once: the next one's turn comes)
    }
    return ended;
}

void SessionRecord::drove(Car& car) {
    const std::string& d = car.held.driver;
    if (d.empty()) return;
    if (std::find(car.drivers.begin(), car.drivers.end(), d) == car.drivers.end()) car.drivers.push_back(d);
    if (!car.stints.empty()) {
        // The stint's stops: those since it began (a stop that hands over ends the stint before).
        Stint& st = car.stints.back();
        st.pitStops = std::max(0, car.held.pitStops - car.pitsAtStint);
        if (st.driver == d) return;
    }
    Stint st;
    st.driver = d;
    st.firstLap = std::max(0, car.laps) + 1;
    car.stints.push_back(st);
    car.pitsAtStint = car.held.pitStops;
}

void SessionRecord::finish(size_t i) {
    Car& car = m_cars[i];
    if (car.finished) return;
    car.finished = true;
    Entry& e = m_atFlag[i];
    e = car.held;
    e.onPitRoad = false;
}

bool SessionRecord::allFinished() const {
    bool any = false;
    for (const Car& car : m_cars) {
        if (car.laps <= 0) continue;
        if (car.finished) {
            any = true;
            continue;
        }
        if (car.held.outReason.empty() && !car.held.disqualified) return false;
    }
    return any;
}

bool SessionRecord::textRead(const model::ScoringModel& m) {
    if (!m_begun || m.session.SessionNumber != m_meta.number) return false;
    bool changed = false;
    for (size_t i = 0; i < m_cars.size() && i < m.cars.size(); ++i) {
        if (m_look[i] == kIgnored) m_look[i] = kUnseen; // (a car the text names now is looked at again)
        if (m_cars[i].laps < 0 || !classifiable(m, i)) continue;
        const model::TCarInfo& c = m.cars[i];
        takeText(m_cars[i].held, c);
        if (!m_cars[i].finished) {
            // (the stop the new driver took over in goes to the stint it ends)
            takeStatus(m_cars[i].held, c);
            drove(m_cars[i]);
        }
        if (m_cars[i].finished) {
            Entry& e = m_atFlag[i];
            const Entry before = e;
            takeText(e, c);
            changed = changed || e.bestLap != before.bestLap || e.bestLapNumber != before.bestLapNumber ||
                      e.incidents != before.incidents || e.outReason != before.outReason || e.driver != before.driver;
        }
    }
    if (!m.session.SessionType.empty()) m_meta.type = m.session.SessionType, m_meta.kind = sessionKindOf(m_meta.type);
    if (!m.session.TrackName.empty()) m_meta.track = m.session.TrackName;
    return changed && m_final;
}

void SessionRecord::apply(std::vector<Entry>& entries) const {
    for (Entry& e : entries) {
        if (e.car < 0 || static_cast<size_t>(e.car) >= m_cars.size()) continue;
        const Car& car = m_cars[static_cast<size_t>(e.car)];
        if (car.finished) {
            const bool disqualified = e.disqualified;
            e = m_atFlag[static_cast<size_t>(e.car)];
            e.disqualified = e.disqualified || disqualified;
        }
        if (e.bestLapNumber >= 0 && static_cast<size_t>(e.bestLapNumber) < car.lapEnds.size())
            e.bestLapSetAt = car.lapEnds[static_cast<size_t>(e.bestLapNumber)];
        if (!car.drivers.empty()) e.drivers = car.drivers;
        if (!car.stints.empty()) e.stints = car.stints;
    }
}

std::vector<Entry> SessionRecord::entries() const {
    std::vector<Entry> v;
    for (size_t i = 0; i < m_cars.size(); ++i) {
        const Car& car = m_cars[i];
        if (car.laps < 0) continue;
        Entry e = car.finished ? m_atFlag[i] : car.held;
        e.drivers = car.drivers;
        e.stints = car.stints;
        if (e.bestLapNumber >= 0 && static_cast<size_t>(e.bestLapNumber) < car.lapEnds.size())
            e.bestLapSetAt = car.lapEnds[static_cast<size_t>(e.bestLapNumber)];
        v.push_back(std::move(e));
    }
    return v;
}

FinalSession SessionRecord::current(bool endedByChange) const {
    return {m_meta, entries(), m_laps, endedByChange};
}

SavedRecord SessionRecord::save(size_t lapsFrom) const {
    SavedRecord r;
    r.meta = m_meta;
    r.begun = m_begun;
    r.checkered = m_checkered;
    r.final = m_final;
    for (size_t i = 0; i < m_cars.size(); ++i) {
        const Car& c = m_cars[i];
        if (c.laps < 0) continue;
        SavedCar s;
        s.car = static_cast<int32_t>(i);
        s.laps = c.laps;
        s.finished = c.finished;
        s.held = c.held;
        if (c.finished) s.atFlag = m_atFlag[i];
        s.drivers = c.drivers;
        s.stints = c.stints;
        s.pitsAtStint = c.pitsAtStint;
        r.cars.push_back(std::move(s));
    }
    if (lapsFrom < m_laps.size()) r.laps.assign(m_laps.begin() + static_cast<std::ptrdiff_t>(lapsFrom), m_laps.end());
    return r;
}

void SessionRecord::restore(const SavedRecord& saved) {
    m_meta = saved.meta;
    m_begun = saved.begun;
    m_checkered = saved.checkered;
    m_final = saved.final;
    m_cars.clear();
    m_atFlag.clear();
    m_look.clear();
    m_turn = 0;
    m_laps = saved.laps;
    constexpr size_t kMaxCars = 1024; // (a car index past this is not the simulator's)
    for (const SavedCar& s : saved.cars) {
        if (s.car < 0 || static_cast<size_t>(s.car) >= kMaxCars) continue;
        const size_t i = static_cast<size_t>(s.car);
        if (m_cars.size() <= i) {
            m_cars.resize(i + 1);
            m_atFlag.resize(i + 1);
            m_look.resize(i + 1, kUnseen);
        }
        Car& c = m_cars[i];
        c.laps = s.laps;
        c.finished = s.finished;
        c.held = s.held;
        c.drivers = s.drivers;
        c.stints = s.stints;
        c.pitsAtStint = s.pitsAtStint;
        if (s.finished) m_atFlag[i] = s.atFlag;
        m_look[i] = s.laps;
    }
    for (const LapTime& l : m_laps) {
        if (l.car < 0 || static_cast<size_t>(l.car) >= m_cars.size() || l.lap < 0 || l.lap > 100000) continue;
        std::vector<double>& ends = m_cars[static_cast<size_t>(l.car)].lapEnds;
        if (ends.size() <= static_cast<size_t>(l.lap)) ends.resize(static_cast<size_t>(l.lap) + 1, -1);
        ends[static_cast<size_t>(l.lap)] = l.crossing;
    }
}

} // namespace pitwire::results

// The rules of race control's log, run car by car on each sample step.
#include "racelog/event_detector.h"

#include <algorithm>
#include <cmath>

namespace pitwire::racelog {

namespace {
constexpr double kCalmSeconds = 10;   // no slow event this long after a stop, an off track, the pits
constexpr float kMoved = 1e-6f;       // a lap fraction that changes less has not moved
constexpr double kPaceWeight = 0.2;   // the weight of a new lap's pace in the kept one
constexpr double kStill = 0.05;
constexpr double kAtPace = 0.9;       // at this share of its pace a car is at its pace (a slow event starts after)       // below this share of its pace a car is standing, not slow

struct FlagRow {
    uint32_t bit;
    const char* name;
};
constexpr FlagRow kCarFlags[] = {{flags::kBlack, "black"},
                                 {flags::kRepair, "meatball"},
                                 {flags::kDisqualify, "dq"},
                                 {flags::kFurled, "furled"},
                                 {flags::kBlue, "blue"}};
static_assert(std::size(kCarFlags) == 5);

bool racing(const model::TSessionInfo& s) { return s.SessionState == model::irsdk_StateRacing; }
bool underCaution(const model::TSessionInfo& s) {
    return (static_cast<uint32_t>(s.SessionFlag) &
            (flags::kCaution | flags::kCautionWaving | flags::kYellow | flags::kYellowWaving | flags::kRed)) != 0;
}
// In the world: on a surface, or where the block gives none, at a lap fraction.
bool inWorldNow(const model::TCarInfo& car) {
    return car.liveTrackSurface == surface::kUnknown ? car.liveLapDistPct >= 0
                                                     : car.liveTrackSurface != surface::kNotInWorld;
}
} // namespace

std::string sessionFlagName(uint32_t bits) {
    if (bits & flags::kCheckered) return "checkered";
    if (bits & flags::kRed) return "red";
    if (bits & (flags::kCaution | flags::kCautionWaving)) return "caution";
    if (bits & (flags::kYellow | flags::kYellowWaving)) return "yellow";
    if (bits & flags::kWhite) return "white";
    if (bits & flags::kGreen) return "green";
    return "none";
}

EventDetector::EventDetector(DetectorSettings settings) : m_settings(settings) {}

RaceEvent EventDetector::begin(EventKind kind, const model::TCarInfo* car, const model::TSessionInfo& s, double t) {
    RaceEvent e;
    e.id = m_nextId++;
    e.kind = kind;
    e.sessionNum = s.SessionNumber;
    e.time = t;
    if (car) {
        e.car = car->CarIDX;
        e.number = car->CarNumber;
        e.driver = car->UserName;
        e.carClass = car->ClassName;
        e.lap = car->liveLap;
        e.lapPct = std::max(0.0f, car->liveLapDistPct);
    }
    return e;
}

uint64_t EventDetector::openEvent(RaceEvent e, std::vector<RaceEvent>& out) {
    e.open = true;
    m_open.push_back(e);
    give(e, out);
    return e.id;
}

void EventDetector::end(uint64_t& id, double t, std::vector<RaceEvent>& out) {
    auto it = std::find_if(m_open.begin(), m_open.end(), [&](const RaceEvent& e) { return e.id == id; });
    id = 0;
    if (it == m_open.end()) return;
    RaceEvent e = std::move(*it);
    m_open.erase(it);
    e.open = false;
    e.endTime = t;
    if (e.kind == EventKind::PitStop) {
        e.value = e.pitEntry >= 0 ? t - e.pitEntry : 0;
    } else {
        e.value = t - e.time;
    }
    give(e, out);
}

void EventDetector::endLasting(CarState& st, double t, std::vector<RaceEvent>& out) {
    end(st.offTrack, t, out);
    end(st.stopped, t, out);
    end(st.slow, t, out);
    end(st.pit, t, out);
}

void EventDetector::reset(std::vector<RaceEvent>& out) {
    const double t = std::max(0.0, m_lastTime);
    for (CarState& st : m_cars) {
        endLasting(st, t, out);
        for (uint64_t& id : st.flagEvent) end(id, t, out);
    }
    m_cars.clear();
    m_open.clear();
    m_lastTime = -1;
    m_slotTime = -1;
    m_sessionFlag.clear();
    m_sessionCalm = -1;
    m_leader = -1;
    m_sessionBest = 0;
    m_classBest.clear();
}

void EventDetector::resume(const std::vector<RaceEvent>& log) {
    for (const RaceEvent& e : log) {
        m_nextId = std::max(m_nextId, e.id + 1);
        if ((e.kind != EventKind::SessionBest && e.kind != EventKind::ClassBest) || e.value <= 0) continue;
        const float lap = static_cast<float>(e.value);
        if (e.kind == EventKind::SessionBest && (m_sessionBest <= 0 || lap < m_sessionBest)) m_sessionBest = lap;
        auto cls = std::find_if(m_classBest.begin(), m_classBest.end(), [&](const auto& c) { return c.first == e.carClass; });
        if (cls == m_classBest.end()) cls = m_classBest.insert(m_classBest.end(), {e.carClass, 0.0f});
        if (cls->second <= 0 || lap < cls->second) cls->second = lap;
    }
}

void EventDetector::text(const model::ScoringModel& m, int32_t version, std::vector<RaceEvent>& out) {
    const model::TSessionInfo& s = m.session;
    if (m_textSession != s.SessionNumber) {
        m_text.clear();
        m_textSession = s.SessionNumber;
    }
    // The time of the text's version, as the input first saw it; the session's now when the
    // input has not seen this version yet (the text was read first).
    const double at = version == s.TextVersion && s.TextVersionTime >= 0 && s.TextVersionTime <= s.SessionTime
                          ? s.TextVersionTime
                          : s.SessionTime;
    if (m_text.size() < m.cars.size()) m_text.resize(m.cars.size());
    if (m_cars.size() < m.cars.size()) m_cars.resize(m.cars.size());
    for (size_t i = 0; i < m.cars.size(); ++i) {
        m_cars[i].service = model::isServiceCar(m.cars[i]);
        m_cars[i].serviceKnown = true;
    }
    for (size_t i = 0; i < m.cars.size(); ++i) {
        const model::TCarInfo& car = m.cars[i];
        if (car.CarIDX != static_cast<int32_t>(i) || car.UserName.empty() || model::isServiceCar(car)) continue;
        TextState& st = m_text[i];
        const std::string driver = car.UserID > 0 ? std::to_string(car.UserID) : car.UserName;
        // The car's count: its team's where the text gives one (every driver's points).
        const int32_t incidents = car.TeamIncidents >= 0 ? car.TeamIncidents : car.DriverIncidents;
        if (st.seen && driver != st.driver) {
            RaceEvent e = begin(EventKind::DriverChange, &car, s, at);
            e.what = car.UserName;
            e.previous = st.name;
            give(e, out);
        }
        if (st.seen && incidents > st.incidents && st.incidents >= 0) {
            RaceEvent e = begin(EventKind::Incidents, &car, s, at);
            e.value = incidents - st.incidents;
            e.total = incidents;
            give(e, out);
        }
        st.seen = true;
        st.driver = driver;
        st.name = car.UserName;
        st.incidents = incidents;
    }
}

void EventDetector::step(const model::ScoringModel& m, std::vector<RaceEvent>& out) {
    const model::TSessionInfo& s = m.session;
    if (m_sessionNum != s.SessionNumber || s.SessionTime < m_lastTime) {
        // A new session, or its clock went back (a replay, a rewind): what was seen is not
        // where the cars are now.
        if (m_sessionNum != -1) reset(out);
        m_sessionNum = s.SessionNumber;
    }
    if (!(s.SessionTime > m_lastTime)) return; // a paused or repeated sample moves nothing
    m_lastTime = s.SessionTime;
    if (m_cars.size() < m.cars.size()) m_cars.resize(m.cars.size());
    // The rules look at each car once every `lookEvery` seconds of session time, the cars in
    // `lookGroups` groups whose turns come round evenly in that time (group g holds cars g,
    // g + groups, ...), and at the session with group 0: a log needs no finer grain, and the
    // sample step stays nearly as cheap as without it. A sample that covers more session
    // time (a faster replay) looks at more groups, at most all of them.
    const size_t groups = m_settings.lookEvery > 0 ? static_cast<size_t>(std::max(1, m_settings.lookGroups)) : 1;
    size_t due = 1;
    if (m_settings.lookEvery > 0) {
        const double slot = m_settings.lookEvery / static_cast<double>(groups);
        if (m_slotTime < 0 || s.SessionTime < m_slotTime) m_slotTime = s.SessionTime - slot;
        const double slots = std::floor((s.SessionTime - m_slotTime) / slot);
        due = static_cast<size_t>(std::min(static_cast<double>(groups), slots));
        m_slotTime += slots * slot;
    }
    for (size_t k = 0; k < due; ++k) {
        const size_t group = m_nextGroup;
        m_nextGroup = (m_nextGroup + 1) % groups;
        lookAt(m, group, groups, out);
    }
}

void EventDetector::lookAt(const model::ScoringModel& m, size_t group, size_t groups, std::vector<RaceEvent>& out) {
    if (group == 0) sessionStep(m, out);
    for (size_t i = group; i < m.cars.size(); i += groups) {
        const model::TCarInfo& car = m.cars[i];
        if (car.CarIDX != static_cast<int32_t>(i) || car.CarNumber.empty()) continue;
        CarState& st = m_cars[i];
        // Whether it is a service car: decided when the text is read (its name and class
        // come from there), or at the car's first look.
        if (!st.serviceKnown) {
            st.service = model::isServiceCar(car);
            st.serviceKnown = true;
        }
        if (!st.service) carStep(m, car, st, out);
    }
}

void EventDetector::sessionStep(const model::ScoringModel& m, std::vector<RaceEvent>& out) {
    const model::TSessionInfo& s = m.session;
    const double t = s.SessionTime;
    const std::string flag = sessionFlagName(static_cast<uint32_t>(s.SessionFlag));
    if (!m_sessionFlag.empty() && flag != m_sessionFlag) {
        // Back up to speed after a caution, a yellow or a red: nobody is slow meanwhile.
        if (m_sessionFlag == "caution" || m_sessionFlag == "yellow" || m_sessionFlag == "red") m_sessionCalm = t + kCalmSeconds;
        RaceEvent e = begin(EventKind::SessionFlag, nullptr, s, t);
        e.what = flag;
        e.previous = m_sessionFlag;
        give(e, out);
    }
    m_sessionFlag = flag;

    if (s.SessionType != "Race" || !racing(s)) return;
    int32_t leader = -1;
    for (const model::TCarInfo& car : m.cars)
        if (car.livePosition == 1 && !car.CarNumber.empty() && !model::isServiceCar(car) && inWorldNow(car)) {
            leader = car.CarIDX;
            break;
        }
    if (leader < 0 || static_cast<size_t>(leader) >= m.cars.size()) return;
    if (m_leader >= 0 && leader != m_leader && static_cast<size_t>(m_leader) < m.cars.size()) {
        const model::TCarInfo& car = m.cars[static_cast<size_t>(leader)];
        RaceEvent e = begin(EventKind::LeadChange, &car, s, t);
        e.what = car.CarNumber;
        e.previous = m.cars[static_cast<size_t>(m_leader)].CarNumber;
        give(e, out);
    }
    m_leader = leader;
}

EventDetector::Pace EventDetector::slowNow(const model::TSessionInfo& s, const model::TCarInfo& car, CarState& st, double t) {
    // Judged only on the track, the session racing under no caution, away from the car's own
    // stops, off tracks and pit exits; no pace is learnt either then.
    const bool clean = (car.liveTrackSurface == surface::kOnTrack || car.liveTrackSurface == surface::kUnknown) &&
                       !car.liveOnPitRoad && t >= st.calmAfter && t >= m_sessionCalm && !st.stopped && st.offSince < 0 &&
                       racing(s) && !underCaution(s);
    if (!clean) {
        st.recentCount = 0; // the window starts again once it is
        return Pace::NotSlow;
    }
    const double progress = car.liveLap + static_cast<double>(car.liveLapDistPct);
    // Kept a third of the window apart at most, so the ring spans the window at any rate.
    if (st.recentCount == 0 || t - st.recentAt(st.recentCount - 1).t >= m_settings.slowWindow / 3)
        st.remember({t, progress});
    while (st.recentCount > 1 && st.recentAt(1).t <= t - m_settings.slowWindow) st.forgetOldest();
    const Sample& from = st.recentAt(0);
    if (t - from.t < m_settings.slowWindow * 0.9) return Pace::Unknown; // not yet a window's worth
    const double pace = (progress - from.progress) / (t - from.t);
    const int bin = std::clamp(static_cast<int>(car.liveLapDistPct * kPaceBins), 0, kPaceBins - 1);
    CarState::Pace& here = st.pace[static_cast<size_t>(bin)];
    // The car's own pace here: this part of the lap's, or where the looks passed it by (a short
    // lap, a fast replay), the nearest part's learnt.
    double kept = here.lapsPerSecond;
    for (int d = 1; kept <= 0 && d <= 3; ++d)
        for (const int b : {bin - d, bin + d}) {
            const float other = st.pace[static_cast<size_t>((b + kPaceBins) % kPaceBins)].lapsPerSecond;
            if (kept <= 0 && other > 0) kept = other;
        }
    if (kept <= 0 || car.liveLap <= st.firstLap) {
        // Not known yet: learnt, and nothing judged.
        if (pace > 0 && here.lap != car.liveLap) {
            here.lapsPerSecond = static_cast<float>(here.lapsPerSecond > 0 ? here.lapsPerSecond * (1 - kPaceWeight) + pace * kPaceWeight : pace);
            here.lap = car.liveLap;
        }
        return kept <= 0 ? Pace::Unknown : Pace::NotSlow;
    }
    if (pace >= kAtPace * kept) {
        st.atPaceAt = t;
        st.atPaceLap = car.liveLap;
        st.atPacePct = car.liveLapDistPct;
    }
    // Slow, not still: a car that stands is the stopped rule's.
    if (pace < m_settings.slowRatio * kept) return pace > kStill * kept ? Pace::Slow : Pace::NotSlow;
    // Learnt once a lap for each part of it, and only at a pace near the car's own, so that a
    // car slowing down does not drag its own pace with it.
    if (pace > 0 && here.lap != car.liveLap && pace >= kAtPace * kept) {
        here.lapsPerSecond = static_cast<float>(here.lapsPerSecond > 0 ? here.lapsPerSecond * (1 - kPaceWeight) + pace * kPaceWeight : pace);
        here.lap = car.liveLap;
    }
    return Pace::NotSlow;
}

void EventDetector::carStep(const model::ScoringModel& m, const model::TCarInfo& car, CarState& st,
                            std::vector<RaceEvent>& out) {
    const model::TSessionInfo& s = m.session;
    const double t = s.SessionTime;
    const bool inWorld = inWorldNow(car);
    const auto keep = [&] {
        st.inWorld = inWorld;
        st.surface = car.liveTrackSurface;
        st.onPitRoad = car.liveOnPitRoad;
        st.lap = car.liveLap;
        st.pct = car.liveLapDistPct;
        st.flags = car.liveSessionFlags;
        st.lapsComplete = car.liveLapsComplete;
    };
    if (!st.seen) {
        st.seen = true;
        st.movedAt = t;
        st.firstLap = car.liveLap;
        st.lastLapTime = car.liveLastLapTime;
        keep();
        return;
    }

    // Car flags, in the world or not (a disqualified car may have left it).
    for (size_t i = 0; i < std::size(kCarFlags) && car.liveSessionFlags != st.flags; ++i) {
        const bool was = (st.flags & kCarFlags[i].bit) != 0, is = (car.liveSessionFlags & kCarFlags[i].bit) != 0;
        if (is && !was) {
            RaceEvent e = begin(EventKind::CarFlag, &car, s, t);
            e.what = kCarFlags[i].name;
            st.flagEvent[i] = openEvent(std::move(e), out);
        } else if (was && !is) {
            end(st.flagEvent[i], t, out);
        }
    }

    // Best laps: a lap completed whose time the block has given.
    if (car.liveLapsComplete > st.lapsComplete && st.lapsComplete >= 0) st.lapPending = true;
    if (st.lapPending && car.liveLastLapTime > 0 && car.liveLastLapTime != st.lastLapTime) {
        st.lapPending = false;
        st.lastLapTime = car.liveLastLapTime;
        const float lapTime = car.liveLastLapTime;
        auto cls = std::find_if(m_classBest.begin(), m_classBest.end(), [&](const auto& c) { return c.first == car.ClassName; });
        if (cls == m_classBest.end()) cls = m_classBest.insert(m_classBest.end(), {car.ClassName, 0.0f});
        const bool sessionBest = m_sessionBest <= 0 || lapTime < m_sessionBest;
        const bool classBest = cls->second <= 0 || lapTime < cls->second;
        if (sessionBest) m_sessionBest = lapTime;
        if (classBest) cls->second = lapTime;
        // A session best is its class's best too; it is said once, as the session's.
        if (sessionBest || (classBest && !car.ClassName.empty())) {
            RaceEvent e = begin(sessionBest ? EventKind::SessionBest : EventKind::ClassBest, &car, s, t);
            e.value = lapTime;
            e.lap = car.liveLapsComplete;
            e.lapPct = 0;
            give(e, out);
        }
    }

    if (!inWorld) {
        if (st.inWorld) {
            // Left the world from the track, not from pit road: a tow if it comes back in its
            // stall; lasting events end where it left.
            const bool onTrack = (st.surface == surface::kOnTrack || st.surface == surface::kOffTrack ||
                                  st.surface == surface::kUnknown) && !st.onPitRoad;
            st.leftAt = onTrack ? t : -1;
            st.leftLap = st.lap;
            st.leftPct = st.pct;
            endLasting(st, t, out);
        }
        st.recentCount = 0;
        st.offSince = st.slowSince = -1;
        keep();
        return;
    }
    if (!st.inWorld) {
        // Back in the world: towed to the stall, or back on track (a driver who rejoined).
        if (st.leftAt >= 0 && (car.liveTrackSurface == surface::kInStall ||
                               (car.liveTrackSurface == surface::kUnknown && car.liveOnPitRoad))) {
            RaceEvent e = begin(EventKind::Tow, &car, s, st.leftAt);
            e.lap = st.leftLap;
            e.lapPct = std::max(0.0f, st.leftPct);
            e.value = t - st.leftAt;
            give(e, out);
        }
        if (car.liveOnPitRoad) {
            // Its stop starts in the stall: the lane's entry was not seen.
            RaceEvent e = begin(EventKind::PitStop, &car, s, t);
            e.total = car.numPits;
            if (car.liveTrackSurface == surface::kInStall) e.stallIn = t;
            st.pit = openEvent(std::move(e), out);
        }
        st.leftAt = -1;
        st.movedAt = t;
        st.calmAfter = t + kCalmSeconds;
        keep();
        return;
    }

    // Towed without leaving the world: the car is in its stall, and was on the track.
    if (car.liveTrackSurface == surface::kInStall && !st.onPitRoad &&
        (st.surface == surface::kOnTrack || st.surface == surface::kOffTrack)) {
        RaceEvent e = begin(EventKind::Tow, &car, s, t);
        e.lap = st.lap;
        e.lapPct = std::max(0.0f, st.pct);
        give(e, out);
    }

    // Pit stop: entry, the stall, exit.
    if (car.liveOnPitRoad && !st.onPitRoad) {
        end(st.pit, t, out);
        RaceEvent e = begin(EventKind::PitStop, &car, s, t);
        e.pitEntry = t;
        e.total = car.numPits;
        st.pit = openEvent(std::move(e), out);
    }
    if (st.pit) {
        auto it = std::find_if(m_open.begin(), m_open.end(), [&](const RaceEvent& e) { return e.id == st.pit; });
        if (it != m_open.end()) {
            if (car.liveTrackSurface == surface::kInStall && st.surface != surface::kInStall && it->stallIn < 0) {
                it->stallIn = t;
                give(*it, out);
            } else if (st.surface == surface::kInStall && car.liveTrackSurface != surface::kInStall && it->stallOut < 0) {
                it->stallOut = t;
                give(*it, out);
            }
            if (!car.liveOnPitRoad && st.onPitRoad) {
                it->pitExit = t;
                it->total = car.numPits;
                end(st.pit, t, out);
                st.calmAfter = t + kCalmSeconds;
            }
        }
    }

    // Off track: surface 0 for the minimum; it ends back on a surface.
    if (car.liveTrackSurface == surface::kOffTrack) {
        if (st.offSince < 0) {
            st.offSince = t;
            st.offLap = car.liveLap;
            st.offPct = car.liveLapDistPct;
        }
        if (!st.offTrack && t - st.offSince >= m_settings.offTrackMinimum) {
            RaceEvent e = begin(EventKind::OffTrack, &car, s, st.offSince);
            e.lap = st.offLap;
            e.lapPct = std::max(0.0f, st.offPct);
            e.value = t - st.offSince;
            st.offTrack = openEvent(std::move(e), out);
        }
    } else if (st.offSince >= 0) {
        end(st.offTrack, t, out);
        st.offSince = -1;
        st.calmAfter = t + kCalmSeconds;
    }

    // Stopped on track: not moved for the threshold, on or off the track, the session
    // running under no red flag.
    const bool moved = car.liveLap != st.lap || std::fabs(car.liveLapDistPct - st.pct) > kMoved;
    const bool mayStop = !car.liveOnPitRoad && car.liveTrackSurface != surface::kInStall &&
                         car.liveTrackSurface != surface::kApproachingPits && racing(s) &&
                         !(static_cast<uint32_t>(s.SessionFlag) & flags::kRed);
    if (moved) {
        if (st.stopped) {
            end(st.stopped, t, out);
            st.calmAfter = t + kCalmSeconds;
        }
        st.movedAt = t;
    } else if (!mayStop) {
        if (!st.stopped) st.movedAt = t;
    } else if (!st.stopped && t - st.movedAt >= m_settings.stoppedAfter) {
        RaceEvent e = begin(EventKind::Stopped, &car, s, st.movedAt);
        e.value = t - st.movedAt;
        st.stopped = openEvent(std::move(e), out);
    }

    // Slow: below the ratio of its own pace here for the minimum.
    const Pace pace = slowNow(s, car, st, t);
    if (pace == Pace::Slow) {
        if (st.slowSince < 0) st.slowSince = t;
        if (!st.slow && t - st.slowSince >= m_settings.slowMinimum) {
            // It began when the car was last at its pace.
            const bool fromPace = st.atPaceAt >= 0 && st.atPaceAt < st.slowSince;
            const double since = fromPace ? st.atPaceAt : st.slowSince;
            RaceEvent e = begin(EventKind::Slow, &car, s, since);
            if (fromPace) {
                e.lap = st.atPaceLap;
                e.lapPct = std::max(0.0f, st.atPacePct);
            }
            e.value = t - since;
            st.slow = openEvent(std::move(e), out);
        }
    } else if (pace == Pace::NotSlow) {
        if (st.slow) {
            end(st.slow, t, out);
            st.calmAfter = t + kCalmSeconds;
        }
        st.slowSince = -1;
    }
    keep();
}

} // namespace pitwire::racelog

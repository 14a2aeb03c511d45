/*
 * Turns model records into detached views and works out standings within a class. carView and
 * sessionView copy field by field, leaving a value unset where the record has no usable one. The
 * gaps within a class need the other cars, so classGaps fills them in afterwards, over a list of
 * finished car views. classPlace answers the place question for one car straight from the model,
 * without building views.
 */
#include "model/views.h"

#include <algorithm>
#include <map>

#include "util/strings.h"

namespace pitwire::model {

CarView carView(int32_t carIdx, const TCarInfo& c) {
    CarView v;
    v.car = carIdx;
    v.number = c.CarNumber;
    v.name = c.UserName;
    v.first = c.FirstName;
    v.last = c.LastName;
    v.team = c.TeamName;
    v.className = c.ClassName;
    v.classIndex = c.ClassIDX;
    v.position = c.Position;
    v.grid = c.QPosition;
    v.classColor = c.ClassColor;
    v.racePosition = c.livePosition;
    // The text's own class position; classGaps overwrites it for cars that have an overall
    // position and are not service cars.
    v.classPosition = c.ClassPosition;
    v.laps = c.Lap;
    v.lastLap = c.LapTime;
    v.bestLap = c.FastLapTime;
    v.bestLapNumber = c.FastLap;
    v.gapToLeader = c.TimeBehindLeader;
    v.lapsToLeader = c.LapsBehindLeader;
    v.gapToNext = c.TimeBehindPrec;
    v.lapsToNext = c.LapsBehindPrec;
    v.pitStops = c.numPits;
    v.status = c.Status;
    v.pitRoad = c.liveOnPitRoad;
    v.lapFraction = c.liveLapDistPct;
    // The first sample only sets the car's state, so until the second the speed stays unset
    // instead of showing 0.
    if (c.liveSamples >= 2) v.speed = c.liveSpeed;
    if (c.liveRPM > -1) v.rpm = c.liveRPM;
    v.gear = c.liveGear;
    v.lastLine = c.LastLineLabel;
    v.service = isServiceCar(c);
    return v;
}

SessionView sessionView(const TSessionInfo& s) {
    SessionView v;
    v.session = util::trim(s.preamble);
    v.run = s.SessionNumber;
    v.name = s.Name;
    v.type = s.SessionType;
    v.totalLaps = s.TotalLaps;
    v.trackName = s.TrackName;
    v.trackCity = s.TrackCity;
    v.trackCountry = s.TrackCountry;
    v.trackMiles = s.TrackLength;
    v.sessionTime = s.SessionTime;
    v.timeRemaining = s.TimeRemain;
    v.timeOfDay = s.TimeOfDay;
    v.lapsRemaining = s.LapsRemain;
    v.trackStatus = util::trim(s.TrackStatus);
    return v;
}

SessionView sessionView(const TSessionInfo& s, const std::vector<TClassNames>& classes, const TTrack& track) {
    SessionView v = sessionView(s);
    // Slot 0 of the class list is an empty placeholder; skipping it puts class n at index n - 1 of
    // the view.
    for (size_t i = 1; i < classes.size(); ++i) v.classes.push_back(classes[i].ClassName);
    for (const TTimeLines& l : track.TimeLines) v.lines.push_back({l.name, l.lapdistpct});
    return v;
}

int32_t classPlace(const ScoringModel& m, int32_t carIdx) {
    if (carIdx < 0 || static_cast<size_t>(carIdx) >= m.cars.size()) return 0;
    const TCarInfo& car = m.cars[static_cast<size_t>(carIdx)];
    if (car.Position <= 0 || isServiceCar(car)) return 0;
    int32_t place = 1;
    for (size_t i = 0; i < m.cars.size(); ++i) {
        const TCarInfo& o = m.cars[i];
        if (static_cast<int32_t>(i) == carIdx || o.CarIDX != static_cast<int32_t>(i) || o.Position <= 0 || isServiceCar(o)) continue;
        // Cars with equal positions share a place here: class positions 3, 7 and 7 give places 1,
        // 2 and 2.
        if (o.ClassName == car.ClassName && o.Position < car.Position) ++place;
    }
    return place;
}

void classGaps(std::vector<CarView>& cars) {
    // Holds pointers into `cars`, so the vector must not grow or be reordered while the map is in
    // use.
    std::map<std::string, std::vector<CarView*>> byClass;
    for (CarView& c : cars)
        if (c.position > 0 && !c.service) byClass[c.className].push_back(&c);
    // Behind `ahead`, as the gaps to the overall leader tell it.
    const auto behind = [](const CarView& c, const CarView& ahead, int32_t& gap, int32_t& laps) {
        laps = std::max(0, c.lapsToLeader - ahead.lapsToLeader);
        // A time gap counts only on the same lap: 250000 against 180000 gives 70000 (7 s), but 3
        // laps down against 1 gives 2 laps and gap 0. Negative differences become 0.
        gap = laps > 0 ? 0 : std::max(0, c.gapToLeader - ahead.gapToLeader);
    };
    for (auto& [name, list] : byClass) {
        std::sort(list.begin(), list.end(), [](const CarView* a, const CarView* b) { return a->position < b->position; });
        // The place in the class, from the overall order (the text's own counts from 0, and an
        // entry it reads before the car's index cannot say 0).
        for (size_t i = 0; i < list.size(); ++i) list[i]->classPosition = static_cast<int32_t>(i + 1);
        // Starts at the second car, so the class leader keeps its zero gaps; for the second car
        // both calls compare with the leader.
        for (size_t i = 1; i < list.size(); ++i) {
            behind(*list[i], *list[0], list[i]->classGapToLeader, list[i]->classLapsToLeader);
            behind(*list[i], *list[i - 1], list[i]->classGapToNext, list[i]->classLapsToNext);
        }
    }
}

} // namespace pitwire::model

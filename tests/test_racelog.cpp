// Race control's log: its rules on sample sequences, its store and its CSV lines. A car is
// driven in phases at 60 samples a second (a pace, a surface, pit road, its flags, in the
// world or not) through the detector, and the events it gives are read in their last form.
// Each rule fires, fires once and ends; none fires under its threshold, from a car that
// leaves the world, or in a pit stall.
#include "racelog/event_detector.h"
#include "racelog/event_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <ostream>

using namespace pitwire;
using racelog::EventKind;
using racelog::RaceEvent;
namespace surface = racelog::surface;
namespace flags = racelog::flags;

namespace pitwire::racelog {
void PrintTo(const RaceEvent& e, std::ostream* os) {
    *os << kindRow(e.kind).key << " car " << e.car << " at " << e.time << " to " << e.endTime << " value " << e.value
        << " '" << e.what << "'" << (e.open ? " open" : "");
}
} // namespace pitwire::racelog

namespace {
constexpr double kTick = 1.0 / 60;
constexpr double kPace = 1.0 / 90; // laps a second: a 90-s lap

struct Phase {
    double seconds;
    double pace = kPace;             // laps a second (negative: sliding back)
    int32_t surface = surface::kOnTrack;
    bool pitRoad = false;
    uint32_t carFlags = 0;
    uint32_t sessionFlags = flags::kGreen;
};

// Drives car 0 (and car 1 beside it at the plain pace, unless told) through the phases.
class Track {
public:
    explicit Track(size_t cars = 2, double lookEvery = 0) : detector(racelog::DetectorSettings{.lookEvery = lookEvery}) {
        m.session.SessionType = "Race";
        m.session.SessionState = model::irsdk_StateRacing;
        m.session.SessionNumber = 2;
        m.cars.resize(cars);
        for (size_t i = 0; i < cars; ++i) {
            model::TCarInfo& c = m.cars[i];
            c.CarIDX = static_cast<int32_t>(i);
            c.CarNumber = std::to_string(10 + i);
            c.UserName = "Driver " + std::to_string(i);
            c.ClassName = "GT3";
            c.livePosition = static_cast<int32_t>(i) + 1;
            progress.push_back(0.2 - 0.01 * static_cast<double>(i));
        }
    }
    void run(const std::vector<Phase>& phases) {
        for (const Phase& p : phases)
            for (int k = 0; k < static_cast<int>(std::lround(p.seconds / kTick)); ++k) {
                m.session.SessionTime += kTick;
                m.session.SessionFlag = static_cast<int32_t>(p.sessionFlags);
                for (size_t i = 0; i < m.cars.size(); ++i) {
                    const bool driven = i == 0;
                    progress[i] += (driven ? p.pace : kPace) * kTick;
                    place(m.cars[i], progress[i], driven ? p.surface : surface::kOnTrack, driven && p.pitRoad,
                          driven ? p.carFlags : 0);
                }
                detector.step(m, got);
            }
    }
    static void place(model::TCarInfo& c, double progress, int32_t surf, bool pitRoad, uint32_t carFlags) {
        const bool inWorld = surf != surface::kNotInWorld;
        c.liveLap = static_cast<int32_t>(std::floor(progress));
        c.liveLapDistPct = inWorld ? static_cast<float>(progress - std::floor(progress)) : -1.0f;
        c.liveTrackSurface = surf;
        c.liveOnPitRoad = pitRoad;
        c.liveSessionFlags = carFlags;
        if (pitRoad && c.LastPit < c.liveLap + 1) {
            ++c.numPits;
            c.LastPit = c.liveLap + 1;
        }
    }
    // Each event in its last form, in the order they began.
    std::vector<RaceEvent> events() const {
        std::map<uint64_t, RaceEvent> last;
        for (const RaceEvent& e : got) last[e.id] = e;
        std::vector<RaceEvent> v;
        for (auto& [id, e] : last) v.push_back(e);
        return v;
    }
    std::vector<RaceEvent> of(EventKind kind) const {
        std::vector<RaceEvent> v;
        for (const RaceEvent& e : events())
            if (e.kind == kind) v.push_back(e);
        return v;
    }

    model::ScoringModel m;
    std::vector<double> progress;
    // By default every sample looked at, so the rules' times are the samples'.
    racelog::EventDetector detector;
    std::vector<RaceEvent> got;
};

const std::vector<Phase> kLaps{{200}}; // two laps and more at the plain pace: the pace is known

struct Want {
    EventKind kind;
    double time, endTime; // seconds from the start (-1: none)
    std::string what = {};
};

struct Case {
    const char* name;
    std::vector<Phase> phases;
    std::vector<Want> want; // every event of these kinds, and none of the car's other kinds
};

// A stop in the pits: down the lane, five seconds in the stall, out.
std::vector<Phase> pitStop() {
    return {{4, kPace / 3, surface::kApproachingPits, true},
            {5, 0, surface::kInStall, true},
            {4, kPace / 3, surface::kApproachingPits, true}};
}

std::vector<Phase> after(std::vector<Phase> head, const std::vector<Phase>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

} // namespace

TEST(EventDetector, EachRuleFiresOnceAndEnds) {
    const double s = 200; // the laps before
    const Case cases[] = {
        {"off track for a second", after(kLaps, {{1, kPace, surface::kOffTrack}, {20}}),
         {{EventKind::OffTrack, s, s + 1}}},
        {"off track under the minimum", after(kLaps, {{0.3, kPace, surface::kOffTrack}, {20}}), {}},
        {"a spin: sliding back, standing, driving on",
         after(kLaps, {{1.5, -kPace / 4, surface::kOffTrack}, {1, 0, surface::kOffTrack}, {3, kPace / 3}, {20}}),
         {{EventKind::OffTrack, s, s + 2.5}}},
        {"stopped on track for five seconds", after(kLaps, {{5, 0}, {20}}), {{EventKind::Stopped, s, s + 5}}},
        {"standing under the threshold", after(kLaps, {{2, 0}, {20}}), {}},
        {"stopped off track", after(kLaps, {{0.5, kPace / 2, surface::kOffTrack}, {6, 0, surface::kOffTrack}, {20}}),
         {{EventKind::OffTrack, s, s + 6.5}, {EventKind::Stopped, s + 0.5, s + 6.5}}},
        {"stopped under a red flag", after(kLaps, {{6, 0, surface::kOnTrack, false, 0, flags::kRed}, {20}}),
         {{EventKind::SessionFlag, s, -1, "red"}, {EventKind::SessionFlag, s + 6, -1, "green"}}},
        {"a pit stop", after(kLaps, after(pitStop(), {{20}})), {{EventKind::PitStop, s, s + 13}}},
        {"gone from the world and back on track", after(kLaps, {{10, kPace, surface::kNotInWorld}, {20}}), {}},
        {"towed: gone from the track, back in the stall",
         after(kLaps, {{10, 0, surface::kNotInWorld}, {5, 0, surface::kInStall, true}, {4, kPace / 3, surface::kApproachingPits, true}, {20}}),
         {{EventKind::Tow, s, -1}, {EventKind::PitStop, s + 10, s + 19}}},
        {"gone from the world while off track", after(kLaps, {{1, kPace, surface::kOffTrack}, {10, 0, surface::kNotInWorld}, {20}}),
         {{EventKind::OffTrack, s, s + 1}}},
        {"black flag shown and cleared", after(kLaps, {{3, kPace, surface::kOnTrack, false, flags::kBlack}, {5}}),
         {{EventKind::CarFlag, s, s + 3, "black"}}},
        {"meatball, then disqualified",
         after(kLaps, {{2, kPace, surface::kOnTrack, false, flags::kRepair}, {2, kPace, surface::kOnTrack, false, flags::kDisqualify}, {5}}),
         {{EventKind::CarFlag, s, s + 2, "meatball"}, {EventKind::CarFlag, s + 2, s + 4, "dq"}}},
        {"slow for three seconds", after(kLaps, {{3, kPace / 4}, {20}}), {{EventKind::Slow, s, s + 3}}},
        {"slow under the minimum", after(kLaps, {{0.6, kPace / 4}, {20}}), {}},
        {"slow under caution", after(kLaps, {{5, kPace / 4, surface::kOnTrack, false, 0, flags::kCaution}, {20}}),
         {{EventKind::SessionFlag, s, -1, "caution"}, {EventKind::SessionFlag, s + 5, -1, "green"}}},
        {"slow in the first lap, its pace not known", {{30}, {5, kPace / 4}, {20}}, {}},
    };
    // Every sample looked at, and as the program looks: each car every 0.4 s of session time.
    for (const double look : {0.0, 0.4})
    for (const Case& c : cases) {
        const double slack = 0.6 + look, within = 0.05 + look; // the slow window, the looks' grain
        SCOPED_TRACE(std::string(c.name) + (look > 0 ? ", looking every 0.4 s" : ""));
        Track track(2, look);
        track.run(c.phases);
        std::vector<RaceEvent> got;
        for (const RaceEvent& e : track.events())
            if ((e.car == 0 || e.car == -1) && e.kind != EventKind::SessionBest && e.kind != EventKind::ClassBest &&
                e.kind != EventKind::LeadChange)
                got.push_back(e);
        ASSERT_EQ(got.size(), c.want.size()) << ::testing::PrintToString(got);
        for (size_t i = 0; i < got.size(); ++i) {
            const Want& w = c.want[i];
            EXPECT_EQ(got[i].kind, w.kind) << ::testing::PrintToString(got[i]);
            EXPECT_NEAR(got[i].time, w.time, w.kind == EventKind::Slow ? slack : within) << ::testing::PrintToString(got[i]);
            EXPECT_FALSE(got[i].open);
            if (w.endTime >= 0) {
                EXPECT_NEAR(got[i].endTime, w.endTime, w.kind == EventKind::Slow ? slack : within);
            }
            if (!w.what.empty()) {
                EXPECT_EQ(got[i].what, w.what);
            }
            EXPECT_EQ(got[i].sessionNum, 2);
            if (got[i].car == 0) {
                EXPECT_EQ(got[i].number, "10");
                EXPECT_EQ(got[i].driver, "Driver 0");
                EXPECT_EQ(got[i].lap, 2);
            }
        }
    }
}

TEST(EventDetector, APitStopHasItsTimesAndTheFeedsCount) {
    Track track;
    track.run(after(kLaps, after(pitStop(), {{20}})));
    const std::vector<RaceEvent> stops = track.of(EventKind::PitStop);
    ASSERT_EQ(stops.size(), 1u);
    const RaceEvent& p = stops[0];
    EXPECT_NEAR(p.pitEntry, 200, 0.05);
    EXPECT_NEAR(p.stallIn, 204, 0.05);
    EXPECT_NEAR(p.stallOut, 209, 0.05);
    EXPECT_NEAR(p.pitExit, 213, 0.05);
    EXPECT_NEAR(p.value, 13, 0.05);
    EXPECT_EQ(p.total, track.m.cars[0].numPits);
    // Begun at the entry, updated at the stall's arrival and departure, ended at the exit.
    size_t updates = 0;
    for (const RaceEvent& e : track.got) updates += e.id == p.id;
    EXPECT_EQ(updates, 4u);
}

TEST(EventDetector, SessionFlagsLeadChangesAndBestLaps) {
    Track track(3);
    track.m.cars[2].ClassName = "GT4";
    // Car 0 leads, then car 1 takes the lead.
    track.run({{10}, {5, kPace, surface::kOnTrack, false, 0, flags::kCaution}, {5}});
    std::swap(track.m.cars[0].livePosition, track.m.cars[1].livePosition);
    // Laps: car 0 90 s, then 89 s (a session best each); car 1 91 s (none); car 2 95 s
    // (its class's best).
    const auto lap = [&](size_t car, float time) {
        ++track.m.cars[car].liveLapsComplete;
        track.m.cars[car].liveLastLapTime = time;
        track.run({{1}});
    };
    lap(0, 90);
    lap(1, 91);
    lap(2, 95);
    lap(0, 89);
    std::vector<std::string> seen;
    for (const RaceEvent& e : track.events())
        seen.push_back(std::string(racelog::kindRow(e.kind).key) + " " + (e.car >= 0 ? e.number : "-") + " " + e.what +
                       " " + e.previous + (e.value ? " " + std::to_string(static_cast<int>(e.value)) : ""));
    const std::vector<std::string> want{"sessionFlag - caution green", "sessionFlag - green caution",
                                        "leadChange 11 11 10",         "sessionBest 10   90",
                                        "classBest 12   95",           "sessionBest 10   89"};
    EXPECT_EQ(seen, want);
}

TEST(EventDetector, ANewSessionEndsWhatLastsAndForgetsTheCars) {
    Track track;
    track.run(after(kLaps, {{2, kPace, surface::kOffTrack}}));
    ASSERT_EQ(track.of(EventKind::OffTrack).size(), 1u);
    EXPECT_TRUE(track.of(EventKind::OffTrack)[0].open);
    track.m.session.SessionNumber = 3;
    track.m.session.SessionTime = 0;
    track.run({{1, kPace, surface::kOffTrack}, {5}});
    const std::vector<RaceEvent> off = track.of(EventKind::OffTrack);
    ASSERT_EQ(off.size(), 2u);
    EXPECT_FALSE(off[0].open);
    EXPECT_NEAR(off[0].endTime, 202, 0.05);
    // The new session's first sample only set the car's state; its off track is its own.
    EXPECT_EQ(off[1].sessionNum, 3);
    EXPECT_FALSE(off[1].open);
}

TEST(EventDetector, CsvLinesQuoteTheirTexts) {
    RaceEvent e;
    e.id = 7;
    e.kind = EventKind::CarFlag;
    e.sessionNum = 2;
    e.time = 12.3456;
    e.car = 4;
    e.number = "7";
    e.driver = "Smith, \"Smithy\"";
    e.carClass = "GT3";
    e.lap = 3;
    e.lapPct = 0.5f;
    e.what = "black";
    const std::string line = racelog::csvLine(e), header = racelog::csvHeader();
    EXPECT_EQ(line, "7,2,12.346,,carFlag,4,7,\"Smith, \"\"Smithy\"\"\",GT3,3,0.5000,0.000,black,,0,,,,,0,");
    // A field a column, the comma inside the quoted name aside.
    EXPECT_EQ(std::count(header.begin(), header.end(), ','), std::count(line.begin(), line.end(), ',') - 1);
}

TEST(EventStore, UpdatesKeepTheStewardsMarksAndAreReadBySince) {
    racelog::EventStore store;
    RaceEvent a, b;
    a.id = 1;
    a.car = 3;
    a.open = true;
    b.id = 2;
    b.car = 4;
    store.put({a, b});
    const uint64_t seen = store.version();
    ASSERT_TRUE(store.annotate(1, std::string("contact at T1"), true));
    EXPECT_FALSE(store.annotate(9, std::string("none"), true));
    a.open = false;
    a.endTime = 12;
    store.put({a}); // the detector's update: the steward's marks stay
    const std::vector<RaceEvent> changed = store.since(seen);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].id, 1u);
    EXPECT_FALSE(changed[0].open);
    EXPECT_EQ(changed[0].note, "contact at T1");
    EXPECT_TRUE(changed[0].reviewed);
    EXPECT_EQ(store.since(0).size(), 2u);
    ASSERT_EQ(store.since(0, 4).size(), 1u);
    EXPECT_EQ(store.since(0, 4)[0].id, 2u);
    EXPECT_TRUE(store.since(store.version()).empty());
    EXPECT_EQ(store.size(), 2u);
}

// The text's side: a new current driver, an incident count that rose; the first read of a
// session only sets what each car had, and a new session's counts start again.
TEST(EventDetector, DriverChangesAndIncidentsFromTheText) {
    Track track;
    model::TCarInfo& a = track.m.cars[0];
    model::TCarInfo& b = track.m.cars[1];
    a.UserID = 1001;
    a.TeamIncidents = 0;
    b.DriverIncidents = 2; // no team count: the driver's
    const auto read = [&](double t) {
        track.m.session.SessionTime = t;
        track.detector.text(track.m, -1, track.got);
    };
    read(10);
    EXPECT_TRUE(track.got.empty());
    a.UserID = 1002;
    a.UserName = "Second Driver";
    b.DriverIncidents = 6;
    read(20);
    b.UserName = "Renamed"; // no id: the name is the driver
    read(30);
    read(31); // the same text again: nothing
    track.m.session.SessionNumber = 3;
    b.DriverIncidents = 0;
    read(1); // a new session's first read
    b.DriverIncidents = 1;
    read(5);
    std::vector<std::string> seen;
    for (const RaceEvent& e : track.events())
        seen.push_back(std::string(racelog::kindRow(e.kind).key) + " " + e.number + " " + e.what + "/" + e.previous + " " +
                       std::to_string(static_cast<int>(e.value)) + "/" + std::to_string(e.total) + " at " +
                       std::to_string(static_cast<int>(e.time)) + " s" + std::to_string(e.sessionNum));
    const std::vector<std::string> want{"driverChange 10 Second Driver/Driver 0 0/0 at 20 s2",
                                        "incidents 11 / 4/6 at 20 s2", "driverChange 11 Renamed/Driver 1 0/0 at 30 s2",
                                        "incidents 11 / 1/1 at 5 s3"};
    EXPECT_EQ(seen, want);
}

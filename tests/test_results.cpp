// The classification: the order by laps and time (or best lap), the cars out, never started
// or disqualified, race control's penalties, class positions and the gaps.
#include "results/classification.h"
#include "results/penalty_book.h"
#include "results/session_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

using namespace pitwire;
using results::CarStatus;
using results::Entry;
using results::Penalty;
using results::PenaltyKind;

namespace {
Entry car(int idx, const std::string& number, int laps, double lastCrossing, const std::string& cls = "GT3") {
    Entry e;
    e.car = idx;
    e.number = number;
    e.className = cls;
    e.laps = laps;
    e.lastCrossing = lastCrossing;
    return e;
}

Penalty penalty(int idx, PenaltyKind kind, double seconds = 0, int count = 0) {
    Penalty p;
    p.car = idx;
    p.kind = kind;
    p.seconds = seconds;
    p.count = count;
    return p;
}

std::string order(const results::Classification& c) {
    std::string s;
    for (const results::Row& r : c.rows) s += (s.empty() ? "" : " ") + r.entry.number;
    return s;
}

// Four cars of a race: 11 and 22 on the lead lap half a second apart, 33 a lap down, 44 out
// after five laps; 55 never started.
std::vector<Entry> race() {
    std::vector<Entry> v{car(0, "11", 10, 900.0), car(1, "22", 10, 899.5), car(2, "33", 9, 880.0), car(3, "44", 5, 450.0),
                         car(4, "55", 0, -1)};
    v[3].outReason = "Disconnected";
    v[4].started = false;
    return v;
}
} // namespace

TEST(Classification, RaceOrderWithPenalties) {
    const struct {
        const char* name;
        std::vector<Penalty> penalties;
        const char* order;
    } cases[] = {
        {"same laps, the earlier crossing first; lapped; out; never started", {}, "22 11 33 44 55"},
        {"a time penalty swaps two cars", {penalty(1, PenaltyKind::Time, 1.0)}, "11 22 33 44 55"},
        {"a withdrawn penalty counts for nothing", {[] { auto p = penalty(1, PenaltyKind::Time, 1.0); p.withdrawn = true; return p; }()}, "22 11 33 44 55"},
        {"a lap penalty: on the lapped car's lap, behind it on time", {penalty(1, PenaltyKind::Laps, 0, 1)}, "11 33 22 44 55"},
        {"positions taken", {penalty(1, PenaltyKind::Positions, 0, 2)}, "11 33 22 44 55"},
        {"positions taken, no further than the last classified", {penalty(1, PenaltyKind::Positions, 0, 9)}, "11 33 44 22 55"},
        {"disqualified: last", {penalty(1, PenaltyKind::Disqualify)}, "11 33 44 55 22"},
        {"a drive-through, served or not, moves nobody", {penalty(1, PenaltyKind::DriveThrough), [] { auto p = penalty(0, PenaltyKind::StopAndGo); p.served = true; return p; }()}, "22 11 33 44 55"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const results::Classification got = results::classify(results::SessionKind::Race, race(), c.penalties);
        EXPECT_EQ(order(got), c.order);
        for (size_t i = 0; i < got.rows.size(); ++i) EXPECT_EQ(got.rows[i].position, static_cast<int>(i) + 1);
    }
    const results::Classification plain = results::classify(results::SessionKind::Race, race(), {});
    EXPECT_DOUBLE_EQ(plain.rows[1].gap, 0.5);
    EXPECT_DOUBLE_EQ(plain.rows[1].interval, 0.5);
    EXPECT_EQ(plain.rows[2].gapLaps, 1);
    EXPECT_EQ(plain.rows[2].intervalLaps, 1);
    EXPECT_EQ(plain.rows[3].status, CarStatus::Out);
    EXPECT_EQ(plain.rows[3].gapLaps, 5);
    EXPECT_EQ(plain.rows[4].status, CarStatus::DidNotStart);
    EXPECT_EQ(plain.rows[4].gapLaps, 0);
    const results::Classification timed = results::classify(results::SessionKind::Race, race(), {penalty(1, PenaltyKind::Time, 1.0)});
    EXPECT_DOUBLE_EQ(timed.rows[1].totalTime, 900.5);
    EXPECT_DOUBLE_EQ(timed.rows[1].penaltySeconds, 1.0);
    const results::Classification pending = results::classify(results::SessionKind::Race, race(), {penalty(1, PenaltyKind::DriveThrough)});
    EXPECT_EQ(pending.rows[0].pendingServes, 1);
}

// One class of three among five: class positions count within it, the class's gap is to its
// own leader; a penalty inside the class reorders it too.
TEST(Classification, WithinAClass) {
    std::vector<Entry> v{car(0, "1", 10, 800, "LMP2"), car(1, "2", 10, 801, "GT3"), car(2, "3", 10, 805, "GT3"),
                         car(3, "4", 9, 790, "LMP2"), car(4, "5", 9, 795, "GT3")};
    results::Classification c = results::classify(results::SessionKind::Race, v, {});
    EXPECT_EQ(order(c), "1 2 3 4 5");
    std::vector<int> classPositions;
    for (const auto& r : c.rows) classPositions.push_back(r.classPosition);
    EXPECT_EQ(classPositions, (std::vector<int>{1, 1, 2, 2, 3}));
    EXPECT_DOUBLE_EQ(c.rows[2].classGap, 4); // 3 behind 2
    EXPECT_EQ(c.rows[4].classGapLaps, 1);    // 5 a lap behind 2
    c = results::classify(results::SessionKind::Race, v, {penalty(1, PenaltyKind::Time, 5)});
    EXPECT_EQ(order(c), "1 3 2 4 5");
    EXPECT_EQ(c.rows[1].classPosition, 1);
    EXPECT_EQ(c.rows[2].classPosition, 2);
}

// Qualifying and practice: by the best lap; on equal times the one set first is ahead; a car
// without a lap after those with one.
TEST(Classification, ByBestLap) {
    std::vector<Entry> v{car(0, "7", 3, 200), car(1, "8", 5, 300), car(2, "9", 4, 250), car(3, "10", 1, 60)};
    v[0].bestLap = 61.5;
    v[0].bestLapSetAt = 150;
    v[1].bestLap = 61.5;
    v[1].bestLapSetAt = 120;
    v[2].bestLap = 61.2;
    v[2].bestLapSetAt = 200;
    // 10 has no timed lap.
    const results::Classification c = results::classify(results::SessionKind::Qualifying, v, {});
    EXPECT_EQ(order(c), "9 8 7 10");
    EXPECT_NEAR(c.rows[1].gap, 0.3, 1e-9);
    EXPECT_DOUBLE_EQ(c.rows[2].interval, 0);
    EXPECT_EQ(results::sessionKindOf("Qualifying"), results::SessionKind::Qualifying);
    EXPECT_EQ(results::sessionKindOf("Race"), results::SessionKind::Race);
    EXPECT_EQ(results::sessionKindOf("Open Practice"), results::SessionKind::Practice);
}

// The model's cars as the classification takes them: the pace car left out; the text's
// reason out; the simulator's disqualification; the live laps and the last crossing; the
// text's best lap before the live one.
TEST(Classification, EntriesFromTheModel) {
    model::ScoringModel m;
    m.cars.resize(4);
    for (int i = 0; i < 4; ++i) {
        model::TCarInfo& c = m.cars[static_cast<size_t>(i)];
        c.CarIDX = i;
        c.CarNumber = std::to_string(20 + i);
        c.UserName = "Driver " + std::to_string(i);
        c.Status = "Running";
        c.liveLapsComplete = 4;
        c.ElapsedTime = 3600000 + i * 10000; // 360 s + i
        c.liveBestLapTime = 88.5f;
    }
    m.cars[0].UserName = "Pace Car";
    m.cars[1].Status = "Disconnected";
    m.cars[2].liveSessionFlags = 0x020000;
    m.cars[3].FastLapTime = 871234;
    m.cars[3].FastLap = 3;
    m.cars[3].liveOnPitRoad = true;
    const std::vector<Entry> e = results::entriesOf(m);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].outReason, "Disconnected");
    EXPECT_TRUE(e[1].disqualified);
    EXPECT_EQ(e[2].laps, 4);
    EXPECT_DOUBLE_EQ(e[2].lastCrossing, 363);
    EXPECT_DOUBLE_EQ(e[2].bestLap, 87.1234);
    EXPECT_EQ(e[2].bestLapNumber, 3);
    EXPECT_DOUBLE_EQ(e[0].bestLap, 88.5);
    // A car out keeps its place by its laps and time; the disqualified goes last.
    const results::Classification c = results::classify(results::SessionKind::Race, e, {});
    EXPECT_EQ(order(c), "21 23 22");
    EXPECT_STREQ(results::statusName(c.rows[0].status), "out");
    EXPECT_STREQ(results::statusName(c.rows[1].status), "in pit");
    EXPECT_STREQ(results::statusName(c.rows[2].status), "disqualified");
}

// The book of a session's penalties: what is refused, withdrawn, served; the file that a
// restart (a new book on the same folder) reads again; another session's book apart.
TEST(PenaltyBook, GivenWithdrawnServedAndKeptAcrossARestart) {
    const std::string dir = std::string(PITWIRE_TEST_TMP) + "/penalty_book";
    std::filesystem::remove_all(dir);
    {
        results::PenaltyBook book(dir);
        book.follow(777, 2);
        std::string why;
        EXPECT_FALSE(book.give(penalty(-1, PenaltyKind::Time, 5), why));
        EXPECT_EQ(why, "A penalty needs a car.");
        why.clear();
        EXPECT_FALSE(book.give(penalty(1, PenaltyKind::Time, 0), why));
        EXPECT_EQ(why, "A time penalty needs its seconds.");
        why.clear();
        EXPECT_FALSE(book.give(penalty(1, PenaltyKind::Positions, 0, 0), why));
        why.clear();
        Penalty p = penalty(1, PenaltyKind::Time, 5);
        p.reason = "Track limits, \"T3\"";
        p.steward = "Ann";
        ASSERT_TRUE(book.give(p, why));
        ASSERT_TRUE(book.give(penalty(2, PenaltyKind::DriveThrough), why));
        ASSERT_TRUE(book.give(penalty(2, PenaltyKind::Laps, 0, 1), why));
        EXPECT_TRUE(book.withdraw(3));
        EXPECT_FALSE(book.withdraw(3)); // once
        EXPECT_FALSE(book.served(1));   // nothing of car 1's to serve
        ASSERT_TRUE(book.served(2));
        EXPECT_FALSE(book.served(2));
    }
    results::PenaltyBook again(dir);
    again.follow(777, 2);
    const std::vector<Penalty> kept = again.all();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].reason, "Track limits, \"T3\"");
    EXPECT_EQ(kept[0].steward, "Ann");
    EXPECT_DOUBLE_EQ(kept[0].seconds, 5);
    EXPECT_TRUE(kept[1].served);
    EXPECT_TRUE(kept[2].withdrawn);
    std::string why;
    EXPECT_EQ(again.give(penalty(3, PenaltyKind::Disqualify), why)->id, 4u); // the ids go on
    again.follow(777, 3); // the next session: a book of its own
    EXPECT_TRUE(again.all().empty());
    again.follow(777, 2);
    EXPECT_EQ(again.all().size(), 4u);
    // Applied: 22's five seconds put it behind 11, 33's withdrawn lap counts for nothing,
    // 44 is disqualified.
    const results::Classification c = results::classify(results::SessionKind::Race, race(), again.all());
    EXPECT_EQ(order(c), "11 22 33 55 44");
}

// ---- The session record: laps, the flag, the final results

namespace {
struct Sample {
    double time;
    model::Tirsdk_SessionState state;
    std::vector<std::tuple<int, int, double>> crossings; // car, laps completed, session time at the line
};

// A model of `n` cars (numbers 10, 11, ...) in a session of `type`.
void sessionOf(model::ScoringModel& m, int n, const std::string& type) {
    m.session.SessionType = type;
    m.session.SessionNumber = 2;
    m.session.SessionNumberKnown = true;
    m.session.SessionID = 77;
    m.cars.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        model::TCarInfo& c = m.cars[static_cast<size_t>(i)];
        c.CarIDX = i;
        c.CarNumber = std::to_string(10 + i);
        c.UserName = "Driver " + std::to_string(i);
        c.ClassName = "GT3";
        c.Status = "Running";
    }
}

std::optional<results::FinalSession> play(results::SessionRecord& r, model::ScoringModel& m, const Sample& s) {
    m.session.SessionTime = s.time;
    m.session.SessionState = s.state;
    for (const auto& [car, laps, at] : s.crossings) {
        model::TCarInfo& c = m.cars[static_cast<size_t>(car)];
        c.liveLastLapTime = static_cast<float>(at - c.ElapsedTime / 10000.0);
        c.liveLapsComplete = laps;
        c.ElapsedTime = static_cast<int64_t>(at * 10000);
    }
    return r.sampled(m);
}

// Five cars to the flag and into the cool-down: the leader and a car in the same sample, a
// lapped car that crossed just before, a car that takes the flag later, car 4 in the pits
// after five laps.
std::vector<Sample> raceToTheFlag() {
    using S = model::Tirsdk_SessionState;
    return {
        {100, S::irsdk_StateRacing, {{0, 9, 95}, {1, 9, 96}, {2, 8, 97}, {3, 9, 98}, {4, 5, 60}}},
        {200, S::irsdk_StateCheckered, {{0, 10, 190}, {1, 10, 191}, {2, 9, 189}}},
        {210, S::irsdk_StateCheckered, {{3, 10, 205}}},
        {220, S::irsdk_StateCheckered, {{0, 11, 220}}},
        {230, S::irsdk_StateCheckered, {{2, 10, 230}}},
        {240, S::irsdk_StateCoolDown, {{1, 11, 235}}},
    };
}

std::string lapsOf(const results::Classification& c) {
    std::string s;
    for (const results::Row& r : c.rows) s += (s.empty() ? "" : " ") + std::to_string(r.laps);
    return s;
}
} // namespace

// The flag in a race: the leader and the car over the line after it in the same sample take
// it; the car that crossed just before the leader, a lap down, takes it on its next lap; the
// leader's cool-down lap does not count; the car in the pits is held at its last crossing;
// the session is final once the cool-down state comes, and only then.
TEST(SessionRecord, ARaceFinishesAtTheFlag) {
    using S = model::Tirsdk_SessionState;
    model::ScoringModel m;
    sessionOf(m, 5, "Race");
    results::SessionRecord r(1);
    std::vector<Sample> samples = raceToTheFlag();
    samples.pop_back(); // (the cool-down, below)
    m.cars[4].liveOnPitRoad = true;
    for (const Sample& s : samples) EXPECT_FALSE(play(r, m, s)) << "at " << s.time;
    EXPECT_TRUE(r.checkered());
    // Live, before the end: the leader held at the flag, not at its cool-down lap.
    std::vector<Entry> live = results::entriesOf(m);
    r.apply(live);
    EXPECT_EQ(order(results::classify(results::SessionKind::Race, live, {})), "10 11 13 12 14");
    const auto f = play(r, m, raceToTheFlag().back());
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->endedByChange);
    EXPECT_EQ(f->meta.number, 2);
    EXPECT_EQ(f->meta.id, 77);
    const results::Classification c = results::classify(results::SessionKind::Race, f->entries, {});
    EXPECT_EQ(order(c), "10 11 13 12 14");
    EXPECT_EQ(lapsOf(c), "10 10 10 10 5");
    EXPECT_DOUBLE_EQ(c.rows[0].totalTime, 190);
    EXPECT_DOUBLE_EQ(c.rows[3].totalTime, 230);
    EXPECT_EQ(c.rows[4].status, CarStatus::InPit);
    // Laps are recorded up to each car's flag; the cool-down laps are not.
    EXPECT_EQ(f->laps.size(), 5u);
    EXPECT_FALSE(play(r, m, {250, S::irsdk_StateCoolDown, {{3, 11, 245}}}));
    EXPECT_TRUE(r.isFinal());
}

// A record taken back after a restart (its state saved at any sample) goes on as the one
// that never stopped: the same laps, flag, stints and final classification.
TEST(SessionRecord, RestoredGoesOnAsIfNeverStopped) {
    const std::vector<Sample> samples = raceToTheFlag();
    for (size_t cut = 1; cut < samples.size(); ++cut) {
        model::ScoringModel m, m2;
        sessionOf(m, 5, "Race");
        m.cars[4].liveOnPitRoad = true;
        results::SessionRecord whole(1), before(1);
        std::optional<results::FinalSession> wholeEnd, resumedEnd;
        for (size_t i = 0; i < samples.size(); ++i) {
            if (auto f = play(whole, m, samples[i])) wholeEnd = f;
        }
        // The restarted program: the same model from the block, the record from its file.
        sessionOf(m2, 5, "Race");
        m2.cars[4].liveOnPitRoad = true;
        for (size_t i = 0; i < cut; ++i) play(before, m2, samples[i]); // (the block as it was then)
        const results::SavedRecord saved = before.save();
        results::SessionRecord resumed(1);
        resumed.restore(saved);
        for (size_t i = cut; i < samples.size(); ++i)
            if (auto f = play(resumed, m2, samples[i])) resumedEnd = f;
        ASSERT_TRUE(wholeEnd && resumedEnd) << "cut at " << cut;
        const auto a = results::classify(results::SessionKind::Race, wholeEnd->entries, {});
        const auto b = results::classify(results::SessionKind::Race, resumedEnd->entries, {});
        EXPECT_EQ(order(a), order(b)) << "cut at " << cut;
        EXPECT_EQ(lapsOf(a), lapsOf(b)) << "cut at " << cut;
        EXPECT_EQ(wholeEnd->laps.size(), resumedEnd->laps.size()) << "cut at " << cut;
        for (size_t i = 0; i < a.rows.size(); ++i) {
            EXPECT_DOUBLE_EQ(a.rows[i].totalTime, b.rows[i].totalTime) << "cut at " << cut;
            EXPECT_EQ(a.rows[i].entry.stints.size(), b.rows[i].entry.stints.size()) << "cut at " << cut;
        }
    }
}

// Every car still running has taken the flag: final without waiting for the cool-down. A
// session left before its end stands as it was, with the laps seen.
TEST(SessionRecord, FinalWhenAllAreInAndWhenTheSessionChanges) {
    using S = model::Tirsdk_SessionState;
    {
        model::ScoringModel m;
        sessionOf(m, 3, "Race");
        m.cars[2].Status = "Disconnected";
        results::SessionRecord r(1);
        EXPECT_FALSE(play(r, m, {100, S::irsdk_StateRacing, {{0, 4, 95}, {1, 4, 96}, {2, 1, 30}}}));
        // A driver change (the text names the team's next driver): both drove the car.
        m.cars[0].UserName = "Relief Driver";
        m.cars[0].numPits = 1;
        r.textRead(m);
        EXPECT_FALSE(play(r, m, {200, S::irsdk_StateCheckered, {{0, 5, 190}}}));
        const auto f = play(r, m, {210, S::irsdk_StateCheckered, {{1, 5, 192}}});
        ASSERT_TRUE(f);
        EXPECT_EQ(order(results::classify(results::SessionKind::Race, f->entries, {})), "10 11 12");
        EXPECT_EQ(f->entries[0].drivers, (std::vector<std::string>{"Driver 0", "Relief Driver"}));
        EXPECT_EQ(f->entries[0].driver, "Relief Driver");
        // Two stints: the first laps before the program saw the car (untimed) and the relief
        // driver's one lap of 95 s, begun in the pits, where the stop goes to the first.
        const std::vector<results::Stint>& st = f->entries[0].stints;
        ASSERT_EQ(st.size(), 2u);
        EXPECT_EQ(st[0].driver, "Driver 0");
        EXPECT_EQ(st[0].laps, 4);
        EXPECT_EQ(st[0].pitStops, 1);
        EXPECT_EQ(st[1].driver, "Relief Driver");
        EXPECT_EQ(st[1].firstLap, 5);
        EXPECT_EQ(st[1].laps, 1);
        EXPECT_NEAR(st[1].seconds, 95, 1e-3);
        EXPECT_NEAR(st[1].bestLap, 95, 1e-3);
        EXPECT_EQ(st[1].pitStops, 0);
        EXPECT_EQ(st[0].laps + st[1].laps, f->entries[0].laps);
    }
    {
        model::ScoringModel m;
        sessionOf(m, 2, "Practice");
        results::SessionRecord r(1);
        EXPECT_FALSE(play(r, m, {100, S::irsdk_StateRacing, {{0, 1, 90}, {1, 1, 91}}}));
        EXPECT_FALSE(play(r, m, {200, S::irsdk_StateRacing, {{0, 2, 180}, {1, 2, 185}}}));
        m.session.SessionNumber = 3;
        m.session.SessionType = "Qualifying";
        m.cars[0].liveLapsComplete = m.cars[1].liveLapsComplete = 0;
        const auto f = play(r, m, {0, S::irsdk_StateGetInCar, {}});
        ASSERT_TRUE(f);
        EXPECT_TRUE(f->endedByChange);
        EXPECT_EQ(f->meta.number, 2);
        EXPECT_EQ(f->meta.kind, results::SessionKind::Practice);
        ASSERT_EQ(f->laps.size(), 2u);
        EXPECT_EQ(f->laps[1].lap, 2);
        EXPECT_DOUBLE_EQ(f->laps[1].crossing, 185);
        EXPECT_NEAR(f->laps[1].time, 94, 1e-3);
        EXPECT_EQ(f->entries[0].laps, 2);
        EXPECT_EQ(r.meta().number, 3);
        EXPECT_FALSE(r.checkered());
    }
}

// Qualifying on equal best laps: the one set first is ahead, whatever the car's index.
TEST(SessionRecord, EqualBestLapsByTheTimeTheyWereSet) {
    using S = model::Tirsdk_SessionState;
    model::ScoringModel m;
    sessionOf(m, 2, "Qualifying");
    results::SessionRecord r(1);
    play(r, m, {100, S::irsdk_StateRacing, {{0, 1, 90}, {1, 1, 95}}});
    play(r, m, {250, S::irsdk_StateRacing, {{1, 2, 250}}});
    play(r, m, {300, S::irsdk_StateRacing, {{0, 2, 300}}});
    for (model::TCarInfo& c : m.cars) {
        c.FastLapTime = 800000;
        c.FastLap = 2;
    }
    r.textRead(m);
    std::vector<Entry> live = results::entriesOf(m);
    r.apply(live);
    EXPECT_EQ(order(results::classify(results::SessionKind::Qualifying, live, {})), "11 10");
    EXPECT_DOUBLE_EQ(live[1].bestLapSetAt, 250);
}

TEST(Classification, LapsToGoInATimedRace) {
    struct Case {
        double now, remaining, lastCrossing, lastLap;
        bool white;
        int projected, toGo, whiteLap;
    } cases[] = {
        // 10 laps done at 900 s, 90 s laps, 200 s left at 950: crossings at 990 and 1080
        // before the end at 1150, then the lap under way then: 13 laps.
        {950, 200, 900, 90, false, 13, 3, 0},
        // The time runs out within the lap under way: that lap is the last.
        {950, 10, 900, 90, false, 11, 1, 0},
        {1000, 0, 990, 90, false, 11, 1, 0},
        // The white flag shows the last lap.
        {1000, 0, 990, 90, true, 11, 1, 11},
        // No pace yet: not known.
        {950, 200, 900, -1, false, 0, 0, 0},
    };
    for (const Case& k : cases) {
        Entry e = car(0, "1", 10, k.lastCrossing);
        e.lastLap = k.lastLap;
        const results::Classification c = results::classify(results::SessionKind::Race, {e}, {});
        const results::LapsToGo g = results::projectLaps(c, k.now, k.remaining, k.white);
        EXPECT_TRUE(g.timed);
        EXPECT_EQ(g.projectedLaps, k.projected) << k.now << " " << k.remaining;
        EXPECT_EQ(g.lapsToGo, k.toGo) << k.now << " " << k.remaining;
        EXPECT_EQ(g.whiteFlagLap, k.whiteLap) << k.now << " " << k.remaining;
    }
}

// The classification against the session text's results: agreement says nothing; a position,
// laps and a fastest lap that differ, and a classified car the text leaves out, are each said.
TEST(Classification, AgainstTheSessionTextsResults) {
    model::ScoringModel m;
    sessionOf(m, 4, "Race");
    std::vector<Entry> e{car(0, "10", 10, 900), car(1, "11", 10, 901), car(2, "12", 9, 890), car(3, "13", 0, -1)};
    for (size_t i = 0; i < e.size(); ++i) e[i].driver = "Driver " + std::to_string(i);
    e[0].bestLap = 88.1;
    e[3].started = false;
    const results::Classification c = results::classify(results::SessionKind::Race, e, {});
    const int positions[] = {1, 2, 3, 0};
    const int laps[] = {10, 10, 9, 0};
    for (size_t i = 0; i < 4; ++i) {
        m.cars[i].Position = positions[i];
        m.cars[i].Lap = laps[i];
    }
    m.cars[0].FastLapTime = 881000;
    EXPECT_TRUE(results::textDifferences(c, m).empty());
    m.cars[0].Position = 2;
    m.cars[1].Position = 1;
    m.cars[2].Lap = 8;
    m.cars[0].FastLapTime = 879000;
    m.cars[2].Position = 0;
    m.cars[2].Lap = 9;
    const std::vector<std::string> d = results::textDifferences(c, m);
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0], "car #10 (Driver 0): position 1 here, 2 in the session text");
    EXPECT_EQ(d[1], "car #10 (Driver 0): fastest lap 88.100 here, 87.900 in the session text");
    EXPECT_EQ(d[2], "car #11 (Driver 1): position 2 here, 1 in the session text");
    EXPECT_EQ(d[3], "car #12 (Driver 2) is not in the session text's results");
}

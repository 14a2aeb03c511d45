// The classification: the order by laps and time (or best lap), the cars out, never started
// or disqualified, race control's penalties, class positions and the gaps.
#include "results/classification.h"
#include "results/penalty_book.h"

#include <gtest/gtest.h>

#include <filesystem>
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

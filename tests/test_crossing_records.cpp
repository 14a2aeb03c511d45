// The line-crossing records byte for byte, and what the crossing sender sends where.
#include "feeds/crossing_records.h"
#include "feeds/refresh_records.h"
#include "feeds/senders.h"
#include "track/timelines.h"
#include "util/datetime.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace pitwire;
using feeds::FeedSenders;

namespace {
// In the model this separator is two bytes, C2 A6, which matters wherever a test counts bytes. The
// clients in test_engine.cpp match a single byte A6 in the lines they receive.
const std::string B = "\xC2\xA6"; // the broken bar in the model's UTF-8

// Stands in for a feed's listener and keeps the lines in the order they were sent. Each one is
// copied into a string, because the view need not outlive the call.
struct Sink : feeds::LineSink {
    std::vector<std::string> lines;
    void BroadcastLine(std::string_view t) override { lines.emplace_back(t); }
};

// Sets only the fields named here and clears nothing: resize keeps existing cars, so a second call
// on the same model leaves Lseqno and the LastLine fields as they were. SessionID is not set
// either; a test that depends on it sets it after each fill.
void fill(model::ScoringModel& m) {
    m.session.preamble = "R2.X";
    m.session.TrackStatus = "G";
    // The session's start. rOVUR records print this plus the crossing's session time, so 832.5 s
    // comes out as 13:13:52.500.
    m.session.DateTime = util::encodeDate(2020, 5, 28) + util::encodeTime(13, 0, 0, 0);
    track::rebuildTrack(m.track, 2.5, track::TrackSettings{});
    m.cars.resize(5);
    for (int i = 0; i < 5; ++i) {
        auto& c = m.cars[static_cast<size_t>(i)];
        c.CarIDX = i;
        c.CarNumber = "12";
        c.UserName = "Ann Lee";
        c.ClassName = "GT3";
        // In ten-thousandths of a second, so 83.456 s. The laps in the last test are 90.25 s,
        // which shows that a passing's lap does not come from this field.
        c.LapTime = 834560;
        // Also ten-thousandths: 2710.001 s, printed as 00:45:10.001 at the end of every passing
        // record below.
        c.ElapsedTime = 27100010;
    }
}

// Session time of 14:03:07.250 for a session that began at 13:00.
constexpr double kAt140307 = 3600 + 3 * 60 + 7.25;
} // namespace

TEST(CrossingRecords, ByteForByte) {
    model::ScoringModel m;
    fill(m);
    struct Case {
        const char* what;
        std::function<void(model::TCarInfo&, model::TSessionInfo&)> set;
        std::string erp;
        std::string rovur;
    };
    const std::vector<Case> cases = {
        {"the example",
         [](model::TCarInfo& c, model::TSessionInfo&) {
             // The eRP key is car index times 1000 plus the sequence, in hex: 2 * 1000 + 7 = 2007
             // = 7D7.
             c.Lseqno = 7;
             c.LastLineID = 0;
             c.LastLineLabel = "SFT";
             // eRP carries the time as a hex count of ten-thousandths: 832.5 s is 8325000, or
             // 7F0788.
             c.ElapsedTimeAtLine = 832.5;
         },
         "$L" + B + "N" + B + "7D7" + B + "R2.X" + B + "12" + B + "2" + B + "SFT" + B + "M" + B + "7F0788" + B + "G" + B + "T",
         R"($L,"12","SFT","SFT","05/28/2020","13:13:52.500")"},
        {"timeline T3",
         [](model::TCarInfo& c, model::TSessionInfo&) {
             c.Lseqno = 1;
             c.LastLineID = 2;
             c.LastLineLabel = "T3";
             c.ElapsedTimeAtLine = kAt140307;
         },
         "$L" + B + "N" + B + "7D1" + B + "R2.X" + B + "12" + B + "2" + B + "T3" + B + "M" + B + "241E374" + B + "G" + B + "T",
         R"($L,"12","T3","T3","05/28/2020","14:03:07.250")"},
        {"T3 on pit road",
         [](model::TCarInfo& c, model::TSessionInfo&) {
             c.Lseqno = 1;
             c.LastLineID = 2;
             c.LastLineLabel = "T3";
             // Only this flag differs from the case before. It turns eRP's last field from T to P
             // and the first of rOVUR's two line names from T3 to P3; the second name stays T3.
             c.liveOnPitRoad = true;
             c.ElapsedTimeAtLine = kAt140307;
         },
         "$L" + B + "N" + B + "7D1" + B + "R2.X" + B + "12" + B + "2" + B + "T3" + B + "M" + B + "241E374" + B + "G" + B + "P",
         R"($L,"12","P3","T3","05/28/2020","14:03:07.250")"},
        {"SFT on pit road stays SFT on eRP, SFP on rOVUR",
         [](model::TCarInfo& c, model::TSessionInfo&) {
             c.Lseqno = 2;
             c.LastLineID = 0;
             c.LastLineLabel = "SFT";
             c.liveOnPitRoad = true;
             c.ElapsedTimeAtLine = 10;
         },
         "$L" + B + "N" + B + "7D2" + B + "R2.X" + B + "12" + B + "2" + B + "SFT" + B + "M" + B + "186A0" + B + "G" + B + "P",
         R"($L,"12","SFP","SFT","05/28/2020","13:00:10.000")"},
        {"pit-road entry",
         [](model::TCarInfo& c, model::TSessionInfo&) {
             c.Lseqno = 3;
             // Pit-road entry and exit both carry -1, so the label alone tells them apart. rOVUR's
             // second name then becomes PIP or POP.
             c.LastLineID = -1;
             c.LastLineLabel = "PI";
             c.liveOnPitRoad = true;
             c.ElapsedTimeAtLine = 3600 + 5 * 60 + 41.003;
         },
         "$L" + B + "N" + B + "7D3" + B + "R2.X" + B + "12" + B + "2" + B + "PI" + B + "M" + B + "259596E" + B + "G" + B + "P",
         R"($L,"12","PI","PIP","05/28/2020","14:05:41.003")"},
        {"pit-road exit",
         [](model::TCarInfo& c, model::TSessionInfo&) {
             c.Lseqno = 4;
             c.LastLineID = -1;
             c.LastLineLabel = "PO";
             // liveOnPitRoad stays unset, so a car leaving the pits is already reported with T,
             // while the entry above has P.
             c.ElapsedTimeAtLine = 1;
         },
         "$L" + B + "N" + B + "7D4" + B + "R2.X" + B + "12" + B + "2" + B + "PO" + B + "M" + B + "2710" + B + "G" + B + "T",
         R"($L,"12","PO","POP","05/28/2020","13:00:01.000")"},
        {"service car",
         [](model::TCarInfo& c, model::TSessionInfo&) {
             // The user name alone makes this a service car. Its CarNumber is still 12, yet eRP
             // writes PC and rOVUR SC1.
             c.UserName = "PACE CAR";
             c.Lseqno = 1;
             c.LastLineID = 0;
             c.LastLineLabel = "SFT";
             c.ElapsedTimeAtLine = 1;
         },
         "$L" + B + "N" + B + "7D1" + B + "R2.X" + B + "PC" + B + "2" + B + "SFT" + B + "M" + B + "2710" + B + "G" + B + "T",
         R"($L,"SC1","SFT","SFT","05/28/2020","13:00:01.000")"},
        {"negative session time",
         [](model::TCarInfo& c, model::TSessionInfo&) {
             c.Lseqno = 1;
             c.LastLineID = 1;
             c.LastLineLabel = "T2";
             // -5000 ten-thousandths appear as a 64-bit two's complement number, hence the sixteen
             // digits. rOVUR steps back to before the session's start.
             c.ElapsedTimeAtLine = -0.5;
         },
         "$L" + B + "N" + B + "7D1" + B + "R2.X" + B + "12" + B + "2" + B + "T2" + B + "M" + B + "FFFFFFFFFFFFEC78" + B + "G" +
             B + "T",
         R"($L,"12","T2","T2","05/28/2020","12:59:59.500")"},
        {"past midnight the date stays",
         [](model::TCarInfo& c, model::TSessionInfo&) {
             c.Lseqno = 1;
             c.LastLineID = 1;
             c.LastLineLabel = "T2";
             // 13:00 plus 11 hours passes midnight: the time wraps to 0:00:00.250, its hour
             // without a leading zero, while the date remains that of the session's start.
             c.ElapsedTimeAtLine = 11 * 3600 + 0.25;
         },
         "$L" + B + "N" + B + "7D1" + B + "R2.X" + B + "12" + B + "2" + B + "T2" + B + "M" + B + "179A84C4" + B + "G" + B + "T",
         R"($L,"12","T2","T2","05/28/2020","0:00:00.250")"},
    };
    for (const Case& k : cases) {
        // Each case edits fresh copies, so nothing it sets reaches the next case or the checks
        // after the loop.
        model::TCarInfo car = m.cars[2];
        model::TSessionInfo s = m.session;
        k.set(car, s);
        EXPECT_EQ(feeds::erpLineCrossing(2, car, s), k.erp) << k.what;
        EXPECT_EQ(feeds::rovurLineCrossing(car, s, m.track), k.rovur) << k.what;
    }
    // The lap is passed in seconds, whereas the second time comes from the car's ElapsedTime.
    EXPECT_EQ(feeds::passingRecord(m.cars[2], 83.456), R"($J,"12","00:01:23.456","00:45:10.001")");
    EXPECT_TRUE(feeds::makesPassing(m.cars[2]));
    model::TCarInfo pace = m.cars[2];
    pace.UserName = "PACE CAR";
    EXPECT_FALSE(feeds::makesPassing(pace));
    // Starts again from the whole car, so that the empty number is the only reason left to refuse
    // a passing.
    pace = m.cars[2];
    pace.CarNumber.clear();
    EXPECT_FALSE(feeds::makesPassing(pace));
    // A crossing time that is no number: no time in the record.
    model::TCarInfo bad = m.cars[2];
    bad.ElapsedTimeAtLine = std::nan("");
    EXPECT_NE(feeds::erpLineCrossing(2, bad, m.session).find("M" + B + "0" + B), std::string::npos);
    model::TCarInfo c3 = m.cars[3];
    // A sequence above 999 is simply added, neither cut nor wrapped: 3 * 1000 + 1001 = 4001 = FA1.
    // The ten bytes compared are 2 + 2 + 1 + 2 + 3, as each bar takes two.
    c3.Lseqno = 1001;
    EXPECT_EQ(feeds::erpLineCrossing(3, c3, m.session).substr(0, 10), "$L" + B + "N" + B + "FA1");
    // The feed text and the version are joined with nothing between them, so the caller's text
    // must bring its own trailing comma and space.
    EXPECT_EQ(feeds::erpGreeting("R2.X", "eRP by us, ", "1.0.0.5, modified: March 3, 2021, 14:05:09"),
              "$V" + B + "N" + B + "1" + B + "R2.X" + B + "1" + B + "0" + B + "eRP by us, 1.0.0.5, modified: March 3, 2021, 14:05:09");
}

TEST(CrossingSender, WhatGoesWhere) {
    struct Case {
        const char* what;
        bool erp, rovur, telemetry;
        std::string preamble;
        int32_t car;
        size_t erpLines, rovurLines, telemetryLines;
        // The car's sequence after one call. It follows the eRP record, not the rOVUR one: with
        // eRP off it stays 0 although rOVUR sent its line.
        int32_t lseqno;
    } cases[] = {
        {"all feeds (a first lap-line crossing: no passing)", true, true, true, "R2.X", 2, 1, 1, 1, 1},
        {"eRP off: no telemetry copy, no sequence", false, true, true, "R2.X", 2, 0, 1, 0, 0},
        {"rOVUR off", true, false, true, "R2.X", 2, 1, 0, 1, 1},
        {"telemetry off", true, true, false, "R2.X", 2, 1, 1, 0, 1},
        {"blank preamble", true, true, true, " ", 2, 0, 0, 0, 0},
        {"car outside the table", true, true, true, "R2.X", 9, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        model::ScoringModel m;
        fill(m);
        m.session.preamble = c.preamble;
        // This is car 2 even in the case that sends car 9, so that case also checks that an index
        // outside the table leaves car 2's sequence alone.
        auto& car = m.cars[2];
        car.LastLineID = 0;
        car.LastLineLabel = "SFT";
        // A value other than Running, so that the change made by sending a lap-line crossing can
        // be seen.
        car.Status = "In Pit";
        feeds::FeedSwitches on;
        on.erp = c.erp;
        on.rovur = c.rovur;
        on.telemetry = c.telemetry;
        Sink erp, rovur, tel;
        FeedSenders s(m, on, {&erp, &rovur, &tel});
        s.sendLineCrossing(c.car);
        EXPECT_EQ(erp.lines.size(), c.erpLines) << c.what;
        EXPECT_EQ(rovur.lines.size(), c.rovurLines) << c.what;
        EXPECT_EQ(tel.lines.size(), c.telemetryLines) << c.what;
        EXPECT_EQ(car.Lseqno, c.lseqno) << c.what;
        // One record on either feed is enough to set Status; the rOVUR-only case shows that eRP is
        // not needed for it.
        if (c.erpLines || c.rovurLines) {
            EXPECT_EQ(car.Status, "Running") << c.what;
        }
        // The telemetry line is a copy of the eRP line, so wherever the table expects one,
        // erp.lines[0] exists too.
        if (c.telemetryLines) {
            EXPECT_EQ(tel.lines[0], erp.lines[0]) << c.what;
        }
    }
    // Two crossings of one car: keys one apart. A pit-road event leaves Status as it was.
    model::ScoringModel m;
    fill(m);
    feeds::FeedSwitches on;
    Sink erp, rovur, tel;
    FeedSenders s(m, on, {&erp, &rovur, &tel});
    m.cars[1].LastLineID = -1;
    m.cars[1].LastLineLabel = "PI";
    m.cars[1].liveOnPitRoad = true;
    m.cars[1].Status = "In Pit";
    s.sendLineCrossing(1);
    // The same crossing sent again is not dropped as a duplicate: it gets its own record and the
    // next key, 1002 = 3EA after 1001 = 3E9.
    s.sendLineCrossing(1);
    EXPECT_NE(erp.lines[0].find("N" + B + "3E9" + B), std::string::npos);
    EXPECT_NE(erp.lines[1].find("N" + B + "3EA" + B), std::string::npos);
    EXPECT_EQ(m.cars[1].Status, "In Pit");
    EXPECT_EQ(rovur.lines.size(), 2u);
}

// A passing's lap is the time between the car's two crossings of the start/finish line, on
// track or on pit road, taken from the crossings' interpolated times; the first crossing of
// a session gives none. The sequences outlive a restart of the input within a session.
TEST(CrossingSender, PassingLapsAndSequencesAcrossRestarts) {
    model::ScoringModel m;
    fill(m);
    // The counters belong to this ID, so it is set again after each simulated restart; the change
    // to 78 further down is what starts them over.
    m.session.SessionID = 77;
    feeds::FeedSwitches on;
    Sink erp, rovur, tel;
    FeedSenders s(m, on, {&erp, &rovur, &tel});
    struct Crossing {
        int32_t line;
        const char* label;
        bool pitRoad;
        // Laps are differences between the SFT rows only: 100.25 - 10.0 = 90.25, with T2 and PI
        // between them ignored. 190.4996 - 100.25 = 90.2496 must print as 90.250, so the lap is
        // rounded to milliseconds, not cut.
        double at;
        const char* passing; // the $J that follows, or nullptr
    } laps[] = {
        {0, "SFT", false, 10.0, nullptr},          // first crossing of the session
        {1, "T2", false, 40.0, nullptr},
        {-1, "PI", true, 90.0, nullptr},
        {0, "SFT", true, 100.25, R"($J,"12","00:01:30.250","00:45:10.001")"}, // through the pits
        {-1, "PO", false, 120.0, nullptr},
        {0, "SFT", false, 190.4996, R"($J,"12","00:01:30.250","00:45:10.001")"},
    };
    for (const Crossing& c : laps) {
        auto& car = m.cars[3];
        car.LastLineID = c.line;
        car.LastLineLabel = c.label;
        car.liveOnPitRoad = c.pitRoad;
        car.ElapsedTimeAtLine = c.at;
        // Cleared for each crossing, so that index 0 is its crossing record and index 1 the
        // passing, if there is one.
        rovur.lines.clear();
        s.sendLineCrossing(3);
        // Must be an ASSERT: the check below reads lines[1], which would be out of range if the
        // passing were absent.
        ASSERT_EQ(rovur.lines.size(), c.passing ? 2u : 1u) << c.label << " at " << c.at;
        if (c.passing) {
            EXPECT_EQ(rovur.lines[1], c.passing);
        }
    }
    // All six crossings count, including those at T2, PI and PO that yield no lap.
    EXPECT_EQ(m.cars[3].Lseqno, 6);
    // The input restarts within the session: the car table and the session record start
    // again, the counters go on.
    m.cars.clear();
    model::resetSessionRecord(m.session);
    fill(m);
    m.session.SessionID = 77;
    m.cars[3].LastLineID = 0;
    m.cars[3].LastLineLabel = "SFT";
    // 280.75 - 190.4996 = 90.2504, again 90.250. The earlier crossing was made before the car
    // table was cleared, so the sender has to remember its time itself.
    m.cars[3].ElapsedTimeAtLine = 280.75;
    rovur.lines.clear();
    s.sendLineCrossing(3);
    EXPECT_EQ(m.cars[3].Lseqno, 7);
    ASSERT_EQ(rovur.lines.size(), 2u);
    EXPECT_EQ(rovur.lines[1], R"($J,"12","00:01:30.250","00:45:10.001")");
    s.sendHeartbeats(false);
    const int32_t beat = m.session.Hseqno;
    // Only the session record restarts here; the cars stay. The heartbeat sequence must still go
    // on from the saved value.
    model::resetSessionRecord(m.session);
    fill(m);
    m.session.SessionID = 77;
    s.sendHeartbeats(false);
    EXPECT_EQ(m.session.Hseqno, beat + 1);
    // Another session starts them again, and so does Reset Data.
    m.session.SessionID = 78;
    s.sendLineCrossing(3);
    // The car entry still held 7 from the earlier session, so the sender's own count decides, not
    // the number found in the table.
    EXPECT_EQ(m.cars[3].Lseqno, 1);
    s.sendNewSessionRecords();
    // The test leaves SessionID at 78, so the return to 1 instead of 2 does not rest on another
    // ID.
    m.session.preamble = "R3.X";
    s.sendLineCrossing(3);
    EXPECT_EQ(m.cars[3].Lseqno, 1);
}

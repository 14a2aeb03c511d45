// Competitor, class, position, run, track, telemetry, heartbeat and new-session records
// byte for byte, the gap figures, and what their senders send where.
#include "feeds/competitor_records.h"
#include "feeds/heartbeat_records.h"
#include "feeds/position_records.h"
#include "feeds/record_format.h"
#include "feeds/refresh_records.h"
#include "feeds/senders.h"
#include "feeds/telemetry_records.h"
#include "feeds/track_records.h"
#include "track/timelines.h"
#include "util/datetime.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace pitwire;

namespace {
// Compares the text of feed records with literals and counts the lines that the senders deliver.
// Formatters turn cars, sessions and tracks into eRP, rOVUR or telemetry records without any sink;
// FeedSenders then picks records by switches, preamble and car and writes them to three sinks,
// which the tests replace with recorders. B is the UTF-8 broken bar that separates eRP fields,
// while rOVUR fields are separated by commas and their texts quoted. Model times are in
// ten-thousandths of a second and eRP numbers are written in hexadecimal, so many expected values
// are conversions of the inputs set just above them.
const std::string B = "\xC2\xA6";

// Joins fields with the broken bar. The first field must not be empty: the separator is left out
// as long as the result is empty, so the second field would then follow without one.
std::string bar(std::initializer_list<std::string> f) {
    std::string out;
    for (const auto& x : f) out += (out.empty() ? "" : B) + x;
    return out;
}

// Keeps copies of the lines, since a view passed in need not outlive the call.
struct Sink : feeds::LineSink {
    std::vector<std::string> lines;
    void BroadcastLine(std::string_view t) override { lines.emplace_back(t); }
};

// The common starting car. Tests copy it and change single fields; class number 1 matches the GT3
// entry that the sender tests put at index 1 of ClassList.
model::TCarInfo annLee() {
    model::TCarInfo c;
    c.CarIDX = 5;
    c.CarNumber = "12";
    c.UserName = "Ann Lee";
    c.FirstName = "Ann";
    c.LastName = "Lee";
    c.TeamName = "Blue Team";
    c.ClassName = "GT3";
    c.ClassIDX = 1;
    return c;
}
} // namespace

TEST(SessionRecords, CompetitorAndClass) {
    const model::TCarInfo c = annLee();
    EXPECT_EQ(feeds::rovurCompetitor(5, c), R"($A,"12","12",5,"Ann","Lee","","Blue Team",1)");
    EXPECT_EQ(feeds::rovurComp(c), R"($COMP,"12","12",1,"Ann","Lee","","Blue Team")");
    EXPECT_EQ(feeds::erpCompetitor(5, c, "R2.X"),
              "$E" + B + "U" + B +
                  bar({"5", "R2.X", "12", "5", "Ann Lee", "0", "C", "Blue Team", "5", "5", "", "", "Blue Team", "", "", "",
                       "", "", "0"}));
    model::TCarInfo neg = c;
    neg.StartPosition = -1;
    // A negative number goes out as its 32-bit two's complement, so -1 becomes FFFFFFFF.
    EXPECT_NE(feeds::erpCompetitor(5, neg, "R2.X").find(B + "FFFFFFFF" + B + "C" + B), std::string::npos);
    EXPECT_EQ(feeds::classRecord(0, ""), R"($C,0,"")");
    EXPECT_EQ(feeds::classRecord(1, "GT3"), R"($C,1,"GT3")");
    // A feed's own delimiters inside a name: a double quote in a quoted rOVUR field goes out
    // as a single quote, a broken bar in an eRP field as "|"; nothing else changes.
    model::TCarInfo odd = c;
    // One name holds a double quote, a broken bar and a comma, so each feed can be checked both
    // for what it replaces and for what it leaves alone. The name parts are set as well because
    // the rOVUR record uses them, while the eRP record takes the full name.
    odd.UserName = "Pedro \"PM\" Mo\xC2\xA6reau, Jr";
    odd.FirstName = "Pedro";
    odd.LastName = "\"PM\" Mo\xC2\xA6reau, Jr";
    EXPECT_EQ(feeds::rovurCompetitor(5, odd), "$A,\"12\",\"12\",5,\"Pedro\",\"'PM' Mo\xC2\xA6reau, Jr\",\"\",\"Blue Team\",1");
    EXPECT_EQ(feeds::erpCompetitor(5, odd, "R2.X"),
              "$E" + B + "U" + B +
                  bar({"5", "R2.X", "12", "5", "Pedro \"PM\" Mo|reau, Jr", "0", "C", "Blue Team", "5", "5", "", "",
                       "Blue Team", "", "", "", "", "", "0"}));
}

// Car 0 leads and car 1 is measured against it. With two cars the leader is also the car ahead, so
// the two pairs of figures agree. In the first row the leader finished lap 10 at 10000000 with a
// lap of 900000, so it passed at 9100000 on lap 9; the car passed on lap 9 at 9150000, which is
// 50000, or 5 s, and no lap. In the second row the car's 9150000 lies after the leader's 9000000:
// 150000 and one lap.
TEST(SessionRecords, Gaps) {
    struct Case {
        const char* what;
        std::string type;
        std::vector<int32_t> board;
        int32_t carPos;
        int32_t leadLap, leadET, leadLapTime, leadFast;
        int32_t carLap, carET, carFast;
        int32_t timeLeader, lapsLeader, timePrec, lapsPrec;
    } cases[] = {
        {"race, on the leader's lap, 5 s after its previous passage", "Race", {0, 0, 1}, 2, 10, 10000000, 900000, 0, 9,
         9150000, 0, 50000, 0, 50000, 0},
        {"race, a lap down behind", "R", {0, 0, 1}, 2, 10, 9000000, 900000, 0, 9, 9150000, 0, 150000, 1, 150000, 1},
        {"qualifying: best laps", "Qualifying", {0, 0, 1}, 2, 0, 0, 0, 880000, 0, 0, 890000, 10000, 0, 10000, 0},
        {"qualifying, leader without a best lap", "Qualifying", {0, 0, 1}, 2, 0, 0, 0, 0, 0, 0, 890000, 0, 0, 0, 0},
        {"standings too short for a leader", "Race", {0}, 1, 10, 10000000, 900000, 0, 9, 9150000, 0, 0, 0, 0, 0},
        {"a negative gap stays negative", "Race", {0, 0, 1}, 2, 10, 1000, 0, 0, 12, 5000, 0, 4000, -2, 4000, -2},
    };
    for (const Case& k : cases) {
        model::ScoringModel m;
        m.session.SessionType = k.type;
        m.cars.resize(2);
        // The board is indexed by position, so {0, 0, 1} puts car 0 first and car 1 second. A
        // board with a single element has no position 1 and all gaps are 0.
        m.scoreboard = k.board;
        if (m.scoreboard.size() > 1) m.scoreboard[1] = 0;
        auto& lead = m.cars[0];
        lead.Position = 1;
        lead.Lap = k.leadLap;
        lead.ElapsedTime = k.leadET;
        lead.LapTime = k.leadLapTime;
        lead.FastLapTime = k.leadFast;
        auto& car = m.cars[1];
        car.Position = k.carPos;
        car.Lap = k.carLap;
        car.ElapsedTime = k.carET;
        car.FastLapTime = k.carFast;
        // The argument is the index in the car table, not the position; the function finds the
        // leader through the standings.
        EXPECT_EQ(feeds::calcTimeBehindLeader(1, m), k.timeLeader) << k.what;
        EXPECT_EQ(feeds::calcLapsBehindLeader(1, m), k.lapsLeader) << k.what;
        EXPECT_EQ(feeds::calcTimeBehindPrec(1, m), k.timePrec) << k.what;
        EXPECT_EQ(feeds::calcLapsBehindPrec(1, m), k.lapsPrec) << k.what;
        EXPECT_EQ(feeds::calcTimeBehindLeader(0, m), 0) << k.what; // the leader is its own reference
        EXPECT_EQ(feeds::calcTimeBehindPrec(0, m), 0) << k.what;
    }
}

// One car and one session are formatted for both feeds, then single fields are changed to reach
// the other branches.
TEST(SessionRecords, PositionAndRun) {
    model::TSessionInfo s;
    s.preamble = "R2.X";
    s.TrackStatus = "G";
    s.SessionNumber = 2;
    s.Name = "QUALIFY";
    s.SessionType = "Qualifying";
    s.TrackCity = "Springfield";
    s.DateTime = util::encodeDate(2020, 5, 30);
    model::TCarInfo c = annLee();
    c.Position = 3;
    c.Lap = 27;
    c.ElapsedTime = 27100010;
    c.LapTime = 834560;
    c.FastLap = 14;
    c.FastLapTime = 834560;
    c.LapStatus = "T";
    c.Status = "Running";
    c.TimeBehindLeader = -1;
    c.numPits = 1;
    c.LastPit = 12;
    c.LapsLed = 3;
    // 27100010 ten-thousandths are 2710.001 s, that is 45 min 10.001 s. The fourth decimal is
    // dropped.
    EXPECT_EQ(feeds::rovurRacePosition(c), R"($G,3,"12",27,"00:45:10.001")");
    EXPECT_EQ(feeds::rovurBestLap(c), R"($H,3,"12",14,"00:01:23.456")");
    // Lap 27 is 1B, the elapsed time 27100010 is 19D836A, the lap time 834560 is CBC00, best lap
    // 14 is E and the gap of -1 is FFFFFFFF. The status Running goes out as Active.
    EXPECT_EQ(feeds::erpPosition(5, c, s),
              "$C" + B + "U" + B +
                  bar({"5", "R2.X", "3", "12", "5", "1B", "19D836A", "CBC00", "T", "CBC00", "E", "FFFFFFFF", "0", "0",
                       "0", "0", "CBC00", "Active", "G", "1", "C", "0", "3"}));
    c.Status = "In Pit";
    // A status of In Pit leaves the status field empty, which shows as two bars in a row before
    // the flag. The field itself must stay, or those after it would move up.
    EXPECT_NE(feeds::erpPosition(5, c, s).find(B + "CBC00" + B + B + "G" + B), std::string::npos);
    util::ManualClock clock(util::encodeDate(2021, 1, 1));
    // The session type is added in brackets when it differs from the name; with "Race" for both,
    // below, the name stands alone.
    EXPECT_EQ(feeds::rovurRun(s), R"x($B,2," - QUALIFY (Qualifying)")x");
    s.Name = "Race";
    s.SessionType = "Race";
    EXPECT_EQ(feeds::rovurRun(s), R"($B,2," - Race")");
    // 5ED1A200 is midnight of 30 May 2020 in Unix seconds. It comes from the session's date; the
    // clock, set to 2021, is not used when that date is known.
    EXPECT_EQ(feeds::erpRun(s, clock), "$R" + B + "U" + B + bar({"2", "R2.X", "Springfield", "4", "Race", "R", "5ED1A200"}));
    s.SessionType = "";
    // An empty session type is sent as T.
    EXPECT_NE(feeds::erpRun(s, clock).find(B + "T" + B), std::string::npos);
}

// Section lengths go out in whole inches, at 63360 to the mile. The test covers a track laid out
// by hand, the default layout, the rounding of single lengths and a track without sections.
TEST(SessionRecords, Track) {
    model::TSessionInfo s;
    s.preamble = "R2.X";
    s.TrackName = "Some Raceway";
    s.TrackCity = "Springfield";
    s.TrackLength = 2.5;
    model::TTrack t;
    t.TrackType = "RC";
    t.Sections.resize(2);
    // Two halves of the 2.5-mile lap, the second starting at 1.25, where the first ends. Each is
    // 1.25 * 63360 = 79200 inches.
    t.Sections[0] = {"S01", "", "SFT", 0, "T2", 1, 1.25, 0};
    t.Sections[1] = {"S02", "", "T2", 1, "SFT", 0, 1.25, 1.25};
    EXPECT_EQ(feeds::erpTrack(s, t), "$T" + B + "U" + B +
                                         bar({"0", "R2.X", "Some Raceway", "RC", "2.500", "2", "S01", "79200", "SFT", "T2",
                                              "S02", "79200", "T2", "SFT"}));
    // The block is three records with CR LF between them and none after the last.
    EXPECT_EQ(feeds::rovurTrackBlock(s, t),
              "$E,\"TRACKNAME\",\"Some Raceway\"\r\n$E,\"TRACKLENGTH\",\"2.500\"\r\n"
              "$T,\"Some Raceway\",\"Springfield\",\"2.500\",2,\"S01\",\"SFT\",\"T2\",79200,\"S02\",\"T2\",\"SFT\",79200");
    // The default lines of a 2.5-mile lap: six sections of exactly 26400 inches, then LAP, PIT, L4, L3.
    model::TTrack d;
    // The lap is 2.5 * 63360 = 158400 inches, and a sixth of that is 26400.
    track::rebuildTrack(d, 2.5, track::TrackSettings{});
    const std::string erp = feeds::erpTrack(s, d);
    EXPECT_NE(erp.find("S01" + B + "26400" + B), std::string::npos);
    EXPECT_NE(erp.find("S06" + B + "26400" + B), std::string::npos);
    EXPECT_NE(erp.find("LAP" + B + "158400" + B + "SFT" + B + "SFP" + B + "PIT" + B + "31680" + B + "PI" + B + "PO" + B +
                       "L4" + B + "142560"), std::string::npos);
    // Truncated to whole inches; only binary rounding is absorbed (real lap lengths in km).
    const struct {
        double miles;
        int64_t inches;
    } lengths[] = {{0.25, 15840},
                   {0.2500001, 15840},
                   {2.5 / 6, 26400},
                   {2.71 / 1.609344, 106692},   // 106692.913 in
                   {13.55 / 1.609344, 533464},  // 533464.567 in
                   {20.832 / 1.609344, 820157}, // 820157.480 in
                   {5.891 / 1.609344, 231929},  // 231929.133 in
                   {4.318 / 1.609344, 170000},  // 169999.999 9.. in: within binary rounding of 170000
                   {1.0 / 63360 * 99999.9999, 99999}};
    // Plain truncation could turn a product that lies a hair under 170000 into 169999, so a tiny
    // excess is allowed for. It must stay tiny: 99999.9999 still has to give 99999, and 106692.913
    // must not be rounded up.
    for (const auto& l : lengths) EXPECT_EQ(feeds::sectionInches(l.miles), l.inches) << l.miles;
    model::TTrack none;
    s.TrackLength = 0;
    // Without a length or sections the record is still complete, with 0.000 and a section count of
    // 0.
    EXPECT_EQ(feeds::erpTrack(s, none), "$T" + B + "U" + B + bar({"0", "R2.X", "Some Raceway", "", "0.000", "0"}));
    EXPECT_TRUE(feeds::rovurTrackBlock(s, none).ends_with("\"0.000\",0"));
}

TEST(SessionRecords, Telemetry) {
    model::TCarInfo c = annLee();
    c.TireType = "U";
    c.liveTimestamp = util::encodeDate(2021, 1, 1) + util::encodeTime(14, 3, 7, 250);
    c.liveSpeed = 101.25;
    c.liveRPM = 7450.4f;
    c.liveGear = 4;
    c.liveSteering = -0.2f;
    c.liveLapDistPct = 0.5f;
    model::TTrack t;
    t.Length = 2.5;
    // The last field is the distance into the lap in metres: half of 2.5 miles is 1.25 miles, or
    // 2011.68 m, sent as 2011.7. Unlike the eRP position record, this one writes its numbers in
    // decimal.
    EXPECT_EQ(feeds::telemetryRecord(c, t), "$P" + B +
                                                bar({"12", "U", "0", "0", "0", "14:03:07.250", "I", "101.250", "7450", "4",
                                                     "0", "0", "-0.200", "0", "0", "0", "2011.7"}));
    c.liveP2PCount = -1;
    c.liveP2PStatus = true;
    // Together with 7450.4 above this shows that engine speed is rounded to the nearest whole
    // number, not truncated.
    c.liveRPM = 7450.6f;
    c.liveGear = -1;
    // With no track length the distance is 0.0, although the car is still halfway round.
    t.Length = 0;
    EXPECT_EQ(feeds::telemetryRecord(c, t), "$P" + B +
                                                bar({"12", "U", "0", "0", "-1", "14:03:07.250", "I", "101.250", "7451", "-1",
                                                     "0", "0", "-0.200", "0", "0", "0", "0.0"}));
    // Times are in days, so seconds are divided by 86400. The limit lies between the two checks:
    // 4.9 s old is fresh and, 0.2 s later, 5.1 s old is not.
    util::ManualClock clock(c.liveTimestamp + 4.9 / 86400);
    EXPECT_TRUE(feeds::telemetryFresh(c, clock));
    clock.advanceSeconds(0.2);
    EXPECT_FALSE(feeds::telemetryFresh(c, clock));
    // Puts the clock a whole day before the sample.
    clock.set(c.liveTimestamp - 1);
    EXPECT_TRUE(feeds::telemetryFresh(c, clock)); // in the future
}

// The session's date, 30 May, and the clock's, 28 May, differ on purpose: the time stamp in a
// heartbeat shows which of them was used.
TEST(SessionRecords, HeartbeatAndNewSession) {
    util::ManualClock clock(util::encodeDate(2020, 5, 28) + util::encodeTime(14, 3, 7, 250));
    model::TSessionInfo s;
    s.preamble = "R2.X";
    s.TrackStatus = "G";
    s.DateTime = util::encodeDate(2020, 5, 30);
    s.SessionTime = 83.25;
    s.LapsRemain = 12;
    s.TimeRemain = 600.5;
    s.TimeOfDay = 50400;
    // With the override the stamp is the session's date plus its running time: 5ED1A200 + 83 s =
    // 5ED1A253. The running time itself is 83.25 s = 832500 = CB3F4, and the 600.5 s that remain
    // are 6005000 = 5BA108.
    EXPECT_EQ(feeds::erpHeartbeat(s, 1, true, clock),
              "$H" + B + "U" + B + bar({"1", "R2.X", "G", "5ED1A253", "CB3F4", "C", "5BA108"}));
    // Without the override: today's date and the simulated time of day.
    EXPECT_EQ(feeds::erpHeartbeat(s, 2, false, clock),
              "$H" + B + "U" + B + bar({"2", "R2.X", "G", "5ECFC3E0", "CB3F4", "C", "5BA108"}));
    struct Laps {
        int32_t remain;
        const char* field;
    } laps[] = {{32000, "7D00"}, {32001, "0"}, {255, "FF"}};
    // 32000 laps are still sent as a number; from 32001 on the field is 0.
    for (const Laps& l : laps) {
        s.LapsRemain = l.remain;
        EXPECT_NE(feeds::erpHeartbeat(s, 1, true, clock).find(B + std::string(l.field) + B + "5BA108"), std::string::npos)
            << l.remain;
    }
    s.LapsRemain = 12;
    // A session that counts no laps sends 99999 whatever LapsRemain holds, here 12. Once TotalLaps
    // is 30, below, that 12 is sent.
    s.TotalLaps = 0;
    s.TimeRemain = 5025;
    s.TimeOfDay = 50400;
    s.SessionTime = 7;
    // 5025 s are 1:23:45 and 50400 s are 14:00:00, but the running time goes out as plain seconds.
    EXPECT_EQ(feeds::rovurHeartbeat(s), R"($F,99999,"1:23:45","14:00:00","7","GREEN")");
    s.TotalLaps = 30;
    EXPECT_EQ(feeds::rovurHeartbeat(s).substr(0, 6), "$F,12,");
    struct Flag {
        const char* status;
        const char* text;
    } flags[] = {{"", "      "}, {"C", "      "}, {"U", "      "}, {"G", "GREEN"}, {"Y", "YELLOW"},
                 {"R", "RED"},  {"K", "FINISH"}, {"W", "W"},       {"Wx", "Wx"}};
    // A status without a text of its own is passed on unchanged, while an empty one, C and U give
    // six spaces.
    for (const Flag& f : flags) EXPECT_EQ(feeds::rovurFlagText(f.status), f.text) << f.status;
    // The stamp is the clock's own time, 14:03:07 on 28 May, with the fraction cut off.
    EXPECT_EQ(feeds::erpNewSession(clock), "$H" + B + "U" + B + bar({"0", "X99.X", "U", "5ECFC49B", "0", "0", "0"}));
    // Session times from a damaged block: no time rather than 8000000000000000.
    for (const double bad : {std::nan(""), 1e300, -HUGE_VAL}) {
        s.SessionTime = bad;
        s.TimeRemain = bad;
        // The two time fields fall back to 0, and the stamp, which would have added the running
        // time to the session's date, falls back to the clock.
        EXPECT_EQ(feeds::erpHeartbeat(s, 3, true, clock), "$H" + B + "U" + B + bar({"3", "R2.X", "G", "5ECFC49B", "0", "C", "0"}))
            << bad;
    }
    EXPECT_EQ(feeds::rovurNewSessionBlock(clock), "$I,\"14:03:07.250\",\"28 May 20\"\r\n$B,999,\"Pitwire New Session\"");
}

// Each row names the switches, the preamble, an optional change to the model and one send call,
// then the number of lines expected on the eRP, rOVUR and telemetry sinks. An eRP record is copied
// to the telemetry sink, so a competitor gives 1, 2 and 1, and a position with live data gives 1,
// 2 and 2. Turning eRP off removes that copy as well. A blank preamble holds back competitor and
// track records but not telemetry.
TEST(SessionSenders, WhatGoesWhere) {
    struct Case {
        const char* what;
        bool erp, rovur, telemetry;
        const char* preamble;
        std::function<void(model::ScoringModel&)> change;
        std::function<void(feeds::FeedSenders&)> send;
        size_t erpLines, rovurLines, telLines;
    };
    const std::vector<Case> cases = {
        {"competitor", true, true, true, "R2.X", nullptr, [](auto& s) { s.sendCompetitor(1); }, 1, 2, 1},
        {"competitor, eRP off", false, true, true, "R2.X", nullptr, [](auto& s) { s.sendCompetitor(1); }, 0, 2, 0},
        {"competitor, blank preamble", true, true, true, " ", nullptr, [](auto& s) { s.sendCompetitor(1); }, 0, 0, 0},
        {"competitor, pace car", true, true, true, "R2.X", [](auto& m) { m.cars[1].UserName = "pace car"; },
         [](auto& s) { s.sendCompetitor(1); }, 0, 0, 0},
        {"competitor, safety class", true, true, true, "R2.X", [](auto& m) { m.cars[1].ClassName = "Safety Car"; },
         [](auto& s) { s.sendCompetitor(1); }, 0, 0, 0},
        {"competitor without a number", true, true, true, "R2.X", [](auto& m) { m.cars[1].CarNumber.clear(); },
         [](auto& s) { s.sendCompetitor(1); }, 0, 0, 0},
        {"classes: entry 0 too", true, true, true, "R2.X", nullptr, [](auto& s) { s.sendClasses(); }, 0, 2, 0},
        {"classes: none known", true, true, true, "R2.X", [](auto& m) { m.ClassList.clear(); },
         [](auto& s) { s.sendClasses(); }, 0, 0, 0},
        {"position with telemetry", true, true, true, "R2.X", nullptr, [](auto& s) { s.sendPosition(1); }, 1, 2, 2},
        {"position 0: no rOVUR records", true, true, true, "R2.X", [](auto& m) { m.cars[1].Position = 0; },
         [](auto& s) { s.sendPosition(1); }, 1, 0, 2},
        {"position, eRP off: no telemetry", false, true, true, "R2.X", nullptr, [](auto& s) { s.sendPosition(1); }, 0, 2, 0},
        {"run", true, true, true, "R2.X", nullptr, [](auto& s) { s.sendRun(); }, 1, 3, 1},
        {"track", true, true, true, "R2.X", nullptr, [](auto& s) { s.sendTrack(); }, 1, 1, 1},
        {"track, eRP off", false, true, true, "R2.X", nullptr, [](auto& s) { s.sendTrack(); }, 0, 1, 0},
        {"track, blank preamble", true, true, true, "", nullptr, [](auto& s) { s.sendTrack(); }, 0, 0, 0},
        {"telemetry of a pace car", true, true, true, "", [](auto& m) { m.cars[1].UserName = "Pace Car"; },
         [](auto& s) { s.sendTelemetry(1); }, 0, 0, 1},
        {"telemetry off", true, true, false, "R2.X", nullptr, [](auto& s) { s.sendTelemetry(1); }, 0, 0, 0},
        {"telemetry of stale data", true, true, true, "R2.X", [](auto& m) { m.cars[1].liveTimestamp -= 6.0 / 86400; },
         [](auto& s) { s.sendTelemetry(1); }, 0, 0, 0},
        {"telemetry of a blank number", true, true, true, "R2.X", [](auto& m) { m.cars[1].CarNumber = "  "; },
         [](auto& s) { s.sendTelemetry(1); }, 0, 0, 0},
        {"telemetry before a second sample: no speed yet", true, true, true, "R2.X",
         [](auto& m) { m.cars[1].liveSamples = 1; }, [](auto& s) { s.sendTelemetry(1); }, 0, 0, 0},
        {"heartbeats", true, true, true, "R2.X", nullptr, [](auto& s) { s.sendHeartbeats(false); }, 1, 1, 1},
        {"heartbeats, eRP off", false, true, true, "R2.X", nullptr, [](auto& s) { s.sendHeartbeats(false); }, 0, 1, 0},
        {"new session, eRP off", false, true, true, "", nullptr, [](auto& s) { s.sendNewSessionRecords(); }, 0, 1, 1},
    };
    for (const Case& c : cases) {
        // Everything is built anew for each row, because the senders change the model as they
        // work.
        model::ScoringModel m;
        util::ManualClock clock(util::encodeDate(2021, 1, 1) + 0.5);
        m.session.preamble = c.preamble;
        m.cars.resize(2);
        m.cars[1] = annLee();
        m.cars[1].Position = 1;
        // A sample taken now, and two samples in all, are what the telemetry record needs: it is
        // held back when the data is 6 s old or when just one sample has arrived.
        m.cars[1].liveTimestamp = clock.now();
        m.cars[1].liveSamples = 2;
        m.scoreboard = {0, 1};
        m.ClassList.resize(2);
        m.ClassList[1].ClassName = "GT3";
        // Runs after the defaults are in place, so a row can undo any of them, such as emptying
        // the class list.
        if (c.change) c.change(m);
        feeds::FeedSwitches on;
        on.erp = c.erp;
        on.rovur = c.rovur;
        on.telemetry = c.telemetry;
        Sink erp, rovur, tel;
        feeds::FeedSenders s(m, on, {&erp, &rovur, &tel}, clock);
        // Read before sending, so the check below measures what this one call added.
        const int32_t seq = m.session.Hseqno;
        c.send(s);
        EXPECT_EQ(erp.lines.size(), c.erpLines) << c.what;
        EXPECT_EQ(rovur.lines.size(), c.rovurLines) << c.what;
        EXPECT_EQ(tel.lines.size(), c.telLines) << c.what;
        if (std::string(c.what).rfind("heartbeats", 0) == 0) {
            // The sequence number counts eRP heartbeats: it stays where it was when just the rOVUR
            // heartbeat goes out.
            EXPECT_EQ(m.session.Hseqno, seq + (c.erp ? 1 : 0)) << c.what;
        }
        if (std::string(c.what).rfind("position", 0) == 0 && !c.erp) {
            EXPECT_EQ(m.cars[1].TimeBehindLeader, 0) << c.what;
        }
        if (std::string(c.what).rfind("telemetry of a pace", 0) == 0) {
            // The tyre type was empty before the call, so sending telemetry filled it in. With
            // telemetry off, below, the call leaves it empty.
            EXPECT_EQ(m.cars[1].TireType, "U");
        }
        if (std::string(c.what) == "telemetry off") {
            EXPECT_EQ(m.cars[1].TireType, "");
        }
        if (std::string(c.what).rfind("new session", 0) == 0) {
            // The model's preamble is reset even with eRP off. It becomes X.X, which is not the
            // X99.X that the new-session record itself carries.
            EXPECT_EQ(m.session.preamble, "X.X");
        }
    }
}

// The standard RMonitor form of each rOVUR record that differs from the default one, byte for
// byte and by the protocol's field count; the records whose forms agree are the same line.
TEST(StandardRMonitor, RecordsInTheProtocolsForms) {
    // The same instant as in the heartbeat test, so the new-session block can be compared with the
    // default form: just the run number differs, 99 in place of 999.
    util::ManualClock clock(util::encodeDate(2020, 5, 28) + util::encodeTime(14, 3, 7, 250));
    const model::TCarInfo c = annLee();
    model::TSessionInfo s;
    s.Name = "RACE";
    s.SessionType = "Race";
    s.SessionNumber = 2;
    s.TotalLaps = 0;
    s.TimeRemain = 5025;
    s.TimeOfDay = 50400;
    s.SessionTime = 7;
    s.TrackStatus = "G";
    const struct {
        // Compared with the default form, the competitor record has no team, open-ended laps are
        // 9999, times have two-digit hours, the running time is a clock time and the run number is
        // one higher than the session number.
        std::string line;
        std::string want;
        size_t fields; // the tag and the protocol's fields
    } cases[] = {
        {feeds::rovurCompetitorStandard(5, c), R"($A,"12","12",5,"Ann","Lee","",1)", 8},
        {feeds::rovurHeartbeatStandard(s), R"($F,9999,"01:23:45","14:00:00","00:00:07","Green ")", 6},
        {feeds::rovurRunStandard(s), R"x($B,3," - RACE (Race)")x", 3},
        {feeds::rovurNewSessionBlockStandard(clock), "$I,\"14:03:07.250\",\"28 May 20\"\r\n$B,99,\"Pitwire New Session\"", 5},
        {feeds::rovurComp(c), R"($COMP,"12","12",1,"Ann","Lee","","Blue Team")", 8},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(k.line, k.want);
        // Commas count as separators where the number of quotes so far is even, that is outside
        // quoted text, and the count starts at 1 for the tag. The new-session block gives 5
        // because its two records of three parts are joined by CR LF, not by a comma.
        size_t fields = 1, quotes = 0;
        for (char ch : k.line) {
            quotes += ch == '"';
            fields += ch == ',' && quotes % 2 == 0;
        }
        EXPECT_EQ(fields, k.fields) << k.line;
    }
    // Run numbers stay within 1 .. 99; laps to go when the session counts laps.
    s.SessionNumber = 0;
    // The run number is the session number plus one, so session 0 is run 1 and session 250 is held
    // at 99.
    EXPECT_EQ(feeds::rovurRunStandard(s).substr(0, 5), "$B,1,");
    s.SessionNumber = 250;
    EXPECT_EQ(feeds::rovurRunStandard(s).substr(0, 6), "$B,99,");
    s.TotalLaps = 30;
    s.LapsRemain = 12;
    EXPECT_EQ(feeds::rovurHeartbeatStandard(s).substr(0, 6), "$F,12,");
    // The flags: six characters, mixed case, the nearest standard flag for every status.
    const struct {
        const char* status;
        const char* flag;
    } flags[] = {{"", "      "}, {"C", "      "}, {"U", "      "}, {"G", "Green "}, {"Y", "Yellow"},
                 {"R", "Red   "}, {"K", "Finish"}, {"W", "Green "}, {"Q", "      "}};
    // W, which the default form passes on as it is, becomes Green here, and an unknown Q becomes
    // blanks. The short names are padded with spaces to keep the width of six.
    for (const auto& f : flags) {
        EXPECT_EQ(feeds::rmonitorFlag(f.status), f.flag) << f.status;
        EXPECT_EQ(std::string(feeds::rmonitorFlag(f.status)).size(), 6u);
    }
}

// A control character in any text the session gave (a name with a CR, a tab in a team, a
// line feed in a track name) becomes a space in every record of both feeds and both forms,
// so each record stays one line; a block of records keeps its own CR LF between them.
TEST(Records, TextFieldsStayOneLine) {
    util::ManualClock clock(util::encodeDate(2020, 5, 28) + util::encodeTime(14, 3, 7, 250));
    // The control characters are spread over the name parts, team, class, status, session and
    // track, so that each formatter meets at least one. They include a CR LF pair, which would
    // look like a proper record end, and the delete character 7F.
    model::TCarInfo c = annLee();
    c.UserName = "Ann\rLee";
    c.FirstName = "A\nnn";
    c.LastName = "L\tee";
    c.TeamName = "Blue\x01Team\x7F";
    c.ClassName = "GT\r\n3";
    c.Status = "Run\nning";
    model::TSessionInfo s;
    s.preamble = "R2.X";
    s.Name = "RA\nCE";
    s.SessionType = "Ra\rce";
    s.TrackName = "Some\r\nRaceway";
    s.TrackCity = "Spring\tfield";
    s.TrackLength = 2.5;
    model::TTrack t;
    track::rebuildTrack(t, 2.5, track::TrackSettings{});
    t.TrackType = "R\nC";
    const struct {
        const char* family;
        std::string record;
        size_t lines; // records in it
    } cases[] = {
        {"eRP competitor", feeds::erpCompetitor(5, c, "R2.X"), 1},
        {"rOVUR competitor", feeds::rovurCompetitor(5, c), 1},
        {"rOVUR competitor, standard", feeds::rovurCompetitorStandard(5, c), 1},
        {"rOVUR $COMP", feeds::rovurComp(c), 1},
        {"class", feeds::classRecord(1, c.ClassName), 1},
        {"eRP position", feeds::erpPosition(5, c, s), 1},
        {"eRP run", feeds::erpRun(s, clock), 1},
        {"rOVUR run", feeds::rovurRun(s), 1},
        {"rOVUR run, standard", feeds::rovurRunStandard(s), 1},
        {"eRP track", feeds::erpTrack(s, t), 1},
        {"rOVUR track block", feeds::rovurTrackBlock(s, t), 3},
        {"greeting", feeds::erpGreeting("R2\r.X", "by\n", "tail\t"), 1},
    };
    for (const auto& k : cases) {
        // Starts at 1 because the last record has no line end. A CR LF pair is counted as a break
        // and both characters are skipped; a CR or LF by itself fails the check as a control
        // character.
        size_t lines = 1;
        for (size_t i = 0; i < k.record.size(); ++i) {
            // The conversion matters where char is signed: the bytes of the broken bar would be
            // negative there and count as below 0x20.
            const auto u = static_cast<unsigned char>(k.record[i]);
            if (k.record.compare(i, 2, "\r\n") == 0) {
                ++lines;
                ++i;
            } else {
                EXPECT_FALSE(u < 0x20 || u == 0x7F) << k.family << ": byte " << int(u) << " at " << i;
            }
        }
        // Catches what the byte check cannot: a CR LF left inside a class or track name passes as
        // a break but makes one line too many.
        EXPECT_EQ(lines, k.lines) << k.family << ": " << k.record;
    }
    EXPECT_EQ(feeds::rovurComp(c), R"($COMP,"12","12",1,"A nn","L ee","","Blue Team ")");
    EXPECT_NE(feeds::erpCompetitor(5, c, "R2.X").find("Ann Lee"), std::string::npos);
    // Each control character is replaced singly, so the CR LF in the name leaves two spaces. The
    // length of the text does not change.
    EXPECT_EQ(feeds::rovurTrackBlock(s, t).rfind("$E,\"TRACKNAME\",\"Some  Raceway\"\r\n", 0), 0u);
}

// The standard RMonitor form's decoders split on every comma: there a comma inside any
// text field becomes a space, on every rOVUR record; the default form keeps it.
TEST(StandardRMonitor, NoCommaInsideATextField) {
    // Receives both forms of a record in one call and stores them at the same index, which lets
    // the loops below compare them pair by pair. A line sent in a single form is stored as both.
    struct FormSink : feeds::LineSink {
        std::vector<std::string> dflt, standard;
        void BroadcastLine(std::string_view t) override { BroadcastForms(t, t); }
        void BroadcastForms(std::string_view d, std::string_view s) override {
            dflt.emplace_back(d);
            standard.emplace_back(s);
        }
    };
    model::ScoringModel m;
    m.session.preamble = "R2.X";
    m.session.TrackName = "Pitwire, Raceway";
    m.session.TrackLength = 2.5;
    m.cars.resize(2);
    m.cars[1] = annLee();
    // The car now sits at index 1 of the table, so its own index is brought into line before the
    // senders use it.
    m.cars[1].CarIDX = 1;
    m.cars[1].TeamName = "Smith, Jones Racing";
    m.cars[1].Position = 1;
    m.ClassList.resize(2);
    m.ClassList[1].ClassName = "GT3, Pro";
    // Gives the track real sections, so that the track block has section texts to check as well.
    track::rebuildTrack(m.track, 2.5, track::TrackSettings{});
    feeds::FeedSwitches on;
    Sink erp, tel;
    FormSink rovur;
    feeds::FeedSenders senders(m, on, {&erp, &rovur, &tel});
    senders.sendCompetitor(1);
    senders.sendClasses();
    senders.sendTrack();
    senders.sendPosition(1);
    ASSERT_EQ(rovur.dflt.size(), rovur.standard.size());
    // Proves that the test has something to show: the commas did reach the default form. Without
    // it, records that had lost the names altogether would pass.
    bool sawComma = false;
    for (size_t i = 0; i < rovur.dflt.size(); ++i) {
        sawComma = sawComma || rovur.dflt[i].find("Smith, Jones") != std::string::npos ||
                   rovur.dflt[i].find("Pitwire, Raceway") != std::string::npos;
        size_t quotes = 0, commas = 0;
        for (char ch : rovur.standard[i]) {
            quotes += ch == '"';
            // An odd number of quotes means the comma lies inside a text field; those between
            // fields are not counted.
            commas += ch == ',' && quotes % 2 == 1;
        }
        EXPECT_EQ(commas, 0u) << rovur.standard[i];
    }
    EXPECT_TRUE(sawComma);
    for (size_t i = 0; i < rovur.dflt.size(); ++i)
        if (rovur.dflt[i].rfind("$COMP", 0) == 0) {
            EXPECT_EQ(rovur.dflt[i], R"($COMP,"12","12",1,"Ann","Lee","","Smith, Jones Racing")");
            // The comma becomes a space and the space after it stays, hence the two in a row. The
            // commas between the fields are untouched.
            EXPECT_EQ(rovur.standard[i], R"($COMP,"12","12",1,"Ann","Lee","","Smith  Jones Racing")");
        }
    // The replacement works on a finished record, telling field text from separators by the
    // quotes.
    EXPECT_EQ(feeds::standardRMonitorText(R"($C,1,"GT3, Pro")"), R"($C,1,"GT3  Pro")");
}

// Session-information extraction against small documents and the stand-in's full text.
#include "session/session_extract.h"
#include "util/datetime.h"

#include "world.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace pitwire;
using session::SessionExtractor;

namespace {
// Records the callbacks in one list, so a test can check their order across kinds as well as their
// number. The track length text and the debug lines are kept apart and do not disturb that
// sequence.
struct Hooks : session::ExtractHooks {
    std::vector<std::string> calls;
    std::vector<std::string> debugLines;
    std::string trackLengthText;
    void sendPosition(int32_t c) override { calls.push_back("position " + std::to_string(c)); }
    void sendCompetitor(int32_t c) override { calls.push_back("competitor " + std::to_string(c)); }
    void sendClasses() override { calls.push_back("classes"); }
    void updateTrackConfiguration() override { calls.push_back("track"); }
    void showTrackLength(const std::string& t) override { trackLengthText = t; }
    void debug(const std::string& l) override { debugLines.push_back(l); }
};

// Session 0 is there to be skipped: car 9 appears only in its results. In the results of session 2
// the positions stand before CarIdx, so they are read before their car is known. The raw string
// keeps the quotes around "0" and "12", which matter to the car number rules.
const char* kDocument = R"(---
WeekendInfo:
 TrackDisplayName: Some Raceway
 TrackDisplayShortName: Some
 TrackCity: Springfield
 TrackCountry: USA
 TrackType: road course
 TrackLength: 3.70 km
 WeekendOptions:
  Date: 2020-05-28
SessionInfo:
 Sessions:
 - SessionNum: 0
   SessionLaps: 5
   SessionType: Practice
   SessionName: PRACTICE
   ResultsPositions:
   - Position: 1
     CarIdx: 9
 - SessionNum: 2
   SessionLaps: unlimited
   SessionTime: 5400.0000 sec
   SessionNumLapsToAvg: 3
   SessionType: Race
   SessionName: RACE
   ResultsPositions:
   - Position: 3
     ClassPosition: 2
     CarIdx: 7
     LapsComplete: 12
     LastTime: 95.1234
     FastestLap: 4
     FastestTime: 94.5
     LapsLed: 2
     ReasonOutStr: Running
   - Position: 1
     ClassPosition: 1
     CarIdx: 5
     LastTime: -1.0000
QualifyResultsInfo:
 Results:
 - Position: 0
   CarIdx: 5
   FastestLap: 3
   FastestTime: 88.25
 - Position: 2
   ClassPosition: 1
   CarIdx: 7
DriverInfo:
 Drivers:
 - CarIdx: 0
   UserName: Pace Car
   CarNumber: "0"
   CarClassShortName: Safety Car
 - CarIdx: 5
   UserName: Ann Lee Smith
   AbbrevName: Lee, A
   Initials: AL
   TeamName: A/B (Pro) Racing
   CarNumber: "12"
   CarClassShortName: GT3
   CarClassColor: 0xFFDA59
 - CarIdx: 7
   UserName: Bob
   CarNumber: 0
   TeamName: Team "Fast"
   CarScreenName: Car (2020)
   CarClassShortName: GT3
   CarClassColor: 0xundefined
...
)";

// Members are initialised in the order they are declared, so the model, the hooks and the clock
// must stay above the extractor that is built from them. The clock stands at noon on 1 June 2021,
// and that decides which dates count as lying in the future.
struct Fixture {
    model::ScoringModel m;
    Hooks hooks;
    util::ManualClock clock{util::encodeDate(2021, 6, 1) + 0.5};
    SessionExtractor x{m, hooks, clock};
    // The session number has to be in place before parse, since it selects the entry under
    // Sessions whose values are taken. The default of 2 matches the race in kDocument.
    explicit Fixture(int sessionNumber = 2) { m.session.SessionNumber = sessionNumber; }
};
} // namespace

TEST(SessionExtract, WholeDocument) {
    Fixture f;
    // DateTime counts days, with the time of day as the fraction. The parse swaps the whole days
    // for the Date in the text and leaves the 0.25.
    f.m.session.DateTime = util::encodeDate(1999, 1, 1) + 0.25; // time of day 06:00 kept
    const auto summary = f.x.parse(kDocument, "Friday Night");
    const model::TSessionInfo& s = f.m.session;
    EXPECT_EQ(s.TrackName, "Some Raceway");
    EXPECT_EQ(f.m.track.Name, "Some Raceway");
    EXPECT_EQ(s.TrackShortName, "Some");
    EXPECT_EQ(f.m.track.City, "Springfield");
    EXPECT_EQ(s.TrackCountry, "USA");
    EXPECT_EQ(f.m.track.TrackType, "RC");
    // Kilometres become miles: 3.70 / 1.609344 = 2.29907.
    EXPECT_NEAR(s.TrackLength, 2.29907, 1e-5);
    EXPECT_DOUBLE_EQ(f.m.track.Length, s.TrackLength);
    EXPECT_EQ(f.hooks.trackLengthText.substr(0, 7), "2.29907");
    EXPECT_DOUBLE_EQ(s.DateTime, util::encodeDate(2020, 5, 28) + 0.25);
    // "unlimited" laps read as 0. A 5 here would mean that the practice entry had leaked into the
    // race.
    EXPECT_EQ(s.TotalLaps, 0);
    EXPECT_DOUBLE_EQ(s.Duration, 5400);
    EXPECT_EQ(s.LapsToAverage, 3);
    EXPECT_EQ(s.SessionType, "Race");
    EXPECT_EQ(s.Name, "RACE");
    EXPECT_EQ(s.preamble, "R2.F");
    EXPECT_TRUE(summary.preambleBuilt);

    ASSERT_EQ(f.m.cars.size(), 8u); // grown to the highest car index + 1; car 9 was not the current session
    EXPECT_EQ(model::entryCount(f.m), 3u); // the text's entries, not the table's slots
    const model::TCarInfo& c7 = f.m.cars[7];
    EXPECT_EQ(c7.CarIDX, 7);
    // Position 3 and ClassPosition 2 come before CarIdx: 7 in the text, so they are held until the
    // index arrives and are then applied to car 7.
    EXPECT_EQ(c7.Position, 3);
    EXPECT_EQ(c7.ClassPosition, 2);
    EXPECT_EQ(c7.Lap, 12);
    // Lap times are whole ten-thousandths of a second: 95.1234 becomes 951234 and 94.5 becomes
    // 945000. The text's -1.0000 goes through the same scaling and is stored as -10000.
    EXPECT_EQ(c7.LapTime, 951234);
    EXPECT_EQ(c7.FastLap, 4);
    EXPECT_EQ(c7.FastLapTime, 945000);
    EXPECT_EQ(c7.LapsLed, 2);
    EXPECT_EQ(c7.Status, "Running");
    EXPECT_EQ(c7.ClassColor, "") << "no colour of the text's own";
    // 0xFFDA59 is rewritten as a lower-case "#ffda59", while 0xundefined on car 7 gives an empty
    // string.
    EXPECT_EQ(f.m.cars[5].ClassColor, "#ffda59");
    EXPECT_EQ(f.m.cars[5].LapTime, -10000);
    // The scoreboard is indexed by position and holds car indices, so position 3 needs at least
    // four elements. The text names no car for position 2.
    ASSERT_GE(f.m.scoreboard.size(), 4u);
    EXPECT_EQ(f.m.scoreboard[1], 5);
    EXPECT_EQ(f.m.scoreboard[3], 7);
    // Qualifying: a pending position of 0 is not applied.
    EXPECT_EQ(f.m.cars[5].QPosition, 0);
    // The zero position does not discard the rest of the entry: the fastest lap and its time still
    // reach car 5.
    EXPECT_EQ(f.m.cars[5].QFastLap, 3);
    EXPECT_EQ(f.m.cars[5].QFastLapTime, 882500);
    EXPECT_EQ(f.m.cars[7].QPosition, 2);
    EXPECT_EQ(f.m.cars[7].QClassPosition, 1);
    // Sized by the highest qualifying position plus one, 2 + 1, just as the race standings are.
    ASSERT_EQ(f.m.qscoreboard.size(), 3u);
    EXPECT_EQ(f.m.qscoreboard[2], 7);
    // Drivers: numbers, names, cleaning, classes.
    EXPECT_EQ(f.m.cars[0].CarNumber, "0"); // the quoted "0" after the pace car's name replaces "PC"
    EXPECT_EQ(f.m.cars[0].UserName, "Pace Car");
    const model::TCarInfo& c5 = f.m.cars[5];
    EXPECT_EQ(c5.CarNumber, "12");
    // The name is split at its first space, so everything after "Ann" is the last name. A single
    // word such as "Bob" leaves the last name empty.
    EXPECT_EQ(c5.FirstName, "Ann");
    EXPECT_EQ(c5.LastName, "Lee Smith");
    EXPECT_EQ(c5.AbbrevName, "Lee, A");
    EXPECT_EQ(c5.Initials, "AL");
    // Cleaning turns "/" into "_" and "(" into "-", and drops ")".
    EXPECT_EQ(c5.TeamName, "A_B -Pro Racing");
    EXPECT_EQ(c5.ClassName, "GT3");
    // Entry 0 of ClassList has an empty name, Safety Car takes 1 and GT3 takes 2. Car 7 finds GT3
    // already listed and shares its index, so the list stays at three.
    EXPECT_EQ(c5.ClassIDX, 2);
    EXPECT_EQ(c7.CarNumber, "PC"); // an unquoted 0
    EXPECT_EQ(c7.LastName, "");
    EXPECT_EQ(c7.TeamName, "Car -2020"); // the screen name after the team name wins
    EXPECT_EQ(c7.ClassIDX, 2);
    ASSERT_EQ(f.m.ClassList.size(), 3u);
    EXPECT_EQ(f.m.ClassList[0].ClassName, "");
    EXPECT_EQ(f.m.ClassList[1].ClassName, "Safety Car");
    // Records go out when the next list entry begins, of whatever list; the last entry of
    // the document sends nothing.
    EXPECT_EQ(f.hooks.calls, (std::vector<std::string>{"track", "position 7", "position 5", "classes",
                                                        "competitor 0", "classes", "competitor 5"}));

    // The same text again changes nothing, so no position records; without a series: X.
    f.hooks.calls.clear();
    f.x.parse(kDocument, "");
    EXPECT_EQ(f.m.session.preamble, "R2.X");
    // The "classes" calls are gone as well, because both names are already in ClassList. The track
    // and competitor records go out on every parse, changed or not.
    EXPECT_EQ(f.hooks.calls, (std::vector<std::string>{"track", "competitor 0", "competitor 5"}));
}

// Table-driven: each case is a small text and a check that receives the whole fixture, so it can
// look at the model and at the recorded hook calls.
TEST(SessionExtract, ValueRules) {
    struct Case {
        const char* what;
        std::string text;
        std::function<void(Fixture&)> check;
    };
    // Both helpers supply the opening line of hyphens, without which no path in the text is
    // recognised.
    auto weekend = [](const std::string& lines) { return "---\nWeekendInfo:\n" + lines; };
    // Opens the entry for session 2, the fixture's own number, so the added lines belong to the
    // current session. They must bring their own indentation, three spaces for a key of that
    // entry.
    auto session = [](const std::string& lines) {
        return "---\nSessionInfo:\n Sessions:\n - SessionNum: 2\n" + lines;
    };
    const std::vector<Case> cases = {
        {"miles", weekend(" TrackLength: 1.20 mi\n"), [](Fixture& f) { EXPECT_DOUBLE_EQ(f.m.session.TrackLength, 1.2); }},
        {"no unit is miles", weekend(" TrackLength: 1.20\n"), [](Fixture& f) { EXPECT_DOUBLE_EQ(f.m.track.Length, 1.2); }},
        {"a length that is no number", weekend(" TrackLength: long\n"),
         [](Fixture& f) {
             // The track update still goes out when the length cannot be read; the length is then
             // 0.
             EXPECT_DOUBLE_EQ(f.m.session.TrackLength, 0);
             EXPECT_EQ(f.hooks.calls, std::vector<std::string>{"track"});
         }},
        {"oval", weekend(" TrackType: short oval\n"), [](Fixture& f) { EXPECT_EQ(f.m.track.TrackType, "O"); }},
        {"street in lower case", weekend(" TrackType: street circuit\n"),
         [](Fixture& f) { EXPECT_EQ(f.m.track.TrackType, "RC"); }},
        {"Street", weekend(" TrackType: Street Circuit\n"), [](Fixture& f) { EXPECT_EQ(f.m.track.TrackType, "SC"); }},
        {"bad date", weekend(" WeekendOptions:\n  Date: 28.05.2020\n"),
         [](Fixture& f) { EXPECT_DOUBLE_EQ(std::trunc(f.m.session.DateTime), util::encodeDate(2021, 6, 1)); }},
        {"a date after now", weekend(" WeekendOptions:\n  Date: 2030-01-01\n"),
         [](Fixture& f) { EXPECT_DOUBLE_EQ(std::trunc(f.m.session.DateTime), util::encodeDate(2021, 6, 1)); }},
        {"Lone Qualify", session("   SessionType: Lone Qualify\n"),
         [](Fixture& f) { EXPECT_EQ(f.m.session.SessionType, "Qualifying"); }},
        {"Heat Race", session("   SessionType: Heat Race\n"), [](Fixture& f) { EXPECT_EQ(f.m.session.SessionType, "Race"); }},
        {"Warmup", session("   SessionType: Warmup\n"), [](Fixture& f) { EXPECT_EQ(f.m.session.SessionType, "Practice"); }},
        {"Offline Testing", session("   SessionType: Offline Testing\n"),
         [](Fixture& f) { EXPECT_EQ(f.m.session.SessionType, "Offline Testing"); }},
        {"unlimited time keeps the duration", session("   SessionTime: unlimited\n"),
         [](Fixture& f) { EXPECT_DOUBLE_EQ(f.m.session.Duration, 77); }},
        {"another session's keys", "---\nSessionInfo:\n Sessions:\n - SessionNum: 1\n   SessionType: Race\n   SessionLaps: 9\n",
         [](Fixture& f) {
             EXPECT_EQ(f.m.session.SessionType, "");
             EXPECT_EQ(f.m.session.TotalLaps, 0);
         }},
        {"a session number that is no integer", "---\nSessionInfo:\n Sessions:\n - SessionNum: two\n   SessionLaps: 9\n",
         [](Fixture& f) { EXPECT_EQ(f.m.session.TotalLaps, 0); }},
        {"results: pending values only for a valid car",
         session("   ResultsPositions:\n   - Position: 4\n     CarIdx: x\n     LapsComplete: 3\n   - Position: 2\n     CarIdx: 1\n"),
         [](Fixture& f) {
             // The index "x" is not taken as car 0, and its position 4 and three laps are dropped.
             // Only the second entry counts: car 1 makes two cars, and position 2 makes a
             // scoreboard of three.
             ASSERT_EQ(f.m.cars.size(), 2u);
             EXPECT_EQ(f.m.cars[1].Position, 2);
             EXPECT_EQ(f.m.cars[0].Lap, 0);
             EXPECT_EQ(f.m.scoreboard.size(), 3u);
         }},
        {"a negative position writes no standings element",
         session("   ResultsPositions:\n   - CarIdx: 3\n     Position: -3\n"),
         [](Fixture& f) {
             // Here CarIdx comes first, so the position goes straight to the car. The car keeps
             // the -3, but it cannot serve as an index into the standings.
             EXPECT_EQ(f.m.cars[3].Position, -3);
             EXPECT_TRUE(f.m.scoreboard.empty());
         }},
        {"huge car index and position are ignored with a line",
         session("   ResultsPositions:\n   - CarIdx: 300\n     Position: 2\n   - CarIdx: 2\n     Position: 5000\n"
                 "   - CarIdx: 64\n     Position: 1\n"),
         [](Fixture& f) {
             EXPECT_EQ(f.m.cars.size(), 65u); // index 64 is kept: its live values read as not found
             EXPECT_EQ(f.m.cars[2].Position, 0);
             // Only position 1 of car 64 is written, giving 1 + 1 elements. Had the position 2
             // that follows index 300 been applied, there would be three. The two debug lines are
             // for index 300 and position 5000.
             EXPECT_EQ(f.m.scoreboard.size(), 2u);
             EXPECT_EQ(f.hooks.debugLines.size(), 2u);
         }},
        {"a position already held flags no change",
         session("   ResultsPositions:\n   - Position: 3\n     CarIdx: 7\n   - Position: 1\n     CarIdx: 1\n"),
         [](Fixture& f) { EXPECT_TRUE(f.hooks.calls.empty()); }}, // car 1's entry is the last: not sent either
    };
    for (const Case& c : cases) {
        Fixture f;
        // A value other than zero, so that the unlimited time case can tell a duration that was
        // kept from one that was reset.
        f.m.session.Duration = 77;
        // Matched by the case's description, so the two strings must change together. Without this
        // setup car 7 would go from no position to 3, a change, and a position record would be
        // sent.
        if (std::string(c.what) == "a position already held flags no change") {
            f.m.cars.resize(8);
            f.m.cars[7].Position = 3;
        }
        f.x.parse(c.text, "");
        SCOPED_TRACE(c.what);
        // A failed ASSERT inside a check returns from that lambda only, so the remaining cases
        // still run.
        c.check(f);
    }
}

TEST(SessionExtract, UnreadableTextLeavesTheModel) {
    Fixture f;
    // A good parse first, so that there are values in the model for the unreadable texts to leave
    // alone.
    f.x.parse(kDocument, "");
    const std::string preamble = f.m.session.preamble;
    const size_t cars = f.m.cars.size();
    // Without its first line of three hyphens every path gains a "/"; with no list to
    // climb out of, nothing is taken. Nor is anything from a text of another kind.
    for (const char* text : {"WeekendInfo:\n TrackDisplayName: Elsewhere\n TrackLength: 3.0 km\n",
                             "not a session text at all\n"}) {
        const auto summary = f.x.parse(text, "Other");
        EXPECT_EQ(summary.knownPairs, 0);
    }
    EXPECT_EQ(f.m.session.preamble, preamble);
    EXPECT_EQ(f.m.cars.size(), cars);
    // Both texts went through the same extractor, yet there is one line in total.
    ASSERT_EQ(f.hooks.debugLines.size(), 1u); // said once
    EXPECT_NE(f.hooks.debugLines[0].find("unreadable"), std::string::npos);
}

TEST(SessionExtract, StandInsFullText) {
    sim::SimConfig cfg;
    cfg.cars = 20;
    cfg.trackMiles = 0.8;
    sim::World world(cfg);
    // Runs the world for 4800 steps so that there is a race order to compare with at the end.
    for (int t = 0; t < 60 * 80; ++t) world.step();
    // The number comes from the world, so the extractor picks the session that is running there.
    Fixture f(world.sessionNum());
    f.x.parse(world.sessionInfoText(), "");
    EXPECT_EQ(f.m.session.preamble, "R2.X");
    EXPECT_EQ(f.m.session.TrackName, "Pitwire Raceway");
    // The text gives kilometres to two decimals: 0.8 miles is written as 1.29 km and reads back as
    // about 0.8016.
    EXPECT_NEAR(f.m.session.TrackLength, 0.8, 0.005);
    ASSERT_EQ(f.m.cars.size(), 21u); // twenty cars, then the pace car
    EXPECT_EQ(f.m.cars[20].UserName, "Pace Car");
    {
        // The full field: the pace car at index 64, past the per-car arrays, still read.
        sim::SimConfig full;
        full.cars = 64;
        sim::World big(full);
        Fixture g(big.sessionNum());
        g.x.parse(big.sessionInfoText(), "");
        ASSERT_EQ(g.m.cars.size(), 65u);
        EXPECT_EQ(g.m.cars[64].UserName, "Pace Car");
        EXPECT_EQ(g.m.cars[64].CarIDX, 64);
        // Index 64 is accepted without a debug line, unlike the 300 in the value rules.
        EXPECT_TRUE(g.hooks.debugLines.empty());
    }
    for (const auto& c : f.m.cars) {
        EXPECT_FALSE(c.CarNumber.empty());
        EXPECT_FALSE(c.UserName.empty());
        // Index 0 is the unnamed entry, so 1 or more means that the driver's class was found in
        // the text.
        EXPECT_GE(c.ClassIDX, 1);
    }
    EXPECT_EQ(f.m.ClassList.size(), 5u); // entry 0, the safety car's class and three race classes
    // The world has not stepped since its text was taken, so its order and the parsed standings
    // describe the same moment.
    const auto order = world.raceOrder();
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(f.m.scoreboard[1], order.front());
    EXPECT_EQ(f.m.cars[static_cast<size_t>(order.front())].Position, 1);
    for (const auto& cl : f.m.ClassList)
        for (char ch : {'(', ')', '/', '"'}) EXPECT_EQ(cl.ClassName.find(ch), std::string::npos);
}

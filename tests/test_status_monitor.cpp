// The status monitor's parts: state and flag decoding, panel texts, the text source's
// version test, and the results grid's cell texts.
#include "block_image.h"

#include "session/results_grid.h"
#include "session/status_monitor.h"
#include "telemetry/session_text_source.h"
#include "track/timelines.h"

#include <gtest/gtest.h>

using namespace pitwire;
using session::decodeStateAndFlags;

// Each row feeds a state, its flag bits and the letter held before the call, because the decoded
// letter can depend on all three. Outside state 4 the rows expect no flag caption, even with flag
// bits set, as with state 5 and 0x0004.
TEST(StatusMonitor, StateAndFlagDecoding) {
    struct Case {
        int state;
        int32_t flags;
        // The letter already held decides the result where the input says nothing firm: with
        // 0x0002 in state 4 an empty letter becomes G while Y stays Y, and the unlisted state 9
        // keeps Y and gives an empty state text.
        const char* before;
        // Known states come out padded to 13 characters, trailing spaces included, so the
        // comparison is exact about blanks.
        const char* stateText;
        // When several bits are set the more serious one wins: 0x0004 with 0x4000 gives Y although
        // the caption still begins with Green, and 0x0001 with 0x0002 gives K with the white flag
        // left out of the caption.
        const char* status;
        const char* caption; // nullptr: the flag label keeps its caption
    } cases[] = {
        {0, 0, "G", " - Invalid   ", "C", nullptr},
        {1, 0, "", " - GetInCar  ", "U", nullptr},
        {2, 0, "", " - Warmup    ", "U", nullptr},
        {3, 0x0200, "", " - ParadeLaps", "U", nullptr},
        {5, 0x0004, "G", " - Checkered ", "K", nullptr},
        {6, 0, "G", " - CoolDown  ", "K", nullptr},
        {9, 0, "Y", "", "Y", nullptr},
        {4, 0x0004 | 0x4000, "G", " - Racing    ", "Y", "Green+ caution"},
        {4, 0x0001 | 0x0002, "G", " - Racing    ", "K", "Checkered"},
        {4, 0x0002, "", " - Racing    ", "G", "White"},
        {4, 0x0002, "Y", " - Racing    ", "Y", "White"},
        {4, 0x0100, "Y", " - Racing    ", "G", ""},
        {4, 0x0080 | 0x0100, "G", " - Racing    ", "Y", "+ crossed+ yellowWaving"},
        {4, 0x0008 | 0x8000, "G", " - Racing    ", "Y", "Yellow+ cautionWaving"},
        {4, 0x0010, "G", " - Racing    ", "R", "Red"},
        {4, 0x0004 | 0x0020 | 0x0040 | 0x0200 | 0x0400 | 0x0800 | 0x1000 | 0x2000, "G", " - Racing    ", "G",
         "Green+ blue+ debris+ oneLapToGreen+ greenHeld+ tenToGo+ fiveToGo+ randomWaving"},
    };
    for (const Case& c : cases) {
        const auto d = decodeStateAndFlags(c.state, c.flags, c.before);
        EXPECT_EQ(d.stateText, c.stateText) << c.state << " " << c.flags;
        EXPECT_EQ(d.trackStatus, c.status) << c.state << " " << c.flags;
        // A missing caption and an empty one differ: 0x0100 in state 4 must return a caption that
        // is present but empty.
        EXPECT_EQ(d.flagCaption.has_value(), c.caption != nullptr) << c.state << " " << c.flags;
        // The expectation above doesn't stop the test, so the optional is checked again before it
        // is dereferenced.
        if (c.caption && d.flagCaption) {
            EXPECT_EQ(*d.flagCaption, c.caption) << c.flags;
        }
    }
}

TEST(StatusMonitor, PanelAndStatusBarTexts) {
    model::TSessionInfo s;
    s.TrackName = "Some Raceway";
    s.TrackCity = "Springfield";
    s.TrackCountry = "USA";
    s.TrackLength = 2.5;
    s.TrackTemp = 32.456f;
    s.AirTemp = 24.1f;
    s.AirPressure = 29.7f;
    s.WindSpeed = 1.2f;
    s.WindDirection = 1.57f;
    // Seconds since midnight: 50400 / 3600 = 14, shown as 14:00:00.
    s.TimeOfDay = 50400;
    // Elapsed, remaining and total time share one label, in that order: 83.25 s gives 1:23.2,
    // 600.5 s gives 10:00.5 and 5400 s gives 1:30:00.
    s.SessionTime = 83.25;
    s.TimeRemain = 600.5;
    s.Duration = 5400;
    s.LapsRemain = 12;
    s.TotalLaps = 30;
    s.FuelLevel = 12.5f;
    const auto p = session::panelTexts(s);
    EXPECT_EQ(p.labTrack, "Some Raceway - Springfield, USA (2.500 miles)");
    EXPECT_EQ(p.labWeather, "TRK: 32.46 AMB:24.10 Press:29.70 Wind: 1.20 1.57");
    EXPECT_EQ(p.labTOD, "14:00:00");
    EXPECT_EQ(p.labElaspsedTime, "1:23.2/10:00.5/1:30:00");
    EXPECT_EQ(p.labLaps, "Laps To Go: 12/30");
    // The simulator's unlimited laps and time say so, not its 32767 and its week.
    struct Unlimited {
        // Laps and time are judged apart, so one half of the panel can say unlimited while the
        // other still shows figures. A duration of 0 also reads as unlimited.
        int32_t lapsRemain, totalLaps;
        double remain, duration;
        const char* laps;
        const char* time;
    } unlimited[] = {
        {32767, 0, 600.5, 5400, "Laps To Go: unlimited", "1:23.2/10:00.5/1:30:00"},   // a timed race
        {28, 30, 604800, 0, "Laps To Go: 28/30", "1:23.2/unlimited/unlimited"},      // a race of laps
        {32767, 0, 604800, 604800, "Laps To Go: unlimited", "1:23.2/unlimited/unlimited"}, // open practice
        {32767, 0, 0, 0, "Laps To Go: unlimited", "1:23.2/unlimited/unlimited"},       // nothing known
    };
    for (const Unlimited& u : unlimited) {
        // A fresh copy for each row keeps one row's limits out of the next and leaves s as it was
        // for the fuel checks below.
        model::TSessionInfo v = s;
        v.LapsRemain = u.lapsRemain;
        v.TotalLaps = u.totalLaps;
        v.TimeRemain = u.remain;
        v.Duration = u.duration;
        const auto q = session::panelTexts(v);
        EXPECT_EQ(q.labLaps, u.laps) << u.lapsRemain << "/" << u.totalLaps;
        EXPECT_EQ(q.labElaspsedTime, u.time) << u.remain << " " << u.duration;
    }
    EXPECT_EQ(p.labFuelLevel, "12.5000");
    // An empty tank reading blanks the label instead of showing 0.0000.
    s.FuelLevel = 0;
    EXPECT_EQ(session::panelTexts(s).labFuelLevel, "");
    // The rate is samples over seconds: 600 / 10 = 60.00Hz.
    EXPECT_EQ(session::samplePanelText(600, 3, 10), "60.00Hz/600/3 missed.");
    EXPECT_EQ(session::sessionInfoPanelText(4, 8), "0.50 (4)");
    // A divisor of 0 gives an empty text, where 4 over 8 gave 0.50.
    EXPECT_EQ(session::sessionInfoPanelText(4, 0), "");
}

// The caller owns the last counter seen; poll compares it with the block's counter, hands out the
// text when they differ, and updates it.
TEST(StatusMonitor, EachVersionReadOnce) {
    using V = test::BlockImage::Var;
    test::BlockImage img({V{"X", 0, 1}});
    // Taken before the resize, so the text area starts right after the existing image and runs for
    // 64 bytes.
    const size_t textAt = img.bytes.size();
    img.bytes.resize(textAt + 64, 0);
    img.put(telemetry::layout::kSessionInfoOffset, static_cast<int32_t>(textAt));
    auto source = std::make_shared<telemetry::MemoryBlockSource>();
    // Rewrites counter and text together, then hands the image to the source. The text must fit
    // the area, since the copy checks no bounds. Zeroing first keeps the tail of a longer earlier
    // text from following a shorter one.
    auto publish = [&](int32_t counter, const std::string& text, size_t pad = 1) {
        img.put(telemetry::layout::kSessionInfoUpdate, counter);
        std::fill(img.bytes.begin() + static_cast<std::ptrdiff_t>(textAt), img.bytes.end(), 0);
        std::copy(text.begin(), text.end(), img.bytes.begin() + static_cast<std::ptrdiff_t>(textAt));
        // This shrinks the area to the text itself, so a call with pad 0 has to be the last
        // publish. It proves the reader stops at the block's end without a terminator.
        if (pad == 0) img.bytes.resize(textAt + text.size()); // no NUL before the end of the block
        source->set(img.shared());
    };
    // The byte E9 is é in Latin-1: text must arrive as UTF-8 while raw keeps the single byte.
    publish(0, "v0 \xE9");
    telemetry::SessionTextSource src(source);
    int32_t last = -1; // as Start leaves it
    EXPECT_FALSE(src.poll(last).connected); // the view is taken; the text comes on the next tick
    auto p = src.poll(last);
    ASSERT_TRUE(p.text.has_value()); // even a counter of 0 after Start
    EXPECT_EQ(*p.text, "v0 é");
    EXPECT_EQ(p.raw, "v0 \xE9");
    EXPECT_FALSE(src.poll(last).text.has_value());
    publish(3, "v3");
    p = src.poll(last);
    ASSERT_TRUE(p.text.has_value());
    EXPECT_EQ(*p.text, "v3");
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(src.poll(last).text.has_value());
    // p still holds the poll that read v3, where the counter rose from 0 to 3.
    EXPECT_FALSE(p.startedOver);
    // A counter that went down: the publisher started over (a restart, or a bad block
    // that raised it for a while): its text is read at once.
    publish(2, "v2");
    p = src.poll(last);
    ASSERT_TRUE(p.text.has_value());
    EXPECT_EQ(*p.text, "v2");
    EXPECT_TRUE(p.startedOver);
    EXPECT_EQ(p.previous, 3);
    EXPECT_EQ(last, 2);
    EXPECT_FALSE(src.poll(last).text.has_value());
    publish(4, "v4 runs to the end", 0);
    p = src.poll(last);
    ASSERT_TRUE(p.text.has_value());
    EXPECT_EQ(*p.text, "v4 runs to the end");
    // The block goes away: not connected; the view is released.
    img.put(telemetry::layout::kStatus, 0);
    source->set(img.shared());
    EXPECT_FALSE(src.poll(last).connected);
    EXPECT_FALSE(src.holdsView());
}

TEST(ResultsGrid, CellTextsByRankAndByIndex) {
    model::ScoringModel m;
    m.session.TrackLength = 1.2;
    track::rebuildTrack(m.track, 1.2, track::TrackSettings{});
    m.cars.resize(3);
    for (int i = 0; i < 3; ++i) m.cars[static_cast<size_t>(i)].CarIDX = i;
    // A reference into the vector, so cars must not be resized after this point.
    model::TCarInfo& c = m.cars[2];
    c.Position = 1;
    c.ClassPosition = 1;
    c.livePosition = 2;
    c.CarNumber = "12";
    c.UserName = "Ann Lee";
    c.Lap = 9;
    c.liveLap = 10;
    c.liveLapsComplete = 9;
    // Results times are in ten-thousandths of a second, so 834560 is 83.456 s, or 1:23.456; the
    // live times further down are plain seconds.
    c.LapTime = 834560;
    c.FastLap = 4;
    c.FastLapTime = 830000;
    c.ElapsedTime = 27100010;
    c.liveP2PCount = -1;
    c.liveRPM = 7450.6f;
    c.liveSpeed = 101.25;
    c.liveSamples = 2;
    c.liveGear = 4;
    c.liveSteering = -0.2f;
    c.liveOnPitRoad = true;
    c.ElapsedTimeAtLine = 2710.001;
    c.LaptimeAtLine = 41.5;
    c.Status = "Running";
    c.liveEstTime = 41.25f;
    c.LastLineID = 2;
    c.liveLapDistPct = 0.5f;
    c.liveBehindLeader = 0;
    c.liveLastLapTime = 83.456f;
    c.liveBestLapTime = 83.0f;
    c.liveBestLapNum = 4;
    m.cars[0].Position = 2;
    m.cars[1].Position = 70; // past the grid: not shown
    session::ResultsGrid g;
    std::vector<session::ResultsGrid::Cell> changed;
    // The first flag places cars by Position, so car 2 lands in row 1; the second chooses metres
    // for the lap distance.
    g.refresh(m, true, false, changed);
    const std::vector<std::string> want = {"1/1/2",     "12",        "Ann Lee",     "9/10/9",    "1:23.456", "4",
                                           "1:23.000",  "45:10.001", "-1",          "7451",      "101.250",  "4",
                                           "-0.2000",   "True",      "45:10.001",   "41.500",    "Running",  "41.2500",
                                           "T3 (2)",    "0.500000",  "0.000",       "1:23.456",  "1:23.000", "4"};
    for (int col = 0; col < 24; ++col) EXPECT_EQ(g.text(col, 1), want[static_cast<size_t>(col)]) << "column " << col;
    EXPECT_EQ(g.text(1, 2), "");             // car 0 has no number
    EXPECT_EQ(g.text(0, 2), "2/0/0");
    const size_t first = changed.size();
    changed.clear();
    g.refresh(m, true, false, changed);
    EXPECT_TRUE(changed.empty()) << "nothing changed, nothing written (first refresh wrote " << first << ")";
    // Lap distance in metres; a line that is no timing line leaves column 18 alone.
    c.LastLineID = -1;
    // Half of 1.2 miles at 1609.344 m each is 965.6064 m.
    g.refresh(m, true, true, changed);
    EXPECT_EQ(g.text(19, 1), "965.606400");
    EXPECT_EQ(g.text(18, 1), "T3 (2)");
    // Without a track length there are no metres to work out, so the cell falls back to the lap
    // fraction.
    m.session.TrackLength = 0;
    g.refresh(m, true, true, changed);
    EXPECT_EQ(g.text(19, 1), "0.500000");
    // By car index: car 0 in row 1.
    g.clearRows(changed);
    EXPECT_EQ(g.text(0, 1), "");
    // Rows now follow CarIDX plus one: car 2 moves to row 3, while car 0 in row 1 still shows its
    // rank of 2.
    g.refresh(m, false, false, changed);
    EXPECT_EQ(g.text(0, 1), "2/0/0");
    EXPECT_EQ(g.text(1, 3), "12");
    // Before a second sample of the car there is no speed to show.
    c.liveSamples = 1;
    g.refresh(m, false, false, changed);
    // This cell held 101.250 while the car had two samples, so the refresh has to blank it, not
    // just skip it.
    EXPECT_EQ(g.text(10, 3), "");
}

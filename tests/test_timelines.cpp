// The timing lines and sections against the rules' cases, one table.
#include "track/timelines.h"

#include <gtest/gtest.h>

using namespace pitwire;

// Rebuilds a track from text settings and a lap length, then checks the timing lines, the sections
// and the corrections handed back. The first test gives each table row a fresh track, so a bad
// line count has nothing to fall back on and yields one line. The second reuses one track across
// calls, because there a bad count keeps the lines of the previous rebuild. In both, sections are
// found by position: one per timing line first, then LAP, PIT, L4 and L3.
TEST(RebuildTrack, Table) {
    struct Case {
        const char* what;
        const char* timeLines;
        const char* pi;
        const char* po;
        double TL;
        int wantLines;
        // Distances are in the unit of TL. With fractions 0.8 and 0.2 on a lap of 2.0, pit road
        // starts at 1.6 and runs over start/finish to 0.4, so its length is (1 - 0.8 + 0.2) * 2.0
        // = 0.8. L4 is the 1.6 up to pit-in, and L3 the 1.6 from pit-out at 0.4 to the lap's end.
        double pitLength, pitStart, l4Length, l3Length, l3Start;
        const char* piAfter;  // corrected box text, nullptr: unchanged
        const char* poAfter;
    } cases[] = {
        {"defaults", "6", "0.9", "0.1", 2.5, 6, 0.5, 2.25, 2.25, 2.25, 0.25, nullptr, nullptr},
        {"one line", "1", "0.9", "0.1", 2.5, 1, 0.5, 2.25, 2.25, 2.25, 0.25, nullptr, nullptr},
        {"120 lines", "120", "0.9", "0.1", 2.5, 120, 0.5, 2.25, 2.25, 2.25, 0.25, nullptr, nullptr},
        {"bad pit-in fraction", "6", "x", "0.1", 2.5, 6, 0.5, 2.25, 2.25, 2.25, 0.25, "0.90", nullptr},
        {"bad pit-out fraction", "6", "0.85", "x", 2.5, 6, 0.5, 2.25, 2.25, 2.25, 0.25, "0.90", "0.10"},
        {"other fractions", "6", "0.8", "0.2", 2.0, 6, 0.8, 1.6, 1.6, 1.6, 0.4, nullptr, nullptr},
        // A fraction outside the lap is no fraction: pit road is never longer than the lap
        // nor of negative length.
        {"pit-out fraction below the lap", "6", "0.9", "-3", 2.5, 6, 0.5, 2.25, 2.25, 2.25, 0.25, "0.90", "0.10"},
        {"pit-in fraction past the lap", "6", "1.5", "0.1", 2.5, 6, 0.5, 2.25, 2.25, 2.25, 0.25, "0.90", nullptr},
        {"no track length yet", "6", "0.9", "0.1", 0.0, 6, 0.0, 0.0, 0.0, 0.0, 0.0, nullptr, nullptr},
        {"bad count with no lines yet", "six", "0.9", "0.1", 2.5, 1, 0.5, 2.25, 2.25, 2.25, 0.25, nullptr, nullptr},
        {"zero lines with no lines yet", "0", "0.9", "0.1", 2.5, 1, 0.5, 2.25, 2.25, 2.25, 0.25, nullptr, nullptr},
        {"far too many lines", "100000000", "0.9", "0.1", 2.5, track::kMaxTimeLines, 0.5, 2.25, 2.25, 2.25, 0.25,
         nullptr, nullptr},
    };
    for (const Case& c : cases) {
        model::TTrack t;
        track::TrackSettings s;
        s.timeLines = c.timeLines;
        s.piLapDistPct = c.pi;
        s.poLapDistPct = c.po;
        const track::TrackCorrections fix = track::rebuildTrack(t, c.TL, s);
        const int n = c.wantLines;
        // Fatal, since the checks below index by n; a wrong size ends the whole test, later rows
        // included.
        ASSERT_EQ(t.TimeLines.size(), static_cast<size_t>(n)) << c.what;
        ASSERT_EQ(t.Sections.size(), static_cast<size_t>(n) + 4) << c.what;
        EXPECT_EQ(t.LapID, n) << c.what;
        EXPECT_EQ(t.PitID, n + 1) << c.what;
        EXPECT_EQ(t.TimeLines[0].name, "SFT") << c.what;
        EXPECT_EQ(t.TimeLines[0].alias, "SFT") << c.what;
        for (int i = 1; i < n; ++i) {
            EXPECT_EQ(t.TimeLines[static_cast<size_t>(i)].name, "T" + std::to_string(i + 1)) << c.what;
            EXPECT_DOUBLE_EQ(t.TimeLines[static_cast<size_t>(i)].lapdistpct, static_cast<double>(i) / n) << c.what;
        }
        for (int i = 0; i < n; ++i) {
            const auto& sec = t.Sections[static_cast<size_t>(i)];
            EXPECT_NEAR(sec.length, c.TL / n, 1e-12) << c.what << " section " << i;
            EXPECT_EQ(sec.startlineID, i) << c.what;
            EXPECT_EQ(sec.endlineID, i + 1 == n ? 0 : i + 1) << c.what;
        }
        EXPECT_EQ(t.Sections[static_cast<size_t>(n - 1)].endlinelabel, "SFT") << c.what;
        const auto& lap = t.Sections[static_cast<size_t>(n)];
        EXPECT_EQ(lap.name, "LAP");
        EXPECT_EQ(lap.startlinelabel, "SFT");
        EXPECT_EQ(lap.endlinelabel, "SFP");
        EXPECT_DOUBLE_EQ(lap.length, c.TL);
        const auto& pit = t.Sections[static_cast<size_t>(n + 1)];
        EXPECT_EQ(pit.name, "PIT");
        EXPECT_EQ(pit.startlinelabel, "PI");
        EXPECT_EQ(pit.endlinelabel, "PO");
        // Pit-in is not one of the timing lines, so there is no index to give.
        EXPECT_EQ(pit.startlineID, -1);
        EXPECT_NEAR(pit.length, c.pitLength, 1e-12) << c.what;
        EXPECT_NEAR(pit.lapdistance, c.pitStart, 1e-12) << c.what;
        const auto& l4 = t.Sections[static_cast<size_t>(n + 2)];
        EXPECT_EQ(l4.name, "L4");
        EXPECT_EQ(l4.endlinelabel, "PI");
        EXPECT_NEAR(l4.length, c.l4Length, 1e-12) << c.what;
        const auto& l3 = t.Sections[static_cast<size_t>(n + 3)];
        EXPECT_EQ(l3.name, "L3");
        EXPECT_EQ(l3.startlinelabel, "PO");
        EXPECT_NEAR(l3.length, c.l3Length, 1e-12) << c.what;
        EXPECT_NEAR(l3.lapdistance, c.l3Start, 1e-12) << c.what;
        // No correction and an empty one compare equal here. A bad pit-out replaces both
        // fractions, even a valid pit-in: 0.85 with "x" comes back as 0.90 and 0.10.
        EXPECT_EQ(fix.piLapDistPct.value_or(""), c.piAfter ? c.piAfter : "") << c.what;
        EXPECT_EQ(fix.poLapDistPct.value_or(""), c.poAfter ? c.poAfter : "") << c.what;
    }
}

TEST(RebuildTrack, NamesAndKeptCount) {
    model::TTrack t;
    track::TrackSettings s;
    s.timeLines = "120";
    track::rebuildTrack(t, 2.5, s);
    EXPECT_EQ(t.Sections[0].name, "S01");
    EXPECT_EQ(t.Sections[9].name, "S10");
    EXPECT_EQ(t.Sections[99].name, "S10"); // the section numbered 100 is cut to two digits
    EXPECT_EQ(t.Sections[98].name, "S99");
    // Going from 120 lines to 6 on the same track must drop the surplus, and these six are what
    // the bad counts below fall back on.
    s.timeLines = "6";
    s.sft = "START";
    track::rebuildTrack(t, 2.5, s);
    EXPECT_EQ(t.TimeLines[0].name, "START");
    EXPECT_EQ(t.Sections[5].endlinelabel, "START");
    // A count that is no integer, or below 1, keeps the current six lines.
    for (const char* bad : {"x", "0", "-3", ""}) {
        s.timeLines = bad;
        const auto fix = track::rebuildTrack(t, 2.5, s);
        EXPECT_EQ(t.TimeLines.size(), 6u) << bad;
        // The kept count is returned as text, so the caller can put it in place of the bad entry.
        EXPECT_EQ(fix.timeLines.value_or(""), "6") << bad;
    }
}

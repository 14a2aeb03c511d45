// The results files' texts: names from the session text (outside input) quoted in the CSV and
// escaped on the page, the JSON the classification's document, a line a lap.
#include "engine/results_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace pitwire;

// Two cars go through classify() and out as texts read by position: 0 the JSON, 1 the CSV, 2 the
// page, 3 the laps. Reordering them breaks every check below.
TEST(ResultsFiles, NamesFromTheTextAreQuotedAndEscaped) {
    results::Entry a, b;
    a.car = 0;
    a.number = "7";
    a.driver = "<script>alert(1)</script>";
    a.team = "Smith, Jones & \"Sons\"";
    a.className = "GT3";
    a.laps = 3;
    a.lastCrossing = 300;
    a.bestLap = 95.5;
    a.bestLapNumber = 2;
    // The copy comes before the overrides, so both cars keep 3 laps and car 0 leads on its earlier
    // last crossing, 300 against 301.25; the 5 s penalty falls on car 1 and cannot swap them.
    b = a;
    b.car = 1;
    b.number = "8";
    b.driver = "Ann Lee";
    b.drivers = {"Ann Lee", "Bo Ray"};
    b.team = "Plain";
    b.lastCrossing = 301.25;
    results::Penalty p;
    p.id = 1;
    p.car = 1;
    p.kind = results::PenaltyKind::Time;
    p.seconds = 5;
    p.reason = "<b>contact</b>";
    results::Classification c = results::classify(results::SessionKind::Race, {a, b}, {p});
    c.session.id = 12;
    c.session.number = 2;
    c.session.type = "Race";
    c.final = true;
    const std::vector<results::LapTime> laps{{0, 1, 99.1, 100}, {1, 1, 99.3, 100.2}};
    const auto texts = engine::resultsFileTexts(c, laps, {});

    const nlohmann::json doc = nlohmann::json::parse(texts[0]);
    EXPECT_EQ(doc["schema"], 1);
    EXPECT_EQ(doc["rows"][0]["driver"], "<script>alert(1)</script>");
    EXPECT_EQ(doc["rows"][1]["drivers"], nlohmann::json::array({"Ann Lee", "Bo Ray"}));

    const std::string& csv = texts[1];
    // The leading line break ties the match to a row's start. The team holds a comma and quotes,
    // so it is wrapped and its inner quotes doubled; the driver has neither and stays bare.
    EXPECT_NE(csv.find("\r\n1,1,0,7,<script>alert(1)</script>,\"Smith, Jones & \"\"Sons\"\"\",GT3,3,300.000,"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",Ann Lee; Bo Ray\r\n"), std::string::npos) << csv;

    const std::string& html = texts[2];
    // This holds for the whole page, so a plain script tag in its own markup would fail here too.
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_EQ(html.find("<b>contact"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(html.find("Smith, Jones &amp; &quot;Sons&quot;"), std::string::npos);
    EXPECT_NE(html.find("Ann Lee / Bo Ray"), std::string::npos);
    EXPECT_NE(html.find("&lt;b&gt;contact&lt;/b&gt;"), std::string::npos);

    // Compared whole, which fixes the header, three decimals and the closing CR LF.
    EXPECT_EQ(texts[3], "car,number,driver,lap,lapTime,sessionTime\r\n0,7,<script>alert(1)</script>,1,99.100,100.000\r\n"
                        "1,8,Ann Lee,1,99.300,100.200\r\n");
    EXPECT_EQ(engine::resultsFileName(*engine::resultsFileKind("laps"), c.session), "laps_12_2.csv");
    EXPECT_EQ(engine::resultsFileKind("../etc/passwd"), nullptr);
}

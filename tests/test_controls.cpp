// The control table: one row per control with a unique key, the defaults the values start
// with, the settings read back as written, every unusable stored value said with its key
// and what is used instead, and docs/SETTINGS.md made from the table.
#include "engine/control_values.h"
#include "feeds/feed_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

using namespace pitwire;
using engine::ControlRow;
using engine::ControlValues;
using engine::Switch;
using engine::Text;
using engine::Timer;

TEST(ControlTable, OneRowPerControlWithUniqueKeysAndTheFeedsFromTheirTable) {
    std::set<std::string> keys;
    for (const ControlRow& r : engine::controlTable())
        EXPECT_TRUE(keys.insert(std::string(r.section) + "/" + r.key).second) << r.key;
    EXPECT_EQ(engine::controlTable().size(),
              size_t(engine::kSwitchCount + engine::kTextCount + engine::kTimerCount + engine::kNumberCount));
    for (const feeds::FeedRow& f : feeds::kFeeds) {
        EXPECT_STREQ(engine::controlName(engine::feedSwitch(f.id)), f.switchKey);
        EXPECT_STREQ(engine::controlName(engine::portText(f.id)), f.portKey);
        EXPECT_EQ(ControlValues().text(engine::portText(f.id)), f.defaultPort);
        EXPECT_TRUE(engine::controlRow(engine::feedSwitch(f.id)).storedAsSet);
    }
    // The defaults the window and the headless programs have always started with.
    const ControlValues d;
    EXPECT_TRUE(d.on(Switch::UpdateSessionInfo) && d.on(Switch::UpdateDisplays) && d.on(Switch::ByRank));
    EXPECT_FALSE(d.on(Switch::Logging) || d.on(Switch::Reconnect) || d.on(Switch::Broker));
    EXPECT_EQ(d.text(Text::Series), "Scoreloom Sim Series");
    EXPECT_EQ(d.text(Text::PILapDistPct), "0.9");
    EXPECT_EQ(d.interval(Timer::Refresh), 30000);
    EXPECT_EQ(d.number(engine::Number::RefreshInterval), 8);
    EXPECT_TRUE(engine::controlRow(Switch::Broker).storedAsSet && engine::controlRow(Switch::Console).storedAsSet);
    EXPECT_FALSE(engine::controlRow(Switch::Logging).storedAsSet);
    EXPECT_STREQ(engine::controlSection(Switch::Broker), "Broker");
    EXPECT_EQ(engine::findControl("EDTSERIES"), &engine::controlRow(Text::Series));
    EXPECT_EQ(engine::findControl("nothing"), nullptr);
}

TEST(ControlTable, WrittenValuesReadBack) {
    ControlValues v;
    v.on(Switch::Erp) = false;
    v.on(Switch::Utf8Text) = true;
    v.on(Switch::Broker) = true;
    v.text(Text::Series) = "Friday \"Night\" League";
    v.interval(Timer::HeartBeat) = 0;
    util::IniFile out;
    engine::writeControlValues(out, v);
    std::vector<std::string> notes;
    EXPECT_EQ(engine::readControlValues(util::IniFile::fromText(out.text()), {}, &notes), v);
    EXPECT_TRUE(notes.empty());
    EXPECT_NE(out.text().find("[Broker]\r\nEnabled=1"), std::string::npos) << out.text();
}

// Every stored value that cannot be used keeps the default and says so in one line naming
// the key, the value and what is used.
TEST(ControlTable, UnusableValuesAreSaidOnce) {
    struct Case {
        const char* file;
        const char* note; // "": nothing said
    } cases[] = {
        {"[frmiRacing]\ntmrHeartBeat=-5",
         "Settings: tmrHeartBeat=-5 is not a number of milliseconds from 0 to 86400000; 1000 ms is used."},
        {"[frmiRacing]\ntmrRefresh=1099511627776", "Settings: tmrRefresh=1099511627776 is not a number of "
                                                   "milliseconds from 0 to 86400000; 30000 ms is used."},
        {"[frmiRacing]\ntmrRefresh=fast",
         "Settings: tmrRefresh=fast is not a number of milliseconds from 0 to 86400000; 30000 ms is used."},
        {"[frmiRacing]\ntmrSessionInfo=1e3",
         "Settings: tmrSessionInfo=1e3 is not a number of milliseconds from 0 to 86400000; 100 ms is used."},
        {"[frmiRacing]\nckeRP=yes", "Settings: [frmiRacing] ckeRP=yes is not 0 or 1; 1 is used."},
        {"[Pitwire]\nUtf8Text=on", "Settings: [Pitwire] Utf8Text=on is not 0 or 1; 0 is used."},
        // Bytes that are not UTF-8 and control characters are never echoed as they stand.
        {"[frmiRacing]\ntmrRefresh=f\xFFs\x01t", "Settings: tmrRefresh=f\xEF\xBF\xBDs t is not a number of milliseconds from 0 to 86400000; 30000 ms is used."},
        {"[frmiRacing]\ntmrHeartBeat=0x3E8\nckeRP=0", ""},
        {"[frmiRacing]\ntmrHeartBeat=\"2000\"", ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> notes;
        const ControlValues v = engine::readControlValues(util::IniFile::fromText(c.file), {}, &notes);
        if (*c.note) {
            ASSERT_EQ(notes.size(), 1u) << c.file;
            EXPECT_EQ(notes[0], c.note);
        } else {
            EXPECT_TRUE(notes.empty()) << c.file << ": " << (notes.empty() ? "" : notes[0]);
        }
        EXPECT_GE(v.interval(Timer::HeartBeat), 0);
    }
    struct Refresh {
        const char* value;
        int32_t ms;
        bool said;
    } refresh[] = {{"20", 20, false}, {"0", 8, true},    {"-5", 8, true},
                   {"1e3", 8, true},  {"fast", 8, true}, {"1001", 8, true}};
    for (const Refresh& r : refresh) {
        std::vector<std::string> notes;
        const ControlValues v = engine::readControlValues(
            util::IniFile::fromText(std::string("[iRacingSDK]\nRefreshInterval=") + r.value), {}, &notes);
        EXPECT_EQ(v.number(engine::Number::RefreshInterval), r.ms) << r.value;
        ASSERT_EQ(notes.size(), r.said ? 1u : 0u) << r.value;
        if (r.said) {
            EXPECT_EQ(notes[0],
                      std::string("Settings: RefreshInterval=") + r.value +
                          " is not a number of milliseconds from 1 to 1000; the default of 8 ms is used.");
        }
    }
    // The monitor runs while the input does whatever its stored interval says.
    ControlValues v;
    v.interval(Timer::SessionInfo) = 0;
    v.interval(Timer::HeartBeat) = 0;
    std::vector<std::string> notes;
    engine::checkControlValues(v, notes);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(
        notes[0],
        "Settings: tmrSessionInfo=0 is kept in the file; the status monitor runs every 100 ms while the "
        "input runs.");
    EXPECT_EQ(notes[1], "Settings: tmrHeartBeat=0: no heartbeat is sent.");
}

// A count of timing lines, a track length or a pit fraction the program cannot use is put
// right at start, and said with what is used instead.
TEST(ControlTable, TrackValuesOutOfRangeArePutRight) {
    struct Case {
        Text text;
        const char* value;
        const char* used; // nullptr: kept
        const char* note;
    } cases[] = {
        {Text::TimeLines, "100000", "1000", "Settings: edtTimeLines=100000 is more timing lines than a lap takes; 1000 are used."},
        {Text::TimeLines, "0", "6", "Settings: edtTimeLines=0 is not a number of timing lines from 1 to 1000; 6 are used."},
        {Text::TimeLines, "six", "6", "Settings: edtTimeLines=six is not a number of timing lines from 1 to 1000; 6 are used."},
        {Text::TimeLines, "1000", nullptr, ""},
        {Text::TrackLength, "nan", "1.0",
         "Settings: edtTrackLength=nan is not a length in miles; 1.0 is shown until the session gives the track's length."},
        {Text::TrackLength, "-2", "1.0",
         "Settings: edtTrackLength=-2 is not a length in miles; 1.0 is shown until the session gives the track's length."},
        {Text::TrackLength, "2.5", nullptr, ""},
        {Text::PILapDistPct, "text", "0.90", "Settings: edtPILapDistPct=text is not a lap fraction from 0 to 1; 0.90 is used."},
        {Text::POLapDistPct, "-3", "0.10", "Settings: edtPOLapDistPct=-3 is not a lap fraction from 0 to 1; 0.10 is used."},
        {Text::POLapDistPct, "1e999", "0.10", "Settings: edtPOLapDistPct=1e999 is not a lap fraction from 0 to 1; 0.10 is used."},
        {Text::POLapDistPct, "0.05", nullptr, ""},
    };
    for (const Case& c : cases) {
        ControlValues v;
        v.text(c.text) = c.value;
        std::vector<std::string> notes;
        engine::checkControlValues(v, notes);
        EXPECT_EQ(v.text(c.text), c.used ? c.used : c.value) << c.value;
        if (*c.note) {
            ASSERT_EQ(notes.size(), 1u) << c.value;
            EXPECT_EQ(notes[0], c.note);
        } else {
            EXPECT_TRUE(notes.empty()) << c.value;
        }
    }
}

// A decimal an older build wrote under a comma-decimal locale is read as the number it meant.
TEST(ControlTable, CommaDecimalsOfOlderBuildsAreRead) {
    const ControlValues v = engine::readControlValues(util::IniFile::fromText(
        "[frmiRacing]\nedtTrackLength=2,34256939473475\nedtPILapDistPct=0,85\nedtSeries=A, B"));
    EXPECT_EQ(v.text(Text::TrackLength), "2.34256939473475");
    EXPECT_EQ(v.text(Text::PILapDistPct), "0.85");
    EXPECT_EQ(v.text(Text::Series), "A, B"); // not a number: as it stands
    EXPECT_EQ(engine::normalizedDecimal("1,2,3"), "1,2,3");
    EXPECT_EQ(engine::normalizedDecimal("1.5"), "1.5");
}

TEST(ControlTable, TheSettingsPageIsMadeFromTheTable) {
    const char* path = PITWIRE_SOURCE_DIR "/docs/SETTINGS.md";
    std::string page;
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        page = ss.str();
    }
    const std::string want = engine::settingsReference();
    if (page == want) return;
    // Asked to, the page is written anew; the test still fails, since what was there was not
    // the table's.
    if (std::getenv("PITWIRE_WRITE_DOCS")) std::ofstream(path, std::ios::binary) << want;
    ADD_FAILURE() << "docs/SETTINGS.md differs from the control table: PITWIRE_WRITE_DOCS=1 build/tests/test_controls "
                     "writes it"
                  << (std::getenv("PITWIRE_WRITE_DOCS") ? " (written now)" : "");
}

// The settings file as Windows users meet it: saved by Notepad with a byte-order mark (read,
// and kept when written back), saved as "pitwire.ini.txt", a folder where the file should
// be, or not there at all: each said in one line with what is used instead.
TEST(ControlTable, TheSettingsFileReadOrWhyNot) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(PITWIRE_TEST_TMP) / "controls_settings_file";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string ini = (dir / "pitwire.ini").string();
    std::ofstream(ini, std::ios::binary) << "\xEF\xBB\xBF[frmiRacing]\r\nedtERP=51005\r\n";
    util::IniFile withBom(ini);
    EXPECT_EQ(engine::readControlValues(withBom).text(Text::ErpPort), "51005");
    EXPECT_EQ(engine::settingsFileLine(withBom), "Settings read from " + ini + ".");
    withBom.writeString("frmiRacing", "edtSeries", "League");
    EXPECT_EQ(withBom.text(), "\xEF\xBB\xBF[frmiRacing]\r\nedtERP=51005\r\nedtSeries=League\r\n");

    fs::rename(ini, ini + ".txt");
    EXPECT_EQ(engine::settingsFileLine(util::IniFile(ini)),
              "No settings file at " + ini + ": the defaults are used. (pitwire.ini.txt is there: rename it to "
              "pitwire.ini.)");
    fs::remove(ini + ".txt");
    EXPECT_EQ(engine::settingsFileLine(util::IniFile(ini)), "No settings file at " + ini + ": the defaults are used.");
    fs::create_directory(ini);
    const util::IniFile folder(ini);
    EXPECT_EQ(folder.problem(), util::IniFile::ReadProblem::Unreadable);
    EXPECT_EQ(engine::settingsFileLine(folder),
              "Cannot read the settings file " + ini + " (it is a folder): the defaults are used.");
}

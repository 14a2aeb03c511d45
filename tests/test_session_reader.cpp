// The session-information reader: the worked example line by line, and its edge cases.
#include "session/session_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace pitwire::session;

namespace {
// Runs the session text reader against a recorder that turns its callbacks into strings, "entry"
// for the start of a list entry and "path|key=value" for a pair. The reader can be driven in two
// ways: readLine takes one line and a ReaderState that carries indentation, open lists and path to
// the next call, while readSessionText takes a whole text. The first test follows the state line
// by line, and the second checks the helpers for single lines and then whole texts by their
// events.
struct Recorder : SessionEvents {
    std::vector<std::string> events;
    void entryStart() override { events.push_back("entry"); }
    void pair(std::string_view path, std::string_view key, std::string_view value) override {
        events.push_back(std::string(path) + "|" + std::string(key) + "=" + std::string(value));
    }
};
} // namespace

// The rows form one document and share one state, so their order matters: a row's path follows
// from the rows before it. A key without a value raises no event and joins the path once a deeper
// line follows.
TEST(SessionReader, WorkedExampleLineByLine) {
    struct Row {
        const char* line;
        int indent;
        int openLists;
        const char* path;
        std::vector<std::string> events;
    } rows[] = {
        {"---", 3, 1, "/", {}},
        {"WeekendInfo:", 1, 0, "", {}},
        {" TrackName: x", 2, 0, "/WeekendInfo", {"/WeekendInfo|TrackName=x"}},
        {" WeekendOptions:", 2, 0, "/WeekendInfo", {}},
        {"  Date: 2020-01-31", 3, 0, "/WeekendInfo/WeekendOptions", {"/WeekendInfo/WeekendOptions|Date=2020-01-31"}},
        {"SessionInfo:", 1, 0, "", {}},
        {" Sessions:", 2, 0, "/SessionInfo", {}},
        {" - SessionNum: 0", 4, 1, "/SessionInfo/Sessions", {"entry", "/SessionInfo/Sessions|SessionNum=0"}},
        {"   ResultsPositions:", 4, 1, "/SessionInfo/Sessions", {}},
        {"   - Position: 1", 6, 2, "/SessionInfo/Sessions/ResultsPositions",
         {"entry", "/SessionInfo/Sessions/ResultsPositions|Position=1"}},
        {"     CarIdx: 3", 6, 2, "/SessionInfo/Sessions/ResultsPositions",
         {"/SessionInfo/Sessions/ResultsPositions|CarIdx=3"}},
        {"   ResultsFastestLap:", 4, 1, "/SessionInfo/Sessions", {}},
        {"DriverInfo:", 1, 0, "", {}},
    };
    ReaderState st;
    for (const Row& r : rows) {
        // A new recorder for each row, so the events compared are those of that line alone.
        Recorder rec;
        readLine(r.line, st, rec);
        EXPECT_EQ(st.previousIndent, r.indent) << r.line;
        EXPECT_EQ(st.openLists, r.openLists) << r.line;
        EXPECT_EQ(st.path, r.path) << r.line;
        EXPECT_EQ(rec.events, r.events) << r.line;
    }
}

TEST(SessionReader, EdgeCases) {
    EXPECT_EQ(getIndent(""), 1);
    EXPECT_EQ(getIndent("x"), 1);
    // The indentation is the column, counted from 1, of the first character that is neither a
    // space nor a hyphen. A line that consists of such characters gives its length instead, here
    // 3, and an empty line gives 1.
    EXPECT_EQ(getIndent("   "), 3);
    // Three spaces, the hyphen and a space put the key in column 6, the same as the plain line
    // below, so both belong to one list entry.
    EXPECT_EQ(getIndent("   - CarIdx: 3"), 6);
    EXPECT_EQ(getIndent("     CarIdx: 3"), 6);
    EXPECT_EQ(getIndent("\tKey: v"), 1); // a tab ends the run
    bool entry = true;
    // Without a colon there is no key and no list entry, in spite of the hyphen. The flag starts
    // as true so that the false below must have been written by the call.
    EXPECT_EQ(getKey("- just a value", &entry), "");
    EXPECT_FALSE(entry);
    EXPECT_EQ(getKey("Time: 12:30:00", &entry), "Time");
    // The split is at the first colon; later ones stay in the value.
    EXPECT_EQ(getValue("Time: 12:30:00"), "12:30:00");
    EXPECT_EQ(getKey(":nothing", &entry), "");
    // Outer spaces are trimmed but the quotes stay, which lets the user of the value tell "0" from
    // 0.
    EXPECT_EQ(getValue("  TeamName: \"Quoted\"  "), "\"Quoted\"");
    EXPECT_EQ(getValue("no colon here "), "no colon here");
    EXPECT_EQ(getKey(" Key: v\r", &entry), "Key");
    EXPECT_EQ(getValue(" Key: v\r"), "v");

    struct Case {
        const char* what;
        const char* text;
        std::vector<std::string> events;
    } cases[] = {
        {"empty text", "", {}},
        {"a value starting with a hyphen and one with a comma", "---\nA:\n B: - dash\n C: , comma\n",
         {"/A|B=- dash", "/A|C=, comma"}},
        {"a key without a value names the next block", "---\nA:\n B:\n  C: 1\n", {"/A/B|C=1"}},
        {"four columns deeper is one level", "---\nA:\n     B: 1\n", {"/A|B=1"}},
        {"an empty line returns to the top", "---\nA:\n B: 1\n\n C: 2\n", {"/A|B=1", "/|C=2"}},
        {"a step back over lists leaves open lists behind", "---\nA:\n - B:\n   - C: 1\nD: 2\n E: 3\n",
         {"entry", "entry", "/A/B|C=1", "|D=2", "/D|E=3"}},
        {"CR before LF", "---\r\nA:\r\n B: v\r\n", {"/A|B=v"}},
        {"without the first line every path gains a slash", "A:\n B: v\n", {"//A|B=v"}},
    };
    for (const Case& c : cases) {
        Recorder rec;
        readSessionText(c.text, rec);
        EXPECT_EQ(rec.events, c.events) << c.what;
    }
    // From indentation 6 with two open lists back to 1: four components go, one list stays open.
    ReaderState st;
    // Setting the state by hand tests the jump with a single line, without a text that first has
    // to climb to this depth.
    st.path = "/a/b/c/d";
    st.previousIndent = 6;
    st.openLists = 2;
    Recorder rec;
    readLine("X:", st, rec);
    EXPECT_EQ(st.path, "");
    EXPECT_EQ(st.openLists, 1);
}

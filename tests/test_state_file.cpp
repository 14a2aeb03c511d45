// The state file: its journal read back whole, torn or damaged; the crossings it keeps; and
// the keeper's folder (old files removed, the newest read, a damaged one left alone).
#include "engine/state_file.h"
#include "engine/state_keeper.h"

#include "test_dirs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace pitwire;
using engine::CrossingEvent;
using engine::SavedSession;
using engine::StateDelta;
using engine::StateFileRead;

namespace {
CrossingEvent crossing(int car, int line, double t, int laps = 0) {
    CrossingEvent e;
    e.car = car;
    e.number = std::to_string(10 + car);
    e.line = line;
    e.label = line == 0 ? "SFT" : "T" + std::to_string(line);
    e.sessionTime = t;
    e.laps = laps;
    e.position = car + 1;
    e.gapToLeader = car * 1.25;
    e.lapSeconds = line == 0 ? 90.5 : -1;
    e.session = 2;
    return e;
}

// Two seconds of a race: counters, the record with a car's stint and laps, an event that
// begins and then ends, crossings. Names that are not plain ASCII go through as they are.
std::vector<StateDelta> twoSeconds() {
    StateDelta a;
    a.id = 811;
    a.number = 2;
    a.type = "Race";
    a.track = "Pitwire Raceway";
    a.hseqno = 7;
    a.sessionTime = 183.25;
    a.counters = {{0, 3, 181.0, 1, 2}, {1, 2, 179.5, 0, 0}};
    a.record.meta.id = 811;
    a.record.meta.number = 2;
    a.record.meta.type = "Race";
    a.record.begun = true;
    results::SavedCar car;
    car.car = 0;
    car.laps = 2;
    car.held.number = "10";
    car.held.driver = "Zoë \"Quick\" Ångström";
    car.held.laps = 2;
    car.held.bestLap = 90.25;
    car.drivers = {car.held.driver};
    car.stints = {{car.held.driver, 1, 2, 181.0, 90.25, 1}};
    a.record.cars = {car};
    a.record.laps = {{0, 1, 90.75, 90.75}, {0, 2, 90.25, 181.0}};
    racelog::RaceEvent off;
    off.id = 5;
    off.kind = racelog::EventKind::OffTrack;
    off.sessionNum = 2;
    off.time = 150;
    off.open = true;
    off.car = 1;
    off.note = "look, turn 3";
    a.events = {off};
    a.crossings = {crossing(0, 0, 181.0, 2), crossing(1, 1, 182.0, 1)};
    StateDelta b = a;
    b.hseqno = 8;
    b.record.laps = {{1, 2, 91.0, 182.5}};
    b.events[0].open = false;
    b.events[0].endTime = 153;
    b.crossings = {crossing(1, 0, 182.5, 2)};
    return {a, b};
}

void expectSame(const SavedSession& a, const SavedSession& b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.number, b.number);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.hseqno, b.hseqno);
    EXPECT_DOUBLE_EQ(a.sessionTime, b.sessionTime);
    EXPECT_EQ(a.counters, b.counters);
    ASSERT_EQ(a.record.cars.size(), b.record.cars.size());
    EXPECT_EQ(a.record.cars[0].held.driver, b.record.cars[0].held.driver);
    EXPECT_EQ(a.record.cars[0].stints.size(), b.record.cars[0].stints.size());
    EXPECT_DOUBLE_EQ(a.record.cars[0].held.bestLap, b.record.cars[0].held.bestLap);
    ASSERT_EQ(a.record.laps.size(), b.record.laps.size());
    for (size_t i = 0; i < a.record.laps.size(); ++i) EXPECT_DOUBLE_EQ(a.record.laps[i].crossing, b.record.laps[i].crossing);
    EXPECT_EQ(a.record.begun, b.record.begun);
    ASSERT_EQ(a.events.size(), b.events.size());
    for (const auto& [id, e] : a.events) {
        const racelog::RaceEvent& f = b.events.at(id);
        EXPECT_EQ(e.open, f.open);
        EXPECT_DOUBLE_EQ(e.endTime, f.endTime);
        EXPECT_EQ(e.note, f.note);
        EXPECT_EQ(e.kind, f.kind);
    }
    EXPECT_EQ(a.crossings.count(), b.crossings.count());
    const auto x = a.crossings.inOrder(), y = b.crossings.inOrder();
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size(); ++i) {
        EXPECT_EQ(x[i].car, y[i].car);
        EXPECT_EQ(x[i].label, y[i].label);
        EXPECT_DOUBLE_EQ(x[i].sessionTime, y[i].sessionTime);
        EXPECT_DOUBLE_EQ(x[i].gapToLeader, y[i].gapToLeader);
    }
}

// The journal a keeper writes: the header and a whole session, then each second's changes.
std::string journalOf(const std::vector<StateDelta>& deltas, SavedSession& s) {
    s.id = deltas.front().id;
    s.number = deltas.front().number;
    std::string text = engine::wholeJournal(s, "2027-01-04_120000");
    engine::JournalMemory memory = engine::remember(s);
    for (const StateDelta& d : deltas) text += engine::applyDelta(s, memory, d);
    return text;
}
} // namespace

// Read back, the journal gives the session it was written from, appended to or written
// whole again; a second with nothing new writes nothing.
TEST(StateFile, ReadBackAsWritten) {
    SavedSession s;
    const std::vector<StateDelta> deltas = twoSeconds();
    const std::string journal = journalOf(deltas, s);
    const StateFileRead appended = engine::readJournal(journal);
    ASSERT_EQ(appended.outcome, StateFileRead::Outcome::Usable) << appended.why;
    EXPECT_FALSE(appended.tornTail);
    expectSame(s, appended.session);
    EXPECT_EQ(s.record.laps.size(), 3u);
    EXPECT_FALSE(s.events.at(5).open);

    const StateFileRead whole = engine::readJournal(engine::wholeJournal(s, "x"));
    ASSERT_EQ(whole.outcome, StateFileRead::Outcome::Usable) << whole.why;
    expectSame(s, whole.session);

    engine::JournalMemory memory = engine::remember(s);
    StateDelta again = deltas.back();
    again.record.laps.clear();
    again.events.clear();
    again.crossings.clear();
    EXPECT_EQ(engine::applyDelta(s, memory, again), "");
}

// A kill in the middle of a write leaves a torn last line: dropped, the rest used. Anything
// else wrong leaves the file unused, with the reason.
TEST(StateFile, TornDamagedNewerOrNoneAtAll) {
    SavedSession s;
    const std::string journal = journalOf(twoSeconds(), s);
    const size_t lastLine = journal.rfind('\n', journal.size() - 2) + 1;
    std::string damagedMiddle = journal;
    damagedMiddle[journal.find("hseqno")] = 'H';
    std::string newer = journal;
    newer.replace(0, journal.find('\n') + 1, engine::journalLine(R"({"k":"pitwire-state","schema":99,"session":811,"number":2})"));
    const struct {
        const char* name;
        std::string text;
        StateFileRead::Outcome outcome;
        bool torn;
        const char* why;
    } cases[] = {
        {"torn last line", journal.substr(0, lastLine + 20), StateFileRead::Outcome::Usable, true, ""},
        {"whole, no line end", journal.substr(0, journal.size() - 1), StateFileRead::Outcome::Usable, false, ""},
        {"a line in the middle", damagedMiddle, StateFileRead::Outcome::Damaged, false, "fails its check"},
        {"newer schema", newer, StateFileRead::Outcome::Newer, false, "newer Pitwire (schema 99)"},
        {"empty", "", StateFileRead::Outcome::NotState, false, "empty"},
        {"some other file", "[Broker]\nPort=1883\n", StateFileRead::Outcome::NotState, false, "not a state file"},
    };
    for (const auto& c : cases) {
        const StateFileRead r = engine::readJournal(c.text);
        EXPECT_EQ(r.outcome, c.outcome) << c.name << ": " << r.why;
        EXPECT_EQ(r.tornTail, c.torn) << c.name;
        EXPECT_NE(r.why.find(c.why), std::string::npos) << c.name << ": " << r.why;
    }
    // The torn line was the last crossing: the session is as it was a line before.
    const StateFileRead torn = engine::readJournal(journal.substr(0, lastLine + 20));
    EXPECT_EQ(torn.session.crossings.count(), s.crossings.count() - 1);
}

// What is kept of many laps of many cars: each car's start/finish crossings, the newest 2000
// and each car's since its own last start/finish crossing, in the order they happened.
TEST(StateFile, CrossingsKeptForTheViews) {
    engine::KeptCrossings k;
    const int cars = 10, lines = 8, laps = 60;
    std::vector<double> times;
    double t = 0;
    for (int lap = 0; lap < laps; ++lap)
        for (int line = 0; line < lines; ++line)
            for (int car = 0; car < cars; ++car) k.add(crossing(car, line, times.emplace_back(t += 0.1), lap));
    // Car 0 half-way round its next lap.
    for (int line = 0; line < 4; ++line) k.add(crossing(0, line, times.emplace_back(t += 0.1), laps));
    EXPECT_EQ(k.count(), times.size());
    const double newest = times[times.size() - engine::KeptCrossings::kCrossingsKept];
    const std::vector<CrossingEvent> kept = k.inOrder();
    int starts = 0, recent = 0;
    for (const CrossingEvent& e : kept) {
        starts += e.line == 0 ? 1 : 0;
        recent += e.sessionTime >= newest ? 1 : 0;
        EXPECT_TRUE(e.line == 0 || e.sessionTime >= newest) << e.sessionTime;
    }
    EXPECT_EQ(starts, cars * laps + 1);
    EXPECT_EQ(recent, static_cast<int>(engine::KeptCrossings::kCrossingsKept));
    for (size_t i = 1; i < kept.size(); ++i) ASSERT_LT(kept[i - 1].sessionTime, kept[i].sessionTime);
    EXPECT_EQ(kept.back().car, 0);
    EXPECT_EQ(kept.back().line, 3);
}

// The keeper's folder at start-up: files older than the days kept go; the newest is read;
// a damaged newest is said and left as it was. Its changes then reach its own file.
TEST(StateKeeper, TheFolderAtStartUpAndTheFileItWrites) {
    namespace fs = std::filesystem;
    const std::string dir = test::freshDir("state_keeper");
    std::vector<std::string> said;
    auto say = [&](const std::string& l) { said.push_back(l); };
    SavedSession s;
    const std::string journal = journalOf(twoSeconds(), s);
    auto put = [&](const std::string& name, const std::string& text, std::chrono::hours age) {
        const fs::path p = fs::path(dir) / name;
        std::ofstream(p, std::ios::binary) << text;
        fs::last_write_time(p, fs::file_time_type::clock::now() - age);
        return p;
    };
    const fs::path old = put("session_1_1_2026-12-01_100000.state", journal, std::chrono::hours(24 * 10));
    const fs::path good = put("session_811_2_2027-01-04_120000.state", journal, std::chrono::hours(2));
    const fs::path other = put("notes.txt", "kept", std::chrono::hours(24 * 30));
    {
        engine::StateKeeper keeper(dir, "2027-01-04_140000", say);
        const auto found = keeper.open(7);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->path, good.string());
        expectSame(s, found->session);
        EXPECT_FALSE(fs::exists(old));
        EXPECT_TRUE(fs::exists(other));
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0], "State: 1 file older than 7 days removed.");
        // Resumed: it goes on in a file of its own, the one it came from gone.
        keeper.resumed(*found);
        StateDelta next = twoSeconds().back();
        next.crossings = {crossing(2, 0, 200, 3)};
        next.record.laps.clear();
        keeper.take(next);
        keeper.drain();
        const engine::StateFileInfo info = keeper.info();
        EXPECT_EQ(fs::path(info.path).filename(), "session_811_2_2027-01-04_140000.state");
        EXPECT_FALSE(fs::exists(good));
        EXPECT_EQ(info.crossings, s.crossings.count() + 1);
        std::ifstream in(info.path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const StateFileRead r = engine::readJournal(text.str());
        ASSERT_EQ(r.outcome, StateFileRead::Outcome::Usable);
        EXPECT_EQ(r.session.crossings.count(), s.crossings.count() + 1);
        EXPECT_EQ(r.session.record.laps.size(), s.record.laps.size());
    }
    // A damaged newest file: said, left alone, nothing resumed.
    std::string damaged = journal;
    damaged[journal.find("hseqno")] = 'H';
    const fs::path bad = put("session_811_3_2027-01-04_150000.state", damaged, std::chrono::hours(-1)); // (the newest)
    said.clear();
    engine::StateKeeper keeper(dir, "2027-01-04_160000", say);
    EXPECT_FALSE(keeper.open(7));
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("session_811_3_2027-01-04_150000.state is not used (line"), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("left alone"), std::string::npos);
    std::ifstream in(bad, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), damaged);
}

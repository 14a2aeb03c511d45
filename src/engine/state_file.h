#pragma once
// What Pitwire knows of a session beyond what the block holds again, kept in a file so that
// a restart in the middle of a race loses nothing (docs/STATE.md): the counters the feeds
// keep per car, the record the results are made from, race control's log, and the
// crossings the console's views are made from.
//
// The file is a journal: a header line, then one line for each change, each line its CRC-32
// (8 hex digits), a space and a JSON object. A later line of the same thing (a car's
// counters, an event by id) replaces the earlier; crossings and laps add up. The last line
// may be torn by a kill in the middle of a write: it is dropped. A line that fails its check
// before the last is damage, and the file is not used.
#include "engine/engine_observer.h"
#include "racelog/race_event.h"
#include "results/session_record.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pitwire::engine {

inline constexpr int kStateSchema = 1;

// A car's counters as the feeds keep them.
struct SavedCounters {
    int32_t car = -1;
    int32_t lseqno = 0;       // eRP line-crossing records sent
    double lapLine = -1;      // session time of its last start/finish crossing, seconds
    int32_t pits = 0;         // pit stops counted
    int32_t lastPit = 0;      // lap of the last one
    bool operator==(const SavedCounters&) const = default;
};

// The crossings kept for the console's views: each car's start/finish crossings (its lap chart),
// the newest kCrossingsKept (the crossing log) and each car's since its last start/finish
// crossing (its splits). Each has its place in the session's order.
class KeptCrossings {
public:
    static constexpr size_t kCrossingsKept = 2000, kLapsKept = 2000; // (kLapsKept: a car's)
    void add(const CrossingEvent& e);
    // One that was counted before (read back from a file written whole).
    void addKept(const CrossingEvent& e);
    // Those kept, in the order they happened.
    std::vector<CrossingEvent> inOrder() const;
    uint64_t count() const { return m_count; } // every crossing added
    void setCount(uint64_t n) { m_count = n; }

private:
    uint64_t m_count = 0, m_place = 0;
    std::map<int32_t, std::deque<std::pair<uint64_t, CrossingEvent>>> m_laps; // by car: its start/finish crossings
    std::deque<std::pair<uint64_t, CrossingEvent>> m_recent;
    std::map<int32_t, std::vector<std::pair<uint64_t, CrossingEvent>>> m_splits; // by car
};

// A session as the file keeps it.
struct SavedSession {
    int32_t id = 0, number = -1;       // SessionID and SessionNumber: the file's key
    std::string type, track;           // for what is said of it
    double sessionTime = -1;           // the session's time at the last change written, seconds
    int32_t hseqno = 0;
    std::vector<SavedCounters> counters;
    results::SavedRecord record;       // laps whole
    std::map<uint64_t, racelog::RaceEvent> events; // by id, each in its last form
    KeptCrossings crossings;
};

// One second's changes, as the loop took them.
struct StateDelta {
    int32_t id = 0, number = -1;
    std::string type, track;
    double sessionTime = -1;
    int32_t hseqno = 0;
    std::vector<SavedCounters> counters;  // every car's
    results::SavedRecord record;          // the laps since the last delta
    std::vector<racelog::RaceEvent> events; // those changed since the last delta
    std::vector<CrossingEvent> crossings;   // those since the last delta
};

// One line of the journal, its check included, with its line end.
std::string journalLine(const std::string& json);

// The journal's lines for a session: its header, and every part (a file written whole).
std::string wholeJournal(const SavedSession& s, const std::string& written);

// Applies a delta to a session and gives the lines that record what changed (without the
// header). `last` remembers what was written, so that unchanged parts are not written again.
struct JournalMemory {
    std::string counters, recordHead;
    int32_t hseqno = -1;
    std::map<int32_t, std::string> cars;
};
std::string applyDelta(SavedSession& s, JournalMemory& last, const StateDelta& d);
// What wholeJournal wrote, remembered (so the next delta writes only what changed).
JournalMemory remember(const SavedSession& s);

struct StateFileRead {
    enum class Outcome { Usable, NotFound, NotState, Damaged, Newer };
    Outcome outcome = Outcome::NotFound;
    std::string why;          // what is wrong, for the operator
    bool tornTail = false;    // a torn last line was dropped
    size_t lines = 0;
    SavedSession session;
};
// Reads a journal's text; `headerOnly` stops after the header line (the key alone).
StateFileRead readJournal(std::string_view text, bool headerOnly = false);

} // namespace pitwire::engine

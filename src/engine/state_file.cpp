// The state file's lines: what each part of a session looks like in JSON, and back.
#include "engine/state_file.h"

#include <boost/crc.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

namespace pitwire::engine {

namespace {

using nlohmann::json;

// Compact output keeps an object on one line, which the journal needs because a newline ends a
// record; newlines inside strings are escaped. Text that is not valid UTF-8, such as an odd driver
// name, gets replacement characters instead of making dump throw.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Readers that take what is there and the default otherwise: a file from a later release
// of this schema may lack a field, and a number the writer could not give is null.
double num(const json& j, const char* key, double def) {
    const auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<double>() : def;
}
int32_t int32(const json& j, const char* key, int32_t def) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return def;
    const double v = it->get<double>();
    // The range is checked before the cast because converting an out-of-range double to an integer
    // is undefined. 3000000000 gives the default, while 2.9 is cut to 2.
    return v >= -2147483648.0 && v <= 2147483647.0 ? static_cast<int32_t>(v) : def;
}
uint64_t uint(const json& j, const char* key) {
    const auto it = j.find(key);
    // A negative number or one with a fraction part, such as 5.0, is not unsigned to the JSON
    // library and gives 0. For an event's id, 0 makes eventOf refuse the line.
    return it != j.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}
bool flag(const json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}
std::string text(const json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
const json& arrayOf(const json& j, const char* key) {
    // Returned by reference when the key is missing or holds something else, so it must outlive
    // the call. In the other case the reference points into j and is good only as long as j is.
    static const json empty = json::array();
    const auto it = j.find(key);
    return it != j.end() && it->is_array() ? *it : empty;
}

// The keys are shared with stintOf by spelling alone. A key renamed on one side reads back as its
// default, with no error to show for it; the same holds for the other writer and reader pairs
// below.
json stintJson(const results::Stint& s) {
    return {{"driver", s.driver}, {"firstLap", s.firstLap}, {"laps", s.laps},
            {"seconds", s.seconds}, {"bestLap", s.bestLap}, {"pitStops", s.pitStops}};
}
results::Stint stintOf(const json& j) {
    results::Stint s;
    s.driver = text(j, "driver");
    s.firstLap = int32(j, "firstLap", 1);
    s.laps = int32(j, "laps", 0);
    s.seconds = num(j, "seconds", 0);
    // A missing or null time becomes -1, which keeps it apart from a real 0. The writer produces
    // null for a number that is not finite, since JSON has no form for it.
    s.bestLap = num(j, "bestLap", -1);
    s.pitStops = int32(j, "pitStops", 0);
    return s;
}

json entryJson(const results::Entry& e) {
    json stints = json::array();
    for (const results::Stint& s : e.stints) stints.push_back(stintJson(s));
    return {{"car", e.car}, {"number", e.number}, {"driver", e.driver}, {"team", e.team},
            {"class", e.className}, {"drivers", e.drivers}, {"stints", std::move(stints)},
            {"laps", e.laps}, {"lastCrossing", e.lastCrossing}, {"bestLap", e.bestLap},
            {"lastLap", e.lastLap}, {"bestLapNumber", e.bestLapNumber}, {"bestLapSetAt", e.bestLapSetAt},
            {"pitStops", e.pitStops}, {"incidents", e.incidents}, {"pitRoad", e.onPitRoad},
            {"started", e.started}, {"disqualified", e.disqualified}, {"out", e.outReason}};
}
results::Entry entryOf(const json& j) {
    results::Entry e;
    e.car = int32(j, "car", -1);
    e.number = text(j, "number");
    e.driver = text(j, "driver");
    e.team = text(j, "team");
    e.className = text(j, "class");
    // Elements of the wrong type are skipped one at a time, so a bad name or stint costs only
    // itself and not the entry.
    for (const json& d : arrayOf(j, "drivers"))
        if (d.is_string()) e.drivers.push_back(d.get<std::string>());
    for (const json& s : arrayOf(j, "stints"))
        if (s.is_object()) e.stints.push_back(stintOf(s));
    e.laps = int32(j, "laps", 0);
    e.lastCrossing = num(j, "lastCrossing", -1);
    e.bestLap = num(j, "bestLap", -1);
    e.lastLap = num(j, "lastLap", -1);
    e.bestLapNumber = int32(j, "bestLapNumber", 0);
    e.bestLapSetAt = num(j, "bestLapSetAt", -1);
    e.pitStops = int32(j, "pitStops", 0);
    e.incidents = int32(j, "incidents", 0);
    e.onPitRoad = flag(j, "pitRoad");
    // An absent key counts as started, unlike the other flags, which are false when absent. A key
    // that is there must be true: false or null gives false.
    e.started = !j.contains("started") || flag(j, "started");
    e.disqualified = flag(j, "disqualified");
    e.outReason = text(j, "out");
    return e;
}

json carJson(const results::SavedCar& c) {
    json stints = json::array();
    for (const results::Stint& s : c.stints) stints.push_back(stintJson(s));
    json j = {{"k", "rc"}, {"car", c.car}, {"laps", c.laps}, {"finished", c.finished},
              {"held", entryJson(c.held)}, {"drivers", c.drivers}, {"stints", std::move(stints)},
              {"pitsAtStint", c.pitsAtStint}};
    // The entry as it stood at the flag is written only for a finished car. carOf looks for the
    // key itself, so a car without it keeps a default atFlag.
    if (c.finished) j["atFlag"] = entryJson(c.atFlag);
    return j;
}
results::SavedCar carOf(const json& j) {
    results::SavedCar c;
    c.car = int32(j, "car", -1);
    // Missing laps give -1 here but 0 in an entry, so a saved car without the field differs from
    // one with no laps.
    c.laps = int32(j, "laps", -1);
    c.finished = flag(j, "finished");
    if (const auto it = j.find("held"); it != j.end() && it->is_object()) c.held = entryOf(*it);
    if (const auto it = j.find("atFlag"); it != j.end() && it->is_object()) c.atFlag = entryOf(*it);
    for (const json& d : arrayOf(j, "drivers"))
        if (d.is_string()) c.drivers.push_back(d.get<std::string>());
    for (const json& s : arrayOf(j, "stints"))
        if (s.is_object()) c.stints.push_back(stintOf(s));
    c.pitsAtStint = int32(j, "pitsAtStint", 0);
    return c;
}

json recordHead(const results::SavedRecord& r) {
    const results::SessionMeta& m = r.meta;
    return {{"k", "r"}, {"id", m.id}, {"number", m.number}, {"type", m.type}, {"name", m.name},
            {"track", m.track}, {"trackMiles", m.trackMiles}, {"date", m.date},
            {"begun", r.begun}, {"checkered", r.checkered}, {"final", r.final}};
}
void recordHeadOf(const json& j, results::SavedRecord& r) {
    results::SessionMeta& m = r.meta;
    m.id = int32(j, "id", 0);
    m.number = int32(j, "number", -1);
    m.type = text(j, "type");
    m.name = text(j, "name");
    m.track = text(j, "track");
    m.trackMiles = num(j, "trackMiles", 0);
    m.date = num(j, "date", 0);
    // The kind is not in the file: it is worked out again from the type, so the type has to be
    // read first.
    m.kind = results::sessionKindOf(m.type);
    r.begun = flag(j, "begun");
    r.checkered = flag(j, "checkered");
    r.final = flag(j, "final");
}

json lapsJson(const std::vector<results::LapTime>& laps) {
    json a = json::array();
    // Laps are written as bare arrays to keep a long list short, so position carries the meaning:
    // car, lap, time, crossing. Lap 12 of car 7 starts [7,12, and lapsOf depends on this order.
    for (const results::LapTime& l : laps) a.push_back(json::array({l.car, l.lap, l.time, l.crossing}));
    return {{"k", "rl"}, {"laps", std::move(a)}};
}
void lapsOf(const json& j, std::vector<results::LapTime>& laps) {
    for (const json& l : arrayOf(j, "laps")) {
        // A row needs four elements and a numeric car and lap; otherwise it is passed over and the
        // rest are still read. Elements after the fourth are ignored, and a null time or crossing
        // becomes -1.
        if (!l.is_array() || l.size() < 4 || !l[0].is_number() || !l[1].is_number()) continue;
        results::LapTime t;
        t.car = l[0].get<int32_t>();
        t.lap = l[1].get<int32_t>();
        t.time = l[2].is_number() ? l[2].get<double>() : -1;
        t.crossing = l[3].is_number() ? l[3].get<double>() : -1;
        laps.push_back(t);
    }
}

// The session's own line: what it is, and the counters.
template <class S>
json countersJson(const S& s) {
    // A template because a SavedSession and a StateDelta both pass through it. applyDelta compares
    // the text made from a delta with text remembered from a session, so the two have to be laid
    // out identically.
    json a = json::array();
    for (const SavedCounters& c : s.counters) a.push_back(json::array({c.car, c.lseqno, c.lapLine, c.pits, c.lastPit}));
    return {{"k", "c"}, {"type", s.type}, {"track", s.track}, {"time", s.sessionTime}, {"hseqno", s.hseqno}, {"cars", std::move(a)}};
}
void countersOf(const json& j, SavedSession& s) {
    // The header has already given the type and track, so a counters line without them leaves
    // those values alone instead of blanking them.
    if (j.contains("type")) s.type = text(j, "type");
    if (j.contains("track")) s.track = text(j, "track");
    s.sessionTime = num(j, "time", -1);
    s.hseqno = int32(j, "hseqno", 0);
    // Each counters line carries the full list, so a later line replaces the earlier one. Without
    // the clear, a car would appear once for each line read.
    s.counters.clear();
    for (const json& c : arrayOf(j, "cars")) {
        if (!c.is_array() || c.size() < 5 || !c[0].is_number()) continue;
        SavedCounters k;
        k.car = c[0].get<int32_t>();
        k.lseqno = c[1].is_number() ? c[1].get<int32_t>() : 0;
        k.lapLine = c[2].is_number() ? c[2].get<double>() : -1;
        k.pits = c[3].is_number() ? c[3].get<int32_t>() : 0;
        k.lastPit = c[4].is_number() ? c[4].get<int32_t>() : 0;
        s.counters.push_back(k);
    }
}

json eventJson(const racelog::RaceEvent& e) {
    // The kind is stored as its key text and not as the enum's number, so the enum can be
    // reordered without changing what older files mean. Renaming a key would make eventOf reject
    // the events already written under it.
    return {{"k", "e"}, {"id", e.id}, {"kind", racelog::kindRow(e.kind).key}, {"session", e.sessionNum},
            {"time", e.time}, {"endTime", e.endTime}, {"open", e.open}, {"car", e.car},
            {"number", e.number}, {"driver", e.driver}, {"class", e.carClass}, {"lap", e.lap},
            {"lapPct", e.lapPct}, {"value", e.value}, {"what", e.what}, {"previous", e.previous},
            {"total", e.total}, {"pit", json::array({e.pitEntry, e.stallIn, e.stallOut, e.pitExit})},
            {"note", e.note}, {"reviewed", e.reviewed}};
}
bool eventOf(const json& j, racelog::RaceEvent& e) {
    e.id = uint(j, "id");
    const std::string kind = text(j, "kind");
    const auto& kinds = racelog::eventKinds();
    const auto row = std::find_if(kinds.begin(), kinds.end(), [&](const racelog::KindRow& r) { return kind == r.key; });
    // On false, e is only partly filled and must be dropped, as readJournal does.
    if (e.id == 0 || row == kinds.end()) return false; // a kind this release does not know
    e.kind = row->kind;
    e.sessionNum = int32(j, "session", 0);
    e.time = num(j, "time", 0);
    e.endTime = num(j, "endTime", -1);
    e.open = flag(j, "open");
    e.car = int32(j, "car", -1);
    e.number = text(j, "number");
    e.driver = text(j, "driver");
    e.carClass = text(j, "class");
    e.lap = int32(j, "lap", 0);
    e.lapPct = static_cast<float>(num(j, "lapPct", 0));
    e.value = num(j, "value", 0);
    e.what = text(j, "what");
    e.previous = text(j, "previous");
    e.total = int32(j, "total", 0);
    const json& pit = arrayOf(j, "pit");
    // The same order as the "pit" array in eventJson. A short array leaves the remaining times at
    // -1: [100.5] sets pitEntry to 100.5 and the other three to -1.
    double* times[] = {&e.pitEntry, &e.stallIn, &e.stallOut, &e.pitExit};
    for (size_t i = 0; i < 4; ++i) *times[i] = i < pit.size() && pit[i].is_number() ? pit[i].get<double>() : -1;
    e.note = text(j, "note");
    e.reviewed = flag(j, "reviewed");
    return true;
}

json crossingJson(const CrossingEvent& e) {
    return {{"k", "x"}, {"car", e.car}, {"position", e.position}, {"laps", e.laps}, {"gap", e.gapToLeader},
            {"number", e.number}, {"line", e.line}, {"label", e.label}, {"time", e.sessionTime},
            {"lapTime", e.lapSeconds}, {"pitRoad", e.onPitRoad}, {"session", e.session}};
}
CrossingEvent crossingOf(const json& j) {
    CrossingEvent e;
    e.car = int32(j, "car", 0);
    e.position = int32(j, "position", 0);
    e.laps = int32(j, "laps", 0);
    e.gapToLeader = num(j, "gap", -1);
    e.number = text(j, "number");
    e.line = int32(j, "line", 0);
    e.label = text(j, "label");
    e.sessionTime = num(j, "time", 0);
    e.lapSeconds = num(j, "lapTime", -1);
    e.onPitRoad = flag(j, "pitRoad");
    e.session = int32(j, "session", 0);
    return e;
}

// A car of the record, written again only when it changed.
void putCar(SavedSession& s, const results::SavedCar& c) {
    // One element per car number: a known car is replaced whole in its place in the list. When a
    // journal is read, this makes the last line about a car the one that counts.
    auto it = std::find_if(s.record.cars.begin(), s.record.cars.end(), [&](const results::SavedCar& k) { return k.car == c.car; });
    if (it == s.record.cars.end())
        s.record.cars.push_back(c);
    else
        *it = c;
}

json headerJson(const SavedSession& s, const std::string& written) {
    // This has to be the first line of the journal, as readJournal refuses a file that starts with
    // another kind. The written time is not read back.
    return {{"k", "pitwire-state"}, {"schema", kStateSchema}, {"session", s.id}, {"number", s.number},
            {"type", s.type}, {"track", s.track}, {"written", written}};
}

} // namespace

// ---- Crossings kept

void KeptCrossings::add(const CrossingEvent& e) {
    // The count covers crossings that have since been dropped from the lists, so it can be larger
    // than what inOrder returns. addKept alone leaves it unchanged.
    ++m_count;
    addKept(e);
}

void KeptCrossings::addKept(const CrossingEvent& e) {
    // The crossing is filed under this one number in two or three lists, which lets inOrder
    // recognise it as the same crossing and restore the order of arrival.
    const uint64_t place = ++m_place;
    auto& splits = m_splits[e.car];
    if (e.line == 0) {
        splits.clear();
        auto& laps = m_laps[e.car];
        laps.emplace_back(place, e);
        while (laps.size() > kLapsKept) laps.pop_front();
    }
    splits.emplace_back(place, e);
    // This list is shared by all cars, so a busy field can push out a quiet car's crossings. That
    // car's laps and current splits are held separately and survive.
    m_recent.emplace_back(place, e);
    while (m_recent.size() > kCrossingsKept) m_recent.pop_front();
}

std::vector<CrossingEvent> KeptCrossings::inOrder() const {
    // Merges the three lists by place: the map sorts them oldest first, and emplace ignores a
    // place it already has, so a crossing held in all three comes out once. The pointers are into
    // the lists, which stay unchanged until the copies are made.
    std::map<uint64_t, const CrossingEvent*> all;
    for (const auto& [car, v] : m_laps)
        for (const auto& [place, e] : v) all.emplace(place, &e);
    for (const auto& [place, e] : m_recent) all.emplace(place, &e);
    for (const auto& [car, v] : m_splits)
        for (const auto& [place, e] : v) all.emplace(place, &e);
    std::vector<CrossingEvent> v;
    v.reserve(all.size());
    for (const auto& [place, e] : all) v.push_back(*e);
    return v;
}

// ---- Lines

std::string journalLine(const std::string& json) {
    boost::crc_32_type crc;
    crc.process_bytes(json.data(), json.size());
    char check[16];
    // Eight hex digits, padded with zeros, and a space: readJournal expects the space at index 8
    // and the object from index 9. The buffer needs 10 characters with the final null.
    std::snprintf(check, sizeof check, "%08x ", static_cast<unsigned>(crc.checksum()));
    std::string line;
    // Nine characters of prefix and the newline come on top of the object.
    line.reserve(json.size() + 10);
    line += check;
    line += json;
    line += '\n';
    return line;
}

// Writes the session from scratch, in the line kinds readJournal understands. The lines applyDelta
// returns can be added after it, because reading applies them in file order on top of this
// picture.
std::string wholeJournal(const SavedSession& s, const std::string& written) {
    std::string out = journalLine(dump(headerJson(s, written)));
    out += journalLine(dump(countersJson(s)));
    out += journalLine(dump(recordHead(s.record)));
    for (const results::SavedCar& c : s.record.cars) out += journalLine(dump(carJson(c)));
    // Splits a long list over several lines: 1200 laps give lines of 500, 500 and 200. No laps
    // give no line, and the reader simply appends each batch.
    constexpr size_t kLapsALine = 500;
    for (size_t i = 0; i < s.record.laps.size(); i += kLapsALine) {
        const auto from = s.record.laps.begin() + static_cast<std::ptrdiff_t>(i);
        const auto to = s.record.laps.begin() + static_cast<std::ptrdiff_t>(std::min(s.record.laps.size(), i + kLapsALine));
        out += journalLine(dump(lapsJson({from, to})));
    }
    for (const auto& [id, e] : s.events) out += journalLine(dump(eventJson(e)));
    // The total is written apart because the crossings below are just those still held. With 1200
    // counted and 300 held, reading sets 1200, the 300 leave it there, and the next crossing added
    // by a delta makes 1201.
    out += journalLine(dump(json{{"k", "n"}, {"crossings", s.crossings.count()}}));
    for (const CrossingEvent& e : s.crossings.inOrder()) {
        json x = crossingJson(e);
        x["kept"] = true; // (in the count already)
        out += journalLine(dump(x));
    }
    return out;
}

// Takes the text of the parts that applyDelta writes only on change. Laps, events and crossings
// need no memory, since a delta's are written whenever it has them. With an empty memory, the next
// delta would write the counters, the head and its cars again.
JournalMemory remember(const SavedSession& s) {
    JournalMemory m;
    m.counters = dump(countersJson(s));
    m.recordHead = dump(recordHead(s.record));
    for (const results::SavedCar& c : s.record.cars) m.cars[c.car] = dump(carJson(c));
    return m;
}

// Brings s up to the delta and returns the lines that do the same to the file, or an empty string
// when nothing changed. The memory is updated here, before the text is stored, so the caller has
// to append what it gets: a lost line is not repeated until its part changes again.
std::string applyDelta(SavedSession& s, JournalMemory& last, const StateDelta& d) {
    std::string out;
    s.type = d.type;
    s.track = d.track;
    s.hseqno = d.hseqno;
    s.sessionTime = d.sessionTime;
    s.counters = d.counters;
    // The line is compared as a whole, so one changed counter, or just a new session time, writes
    // the counters of the whole list again.
    if (std::string c = dump(countersJson(d)); c != last.counters) {
        out += journalLine(c);
        last.counters = std::move(c);
    }
    s.record.meta = d.record.meta;
    s.record.begun = d.record.begun;
    s.record.checkered = d.record.checkered;
    s.record.final = d.record.final;
    if (std::string h = dump(recordHead(d.record)); h != last.recordHead) {
        out += journalLine(h);
        last.recordHead = std::move(h);
    }
    for (const results::SavedCar& c : d.record.cars) {
        std::string line = dump(carJson(c));
        // A car not seen before gets an empty string here, which no JSON object equals, so its
        // first line is written. Cars the delta does not mention keep their state.
        std::string& was = last.cars[c.car];
        if (line == was) continue;
        putCar(s, c);
        out += journalLine(line);
        was = std::move(line);
    }
    if (!d.record.laps.empty()) {
        // Laps are added without looking for duplicates, so a delta should hold only those new
        // since the last one. One sent twice would be in the session and in the file twice.
        s.record.laps.insert(s.record.laps.end(), d.record.laps.begin(), d.record.laps.end());
        out += journalLine(dump(lapsJson(d.record.laps)));
    }
    for (const racelog::RaceEvent& e : d.events) {
        // An event sent again under its id, for instance once it has closed, replaces the earlier
        // one. The file gets a second full line, and the later one wins on reading.
        s.events[e.id] = e;
        out += journalLine(dump(eventJson(e)));
    }
    for (const CrossingEvent& e : d.crossings) {
        s.crossings.add(e);
        out += journalLine(dump(crossingJson(e)));
    }
    return out;
}

// Checks and applies one line at a time, so the session is rebuilt in the order it was written.
// Counters, the record's head, cars and events are replaced by later lines, while laps and
// crossings accumulate. The outcome starts as Usable and changes only on an early return or when
// no header was found.
StateFileRead readJournal(std::string_view whole, bool headerOnly) {
    StateFileRead r;
    r.outcome = StateFileRead::Outcome::Usable;
    size_t at = 0;
    bool header = false;
    while (at < whole.size()) {
        const size_t end = whole.find('\n', at);
        const bool last = end == std::string_view::npos || whole.find_first_not_of("\r\n", end) == std::string_view::npos;
        const std::string_view line = whole.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? whole.size() : end + 1;
        ++r.lines;
        // The check, then the object.
        bool sound = line.size() > 9 && line[8] == ' ';
        json j;
        if (sound) {
            const std::string_view body = line.substr(9);
            boost::crc_32_type crc;
            crc.process_bytes(body.data(), body.size());
            char check[16];
            std::snprintf(check, sizeof check, "%08x", static_cast<unsigned>(crc.checksum()));
            sound = line.substr(0, 8) == check;
            if (sound) {
                // Parsing runs only after the check matches, and with exceptions off: bad JSON
                // gives a discarded value, which is not an object and so makes the line unsound.
                j = json::parse(body, nullptr, false);
                sound = j.is_object();
            }
        }
        if (!sound) {
            // Before a header has been read, a bad line means the file is not a journal at all.
            // This includes a file cut off inside its first line, which is NotState and not a torn
            // tail.
            if (!header) {
                r.outcome = StateFileRead::Outcome::NotState;
                r.why = "its first line is not a state file's header";
                return r;
            }
            // journalLine ends each line with a newline, so a failing last line without one was
            // cut short. It is dropped, and what came before stays Usable. A failing last line
            // that has its newline was written in full and counts as Damaged.
            if (last && end == std::string_view::npos) {
                r.tornTail = true; // a kill in the middle of a write
                break;
            }
            r.outcome = StateFileRead::Outcome::Damaged;
            r.why = "line " + std::to_string(r.lines) + " fails its check";
            return r;
        }
        const std::string k = text(j, "k");
        if (!header) {
            if (k != "pitwire-state") {
                r.outcome = StateFileRead::Outcome::NotState;
                r.why = "its first line is not a state file's header";
                return r;
            }
            const int32_t schema = int32(j, "schema", 0);
            // Only a higher schema is refused. An older one is read with defaults for the fields
            // it lacks, and a header without the number counts as 0.
            if (schema > kStateSchema) {
                r.outcome = StateFileRead::Outcome::Newer;
                r.why = "it was written by a newer Pitwire (schema " + std::to_string(schema) + ")";
                return r;
            }
            SavedSession& s = r.session;
            s.id = int32(j, "session", 0);
            s.number = int32(j, "number", -1);
            s.type = text(j, "type");
            s.track = text(j, "track");
            header = true;
            // The caller gets the session's id, number, type and track without the cost of the
            // rest. Damage further down is not noticed this way.
            if (headerOnly) return r;
            continue;
        }
        SavedSession& s = r.session;
        if (k == "c") {
            countersOf(j, s);
        } else if (k == "r") {
            recordHeadOf(j, s.record);
        } else if (k == "rc") {
            putCar(s, carOf(j));
        } else if (k == "rl") {
            lapsOf(j, s.record.laps);
        } else if (k == "e") {
            racelog::RaceEvent e;
            // An event that cannot be understood is left out without failing the file, since its
            // line passed the check.
            if (eventOf(j, e)) s.events[e.id] = std::move(e);
        } else if (k == "n") {
            s.crossings.setCount(uint(j, "crossings"));
        } else if (k == "x") {
            // A crossing written whole again (kept) is in the count already.
            if (flag(j, "kept"))
                s.crossings.addKept(crossingOf(j));
            else
                s.crossings.add(crossingOf(j));
        }
        // (a line of a kind this release does not know is passed over)
    }
    // Only a file of no bytes gets here without a header: a blank first line has already failed
    // the check in the loop.
    if (!header) {
        r.outcome = StateFileRead::Outcome::NotState;
        r.why = "it is empty";
    }
    return r;
}

} // namespace pitwire::engine

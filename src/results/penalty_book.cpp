// Race control's penalties and their file.
#include "results/penalty_book.h"

#include "util/atomic_file.h"
#include "util/platform.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

namespace pitwire::results {

namespace {
using Json = nlohmann::ordered_json;

Json toJson(const Penalty& p) {
    return {{"id", p.id},           {"car", p.car},         {"kind", penaltyName(p.kind)}, {"seconds", p.seconds},
            {"count", p.count},     {"reason", p.reason},   {"steward", p.steward},        {"served", p.served},
            {"withdrawn", p.withdrawn}};
}

// Tries each kind against penaltyName(), so the two directions cannot drift apart. A new kind must
// join this list too, or its saved records are skipped on load.
std::optional<PenaltyKind> kindNamed(const std::string& name) {
    for (PenaltyKind k : {PenaltyKind::Time, PenaltyKind::Laps, PenaltyKind::Positions, PenaltyKind::DriveThrough,
                          PenaltyKind::StopAndGo, PenaltyKind::Disqualify})
        if (name == penaltyName(k)) return k;
    return std::nullopt;
}
} // namespace

PenaltyBook::PenaltyBook(std::string dir) : m_dir(std::move(dir)) {}

// The caller holds m_mutex, as the session's numbers are read here. Session 5, number 2 gives
// "penalties_5_2.json" in the directory; a negative id means no session yet and gives an empty
// name.
std::string PenaltyBook::fileLocked() const {
    if (m_sessionId < 0) return {};
    return util::pathToUtf8(util::pathFromUtf8(m_dir) / ("penalties_" + std::to_string(m_sessionId) + "_" +
                                                         std::to_string(m_sessionNumber) + ".json"));
}

void PenaltyBook::follow(int32_t sessionId, int32_t sessionNumber) {
    {
        // The lock ends with this block because flush() takes m_fileMutex first and then m_mutex
        // itself. Holding m_mutex across that call would deadlock.
        std::lock_guard<std::mutex> g(m_mutex);
        if (sessionId == m_sessionId && sessionNumber == m_sessionNumber) return;
    }
    flush(); // the session left: what it still has to write first
    std::lock_guard<std::mutex> g(m_mutex);
    m_sessionId = sessionId;
    m_sessionNumber = sessionNumber;
    m_penalties.clear();
    // Ids count from 1 in each session; load() then raises this past the ids it finds in the file.
    m_nextId = 1;
    load();
}

void PenaltyBook::load() {
    const std::string file = fileLocked();
    const std::optional<std::string> text = util::readWholeFile(file);
    if (!text) return; // none given yet
    // With exceptions turned off, a broken text gives a discarded value, which is no object and so
    // ends in the message below.
    const Json doc = Json::parse(*text, nullptr, false);
    if (!doc.is_object() || !doc.contains("penalties") || !doc["penalties"].is_array()) {
        if (debug) debug("The penalties file " + file + " cannot be read; the session's penalties start again.");
        return;
    }
    for (const Json& j : doc["penalties"]) {
        Penalty p;
        const auto kind = j.contains("kind") && j["kind"].is_string() ? kindNamed(j["kind"].get<std::string>()) : std::nullopt;
        // Kind, id and car are what a record cannot do without. One that lacks them is passed over
        // and the rest are still read; the other fields fall back to defaults.
        if (!kind || !j.contains("id") || !j["id"].is_number_unsigned() || !j.contains("car") || !j["car"].is_number_integer())
            continue;
        p.kind = *kind;
        p.id = j["id"].get<uint64_t>();
        p.car = j["car"].get<int32_t>();
        p.seconds = j.value("seconds", 0.0);
        p.count = j.value("count", 0);
        p.reason = j.value("reason", std::string());
        p.steward = j.value("steward", std::string());
        p.served = j.value("served", false);
        p.withdrawn = j.value("withdrawn", false);
        // Keeps new ids above the highest one read, whatever the order: ids 4 and 2 in the file
        // make the next one 5.
        m_nextId = std::max(m_nextId, p.id + 1);
        m_penalties.push_back(std::move(p));
    }
}

// Renders the whole list to text in memory, with the file name of the session it belongs to. A
// second change before the flush replaces the text of the first, so one write carries both.
void PenaltyBook::save() {
    if (m_sessionId < 0) return;
    Json list = Json::array();
    for (const Penalty& p : m_penalties) list.push_back(toJson(p));
    const Json doc = {{"schema", 1}, {"session", m_sessionId}, {"run", m_sessionNumber}, {"penalties", list}};
    m_unsavedText = doc.dump(1) + "\n";
    m_unsavedFile = fileLocked();
    m_dirty = true;
}

void PenaltyBook::flush() {
    // Held until the write is done, so that two flushes cannot put an older text over a newer one.
    // m_mutex is held only while the text is taken out, and changes need not wait for the disk.
    std::lock_guard<std::mutex> f(m_fileMutex);
    std::string text, file;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        if (!m_dirty) return;
        m_dirty = false;
        text = std::move(m_unsavedText);
        file = std::move(m_unsavedFile);
    }
    write(text, file);
}

void PenaltyBook::write(const std::string& text, const std::string& file) {
    const std::optional<std::string> failed = util::writeFileAtomically(file, text);
    // Speaks up only on the first failure in a row; a write that succeeds resets m_failing and the
    // next failure is reported again.
    if (failed && !m_failing && debug)
        debug("Cannot write the penalties file " + file + (failed->empty() ? "" : ": " + *failed) +
              "; the penalties hold until the program ends.");
    m_failing = failed.has_value();
}

// The caller passes `why` in empty: any text in it counts as a refusal. The penalty returned is
// the stored one, with its new id.
std::optional<Penalty> PenaltyBook::give(Penalty p, std::string& why) {
    if (p.car < 0) why = "A penalty needs a car.";
    else if (p.kind == PenaltyKind::Time && !(p.seconds > 0 && p.seconds < 86400)) why = "A time penalty needs its seconds.";
    else if ((p.kind == PenaltyKind::Laps || p.kind == PenaltyKind::Positions) && !(p.count > 0 && p.count < 10000))
        why = "A penalty of laps or positions needs how many.";
    if (!why.empty()) return std::nullopt;
    std::lock_guard<std::mutex> g(m_mutex);
    p.id = m_nextId++;
    p.served = p.withdrawn = false;
    m_penalties.push_back(p);
    save();
    return p;
}

// The penalty is marked and stays in the list and the file, while classify() skips it. An unknown
// id or one already withdrawn gives nothing and saves nothing.
std::optional<Penalty> PenaltyBook::withdraw(uint64_t id) {
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = std::find_if(m_penalties.begin(), m_penalties.end(), [&](const Penalty& p) { return p.id == id; });
    if (it == m_penalties.end() || it->withdrawn) return std::nullopt;
    it->withdrawn = true;
    save();
    return *it;
}

// The list is in the order given, so the first match is the oldest. One call serves one penalty: a
// car with two pending needs two stops.
std::optional<Penalty> PenaltyBook::served(int32_t car) {
    std::lock_guard<std::mutex> g(m_mutex);
    for (Penalty& p : m_penalties)
        if (p.car == car && !p.withdrawn && !p.served && (p.kind == PenaltyKind::DriveThrough || p.kind == PenaltyKind::StopAndGo)) {
            p.served = true;
            save();
            return p;
        }
    return std::nullopt;
}

// Returns a copy, so the caller can go through it without the lock while others change the book.
std::vector<Penalty> PenaltyBook::all() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_penalties;
}

} // namespace pitwire::results

// Race control's log: the rules on the sample step, the log, its CSV file.
#include "engine/race_control.h"

#include "util/datetime_format.h"
#include "util/platform.h"

namespace pitwire::engine {

RaceControl::RaceControl(std::string logsDir, const util::Clock& clock, std::function<void(const std::string&)> debug,
                         std::function<void(const racelog::RaceEvent&)> changed)
    : m_logsDir(std::move(logsDir)), m_clock(clock), m_debug(std::move(debug)), m_changed(std::move(changed)) {}

RaceControl::~RaceControl() {
    // What still lasts goes into the file as it stands, so the file holds the whole log.
    for (const racelog::RaceEvent& e : m_store.since(0))
        if (e.open) write(e);
    // Taken after the loop, because write() locks the same mutex and it is not recursive.
    std::lock_guard<std::mutex> g(m_fileMutex);
    m_csv.close();
}

void RaceControl::sampled(const model::ScoringModel& m) {
    // m_found is one buffer used again by each step, so it must be emptied first or old events
    // would be stored twice.
    m_found.clear();
    m_detector.step(m, m_found);
    if (!m_found.empty()) keep(m_found);
}

void RaceControl::textRead(const model::ScoringModel& m, int32_t version) {
    m_found.clear();
    m_detector.text(m, version, m_found);
    if (!m_found.empty()) keep(m_found);
}

void RaceControl::inputStopped() {
    m_found.clear();
    m_detector.reset(m_found);
    if (!m_found.empty()) keep(m_found);
}

void RaceControl::resume(std::vector<racelog::RaceEvent> log) {
    for (racelog::RaceEvent& e : log) {
        if (!e.open) continue;
        e.open = false;
        // An end before the start counts as not set and is worked out from the duration: time 100
        // and value 12.5 give 112.5. A negative value counts as 0.
        if (e.endTime < e.time) e.endTime = e.time + std::max(0.0, e.value);
    }
    m_detector.resume(log);
    // Written directly rather than through keep(), which would call m_changed and pitStopEnded for
    // old events.
    for (const racelog::RaceEvent& e : m_store.put(log)) write(e);
}

bool RaceControl::annotate(uint64_t id, const std::optional<std::string>& note, const std::optional<bool>& reviewed) {
    const std::optional<racelog::RaceEvent> e = m_store.annotate(id, note, reviewed);
    if (!e) return false;
    write(*e);
    if (m_changed) m_changed(*e);
    return true;
}

void RaceControl::noteLocked(racelog::RaceEvent e) {
    // The id comes from the detector, so these events share one sequence with those it finds.
    e.id = m_detector.takeId();
    keep({e});
}

void RaceControl::keep(const std::vector<racelog::RaceEvent>& found) {
    for (const racelog::RaceEvent& e : m_store.put(found)) {
        if (!e.open) write(e);
        if (m_changed) m_changed(e);
        // A stop that closes with pitExit still negative is stored and written, but pitStopEnded
        // is not called for it.
        if (e.kind == racelog::EventKind::PitStop && !e.open && e.pitExit >= 0 && pitStopEnded) pitStopEnded(e.car);
    }
}

void RaceControl::write(const racelog::RaceEvent& e) {
    std::lock_guard<std::mutex> g(m_fileMutex);
    if (!m_opened) {
        // Set before the attempt, so a failed open is not tried again with each event.
        m_opened = true;
        m_path = util::pathToUtf8(util::pathFromUtf8(m_logsDir) /
                                  ("RaceControl_" + util::formatDateTime("yyyy-mm-dd_hhnnss", m_clock.now()) + ".csv"));
        if (m_csv.open(m_path)) {
            const std::string header = racelog::csvHeader() + "\r\n";
            m_csv.append(reinterpret_cast<const uint8_t*>(header.data()), header.size());
        }
    }
    const std::string line = racelog::csvLine(e) + "\r\n";
    // With the file not open, append() is not reached. The failure is said once, however many
    // lines are lost after it.
    if ((!m_csv.isOpen() || !m_csv.append(reinterpret_cast<const uint8_t*>(line.data()), line.size())) && !m_failSaid) {
        m_failSaid = true;
        if (m_debug) m_debug("Cannot write race control's log " + m_path + ": its events are kept in memory only.");
    }
}

} // namespace pitwire::engine

#include "feeds/senders.h"

#include "feeds/crossing_records.h"

namespace pitwire::feeds {

FeedSenders::FeedSenders(model::ScoringModel& model, const FeedSwitches& switches, FeedSinks sinks,
                         const util::Clock& clock)
    : m_m(model), m_on(switches), m_sinks(sinks), m_clock(clock) {}

void FeedSenders::setProgramInfo(std::string version, std::string modified) {
    m_version = std::move(version);
    m_modified = std::move(modified);
}

std::string FeedSenders::greetingTail() const { return m_version + ", modified: " + m_modified; }

void FeedSenders::sendLineCrossing(int32_t carIDX) {
    if (!model::sessionPresent(m_m.session) || carIDX < 0 || static_cast<size_t>(carIDX) >= m_m.cars.size()) return;
    model::TCarInfo& car = m_m.cars[static_cast<size_t>(carIDX)];
    if (m_on.erp) {
        ++car.Lseqno;
        const std::string line = erpLineCrossing(carIDX, car, m_m.session);
        if (!car.liveOnPitRoad) car.Status = "Running";
        m_sinks.erp->BroadcastLine(line);
        if (m_on.telemetry) m_sinks.telemetry->BroadcastLine(line);
    }
    if (m_on.rovur) {
        const std::string line = rovurLineCrossing(car, m_m.session, m_m.track);
        const bool onLine = car.LastLineID >= 0 && static_cast<size_t>(car.LastLineID) < m_m.track.TimeLines.size();
        if (onLine && !car.liveOnPitRoad) car.Status = "Running";
        m_sinks.rovur->BroadcastLine(line);
        if (makesPassing(car, m_m.track)) m_sinks.rovur->BroadcastLine(passingRecord(car));
    }
}

void FeedSenders::SendGreeting() {
    const std::string line = erpGreeting(m_m.session.preamble, greetingAttribution(), greetingTail());
    if (m_on.erp) m_sinks.erp->BroadcastLine(line);
    if (m_on.telemetry) m_sinks.telemetry->BroadcastLine(line);
}

} // namespace pitwire::feeds

/*
 * Decides which records go out for each timing event and passes the built lines to three feeds
 * and, when one is set, to a state publisher. Most send methods check the session and the car,
 * then each feed's switch, store in the model what the record must carry, call a builder and hand
 * over through sendErp or sendRovur. Both write to m_sinks, whose entries are the tees, so one
 * call serves a feed and the publisher. The publisher's state calls ignore the feed switches. The
 * greeting and the new-session records need no session present.
 */
#include "feeds/senders.h"

#include "feeds/competitor_records.h"
#include "feeds/crossing_records.h"
#include "feeds/heartbeat_records.h"
#include "feeds/refresh_records.h"
#include "feeds/position_records.h"
#include "feeds/telemetry_records.h"
#include "feeds/track_records.h"
#include "feeds/record_format.h"
#include "model/views.h"
#include "util/strings.h"

namespace pitwire::feeds {

// m_sinks gets the addresses of the tees, not the sinks passed in, so what is sent through it
// reaches the publisher too. The tee order is fixed: setPublisher relies on 1 being rOVUR, and the
// telemetry methods on 2 being telemetry.
FeedSenders::FeedSenders(model::ScoringModel& model, const FeedSwitches& switches, FeedSinks sinks,
                         const util::Clock& clock)
    : m_tees{{sinks.erp, FeedId::Erp}, {sinks.rovur, FeedId::Rovur}, {sinks.telemetry, FeedId::Telemetry}}, m_m(model),
      m_on(switches), m_sinks{&m_tees[0], &m_tees[1], &m_tees[2]}, m_clock(clock) {}

void FeedSenders::Tee::BroadcastLine(std::string_view text) {
    m_feed->BroadcastLine(text);
    if (publisher) publisher->line(m_id, text);
}

void FeedSenders::Tee::BroadcastForms(std::string_view dflt, std::string_view standard) {
    m_feed->BroadcastForms(dflt, standard);
    // The feed takes both forms, the publisher just one, chosen in setPublisher.
    if (publisher) publisher->line(m_id, standardForm ? standard : dflt);
}

// An active publisher counts as a client, so wantsTelemetry can hold with nobody connected to the
// feed itself.
bool FeedSenders::Tee::hasClients() const { return m_feed->hasClients() || (publisher && publisher->active()); }

void FeedSenders::Tee::endBulk() { m_feed->endBulk(); }

void FeedSenders::setPublisher(StatePublisher* publisher, bool standardForm) {
    m_pub = publisher;
    for (Tee& t : m_tees) {
        t.publisher = publisher;
        t.standardForm = standardForm && &t == &m_tees[1];
    }
}

void FeedSenders::setProgramInfo(std::string version, std::string modified) {
    m_version = std::move(version);
    m_modified = std::move(modified);
}

// With eRP off and telemetry on, an ordinary record goes nowhere and a withErpOff one goes to
// telemetry alone. With both on, the publisher gets the line twice, once under each feed's id.
void FeedSenders::sendErp(const std::string& line, bool withErpOff) {
    if (m_on.erp) m_sinks.erp->BroadcastLine(line);
    if (m_on.telemetry && (m_on.erp || withErpOff)) m_sinks.telemetry->BroadcastLine(line);
}

// A record without a standard form of its own is sent there with its quoted commas blanked:
// "GT3,Pro" becomes "GT3 Pro".
void FeedSenders::sendRovur(std::string_view line, std::optional<std::string_view> standard) {
    // The standard form's decoders split on every comma, quoted or not.
    m_sinks.rovur->BroadcastForms(line, standardRMonitorText(standard ? *standard : line));
}

bool FeedSenders::wantsTelemetry() const { return m_on.telemetry && m_tees[2].hasClients(); }

std::string FeedSenders::greetingTail() const {
    return m_version + ", modified: " + m_modified + (m_utf8 ? ", text in UTF-8" : "");
}

double FeedSenders::sendLineCrossing(int32_t carIDX) {
    if (!model::sessionPresent(m_m.session) || carIDX < 0 || static_cast<size_t>(carIDX) >= m_m.cars.size()) return -1;
    model::TCarInfo& car = m_m.cars[static_cast<size_t>(carIDX)];
    model::SessionCounters& counters = m_m.counters;
    counters.follow(m_m.session.SessionID);
    // A lap is the time between two crossings of the start/finish line (on track or on pit
    // road), from the crossings' own interpolated session times; the first gives none.
    double lapSeconds = -1;
    // A negative stored time means no earlier crossing. With the last one at 100.0 s and this one
    // at 192.5 s, the lap is 92.5 s. A time that has not moved forward gives no lap, yet still
    // becomes the start of the next one, because last refers to the counter itself.
    if (car.LastLineID == 0) {
        double& last = counters.lapLine(static_cast<size_t>(carIDX));
        if (last >= 0 && car.ElapsedTimeAtLine > last) lapSeconds = car.ElapsedTimeAtLine - last;
        last = car.ElapsedTimeAtLine;
    }
    if (m_on.erp) {
        // The sequence number and status go into the car first, since the builder takes its values
        // from the car.
        car.Lseqno = ++counters.lseq(static_cast<size_t>(carIDX));
        if (!car.liveOnPitRoad) car.Status = "Running";
        sendErp(erpLineCrossing(carIDX, car, m_m.session));
    }
    if (m_on.rovur) {
        // Built before the status change below, so with eRP off the builder sees the status from
        // before this crossing.
        const std::string line = rovurLineCrossing(car, m_m.session, m_m.track);
        const bool onLine = car.LastLineID >= 0 && static_cast<size_t>(car.LastLineID) < m_m.track.TimeLines.size();
        if (onLine && !car.liveOnPitRoad) car.Status = "Running";
        sendRovur(line);
        if (lapSeconds >= 0 && makesPassing(car)) sendRovur(passingRecord(car, lapSeconds));
    }
    if (m_pub) m_pub->crossing(carIDX, car, m_m.session, lapSeconds);
    return lapSeconds;
}

void FeedSenders::SendGreeting() {
    sendErp(erpGreeting(m_m.session.preamble, greetingAttribution(), greetingTail()), true);
}

namespace {
bool inTable(const model::ScoringModel& m, int32_t c) { return c >= 0 && static_cast<size_t>(c) < m.cars.size(); }
// Such cars get neither competitor nor position records, and the publisher is not told of them by
// those two methods.
bool withheld(const model::TCarInfo& car) { return car.CarNumber.empty() || model::isServiceCar(car); }
} // namespace

void FeedSenders::sendCompetitor(int32_t c) {
    if (!model::sessionPresent(m_m.session) || !inTable(m_m, c)) return;
    const model::TCarInfo& car = m_m.cars[static_cast<size_t>(c)];
    if (withheld(car)) return;
    if (m_on.erp) sendErp(erpCompetitor(c, car, m_m.session.preamble));
    if (m_on.rovur) {
        sendRovur(rovurCompetitor(c, car), rovurCompetitorStandard(c, car));
        sendRovur(rovurComp(car));
    }
    if (m_pub) m_pub->competitor(c, car);
}

void FeedSenders::sendClasses() {
    if (!model::sessionPresent(m_m.session) || !m_on.rovur) return;
    for (size_t i = 0; i < m_m.ClassList.size(); ++i)
        sendRovur(classRecord(static_cast<int32_t>(i), m_m.ClassList[i].ClassName));
}

void FeedSenders::sendPosition(int32_t c) {
    if (!model::sessionPresent(m_m.session) || !inTable(m_m, c)) return;
    model::TCarInfo& car = m_m.cars[static_cast<size_t>(c)];
    if (withheld(car)) return;
    if (m_on.erp) {
        // erpPosition receives the car but not the model, so the gaps must be stored before it is
        // called. With eRP off this method leaves the earlier gaps in place.
        car.TimeBehindLeader = calcTimeBehindLeader(c, m_m);
        car.LapsBehindLeader = calcLapsBehindLeader(c, m_m);
        car.TimeBehindPrec = calcTimeBehindPrec(c, m_m);
        car.LapsBehindPrec = calcLapsBehindPrec(c, m_m);
        sendErp(erpPosition(c, car, m_m.session));
        sendTelemetry(c);
    }
    // A car with position 0 has no rOVUR position records, while eRP and the publisher still get
    // it.
    if (m_on.rovur && car.Position > 0) {
        sendRovur(rovurRacePosition(car));
        sendRovur(rovurBestLap(car));
    }
    if (m_pub) m_pub->position(c, car, model::classPlace(m_m, c));
}

void FeedSenders::sendRun() {
    if (!model::sessionPresent(m_m.session)) return;
    if (m_on.erp) sendErp(erpRun(m_m.session, m_clock));
    if (m_on.rovur) {
        sendRovur(rovurRun(m_m.session), rovurRunStandard(m_m.session));
        sendClasses();
    }
    if (m_pub) m_pub->session(m_m);
}

void FeedSenders::sendTrack() {
    if (!model::sessionPresent(m_m.session)) return;
    if (m_on.erp) sendErp(erpTrack(m_m.session, m_m.track));
    if (m_on.rovur) sendRovur(rovurTrackBlock(m_m.session, m_m.track));
    if (m_pub) m_pub->session(m_m);
}

std::optional<std::string> FeedSenders::telemetryLine(int32_t c) {
    // The switch is tested here, so sendTelemetry and takeTelemetry need no test of their own.
    if (!m_on.telemetry || !inTable(m_m, c)) return std::nullopt;
    model::TCarInfo& car = m_m.cars[static_cast<size_t>(c)];
    // Without two samples of the car there is no speed yet to report.
    if (util::isBlank(car.CarNumber) || !telemetryFresh(car, m_clock) || car.liveSamples < 2) return std::nullopt;
    if (car.TireType.empty()) car.TireType = "U";
    return telemetryRecord(car, m_m.track);
}

void FeedSenders::sendTelemetry(int32_t c) {
    if (auto line = telemetryLine(c)) m_sinks.telemetry->BroadcastLine(*line);
}

void FeedSenders::takeTelemetry(int32_t c, std::vector<std::string>& lines) {
    auto line = telemetryLine(c);
    if (!line) return;
    // The publisher is served here, while the lock is held. sendTelemetryLines then writes to the
    // feed behind the tee; through the tee, the publisher would get each line twice.
    if (m_tees[2].publisher) m_tees[2].publisher->line(FeedId::Telemetry, *line);
    lines.push_back(std::move(*line));
}

void FeedSenders::sendTelemetryLines(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) m_tees[2].feed()->BroadcastLine(l);
}

void FeedSenders::sendNewSessionRecords() {
    // A refresh of the old session still queued for a client goes before these.
    for (Tee& t : m_tees) t.endBulk();
    m_m.session.preamble = "X.X";
    m_m.counters.reset();
    // State is withdrawn before the new session's lines go out, so the publisher handles them in
    // that order.
    if (m_pub) m_pub->clearState();
    sendErp(erpNewSession(m_clock), true);
    if (m_on.rovur) sendRovur(rovurNewSessionBlock(m_clock), rovurNewSessionBlockStandard(m_clock));
}

void FeedSenders::sendHeartbeats(bool overrideTOD) {
    if (!model::sessionPresent(m_m.session)) return;
    if (m_on.erp) {
        m_m.counters.follow(m_m.session.SessionID);
        // Incremented before use and kept in the session, so the record and the model show the
        // same number: after 7 comes 8. It does not advance while eRP is off.
        m_m.session.Hseqno = ++m_m.counters.hseqno;
        sendErp(erpHeartbeat(m_m.session, m_m.session.Hseqno, overrideTOD, m_clock));
    }
    if (m_on.rovur) sendRovur(rovurHeartbeat(m_m.session), rovurHeartbeatStandard(m_m.session));
    if (m_pub) m_pub->heartbeat(m_m.session);
}

} // namespace pitwire::feeds

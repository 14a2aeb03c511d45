#pragma once
// The senders: they decide whether and where each record goes (feed switches, session
// present, service cars), update the counters and states that belong to the records, and
// hand the lines to the listeners. The builders only format.
//
// Threads: every sender expects the model lock to be held by its caller; sendLineCrossing
// and sendNewSession run on the input thread inside the sample step, the others on the
// main thread. Sending only queues, so holding the lock across it is safe.
#include "feeds/line_sink.h"
#include "model/scoring_model.h"
#include "util/clock.h"

#include <string>

namespace pitwire::feeds {

struct FeedSinks {
    LineSink* erp = nullptr;
    LineSink* rovur = nullptr;
    LineSink* telemetry = nullptr;
};

class FeedSenders {
public:
    FeedSenders(model::ScoringModel& model, const FeedSwitches& switches, FeedSinks sinks,
                const util::Clock& clock = util::systemClock());

    // The program's version and modification time for the greeting ("1.0.0.12",
    // "March 3, 2021, 14:05:09").
    void setProgramInfo(std::string version, std::string modified);

    void sendLineCrossing(int32_t carIDX);
    void SendGreeting();
    void sendCompetitor(int32_t carIdx);
    void sendClasses();
    // Stores the car's four gaps (eRP on), then its position records and telemetry record.
    void sendPosition(int32_t carIdx);
    void sendRun();
    void sendTrack();
    // The telemetry record of a car whose live data is fresh; sets an empty tyre compound to "U".
    void sendTelemetry(int32_t carIdx);
    // The new-session records; sets the preamble to "X.X". The restart is the caller's.
    void sendNewSessionRecords();
    // The heartbeat records of one tick (eRP with Hseqno, rOVUR).
    void sendHeartbeats(bool overrideTOD);

    // The greeting's seventh field: the attribution, then version and modification time
    // (and, when the feeds send UTF-8, ", text in UTF-8").
    static std::string greetingAttribution() { return "eRP feed by Pitwire for Scoreloom, "; }
    std::string greetingTail() const;
    void setUtf8(bool on) { m_utf8 = on; }

private:
    model::ScoringModel& m_m;
    const FeedSwitches& m_on;
    FeedSinks m_sinks;
    const util::Clock& m_clock;
    std::string m_version, m_modified;
    bool m_utf8 = false;
};

} // namespace pitwire::feeds

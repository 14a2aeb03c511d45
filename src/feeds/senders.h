#pragma once
// The senders: they decide whether and where each record goes (feed switches, session
// present, service cars), update the counters and states that belong to the records, and
// hand the lines to the listeners. The builders only format.
//
// The telemetry feed carries a copy of the eRP records (see sendErp for the one rule).
//
// Threads: guarded by the model lock, which every caller holds; sendLineCrossing and
// sendNewSessionRecords run on the input thread inside the sample step, the others on the
// engine loop. Sending only queues, so holding the lock across it is safe.
#include "feeds/feed_table.h"
#include "feeds/line_sink.h"
#include "feeds/state_publisher.h"
#include "model/scoring_model.h"
#include "util/clock.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    // Where every line and the session's state are published besides the feeds (a
    // broker); nullptr: nowhere. Set with the model lock held. standardForm: the rOVUR
    // lines published are the standard RMonitor forms.
    void setPublisher(StatePublisher* publisher, bool standardForm);

    // Returns the lap the crossing completed, seconds (< 0: none).
    double sendLineCrossing(int32_t carIDX);
    void SendGreeting();
    void sendCompetitor(int32_t carIdx);
    void sendClasses();
    // Stores the car's four gaps (eRP on), then its position records and telemetry record.
    void sendPosition(int32_t carIdx);
    void sendRun();
    void sendTrack();
    // The telemetry record of a car whose live data is fresh; sets an empty tyre compound to "U".
    void sendTelemetry(int32_t carIdx);
    // The same record for the telemetry tick in two halves: takeTelemetry (model lock held)
    // builds it, hands it to the publisher and adds it to lines; sendTelemetryLines (without
    // the lock, from the loop) sends the lines to the feed's clients. Queued to a thousand
    // clients a car under the lock, a tick's records held the input thread up for
    // milliseconds.
    void takeTelemetry(int32_t carIdx, std::vector<std::string>& lines);
    void sendTelemetryLines(const std::vector<std::string>& lines);
    // The new-session records; sets the preamble to "X.X". The restart is the caller's.
    void sendNewSessionRecords();
    // The heartbeat records of one tick (eRP with Hseqno, rOVUR).
    void sendHeartbeats(bool overrideTOD);

    // The greeting's seventh field: the attribution, then version and modification time
    // (and, when the feeds send UTF-8, ", text in UTF-8").
    static std::string greetingAttribution() { return "eRP feed by Pitwire for Scoreloom, "; }
    std::string greetingTail() const;
    void setUtf8(bool on) { m_utf8 = on; }

    // Whether telemetry records are wanted now: the telemetry feed is on and its clients
    // or the publisher receive them.
    bool wantsTelemetry() const;

private:
    // An eRP record to the eRP feed and its copy to the telemetry feed, each when its switch
    // is on. A record that is built only while eRP is on reaches telemetry only then; the
    // greeting and the new-session record (withErpOff), which tell a telemetry client who
    // speaks and that the session started over, reach it whatever eRP's switch says.
    void sendErp(const std::string& line, bool withErpOff = false);
    // A rOVUR record to the rOVUR feed: `line` for the default form's clients, `standard`
    // (when the record has a form of its own there) or `line` again for the standard
    // RMonitor form's, each text field without commas there.
    void sendRovur(std::string_view line, std::optional<std::string_view> standard = std::nullopt);
    std::optional<std::string> telemetryLine(int32_t carIdx);

    // A feed's sink that also hands each line to the publisher.
    class Tee final : public LineSink {
    public:
        Tee(LineSink* feed, FeedId id) : m_feed(feed), m_id(id) {}
        void BroadcastLine(std::string_view text) override;
        void BroadcastForms(std::string_view dflt, std::string_view standard) override;
        bool hasClients() const override;
        void endBulk() override;
        LineSink* feed() const { return m_feed; }
        StatePublisher* publisher = nullptr;
        bool standardForm = false;

    private:
        LineSink* m_feed;
        FeedId m_id;
    };
    // The cars whose state the publisher keeps after a parse are given by the caller.
    StatePublisher* m_pub = nullptr;
    Tee m_tees[3];
    model::ScoringModel& m_m;
    const FeedSwitches& m_on;
    FeedSinks m_sinks;
    const util::Clock& m_clock;
    std::string m_version, m_modified;
    bool m_utf8 = false;
};

} // namespace pitwire::feeds

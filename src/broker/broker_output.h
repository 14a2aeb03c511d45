#pragma once
// The broker output: every feed line and the session's state published to an MQTT broker
// (Mosquitto or any other), so any number of subscribers, late ones included, follow the
// race without a socket of their own on this PC.
//
// Topics (PREFIX is the settings' TopicPrefix):
// - PREFIX/erp, PREFIX/rovur, PREFIX/telemetry: every line as its feed sends it, one message
//   a line, QoS 0;
// - PREFIX/events/crossing: every line crossing as JSON;
// - PREFIX/state/session, PREFIX/state/heartbeat, PREFIX/state/competitor/CARIDX,
//   PREFIX/state/position/CARIDX: the latest state as JSON, retained by the broker, so a
//   subscriber gets the whole picture at once; withdrawn (an empty retained message) when a
//   car leaves, and all of it at a new session or Reset Data.
//
// Never in the way of timing: publishing only queues (any thread, never blocks); a thread
// of the output's own hands the queue to the client library, which runs the connection on
// a thread of its own and reconnects with a growing delay. At most kMaxInFlight messages are
// with the library at a time; the live lines waiting beyond that are bounded (the oldest go
// first), the retained state is kept whole and published again on every connection.
//
// Lock order: the model lock, then this output's mutex, then the engine's shown state's.
// The senders publish with the model lock held, and publishing takes the output's mutex;
// the output's own lines go to the engine's debug(), which takes the shown state's mutex,
// sometimes with the output's mutex held. Nothing here takes the model lock.
#include "broker/broker_settings.h"
#include "feeds/state_publisher.h"
#include "racelog/race_event.h"
#include "results/classification.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace pitwire::broker {

class BrokerOutput final : public feeds::StatePublisher {
public:
    // debug: lines for the debug memo (any thread).
    BrokerOutput(BrokerSettings settings, std::function<void(const std::string&)> debug);
    ~BrokerOutput() override;

    // What a front end shows: "off", "connecting", "connected" or the last error.
    std::string stateText() const;
    bool connected() const;
    // Whether this build has the client library at all.
    static bool available();
    // The feeds' encoding for the line topics.
    void setUtf8(bool on);

    struct Stats {
        uint64_t published = 0;  // handed to the library
        uint64_t dropped = 0;    // live lines dropped because the broker did not keep up
        size_t queued = 0;       // live lines waiting
        size_t queuedBytes = 0;
    };
    Stats stats() const;

    static constexpr int kMaxInFlight = 512;
    static constexpr size_t kMaxQueuedLines = 20000;
    static constexpr size_t kMaxQueuedBytes = 8u << 20;

    // feeds::StatePublisher
    bool active() const override;
    void line(feeds::FeedId feed, std::string_view text) override;
    void crossing(int32_t carIdx, const model::TCarInfo& car, const model::TSessionInfo& s, double lapSeconds) override;
    void competitor(int32_t carIdx, const model::TCarInfo& car) override;
    void position(int32_t carIdx, const model::TCarInfo& car, int32_t classPosition) override;
    void session(const model::ScoringModel& m) override;
    void heartbeat(const model::TSessionInfo& s) override;
    void keepCars(const std::vector<int32_t>& cars) override;
    void clearState() override;
    // An event of race control's log, begun, updated or ended (any thread).
    void raceEvent(const racelog::RaceEvent& e);
    // The session's classification, retained (any thread; the same again publishes nothing).
    void results(const results::Classification& c);
    // Where every car is on the lap, retained on PREFIX/state/live for a map (any thread):
    // published only when a car moved since the last.
    struct LiveCar {
        int32_t car = 0;
        float lapFraction = 0;
        bool pitRoad = false;
        bool service = false; // the pace car: on the map, but no entry nor standing of its own
    };
    void live(const std::string& session, double sessionTime, const std::vector<LiveCar>& cars);
    // The session track's imported outline (its document, as GET /api/track gives it), kept on
    // state/track for the spectator pages' maps; empty: none, withdrawn.
    void trackShape(const std::string& doc);
    // The most often the engine hands over the live places, ms.
    static constexpr int kLiveMs = 250;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace pitwire::broker

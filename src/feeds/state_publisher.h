#pragma once
// Where the senders publish besides the TCP feeds: every line of each feed, and the
// session's state as it changes (a message broker keeps the latest of each for late
// subscribers). Every call runs with the model lock held (on the input thread for
// crossings, on the engine loop otherwise) and must only queue: never block, never wait.
#include "feeds/feed_table.h"
#include "model/scoring_model.h"

#include <string_view>
#include <vector>

namespace pitwire::feeds {

class StatePublisher {
public:
    virtual ~StatePublisher() = default;
    // Whether anybody may receive what is published (records built only for clients are
    // built when this holds); any thread.
    virtual bool active() const = 0;
    // One line exactly as the feed sends it (UTF-8 text; the publisher encodes as the feeds do).
    virtual void line(FeedId feed, std::string_view text) = 0;
    // A car crossed a line; lapSeconds is the lap it completed (< 0: none).
    virtual void crossing(int32_t carIdx, const model::TCarInfo& car, const model::TSessionInfo& s, double lapSeconds) = 0;
    virtual void competitor(int32_t carIdx, const model::TCarInfo& car) = 0;
    // classPosition: the car's place in its class, counted from 1 (0: none yet).
    virtual void position(int32_t carIdx, const model::TCarInfo& car, int32_t classPosition) = 0;
    virtual void session(const model::ScoringModel& m) = 0;
    virtual void heartbeat(const model::TSessionInfo& s) = 0;
    // The cars of the session now; the state of any other car is withdrawn.
    virtual void keepCars(const std::vector<int32_t>& cars) = 0;
    // A new session or Reset Data: every piece of state is withdrawn.
    virtual void clearState() = 0;
};

} // namespace pitwire::feeds

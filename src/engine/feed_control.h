#pragma once
// The periodic feed work: the heartbeat with its supervision of the input thread, the full
// refresh (every 30 s, on "Send Refresh" and when a client connects), the new-session
// records with their restart, and the effect of "Reset Data". Engine loop only.
//
// A refresh is a sequence of steps on the loop, one record family or one car per step with
// a short pause between them, so the loop (and every other feed) goes on meanwhile. It is
// never nested: a refresh asked for while one runs is run once after it. A client that
// connects asks for one and gets its banner when that refresh is over; a refresh asked for
// only by clients that have all gone by the time it would start is not run.
#include "engine/control_values.h"
#include "engine/engine_state.h"
#include "engine/input_control.h"
#include "feeds/feed_listener.h"
#include "feeds/senders.h"
#include "model/scoring_model.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/asio.h"

#include <chrono>
#include <cstddef>
#include <vector>

namespace pitwire::engine {

class FeedControl {
public:
    // What the feed work needs of the engine.
    class Host {
    public:
        virtual ~Host() = default;
        virtual model::ScoringModel& scoringModel() = 0;
        virtual feeds::FeedSenders& senders() = 0;
        virtual feeds::FeedListener& listener(Feed f) = 0;
        virtual const ControlValues& controlValues() const = 0;
        virtual EngineState& loopState() = 0;
        virtual InputControl& input() = 0;
        // Headless: no Start button, the input is kept running by itself.
        virtual bool headless() const = 0;
        virtual bool closed() const = 0;
        // The broker output's state for the front ends.
        virtual std::string brokerState() const = 0;
        // The refresh asks the front ends to fit the grid's columns.
        virtual void autoSizeGrid() = 0;
        virtual void publish(bool controlsChanged) = 0;
        virtual void debug(const std::string& line) = 0;
    };

    FeedControl(Host& host, asio::io_context& loop);

    void SendHeartBeat();
    // The greeting and the whole state to every client of every feed that is on.
    void sendRefresh(Origin origin);
    // A client has connected: a refresh for it, then its banner.
    void clientConnected(const feeds::FeedListener::Arrival& a);
    // The new-session records, then the restart of the input as "Reset Connection" does
    // (Reset Data answered Yes; the input thread's own event sends the records itself).
    void sendNewSession();
    // Ends a running refresh and forgets the waiting clients (close).
    void shutdown();

    bool refreshRunning() const { return m_running; }
    // The input went idle and no new telemetry has come since: its restarts are quiet.
    bool stale() const { return m_stale; }
    // Pause between the records of a refresh, ms (loop only; benchmarks and tests set it).
    int refreshPauseMs = 1;
    // The last finished refresh: its length from start to end and the loop time its steps
    // took, ms; and how many refreshes have run (loop only).
    struct RefreshTimes {
        double total = 0, work = 0;
    } lastRefresh;
    int refreshes = 0;

private:
    enum class Phase { Head, Track, Competitors, Positions };
    void startRefresh();
    void step();
    void next(bool pause);
    void finishRefresh();

    Host& m_e;
    asio::io_context& m_loop;
    bool m_stale = false;
    bool m_staleRestarted = false; // the input was started again since it went stale
    asio::steady_timer m_pause;
    bool m_running = false;
    bool m_again = false;            // asked for while running: run once more
    bool m_againForClients = false;  // ... only for clients that connected meanwhile
    Phase m_phase = Phase::Head;
    size_t m_index = 0;
    std::vector<feeds::FeedListener::Arrival> m_waiting; // connected, refresh not begun
    std::vector<feeds::FeedListener::Arrival> m_inRun;   // banners after the running refresh
    std::chrono::steady_clock::time_point m_started;
    double m_work = 0;
};

} // namespace pitwire::engine

#pragma once
// The periodic feed work: the heartbeat with its supervision of the input thread, the full
// refresh (every 30 s, on "Send Refresh" and when a client connects), the new-session
// records with their restart, and the effect of "Reset Data". Loop thread only.
//
// A refresh is a sequence of steps on the loop, one record family or one car per step with
// a short pause between them, so the loop (and every other feed) goes on meanwhile. It is
// never nested: a refresh asked for while one runs is run once after it. A client that
// connects asks for one and gets its banner when that refresh is over; a refresh asked for
// only by clients that have all gone by the time it would start is not run.
#include "feeds/feed_listener.h"

#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <vector>

namespace pitwire::engine {

class Engine;
enum class Origin;

class FeedControl {
public:
    explicit FeedControl(Engine& engine);

    void SendHeartBeat();
    // The greeting and the whole state to every client of every feed that is on.
    void sendRefresh(Origin origin);
    // A client has connected: a refresh for it, then its banner.
    void clientConnected(const feeds::FeedListener::Arrival& a);
    // The new-session records, then the restart of the input as "Reset Connection" does.
    // lockHeld: the caller holds the model lock (the input thread's event).
    void sendNewSession(bool lockHeld);
    // Ends a running refresh and forgets the waiting clients (close).
    void shutdown();

    bool refreshRunning() const { return m_running; }
    // Pause between the records of a refresh, ms.
    int refreshPauseMs = 1;
    // The last finished refresh: its length from start to end and the loop time its steps
    // took, ms; and how many refreshes have run.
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

    Engine& m_e;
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

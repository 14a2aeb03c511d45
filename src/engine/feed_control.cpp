#include "engine/feed_control.h"

#include <boost/asio/post.hpp>

#include "util/asio.h"

namespace pitwire::engine {

namespace {
double msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}
} // namespace

FeedControl::FeedControl(Host& host, asio::io_context& loop) : m_e(host), m_loop(loop), m_pause(loop) {}

void FeedControl::SendHeartBeat() {
    model::ScoringModel& m = m_e.scoringModel();
    model::Tirsdk_SessionState state;
    {
        std::lock_guard<std::mutex> g(m.lock);
        m_e.senders().sendHeartbeats(m_e.controlValues().on(Switch::OverrideTOD));
        state = m.session.SessionState;
    }
    EngineState& st = m_e.loopState();
    for (const feeds::FeedRow& r : feeds::kFeeds)
        st.feedCaption[static_cast<size_t>(r.id)] = feeds::countedCaption(r.id, m_e.listener(r.id).clientCount());
    st.brokerState = m_e.brokerState();
    // Supervision of the input thread.
    std::string& panel = st.statusPanel[2];
    telemetry::TiRacingInputThread* t = m_e.input().InputThread();
    // A program without a window keeps its input running by itself, until an operator
    // stops it (from the console): then, as in the window, only Reconnect starts it again.
    const bool reconnect =
        m_e.controlValues().on(Switch::Reconnect) || (m_e.headless() && !m_e.input().operatorStopped());
    const bool seenSession = state != model::irsdk_StateInvalid || m_e.headless();
    // A block that has stopped (its publisher gone, the simulator paused) is stale until it
    // moves under an input: a second sample read by the same input. Each new input takes one
    // sample of a still block as it attaches, and that one may be of a tick the input before
    // never read (its publisher wrote it as the old input was idle, or just before dying).
    // Meanwhile the idle stops and restarts go on without a line each.
    if (m_stale && t && t->livesamples > 1) {
        m_stale = m_staleRestarted = false;
        m_e.debug("Telemetry input live again.");
    }
    if (t && t->idlecount > 5) {
        panel = "iRacing Input Thread Closing. Input Idle.";
        if (!m_stale)
            m_e.debug("Input Idle. Closing iRacing Input Thread. (Until new telemetry arrives, the input is started "
                      "again without a line each time.)");
        m_stale = true;
        m_e.input().connectToiRacing(Origin::Program);
    } else if (t) {
        const int32_t idle = ++t->idlecount;
        if (t->IsConnected) {
            st.btnConnect = "Stop";
            if (idle <= 1) {
                panel = "iRacing Input Thread Running. Connected.";
            } else {
                if (!m_stale)
                    m_e.debug("Increment Idlecount: " + std::to_string(idle) + ". Samples:" +
                              std::to_string(t->livesamples) + " Missed:" + std::to_string(t->livemissed) +
                              " Skipped:" + std::to_string(t->liveskipped) + " LastTick: " + std::to_string(t->lastlivetick));
                panel = "iRacing Input Thread Running. Connected. Idle " + std::to_string(idle) + " s.";
            }
        } else {
            st.btnConnect = "Waiting";
            panel = "iRacing Input Thread Running. Not connected.";
        }
    } else if (reconnect && seenSession && !m_e.input().resetPending() && !m_e.closed()) {
        // Said for the first restart of a stale block, not for the ones after it.
        if (!m_stale || !m_staleRestarted)
            m_e.debug("Heartbeat Auto Reconnect. Starting iRacing Input Thread.");
        m_staleRestarted = m_stale;
        m_e.input().connectToiRacing(Origin::Program);
        st.btnConnect = "Reconnecting"; // shown for this tick
    } else {
        panel = "iRacing Input Thread Closed. Please connect.";
        st.btnConnect = "Start";
    }
    m_e.publish(false);
}

void FeedControl::sendRefresh(Origin origin) {
    model::ScoringModel& m = m_e.scoringModel();
    bool invalid;
    {
        std::lock_guard<std::mutex> g(m.lock);
        invalid = m.session.SessionState == model::irsdk_StateInvalid;
    }
    if (!m_e.input().InputThread() && m_e.controlValues().on(Switch::Reconnect) && invalid &&
        !m_e.input().resetPending() && !m_e.closed()) {
        m_e.debug("Refresh auto reconnect. Starting iRacing Input Thread.");
        m_e.input().connectToiRacing(origin);
    }
    if (m_e.controlValues().on(Switch::AutoSizeGrid)) m_e.autoSizeGrid();
    if (m_running) {
        m_again = true;
        return;
    }
    startRefresh();
}

void FeedControl::clientConnected(const feeds::FeedListener::Arrival& a) {
    m_waiting.push_back(a);
    if (m_running) {
        m_againForClients = true;
        return;
    }
    sendRefresh(Origin::Program);
}

void FeedControl::startRefresh() {
    // Connected clients change to the form now in use where they get the whole picture.
    for (const feeds::FeedRow& r : feeds::kFeeds) m_e.listener(r.id).adoptForm();
    m_inRun.clear();
    m_inRun.swap(m_waiting);
    m_running = true;
    m_phase = Phase::Head;
    m_index = 0;
    m_work = 0;
    m_started = std::chrono::steady_clock::now();
    step();
}

void FeedControl::next(bool pause) {
    if (pause && refreshPauseMs > 0) {
        m_pause.expires_after(std::chrono::milliseconds(refreshPauseMs));
        m_pause.async_wait([this](const boost::system::error_code& ec) {
            if (!ec && m_running) step();
        });
    } else {
        asio::post(m_loop, [this, gen = refreshes] {
            if (m_running && gen == refreshes) step();
        });
    }
}

void FeedControl::step() {
    const auto began = std::chrono::steady_clock::now();
    model::ScoringModel& m = m_e.scoringModel();
    bool done = false, pause = false;
    {
        // The car table and the standings are read again at every step: a Stop or a new
        // text may have changed them in between. What a step sends is bulk: each client
        // gets it after the live lines queued for it.
        const feeds::BulkScope bulk;
        std::lock_guard<std::mutex> g(m.lock);
        feeds::FeedSenders& s = m_e.senders();
        switch (m_phase) {
        case Phase::Head:
            if (!model::sessionPresent(m.session)) {
                done = true;
                break;
            }
            s.SendGreeting();
            s.sendRun();
            m_phase = Phase::Track;
            break;
        case Phase::Track:
            s.sendTrack();
            m_phase = Phase::Competitors;
            m_index = 0;
            break;
        case Phase::Competitors:
            while (m_index < m.cars.size() && m.cars[m_index].CarIDX != static_cast<int32_t>(m_index)) ++m_index;
            if (m_index < m.cars.size()) {
                s.sendCompetitor(static_cast<int32_t>(m_index++));
                pause = true;
                break;
            }
            m_phase = Phase::Positions;
            m_index = 1;
            [[fallthrough]];
        case Phase::Positions:
            for (; m_index < m.scoreboard.size(); ++m_index) {
                const int32_t c = m.scoreboard[m_index];
                if (c >= 0 && static_cast<size_t>(c) < m.cars.size() &&
                    m.cars[static_cast<size_t>(c)].Position == static_cast<int32_t>(m_index))
                    break;
            }
            if (m_index < m.scoreboard.size()) {
                s.sendPosition(m.scoreboard[m_index++]);
                pause = true;
                break;
            }
            done = true;
            break;
        }
    }
    m_work += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    if (done)
        finishRefresh();
    else
        next(pause);
}

void FeedControl::finishRefresh() {
    m_running = false;
    ++refreshes;
    lastRefresh.total = msSince(m_started);
    lastRefresh.work = m_work;
    // The clients that asked for this refresh get their banners after it (after its bulk
    // lines still queued for them).
    {
        const feeds::BulkScope bulk;
        for (const auto& a : m_inRun) a.sendBanner();
    }
    m_inRun.clear();
    if (m_again) {
        m_again = m_againForClients = false;
        startRefresh();
    } else if (m_againForClients) {
        m_againForClients = false;
        // Only for clients still there: a storm of short connections leaves nothing behind.
        bool anyone = false;
        for (const auto& a : m_waiting) anyone = anyone || a.connected();
        if (anyone)
            startRefresh();
        else
            m_waiting.clear();
    }
}

void FeedControl::shutdown() {
    m_running = false;
    m_again = m_againForClients = false;
    m_pause.cancel();
    m_waiting.clear();
    m_inRun.clear();
}

void FeedControl::sendNewSession() {
    {
        std::lock_guard<std::mutex> g(m_e.scoringModel().lock);
        m_e.senders().sendNewSessionRecords();
    }
    m_e.input().ResetConnection();
}

} // namespace pitwire::engine

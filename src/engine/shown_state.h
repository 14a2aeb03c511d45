#pragma once
// What the engine has shown, readable from any thread: the state and controls as last
// published, the debug memo's lines, and the crossings on their way from the input thread
// to the observers that watch them. The loop publishes and flushes; any thread reads, adds
// a debug line or (the input thread) a crossing.
#include "engine/control_values.h"
#include "engine/engine_observer.h"
#include "engine/engine_state.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace pitwire::engine {

class ShownState {
public:
    static constexpr size_t kDebugLinesKept = 500;

    // Loop: the state and controls now; which of them differ from what was shown before
    // (the controls also when `controlsChanged` says so).
    struct Changes {
        bool state = false, controls = false;
    };
    Changes publish(const EngineState& s, const ControlValues& c, bool controlsChanged);

    // Any thread.
    EngineState state() const;
    ControlValues controls() const;
    // The last kDebugLinesKept lines, the newest last, those not yet flushed included.
    std::vector<std::string> debugLines() const;
    // A line for the memo; true when the caller is to post a flush to the loop (none is
    // on its way yet).
    bool addDebug(std::string line);
    // Loop: the lines added since the last flush, now kept in the tail.
    std::vector<std::string> flushDebug();
    // The shown state, controls and tail, for an observer's first call.
    void snapshot(EngineSnapshot& s) const;

private:
    // Guards everything below; taken after the model lock and a broker's mutex, and takes
    // nothing itself.
    mutable std::mutex m_mutex;
    EngineState m_shown;
    ControlValues m_shownControls;
    std::deque<std::string> m_debugTail; // flushed, newest last
    std::vector<std::string> m_debugNew; // made since the last flush
    bool m_flushPosted = false;
};

// The crossings for the observers that want them, from the input thread to the loop.
class CrossingRelay {
public:
    // Any thread: the observers that watch crossings.
    void watch() { ++m_watchers; }
    void unwatch() { --m_watchers; }
    int watchers() const { return m_watchers.load(); }
    // Input thread (model lock held): a crossing; true when the caller is to post a flush.
    bool push(CrossingEvent e);
    // Loop: the crossings pushed since the last flush.
    std::vector<CrossingEvent> take();

private:
    std::atomic<int> m_watchers{0};
    // Guards the two below; taken under the model lock (the input thread's step), takes
    // nothing itself.
    std::mutex m_mutex;
    std::vector<CrossingEvent> m_events;
    bool m_flushPosted = false;
};

} // namespace pitwire::engine

#pragma once
// The engine: everything Pitwire does except drawing. It owns the input (Start, Stop,
// Reset Connection, idle stop, auto-reconnect and the restart 1.1 s later), the status
// monitor with the session parse, the heartbeat, the refresh, new session and Reset Data,
// the three feed listeners with their senders, the track configuration, the debug lines
// and the values of the operator's controls. The window and the headless program are its
// front ends.
//
// Thread contract (the one place it is written down):
// - The engine loop: one Asio io_context. run() drives it on the calling thread (the
//   headless program), startLoop() on a thread of its own (the window). Every method
//   marked "loop" runs there: from a front end through post(); a test that never starts
//   the loop thread is itself the loop thread and may call them directly, then let time
//   pass with runFor().
// - Front ends post commands (post(), or the command helpers) from any thread and hear
//   back through EngineObserver, whose calls run on the loop. state() and debugLines()
//   may be read from any thread.
// - The input thread (TiRacingInputThread) holds the model lock for one sample step,
//   including its two events: the crossing records are built and queued there, and a new
//   session posts its restart to the loop. The loop takes the model lock to parse, rebuild
//   lines, build records and read values for display or supervision. Neither waits for
//   the other thread while holding it: sends only queue, and Stop joins the input thread
//   with the lock released.
// - Feed sockets belong to the writer threads (feeds::WriterPool); broadcasts from the
//   input thread and the loop meet only in a listener's own mutex, never the model lock.
#include "engine/control_values.h"
#include "engine/engine_observer.h"
#include "engine/engine_state.h"
#include "engine/loop_timer.h"
#include "broker/broker_output.h"
#include "feeds/feed_listener.h"
#include "feeds/senders.h"
#include "feeds/writer_pool.h"
#include "model/scoring_model.h"
#include "session/results_grid.h"
#include "session/session_extract.h"
#include "session/status_monitor.h"
#include "telemetry/block_source.h"
#include "telemetry/input_thread.h"
#include "util/clock.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pitwire::engine {

class FeedControl;
class InputControl;

// Where the program finds its block, settings and logs, and how it runs.
struct EngineOptions {
    std::string programPath;  // the executable; the settings file and logs folder lie beside it
    std::string settingsPath; // default: programPath with the extension ".ini"
    std::string logsDir;      // default: "logfiles" beside the program
    std::string blockName;    // shared-memory name of the simulator's block
    std::string blockFile;    // a captured image instead of the live block
    bool autoStart = true;    // the first activation starts the input
    // Headless: nothing is drawn (no grid texts), and the input is kept running by itself,
    // since there is no Start button: after an idle stop it starts again.
    bool headless = false;
    int statusLineSeconds = 0; // a status line this often (0: none)
    int writerThreads = 0;     // feed writer threads (0: one per core, at most 4)
    std::string brokerAddress; // "HOST[:PORT]": the broker output on, there (else the settings file's [Broker])
};
// Fills the defaults that depend on the program's path.
EngineOptions withDefaults(EngineOptions o);

// Who asked: the operator (a button) or the program itself.
enum class Origin { Program, User };

class Engine {
public:
    // The settings file's sampling interval is read here; `controls` are the values the
    // front end starts with (the window's loaded controls, or readControlValues).
    Engine(const EngineOptions& options, const ControlValues& controls, model::ScoringModel& model,
           const util::Clock& clock = util::systemClock());
    // Runs the close sequence (if it has not run) and ends the loop thread.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // ---- Threads
    // Set before the loop runs; calls go to it on the loop until the engine's destructor
    // begins (a close sequence run by the destructor tells nobody).
    void setObserver(EngineObserver* observer) { m_observer = observer; }
    // Runs the loop on a thread of its own until stopLoop().
    void startLoop();
    // Runs the loop on the calling thread until stopLoop().
    void run();
    // Ends the loop (any thread); with a loop thread, waits for it (not from the loop).
    void stopLoop();
    // Runs f on the loop (any thread).
    void post(std::function<void()> f);
    // Runs f on the loop and waits for its result; never from the loop itself.
    template <class F>
    auto call(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }
    // Drives the loop on the calling thread for a while (tests that are the loop thread).
    void runFor(std::chrono::milliseconds d);
    asio::io_context& loop() { return m_io; }

    // ---- Front-end commands (loop)
    // Start-up: creates the logs folder, opens the listeners whose switches are on, starts
    // the heartbeat and refresh timers.
    void FormCreate();
    // The window became active (the first showing, or a return from one of the
    // program's own dialogs): starts the input if it is stopped.
    void FormActivate();
    // The close sequence: timers off, Reconnect cleared, input stopped, listeners and the
    // monitor's view released. Idempotent.
    void FormClose();
    bool closed() const { return m_closed; }

    // A check box clicked, or an edit changed, by the operator.
    void setSwitch(Switch s, bool on);
    void setText(Text t, std::string value);
    const ControlValues& controls() const { return m_c; }

    // Start/Stop (the Start button), Reset Connection, Reset Sections, Send Refresh, Reset
    // Data (asks first), status bar double-click.
    void connectToiRacing(Origin origin);
    void ResetConnection();
    void updateTrackConfiguration();
    void sendRefresh(Origin origin);
    void ResetData();
    void StatusBarDblClick();
    // Whether a front end shows the results grid (the texts are made only then).
    void setGridWanted(bool on);
    // The broker output on or off (its other settings stay as read).
    void setBrokerEnabled(bool on);
    broker::BrokerOutput& brokerOutput() { return *m_broker; }

    // ---- Periodic work (loop; the timers call these)
    void updateSessionInfo();
    void SendHeartBeat();

    // ---- What the engine shows (any thread)
    EngineState state() const;
    // The most recent debug lines, newest last (at most kDebugLinesKept).
    std::vector<std::string> debugLines() const;
    static constexpr size_t kDebugLinesKept = 500;
    // A line for the debug memo, time-stamped now; any thread.
    void debug(const std::string& message);
    // The status line of a headless run.
    std::string statusLine() const;

    // ---- Parts for the engine's own helpers and for tests (loop)
    const EngineOptions& options() const { return m_options; }
    model::ScoringModel& scoringModel() { return m_model; }
    const util::Clock& clock() const { return m_clock; }
    feeds::FeedListener& listener(Feed f) { return *m_listeners[static_cast<size_t>(f)]; }
    feeds::FeedSenders& senders() { return *m_senders; }
    const session::ResultsGrid& resultsGrid() const { return m_grid; }
    InputControl& input() { return *m_input; }
    FeedControl& feedControl() { return *m_feeds; }
    telemetry::TiRacingInputThread* InputThread() const;
    std::shared_ptr<telemetry::BlockSource> makeBlockSource() const;
    LoopTimer& timer(Timer t) { return *m_timers[static_cast<size_t>(t)]; }
    // The track rebuild for a caller that holds the model lock already.
    void updateTrackConfigurationLocked();
    // Reads a session-information text into the model; the caller holds the model lock.
    void parseSessionInfo(const std::string& text);
    void clearResultRows();
    // The grid texts from the model, the changed cells to the observer (monitor step 4).
    void refreshGrid();
    void releaseMonitorView();

    int32_t refreshinterval = 8;      // sampling interval of the input thread, ms
    int32_t lastupdatecount = 0;      // update counter of the last session text parsed
    int32_t yamlsamples = 0;          // session texts parsed since SampleStartTime
    util::TDateTime SampleStartTime = 0;

    // Mutable state for the helpers: they change it, then publish().
    EngineState& mutableState() { return m_state; }
    ControlValues& mutableControls() { return m_c; }
    // Tells the observer what changed since the last publish (state, and the controls the
    // engine itself changed when controlsChanged is set).
    void publish(bool controlsChanged = false);
    EngineObserver& observer() { return m_observer ? *m_observer : m_silent; }

private:
    void runUntilDone();
    void ToggleListener(Feed f);
    // The feeds' form and encoding from the switches (StandardRMonitor, Utf8Text).
    void applyFeedForm();
    void applyGridChanges(const std::vector<session::ResultsGrid::Cell>& changed);
    void writeGridHeader();
    void emitStatusLine();

    EngineOptions m_options;
    model::ScoringModel& m_model;
    const util::Clock& m_clock;

    // Declared first, destroyed last: everything below is bound to it.
    asio::io_context m_io{1};
    std::thread m_loopThread;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> m_work;
    std::mutex m_loopMutex;
    std::condition_variable m_loopEnded;
    bool m_loopDone = false;
    std::thread m_watchdog; // ends the loop outright should its work not run out

    EngineObserver* m_observer = nullptr;
    EngineObserver m_silent;
    ControlValues m_c;
    EngineState m_state;
    mutable std::mutex m_stateMutex; // guards m_shown and m_debugTail
    EngineState m_shown;             // as last published
    std::deque<std::string> m_debugTail;

    feeds::FeedSwitches m_switches;
    feeds::WriterPool m_writers;
    std::unique_ptr<feeds::FeedListener> m_listeners[kFeedCount];
    std::unique_ptr<feeds::FeedSenders> m_senders;
    broker::BrokerSettings m_brokerSettings;
    std::unique_ptr<broker::BrokerOutput> m_broker;
    void attachBroker();

    std::unique_ptr<session::SessionTextSource> m_monitorSource;
    std::unique_ptr<session::ExtractHooks> m_extractHooks;
    std::unique_ptr<session::SessionExtractor> m_extractor;
    session::ResultsGrid m_grid;
    bool m_gridWanted = false;
    bool m_sessionLogFailing = false; // the last session-information log could not be written

    std::unique_ptr<InputControl> m_input;
    std::unique_ptr<FeedControl> m_feeds;
    std::unique_ptr<LoopTimer> m_timers[kTimerCount];
    std::unique_ptr<LoopTimer> m_statusTimer;
    bool m_closed = false;
};

} // namespace pitwire::engine

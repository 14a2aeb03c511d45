#pragma once
// The engine: everything Pitwire does except drawing. It wires its parts together and
// carries out the front ends' commands; each part is a file of one concern:
//   engine_loop       the loop (start, run, stop, watchdog)
//   input_control     Start/Stop, Reset Connection, idle stop, the restart 1.1 s later
//   session_monitor   the 100 ms steps with the session parse and its counters
//   feed_control      heartbeat and supervision, refresh, new session, Reset Data
//   feed_switchboard  the listeners, switched from the feed table
//   status_line       the headless status line
//   observer_list     any number of front ends
// Front ends use only front_end.h; this header is for the programs' own wiring and tests.
//
// Threads (docs/ARCHITECTURE.md draws them): every method below marked "loop" runs on
// the engine loop. A test that never starts the loop thread is itself the loop thread and
// may call them directly, then let time pass with runFor().
#include "broker/broker_output.h"
#include "engine/control_values.h"
#include "engine/engine_loop.h"
#include "engine/engine_observer.h"
#include "engine/engine_state.h"
#include "engine/feed_control.h"
#include "engine/feed_switchboard.h"
#include "engine/front_end.h"
#include "engine/input_control.h"
#include "engine/loop_time.h"
#include "engine/race_control.h"
#include "engine/results_desk.h"
#include "results/penalty_book.h"
#include "engine/loop_timer.h"
#include "engine/observer_list.h"
#include "engine/grid_publisher.h"
#include "engine/session_monitor.h"
#include "engine/settings_store.h"
#include "engine/shown_state.h"
#include "engine/state_keeper.h"
#include "engine/track_shapes.h"
#include "feeds/senders.h"
#include "feeds/writer_pool.h"
#include "model/scoring_model.h"
#include "session/results_grid.h"
#include "telemetry/block_source.h"
#include "util/clock.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pitwire::engine {

class Engine final : public FrontEnd,
                     private InputControl::Host,
                     private FeedControl::Host,
                     private SessionMonitor::Host {
public:
    Engine(const EngineOptions& options, const ControlValues& controls, const util::Clock& clock = util::systemClock());
    // Runs the close sequence (if it has not run) and ends the loop thread.
    ~Engine() override;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // ---- FrontEnd
    void command(Command c, Asker asker = {}) override;
    EngineState state() const override;
    ControlValues controls() const override;
    std::vector<std::string> debugLines() const override;
    const EngineOptions& options() const override { return m_options; }
    void debug(const std::string& message) override;
    void addObserver(EngineObserver* observer) override;
    void removeObserver(EngineObserver* observer) override;
    TimingSnapshot timing() const override;
    RaceLogPage raceEvents(uint64_t since, int32_t car) const override;
    results::Classification results() const override;
    std::optional<results::Penalty> givePenalty(const results::Penalty& p, std::string& why) override;
    bool withdrawPenalty(uint64_t id) override;
    std::vector<results::Penalty> penalties() const override;
    std::vector<results::SessionMeta> finalSessions() const override;
    std::optional<results::Classification> finalResults(int32_t sessionNumber) const override;
    std::optional<ResultsFile> resultsFile(int32_t sessionNumber, const std::string& key) const override;
    StateFileInfo stateFile() const override { return m_keeper->info(); }
    std::string brokerTopicPrefix() const override { return m_brokerSettings.topicPrefix; }
    std::optional<track::TrackShape> trackShape() const override;
    bool importTrackShape(std::string_view file, std::string& said) override;
    bool annotateEvent(uint64_t id, const std::optional<std::string>& note, const std::optional<bool>& reviewed) override;
    boost::asio::io_context& loopContext() override { return m_loop.context(); }
    bool onLoop() const override { return m_loop.callerIsLoop(); }
    void startLoop() override { m_loop.startThread(); }
    void runLoop() override { m_loop.run(); }
    void stopLoop() override { m_loop.stop(); }
    static constexpr size_t kDebugLinesKept = ShownState::kDebugLinesKept;

    // ---- The loop
    // Runs f on the loop (any thread), after what was posted before it.
    void post(std::function<void()> f) override { m_loop.post(std::move(f)); }
    template <class F>
    auto call(F f) -> decltype(f()) {
        return m_loop.call(std::move(f));
    }
    void runFor(std::chrono::milliseconds d) { m_loop.runFor(d); }
    // Manual time (EngineOptions::manualTime): the loop's time moves on by d, its timers
    // that fall due running on the way (loop).
    void advance(std::chrono::milliseconds d) { m_time.advance(d); }
    LoopTime& loopTime() { return m_time; }
    asio::io_context& loop() { return m_loop.context(); }

    // ---- The commands, on the loop (command() posts to these)
    // Start-up: creates the logs folder, opens the listeners whose switches are on, starts
    // the heartbeat and refresh timers.
    void FormCreate();
    // The window became active (the first showing, or a return from one of the
    // program's own dialogs): starts the input if it is stopped.
    void FormActivate();
    // The close sequence: timers off, Reconnect cleared, input stopped, listeners and the
    // monitor's view released. Idempotent.
    void FormClose();
    bool closed() const override { return m_closed; }
    // A switch clicked, or an edit changed, by an operator. An edit's effects (a port
    // listened on again, the timing lines rebuilt) follow once it is committed.
    void setSwitch(Switch s, bool on);
    void setText(Text t, std::string value, bool commit = false);
    // Start/Stop (the Start button), Reset Connection, Reset Sections, Send Refresh, Reset
    // Data (asks first), status bar double-click.
    void connectToiRacing(Origin origin, Asker asker = {});
    void ResetConnection();
    void updateTrackConfiguration();
    void sendRefresh(Origin origin);
    void ResetData(Asker asker = {});
    void StatusBarDblClick();
    // Whether a front end shows the results grid (the texts are made only then).
    void setGridWanted(bool on);
    // The window closes: its own keys, then every control as the engine holds it, stored.
    void storeWindowState(const std::vector<util::IniFile::Entry>& entries);
    // The values as the settings file holds them (a feed switch as the operator set it,
    // though its port failed).
    const ControlValues& storedValues() const { return m_stored; }

    // ---- Periodic work (loop; the timers call these)
    void updateSessionInfo();
    void SendHeartBeat();
    // The status line of a headless run (loop).
    std::string statusLine() const;

    // The observers that watch crossings (any thread).
    int crossingWatchers() const { return m_crossings.watchers(); }

    // ---- Parts, for the programs' wiring and for tests (loop)
    const ControlValues& controlValues() const override { return m_c; }
    model::ScoringModel& scoringModel() override { return m_model; }
    const util::Clock& clock() const { return m_clock; }
    feeds::FeedListener& listener(Feed f) override { return m_board.listener(f); }
    feeds::FeedSenders& senders() override { return *m_senders; }
    InputControl& input() override { return *m_input; }
    FeedControl& feedControl() { return *m_feeds; }
    SessionMonitor& monitor() { return *m_monitor; }
    broker::BrokerOutput& brokerOutput() { return *m_broker; }
    telemetry::TiRacingInputThread* InputThread() const { return m_input->InputThread(); }
    LoopTimer& timer(Timer t) { return *m_timers[static_cast<size_t>(t)]; }
    int32_t refreshInterval() const override { return m_refreshinterval; }
    // The track rebuild for a caller that holds the model lock already; the front ends
    // hear of corrected boxes at the next publish.
    void updateTrackConfigurationLocked();
    // The grid texts from the model, the changed cells to the observers (monitor step 4).
    void refreshGrid() override;

private:
    // ---- InputControl::Host, FeedControl::Host, SessionMonitor::Host
    telemetry::InputThreadEnv inputEnv() override;
    ControlValues& controlValues() override { return m_c; }
    EngineState& loopState() override { return m_state; }
    void inputStarting() override;
    void inputStarted() override;
    void inputStopped() override;
    void storeSwitch(Switch s, bool on) override;
    // A line for the operator: to the debug memo and every observer.
    void notice(const std::string& text, bool refused);
    void rereadText() override { m_monitor->rereadText(); }
    void crossed(int32_t car, double lapSeconds) override;
    void sampled() override;
    void textRead(int32_t version) override;
    // An event of race control's log changed: to the broker and the observers.
    void raceEventChanged(const racelog::RaceEvent& e);
    void publish(bool controlsChanged) override;
    void ask(const Asker& asker, Question q, std::function<void(bool yes)> answer) override;
    bool headless() const override { return m_options.headless; }
    std::string brokerState() const override { return m_broker->stateText(); }
    void autoSizeGrid() override;
    telemetry::TiRacingInputThread* inputThread() const override { return InputThread(); }
    void rebuildTrackLocked() override { updateTrackConfigurationLocked(); }
    void showTrackLength(const std::string& text) override;
    void keepCars(const std::vector<int32_t>& entries) override;
    void sessionStarted(const std::string& what) override;

    // A command, on the loop (command() posts it here, guarded).
    void carryOut(Command c, Asker asker);
    std::shared_ptr<telemetry::BlockSource> makeBlockSource() const;
    // The feeds' form and encoding from the switches (StandardRMonitor, Utf8Text).
    void applyFeedForm();
    void attachBroker();
    void emitStatusLine();
    // The input's samples and the seconds it counted them over, and the rate since the last
    // status line's mark.
    struct RatePoint {
        double samples = 0, seconds = 0, perSecond = 0;
    };
    RatePoint sampleRate(double samples, double seconds) const;
    // Moves the debug lines made since the last flush to the kept tail and the observers.
    void flushDebug();
    void flushCrossings();
    // The state file: the session resumed when the input finds the one the file is of (input
    // thread, the model lock held); each second's changes handed to the keeper (loop).
    void resumeLocked();
    void keepState();
    EngineSnapshot snapshot() const;

    EngineOptions m_options;
    // The model the input thread and the loop share; the engine's own, and it outlives the
    // loop's last handler and the input thread.
    model::ScoringModel m_model;
    const util::Clock& m_clock;
    int32_t m_refreshinterval = 8; // sampling interval of the input thread, ms
    SettingsStore m_store;         // loop only
    util::FaultNotes m_faults{[this](const std::string& l) { debug(l); }};

    // Declared first, destroyed last: everything below is bound to it.
    EngineLoop m_loop;
    LoopTime m_time{m_loop.context(), m_options.manualTime}; // what the timers keep
    ObserverList m_observers;

    // Loop only.
    ControlValues m_c;
    ControlValues m_stored; // what the settings file holds (see storedValues)
    std::array<bool, kTextCount> m_storeCorrected{}; // corrected under the model lock: stored at the next publish
    EngineState m_state;
    bool m_controlsDirty = false; // changed with the model lock held: published after it
    std::array<bool, kTextCount> m_uncommitted{}; // an edit changed since its last commit
    bool m_closed = false;
    RatePoint m_rateMark;  // the input's count at the last status line
    // What the inputs said they wait for, across their restarts.
    std::shared_ptr<telemetry::WaitingSaid> m_waitingSaid = std::make_shared<telemetry::WaitingSaid>();

    // Any thread reads them: what was last published, the debug lines, the crossings on
    // their way to the loop.
    ShownState m_shown;
    CrossingRelay m_crossings;

    feeds::WriterPool m_writers;
    FeedSwitchboard m_board;
    std::unique_ptr<feeds::FeedSenders> m_senders;
    broker::BrokerSettings m_brokerSettings;
    std::unique_ptr<broker::BrokerOutput> m_broker;

    GridPublisher m_grid{m_model, m_observers};
    std::unique_ptr<SessionMonitor> m_monitor;
    std::unique_ptr<RaceControl> m_raceControl;
    // The session's penalties; follows the session the model holds (model lock held).
    std::unique_ptr<results::PenaltyBook> m_penalties;
    void followSessionLocked() const;
    // A session's penalties for its results files: the book's when it follows that session, else
    // read from the session's file (without the model lock).
    std::vector<results::Penalty> penaltiesOf(const results::SessionMeta& session) const;
    // The session's results: live, final, checked and written.
    std::unique_ptr<ResultsDesk> m_results;
    racelog::RaceEvent penaltyEventLocked(const results::Penalty& p, const char* state) const;
    std::unique_ptr<InputControl> m_input;
    std::unique_ptr<FeedControl> m_feeds;
    std::unique_ptr<LoopTimer> m_timers[kTimerCount];
    std::unique_ptr<LoopTimer> m_statusTimer;
    // The state file (state_keeper.h): the file found at start-up until the input finds the
    // session (under the model lock), what has been handed to the keeper so far (the laps and
    // the log's changes, under the model lock), its timer.
    std::unique_ptr<StateKeeper> m_keeper;
    std::optional<StateKeeper::Found> m_resume;
    bool m_resumePending = false;
    size_t m_lapsTaken = 0;
    int32_t m_lapsSession = -1;
    uint64_t m_eventsTaken = 0;
    int m_keepDays = 7;
    std::unique_ptr<LoopTimer> m_stateTimer;
    std::unique_ptr<TrackShapes> m_shapes;
    // Every car's place on the lap to the broker, at most four times a second (loop).
    std::unique_ptr<LoopTimer> m_liveTimer;
    std::optional<track::TrackShape> m_shapeSent; // the outline last handed to the broker output (loop)
    void publishLive();
};

} // namespace pitwire::engine

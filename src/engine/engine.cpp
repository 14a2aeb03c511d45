// The engine's wiring: its parts made and joined, the hosts they reach it through, the
// observers, and what the engine shows (see engine_commands.cpp for the commands).
#include "engine/engine.h"

#include "engine/results_files.h"
#include "engine/status_line.h"
#include "telemetry/block_layout.h"
#include "track/timelines.h"
#include "util/atomic_file.h"
#include "util/datetime_format.h"
#include "util/ini_file.h"
#include "util/number_format.h"
#include "util/korrin_utils.h"
#include "util/platform.h"
#include "util/strings.h"

#include <cmath>
#include <filesystem>
#include <map>
#include <utility>

namespace pitwire::engine {

// Fills in only the fields left empty. The program path comes first because the settings file and
// the logs folder are derived from it: with "/opt/t/timing.exe" they become "/opt/t/timing.ini"
// and "/opt/t/logfiles". Paths pass through the UTF-8 helpers on the way in and out, so names
// outside ASCII survive.
EngineOptions withDefaults(EngineOptions o) {
    namespace fs = std::filesystem;
    if (o.programPath.empty()) o.programPath = util::currentExecutablePath();
    const fs::path prog = util::pathFromUtf8(o.programPath);
    if (o.settingsPath.empty()) o.settingsPath = util::pathToUtf8(fs::path(prog).replace_extension(".ini"));
    if (o.logsDir.empty()) o.logsDir = util::pathToUtf8(prog.parent_path() / "logfiles");
    if (o.blockName.empty()) o.blockName = telemetry::layout::kDefaultBlockName;
    return o;
}

namespace {
// 14204 as "14,204".
std::string grouped(uint64_t n) {
    std::string s = std::to_string(n);
    // Works from the right, so the positions still to come do not shift: "1234567" gets a comma at
    // 4 ("1234,567"), then at 1 ("1,234,567"), and stops at i = 1. The test i > 3 keeps a
    // three-digit number from getting a leading comma.
    for (size_t i = s.size(); i > 3; i -= 3) s.insert(i - 3, ",");
    return s;
}
} // namespace

std::unique_ptr<FrontEnd> makeEngine(const EngineOptions& options, const ControlValues& controls,
                                     const util::Clock& clock) {
    return std::make_unique<Engine>(options, controls, clock);
}

// Both m_c and m_stored begin as the given controls. The checks below correct m_c alone, and the
// difference between the two tells which texts have to be written back. The parts are only joined
// here; FormCreate opens the feeds' side and starts the timers.
Engine::Engine(const EngineOptions& options, const ControlValues& controls, const util::Clock& clock)
    : m_options(withDefaults(options)), m_clock(clock),
      m_store(m_options.settingsPath, [this](const std::string& l) { debug(l); }), m_c(controls), m_stored(controls),
      m_writers(options.writerThreads, [this](const std::string& l) { debug(l); }), m_board(m_loop.context(), m_writers, [this](const std::string& l) { debug(l); },
              m_options.headless ? std::optional<std::chrono::milliseconds>(m_options.portRetryMs) : std::nullopt) {
    m_loop.setFaultReport([this](const std::string& l) { debug(l); });
    m_refreshinterval = m_c.number(Number::RefreshInterval);
    {
        std::vector<std::string> notes;
        const util::IniFile file(m_options.settingsPath);
        notes.push_back(settingsFileLine(file));
        checkControlValues(m_c, notes);
        m_brokerSettings = broker::readBrokerSettings(file, &notes);
        // Logged in one go, the line about the settings file first, then what the control checks
        // and the broker settings had to say.
        for (const std::string& n : notes) debug(n);
        // Read after checkControlValues, so that it is the corrected number that counts.
        m_keepDays = m_c.number(Number::StateKeepDays);
        // What the checks put in place of a value out of range is what the file will hold.
        for (int i = 0; i < kTextCount; ++i)
            m_storeCorrected[static_cast<size_t>(i)] = m_c.texts[static_cast<size_t>(i)] != m_stored.texts[static_cast<size_t>(i)];
    }
    // Holds pointers to the board's listeners and refers to its switches and to the model, so it
    // is of use only while those live.
    m_senders = std::make_unique<feeds::FeedSenders>(
        m_model, m_board.switches(),
        feeds::FeedSinks{&m_board.listener(Feed::Erp), &m_board.listener(Feed::Rovur), &m_board.listener(Feed::Telemetry)},
        m_clock);
    {
        const std::string self = util::currentExecutablePath();
        m_senders->setProgramInfo(util::GetFileVersionString(self),
                                  util::formatDateTime("mmmm d, yyyy, h:nn:ss", util::GetFileModifiedTime(self, m_clock)));
    }
    // The broker output follows its switch; a --broker address turns it on for this run.
    if (!m_options.brokerAddress.empty()) {
        const bool usable = broker::applyBrokerAddress(m_brokerSettings, m_options.brokerAddress);
        if (!usable)
            debug("Broker: \"" + m_options.brokerAddress + "\" is not HOST or HOST:PORT; the broker output is off.");
        // The address decides the switch both ways for this run: a usable one turns the output on
        // even if the settings had it off, an unusable one turns it off even if they had it on.
        m_c.on(Switch::Broker) = usable;
    }
    // Copied after the address has had its say and before attachBroker, which builds the output
    // from these settings.
    m_brokerSettings.enabled = m_c.on(Switch::Broker);
    // Needs m_senders, since it hands them the publisher. After it m_broker is set, which
    // raceEventChanged and keepCars count on: they use it without a null test.
    attachBroker();
    m_monitor = std::make_unique<SessionMonitor>(static_cast<SessionMonitor::Host&>(*this), m_model, *m_senders, m_c, makeBlockSource(), m_options.logsDir,
                                                 m_clock);
    m_raceControl = std::make_unique<RaceControl>(m_options.logsDir, m_clock, [this](const std::string& l) { debug(l); },
                                                  [this](const racelog::RaceEvent& e) { raceEventChanged(e); });
    m_penalties = std::make_unique<results::PenaltyBook>(m_options.logsDir);
    m_penalties->debug = [this](const std::string& l) { debug(l); };
    m_results = std::make_unique<ResultsDesk>(m_options.logsDir, [this](const std::string& l) { debug(l); });
    // Takes everything the store has, drops the events of other sessions and orders the rest by
    // id, so the result does not depend on the order in which the store hands them out.
    m_results->eventsOf = [this](int32_t session) {
        std::vector<racelog::RaceEvent> v = m_raceControl->store().since(0);
        std::erase_if(v, [&](const racelog::RaceEvent& e) { return e.sessionNum != session; });
        std::sort(v.begin(), v.end(), [](const racelog::RaceEvent& a, const racelog::RaceEvent& b) { return a.id < b.id; });
        return v;
    };
    m_results->penaltiesOf = [this](const results::SessionMeta& session) { return penaltiesOf(session); };
    // Posted rather than run in place, so the files are written on the loop and not on the thread
    // that asked for it.
    m_results->flushWanted = [this] { m_loop.post([this] { m_results->flush(); }); };
    // A drive-through or stop-and-go is served at the car's next pit stop.
    m_raceControl->pitStopEnded = [this](int32_t car) {
        // On the input thread, the model lock held: the file is written on the loop.
        if (const auto p = m_penalties->served(car)) {
            // The Locked form, because the caller already holds the model lock, a plain std::mutex
            // that must not be taken twice by one thread.
            m_raceControl->noteLocked(penaltyEventLocked(*p, " served"));
            // The session's id and number are copied now: by the time the loop runs this, the
            // model may be on another session, while the penalty belongs to this one.
            m_loop.post([this, id = m_model.session.SessionID, number = m_model.session.SessionNumber] {
                m_penalties->flush();
                m_results->penaltiesChanged(id, number);
            });
        }
    };
    m_keeper = std::make_unique<StateKeeper>(util::pathToUtf8(util::pathFromUtf8(m_options.logsDir) / "state"),
                                             util::formatDateTime("yyyy-mm-dd_hhnnss", m_clock.now()),
                                             [this](const std::string& l) { debug(l); });
    // Once a second, which sets how much of a session a sudden stop can cost.
    m_stateTimer = std::make_unique<LoopTimer>(m_time, 1000, [this] { keepState(); });
    m_liveTimer = std::make_unique<LoopTimer>(m_time, broker::BrokerOutput::kLiveMs, [this] { publishLive(); });
    m_shapes = std::make_unique<TrackShapes>(
        util::pathToUtf8(util::pathFromUtf8(m_options.settingsPath).parent_path() / "tracks"));
    m_input = std::make_unique<InputControl>(static_cast<InputControl::Host&>(*this), m_time);
    m_feeds = std::make_unique<FeedControl>(static_cast<FeedControl::Host&>(*this), loop());
    // Each place in m_timers has to be filled: FormClose stops them all without a null test, so a
    // new Timer value needs its timer made here too.
    m_timers[static_cast<size_t>(Timer::SessionInfo)] =
        std::make_unique<LoopTimer>(m_time, m_c.interval(Timer::SessionInfo), [this] { updateSessionInfo(); });
    m_timers[static_cast<size_t>(Timer::HeartBeat)] =
        std::make_unique<LoopTimer>(m_time, m_c.interval(Timer::HeartBeat), [this] { SendHeartBeat(); });
    m_timers[static_cast<size_t>(Timer::Refresh)] =
        std::make_unique<LoopTimer>(m_time, m_c.interval(Timer::Refresh), [this] { sendRefresh(Origin::Program); });
    // Zero or less means no status line at all; m_statusTimer then stays null, which is why it is
    // tested before it is started or stopped.
    if (m_options.statusLineSeconds > 0)
        m_statusTimer = std::make_unique<LoopTimer>(m_time, m_options.statusLineSeconds * 1000, [this] { emitStatusLine(); });
    m_board.onClientConnect([this](const feeds::FeedListener::Arrival& a) { m_feeds->clientConnected(a); });
    m_board.onRetried = [this] { publish(false); };
    // Straight to m_shown, not through Engine::publish, so that a snapshot has something to show
    // from the start. The corrected texts stay marked until FormCreate publishes, and are stored
    // then.
    m_shown.publish(m_state, m_c, false);
}

// With a loop thread the close runs as a job on it, and the loop is stopped after that; with none
// it runs right here on the destroying thread. If FormClose was already called, the second call
// returns at once.
Engine::~Engine() {
    // The front ends may be gone already: the close heard here reaches nobody.
    if (m_loop.hasThread()) {
        post([this] {
            m_observers.clear();
            FormClose();
        });
        stopLoop();
    } else {
        m_observers.clear();
        FormClose();
        // What the close cancelled (the listeners' accepts, the timers) still has to come
        // back through the loop before the loop may go.
        m_loop.drain(std::chrono::seconds(2));
    }
    // The helpers go before the listeners and the loop they refer to.
    m_feeds.reset();
    m_input.reset();
}

// ---- Front ends

void Engine::addObserver(EngineObserver* o) {
    // In the list at once, so that a removal from any thread finds it whenever it comes;
    // its first call (the snapshot) on the loop.
    if (!m_observers.add(o)) return;
    // Counted only after add accepted the observer, so a refused one does not raise the count.
    // crossed queues nothing for observers while the count is zero.
    if (o->wantsCrossings()) m_crossings.watch();
    auto attach = [this, o] {
        // Taken in the same job as the attach, so no other job of the loop can change what is
        // shown between the snapshot and the observer's first call.
        const EngineSnapshot now = snapshot();
        m_observers.attach(o, [&](EngineObserver& ob) { ob.attached(now); });
    };
    // A caller on the loop finds the observer attached on return; from another thread, attached
    // may come only after addObserver has returned.
    if (m_loop.callerIsLoop())
        attach();
    else
        post(attach);
}

void Engine::removeObserver(EngineObserver* o) {
    // Asked before the removal. An observer must give the same answer here as when it was added,
    // or the count of watchers goes wrong; an observer that was not in the list leaves the count
    // alone.
    const bool crossings = o->wantsCrossings();
    if (m_observers.remove(o) && crossings) m_crossings.unwatch();
}

TimingSnapshot Engine::timing() const {
    TimingSnapshot t;
    std::lock_guard<std::mutex> g(m_model.lock);
    t.session = model::sessionView(m_model.session, m_model.ClassList, m_model.track);
    for (size_t i = 0; i < m_model.cars.size(); ++i) {
        const model::TCarInfo& c = m_model.cars[i];
        // A place in the list is a real car only if its CarIDX is its own index and it has a
        // number; publishLive and keepState apply the same test. The gaps within a class come
        // after the loop, since they need the whole list.
        if (c.CarIDX == static_cast<int32_t>(i) && !c.CarNumber.empty()) t.cars.push_back(model::carView(static_cast<int32_t>(i), c));
    }
    model::classGaps(t.cars);
    t.scoreboard = m_model.scoreboard;
    return t;
}

void Engine::crossed(int32_t car, double lapSeconds) {
    // Input thread, model lock held: only copies, for the state file and whoever watches.
    if (car < 0 || static_cast<size_t>(car) >= m_model.cars.size()) return;
    const model::TCarInfo& c = m_model.cars[static_cast<size_t>(car)];
    CrossingEvent e;
    e.car = car;
    e.position = c.Position;
    e.laps = c.liveLapsComplete;
    // TimeBehindLeader counts ten-thousandths: 125000 becomes 12.5. Without a gap the car in first
    // place gets 0.0 and any other car -1.0, so "leading" and "not known" stay apart.
    e.gapToLeader = c.TimeBehindLeader > 0 ? c.TimeBehindLeader / 10000.0 : (c.Position == 1 ? 0.0 : -1.0);
    e.number = c.CarNumber;
    e.line = c.LastLineID;
    e.label = c.LastLineLabel;
    e.sessionTime = c.ElapsedTimeAtLine;
    e.lapSeconds = lapSeconds;
    e.onPitRoad = c.liveOnPitRoad;
    e.session = m_model.session.SessionNumber;
    // Before the push below, which moves the event away. The state file gets each crossing,
    // whether or not an observer is watching.
    m_keeper->crossing(e);
    // Only a push that returns true posts a flush; one flush hands over whatever has gathered by
    // the time it runs.
    if (m_crossings.watchers() > 0 && m_crossings.push(std::move(e))) m_loop.post([this] { flushCrossings(); });
}

void Engine::flushCrossings() {
    // May come back empty when an earlier flush already took the events; the observers are not
    // called then.
    const std::vector<CrossingEvent> events = m_crossings.take();
    if (!events.empty())
        m_observers.each([&](EngineObserver& o) {
            if (o.wantsCrossings()) o.crossings(events);
        });
}

EngineSnapshot Engine::snapshot() const {
    EngineSnapshot s;
    m_shown.snapshot(s);
    s.grid = m_grid.filledCells();
    return s;
}

void Engine::ask(const Asker& asker, Question q, std::function<void(bool yes)> answer) {
    // With nobody to ask, the answer is no, and it is given before ask returns. With an asker the
    // answer is handed over and may come later, so callers must not count on having it on return.
    if (asker)
        asker(q, std::move(answer));
    else
        answer(false);
}

// ---- Start-up and close

void Engine::FormCreate() {
    std::error_code ec;
    std::filesystem::create_directories(util::pathFromUtf8(m_options.logsDir), ec); // a failure shows where logs are written
    // The session timer stays off until inputStarted turns it on; the heartbeat and the refresh
    // run with or without an input.
    timer(Timer::SessionInfo).stop();
    m_monitor->setLastUpdateCount(0);
    m_grid.writeHeader();
    applyFeedForm();
    m_board.applyAll(m_c);
    timer(Timer::HeartBeat).start();
    timer(Timer::Refresh).start();
    if (m_statusTimer) m_statusTimer->start();
    {
        // The newest state file, resumed from if the input finds its session.
        std::optional<StateKeeper::Found> found = m_keeper->open(m_keepDays);
        // (with none, nothing waits on the input's first look at the session)
        std::lock_guard<std::mutex> g(m_model.lock);
        // Set together under the lock, because resumeLocked reads both with it held. While the
        // flag is up, keepState writes nothing, so a saved session is not overwritten before it
        // has been looked at.
        m_resumePending = found.has_value();
        m_resume = std::move(found);
    }
    m_stateTimer->start();
    m_liveTimer->start();
    if (!m_options.importTrack.empty()) {
        // A file of the operator's, named on the command line.
        std::error_code sizeError;
        // The size is asked first, so that a huge file is never read into memory.
        const auto size = std::filesystem::file_size(util::pathFromUtf8(m_options.importTrack), sizeError);
        std::optional<std::string> bytes;
        std::string said;
        // The error is tested before the size: on failure file_size returns the largest value
        // there is, and a missing file would be reported as too large. The shift turns bytes into
        // MiB: 4194304 >> 20 is 4.
        if (!sizeError && size > kMaxTrackFile)
            debug("Track shape: " + m_options.importTrack + " is larger than " + std::to_string(kMaxTrackFile >> 20) +
                  " MiB; nothing imported.");
        else if (sizeError || !(bytes = util::readWholeFile(m_options.importTrack)))
            debug("Track shape: " + m_options.importTrack + " cannot be read; nothing imported.");
        else
            importTrackShape(*bytes, said);
    }
    publish(true);
}

// Runs on its timer. What the lock guards is copied out first, and the broker is called once it is
// released. trackShape takes the model lock itself, so it has to be called before the block that
// holds it.
void Engine::publishLive() {
    if (!m_broker || !m_broker->active()) return;
    // The session track's outline, when one was imported: made into its document only when
    // it is another than the last.
    if (std::optional<track::TrackShape> shape = trackShape(); shape != m_shapeSent) {
        // An empty document stands for no outline, as when the session moves to a track that has
        // none imported.
        m_broker->trackShape(shape ? shapeJson(*shape) : std::string());
        m_shapeSent = std::move(shape);
    }
    std::vector<broker::BrokerOutput::LiveCar> cars;
    std::string session;
    double time = 0;
    {
        std::lock_guard<std::mutex> g(m_model.lock);
        if (!model::sessionPresent(m_model.session)) return;
        session = m_model.session.preamble;
        time = m_model.session.SessionTime;
        for (size_t i = 0; i < m_model.cars.size(); ++i) {
            const model::TCarInfo& c = m_model.cars[i];
            // A negative lap distance means the car has no place on the track to report, so it is
            // left out of this round.
            if (c.CarIDX != static_cast<int32_t>(i) || c.CarNumber.empty() || c.liveLapDistPct < 0) continue;
            cars.push_back({static_cast<int32_t>(i), c.liveLapDistPct, c.liveOnPitRoad, model::isServiceCar(c)});
        }
    }
    m_broker->live(session, time, cars);
}

// Copies the track's id and configuration under the lock and searches after releasing it. Must not
// be called with the model lock held.
std::optional<track::TrackShape> Engine::trackShape() const {
    int32_t id = 0;
    std::string config;
    {
        std::lock_guard<std::mutex> g(m_model.lock);
        id = m_model.session.TrackID;
        config = m_model.session.TrackConfig;
    }
    return m_shapes->find(id, config);
}

bool Engine::importTrackShape(std::string_view file, std::string& said) {
    const bool kept = m_shapes->import(file, said);
    // Sent to the loop with its own copy of the text, since the caller's string may be gone by
    // then. The flag is true when nothing was kept.
    m_loop.post([this, said, kept] { notice(said, !kept); });
    return kept;
}

void Engine::FormActivate() {
    // Connects only if the options ask for it, no input thread exists yet and the engine is not
    // closed, so being activated again does not start a second input.
    if (!m_closed && !InputThread() && m_options.autoStart) connectToiRacing(Origin::Program);
}

// Closes in a fixed order: the timers first, so none fires into a part already shut, then the last
// state, the input, the feeds and the listeners, and the broker last. m_closed is set at the
// start, so a repeated call does nothing.
void Engine::FormClose() {
    if (m_closed) return;
    m_closed = true;
    for (auto& t : m_timers) t->stop();
    if (m_statusTimer) m_statusTimer->stop();
    m_stateTimer->stop();
    m_liveTimer->stop();
    m_c.on(Switch::Reconnect) = false;
    // What the session came to, in its file: taken while the input still holds the session
    // (its clean-up clears it), so the changes since the last second's write are kept too.
    keepState();
    m_input->shutdown();
    m_keeper->drain();
    m_feeds->shutdown();
    m_board.shutdown();
    {
        std::lock_guard<std::mutex> g(m_model.lock);
        // The senders hold a bare pointer to the broker output; it is cleared here, under the
        // lock, before the next step destroys that output.
        m_senders->setPublisher(nullptr, false);
    }
    // Replaced by an output with default settings rather than by null, because other methods call
    // m_broker->active() without testing the pointer.
    m_broker = std::make_unique<broker::BrokerOutput>(broker::BrokerSettings{}, nullptr);
    m_monitor->release();
    publish(true);
    m_observers.each([](EngineObserver& o) { o.closing(); });
}

// Builds the new output completely before taking the lock, so the input thread waits only for the
// swap. The senders' pointer and m_broker change in the same hold, so the senders are not left
// pointing at the old output.
void Engine::attachBroker() {
    // Swapped under the model lock: the input thread publishes crossings through it.
    auto next = std::make_unique<broker::BrokerOutput>(m_brokerSettings, [this](const std::string& l) { debug(l); });
    next->setUtf8(m_c.on(Switch::Utf8Text));
    std::unique_ptr<broker::BrokerOutput> old;
    {
        std::lock_guard<std::mutex> g(m_model.lock);
        // An output that is not active is passed as null, so the senders have no publisher to call
        // instead of one that does nothing.
        m_senders->setPublisher(next->active() ? next.get() : nullptr, m_c.on(Switch::StandardRMonitor));
        old = std::move(m_broker);
        m_broker = std::move(next);
    }
    old.reset(); // its threads end outside the lock
    m_shapeSent.reset(); // (a new output has none yet)
    m_state.brokerEnabled = m_brokerSettings.enabled;
    m_state.brokerState = m_broker->stateText();
}

// Brings the text encoding and the StandardRMonitor choice to the board, the broker and the
// senders. The publisher is set again though it is the same one, because that call also carries
// the StandardRMonitor switch.
void Engine::applyFeedForm() {
    const bool utf8 = m_c.on(Switch::Utf8Text);
    m_board.setForm(m_c.on(Switch::StandardRMonitor), utf8);
    if (m_broker) m_broker->setUtf8(utf8);
    std::lock_guard<std::mutex> g(m_model.lock);
    m_senders->setUtf8(utf8);
    m_senders->setPublisher(m_broker && m_broker->active() ? m_broker.get() : nullptr, m_c.on(Switch::StandardRMonitor));
}

std::shared_ptr<telemetry::BlockSource> Engine::makeBlockSource() const {
    // A named block file wins over shared memory, whatever the block's name is.
    if (!m_options.blockFile.empty()) return telemetry::makeFileImageSource(m_options.blockFile);
    return telemetry::makeSharedMemorySource(m_options.blockName);
}

// ---- The input's host

telemetry::InputThreadEnv Engine::inputEnv() {
    // The environment holds bare pointers to the model and the clock and a callback into the
    // engine, so the input thread must end before the engine does; FormClose sees to that. Each
    // call makes a block source of its own.
    telemetry::InputThreadEnv env;
    env.model = &m_model;
    env.source = makeBlockSource();
    env.logsDir = m_options.logsDir;
    env.clock = &m_clock;
    env.debug = [this](const std::string& line) { debug(line); };
    env.quiet = m_feeds->stale();
    env.waitingSaid = m_waitingSaid;
    return env;
}

void Engine::inputStarting() {
    updateTrackConfiguration();
    m_grid.clearRows();
}

void Engine::inputStarted() {
    m_monitor->inputStarted();
    // Put back to 100 ms at each start, whatever interval the timer was made with or had before.
    timer(Timer::SessionInfo).setInterval(100);
    timer(Timer::SessionInfo).start();
}

void Engine::inputStopped() {
    timer(Timer::SessionInfo).stop();
    m_monitor->release();
    m_raceControl->inputStopped();
}

void Engine::sampled() {
    // Before the other two, so race control and the results have their saved record back when they
    // take in this sample. It is tried again on each sample until the session can be told.
    if (m_resumePending) resumeLocked();
    m_raceControl->sampled(m_model);
    m_results->sampled(m_model);
}

// ---- The state file

void Engine::resumeLocked() {
    const model::TSessionInfo& s = m_model.session;
    // Waits for a known session with at least one entry; the flag stays up meanwhile, so the next
    // sample asks again.
    if (!s.SessionNumberKnown || s.SessionID == 0 || model::entryCount(m_model) == 0) return;
    m_resumePending = false;
    if (!m_resume) return;
    StateKeeper::Found found = std::move(*m_resume);
    m_resume.reset();
    SavedSession& saved = found.session;
    const std::string file = util::pathToUtf8(util::pathFromUtf8(found.path).filename());
    // Both must agree: one id can cover several sessions, told apart by their number. The saved
    // data was already moved out of m_resume, so a file that does not match is not tried again.
    if (saved.id != s.SessionID || saved.number != s.SessionNumber) {
        m_loop.post([this, line = "State: " + file + " is of session " + std::to_string(saved.number) + " (id " +
                                  std::to_string(saved.id) + "), not of this one; left alone."] { debug(line); });
        return;
    }
    // The feeds' counters and each car's pit stops. What a car crossed between the file's last
    // write and now is not known: its line-crossing sequence goes on past as many crossings
    // as it could have made meanwhile, so that no number is sent twice for two crossings; a
    // car that completed a lap meanwhile gives no lap time for its next one.
    const double gap = std::max(0.0, s.SessionTime - saved.sessionTime);
    double shortestLap = 0;
    for (const results::LapTime& l : saved.record.laps)
        if (l.time > 0 && (shortestLap <= 0 || l.time < shortestLap)) shortestLap = l.time;
    const int32_t perLap = static_cast<int32_t>(m_model.track.TimeLines.size()) + 2; // (pit road's two)
    // With 3 time lines perLap is 5. A gap of 200 s and a shortest lap of 90 s give ceil(2.2) = 3
    // laps, plus one for safety: skip is 5 * 4 = 20. With no lap time known it is 5 * 2 = 10. The
    // cap of 100 laps also keeps the conversion to an integer in range.
    const int32_t skip =
        perLap * (1 + (shortestLap > 0 ? static_cast<int32_t>(std::min(100.0, std::ceil(gap / shortestLap))) : 1));
    std::map<int32_t, int32_t> recordLaps;
    for (const results::SavedCar& c : saved.record.cars) recordLaps[c.car] = c.laps;
    model::SessionCounters& k = m_model.counters;
    k.reset();
    // Names the owner of the counters. keepState compares this id and would save zeros if it did
    // not match.
    k.sessionID = s.SessionID;
    k.hseqno = saved.hseqno;
    constexpr int32_t kMaxCars = 1024;
    for (const SavedCounters& c : saved.counters) {
        // The index comes from a file: a negative one would turn into a huge size_t, and one far
        // too large would reach beyond any real field.
        if (c.car < 0 || c.car >= kMaxCars) continue;
        const size_t i = static_cast<size_t>(c.car);
        k.lseq(i) = c.lseqno + skip;
        k.lapLine(i) = c.lapLine;
        if (i < m_model.cars.size()) {
            model::TCarInfo& car = m_model.cars[i];
            car.numPits = c.pits;
            car.LastPit = c.lastPit;
            const auto laps = recordLaps.find(c.car);
            // -1 is the mark for "no time at the line", the same that keepState saves for a car
            // without one. If the lap counts agree, the saved time still holds and the next lap
            // can be timed from it.
            if (laps != recordLaps.end() && laps->second >= 0 && car.liveLapsComplete != laps->second) k.lapLine(i) = -1;
        }
    }
    // The results' record, race control's log.
    m_results->restoreLocked(saved.record);
    // The restored laps count as already saved, so keepState goes on with the first lap after them
    // instead of writing them all again.
    m_lapsTaken = saved.record.laps.size();
    m_lapsSession = saved.record.meta.number;
    std::vector<racelog::RaceEvent> log;
    for (const auto& [id, e] : saved.events)
        if (e.sessionNum == s.SessionNumber) log.push_back(e);
    m_raceControl->resume(std::move(log));
    // Read after the resume, so that the events just put back are not taken for new ones.
    m_eventsTaken = m_raceControl->store().version();
    // The console's views, and the line that says so.
    std::vector<CrossingEvent> replay = saved.crossings.inOrder();
    const std::string line = "Resumed session " + std::to_string(saved.number) +
                             (saved.type.empty() ? "" : " (" + saved.type + ")") + " from " + file + ", " +
                             grouped(saved.crossings.count()) + " crossings" +
                             (found.tornLines > 0 ? " (a last change cut short by the stop was dropped)" : "") + ".";
    // Moves found away, and saved refers into it: whatever is needed from the saved session has to
    // be copied before this point, as replay and line are.
    m_keeper->resumed(std::move(found));
    m_loop.post([this, replay = std::move(replay), line] {
        debug(line);
        m_observers.each([&](EngineObserver& o) {
            if (o.wantsCrossings()) o.resumed(replay);
        });
    });
}

// Gathers under the model lock what changed since the last call, and hands it to the keeper once
// the lock is released. Counters are taken whole each time; laps, crossings and events only as far
// as they are new.
void Engine::keepState() {
    StateDelta d;
    {
        std::lock_guard<std::mutex> g(m_model.lock);
        std::vector<CrossingEvent> crossings = m_keeper->takeCrossings();
        const model::TSessionInfo& s = m_model.session;
        // Nothing is kept until the input has found the session, and the file it may resume.
        if (m_resumePending || !s.SessionNumberKnown || s.SessionID == 0 || !model::sessionPresent(s)) return;
        d.id = s.SessionID;
        d.number = s.SessionNumber;
        d.type = s.SessionType;
        d.track = s.TrackName;
        d.sessionTime = s.SessionTime;
        const model::SessionCounters& k = m_model.counters;
        // Counters left from another session are not this one's: the sequence numbers are then
        // saved as 0 and the line times as -1.
        const bool ours = k.sessionID == s.SessionID;
        d.hseqno = ours ? k.hseqno : 0;
        for (size_t i = 0; i < m_model.cars.size(); ++i) {
            const model::TCarInfo& c = m_model.cars[i];
            if (c.CarIDX != static_cast<int32_t>(i) || c.CarNumber.empty()) continue;
            SavedCounters sc;
            sc.car = static_cast<int32_t>(i);
            // The counter lists can be shorter than the list of cars, hence the size test before
            // each read.
            sc.lseqno = ours && i < k.lseqno.size() ? k.lseqno[i] : 0;
            sc.lapLine = ours && i < k.lapLineTime.size() ? k.lapLineTime[i] : -1;
            sc.pits = c.numPits;
            sc.lastPit = c.LastPit;
            d.counters.push_back(sc);
        }
        // The record's laps since the last time (from the first of a record begun again).
        const size_t laps = m_results->lapCountLocked();
        // With 40 laps taken and 45 in the record, saveLocked(40) gives the last five. If the
        // count fell to 3, or the record is of another session, it was begun again and is taken
        // from its first lap.
        if (m_results->recordNumberLocked() != m_lapsSession || laps < m_lapsTaken) m_lapsTaken = 0;
        d.record = m_results->saveLocked(m_lapsTaken);
        m_lapsTaken = laps;
        m_lapsSession = d.record.meta.number;
        // Crossings made before a change of session are left out, so they do not end up under the
        // new session's number.
        for (CrossingEvent& e : crossings)
            if (e.session == s.SessionNumber) d.crossings.push_back(std::move(e));
        // Read before the events: annotateEvent does not take the model lock, so a change may slip
        // in between. It is then taken twice, which is better than marking it as taken and losing
        // it.
        const uint64_t version = m_raceControl->store().version();
        for (racelog::RaceEvent& e : m_raceControl->store().since(m_eventsTaken))
            if (e.sessionNum == s.SessionNumber) d.events.push_back(std::move(e));
        m_eventsTaken = version;
    }
    // Outside the lock, so the input thread is not held up by the keeper.
    m_keeper->take(std::move(d));
}

void Engine::textRead(int32_t version) {
    m_raceControl->textRead(m_model, version);
    m_results->textRead(m_model);
}

void Engine::raceEventChanged(const racelog::RaceEvent& e) {
    // The input thread's (model lock held), the loop's or a steward's: the broker queues, the
    // observers hear it on the loop.
    if (m_broker->active()) m_broker->raceEvent(e);
    m_loop.post([this, e] { m_observers.each([&](EngineObserver& o) { o.raceEvent(e); }); });
}

// Points the penalty book at the current session. Call it, with the model lock held, before each
// use of the book, or a penalty could be read from or added to the session before.
void Engine::followSessionLocked() const { m_penalties->follow(m_model.session.SessionID, m_model.session.SessionNumber); }

racelog::RaceEvent Engine::penaltyEventLocked(const results::Penalty& p, const char* state) const {
    racelog::RaceEvent e;
    e.kind = racelog::EventKind::Penalty;
    e.sessionNum = m_model.session.SessionNumber;
    e.time = m_model.session.SessionTime;
    e.car = p.car;
    // A car outside the list still gets its event, only without the number, driver, class and lap.
    if (p.car >= 0 && static_cast<size_t>(p.car) < m_model.cars.size()) {
        const model::TCarInfo& c = m_model.cars[static_cast<size_t>(p.car)];
        e.number = c.CarNumber;
        e.driver = c.UserName;
        e.carClass = c.ClassName;
        e.lap = c.liveLap;
        // The live distance is negative while the car has no place on the track; the event then
        // says 0.
        e.lapPct = std::max(0.0f, c.liveLapDistPct);
    }
    // The state comes with its own leading space (" served", " withdrawn") and is empty for a
    // penalty just given, which leaves the bare name.
    e.what = std::string(results::penaltyName(p.kind)) + state;
    e.value = p.kind == results::PenaltyKind::Time ? p.seconds : p.count;
    // General fields put to use for a penalty: previous carries the steward and total the
    // penalty's id, narrowed to 32 bits.
    e.previous = p.steward;
    e.note = p.reason;
    e.total = static_cast<int32_t>(p.id);
    return e;
}

results::Classification Engine::results() const {
    std::lock_guard<std::mutex> g(m_model.lock);
    followSessionLocked();
    return m_results->now(m_model, m_penalties->all());
}

// For the current session the answer is the live book, with changes that may not be in the file
// yet. For any other, a temporary book is opened on the logs folder, so m_penalties stays on the
// current session. Takes the model lock, so it must not be called with it held.
std::vector<results::Penalty> Engine::penaltiesOf(const results::SessionMeta& session) const {
    {
        std::lock_guard<std::mutex> g(m_model.lock);
        if (m_model.session.SessionID == session.id && m_model.session.SessionNumber == session.number) {
            followSessionLocked();
            return m_penalties->all();
        }
    }
    results::PenaltyBook other(m_options.logsDir);
    other.follow(session.id, session.number);
    return other.all();
}

std::vector<results::SessionMeta> Engine::finalSessions() const { return m_results->finals(); }

std::optional<results::Classification> Engine::finalResults(int32_t sessionNumber) const { return m_results->final(sessionNumber); }

std::optional<FrontEnd::ResultsFile> Engine::resultsFile(int32_t sessionNumber, const std::string& key) const {
    ResultsFile f;
    const std::optional<std::string> text = m_results->file(sessionNumber, key, f.name);
    if (!text) return std::nullopt;
    f.text = *text;
    // Reached only when file gave a text, so the key is taken to be one that resultsFileKind
    // knows; its result is not tested.
    f.mediaType = resultsFileKind(key)->mediaType;
    return f;
}

std::optional<results::Penalty> Engine::givePenalty(const results::Penalty& p, std::string& why) {
    std::optional<results::Penalty> given;
    int32_t id = 0, number = 0;
    {
        std::lock_guard<std::mutex> g(m_model.lock);
        followSessionLocked();
        // The range is tested before the index is used, and the negative case before the cast. An
        // empty place in the list, whose CarIDX is not its own index, counts as no car.
        if (p.car < 0 || static_cast<size_t>(p.car) >= m_model.cars.size() ||
            m_model.cars[static_cast<size_t>(p.car)].CarIDX != p.car) {
            why = "There is no car " + std::to_string(p.car) + " in the session.";
            return std::nullopt;
        }
        given = m_penalties->give(p, why);
        if (given) m_raceControl->noteLocked(penaltyEventLocked(*given, ""));
        // Kept for the calls after the lock, when the model may already have moved to another
        // session.
        id = m_model.session.SessionID;
        number = m_model.session.SessionNumber;
    }
    m_penalties->flush(); // the file, with the model lock released
    // After the flush and without the lock: the results can come back through penaltiesOf, which
    // takes the lock and, for a session no longer current, goes by the book in the logs folder.
    if (given) m_results->penaltiesChanged(id, number);
    return given;
}

bool Engine::withdrawPenalty(uint64_t id) {
    std::optional<results::Penalty> p;
    int32_t sessionId = 0, number = 0;
    {
        std::lock_guard<std::mutex> g(m_model.lock);
        followSessionLocked();
        p = m_penalties->withdraw(id);
        // Only a withdrawal that found its penalty is logged and passed on to the results; an
        // unknown id makes the method return false.
        if (p) m_raceControl->noteLocked(penaltyEventLocked(*p, " withdrawn"));
        sessionId = m_model.session.SessionID;
        number = m_model.session.SessionNumber;
    }
    m_penalties->flush();
    if (p) m_results->penaltiesChanged(sessionId, number);
    return p.has_value();
}

std::vector<results::Penalty> Engine::penalties() const {
    std::lock_guard<std::mutex> g(m_model.lock);
    followSessionLocked();
    return m_penalties->all();
}

RaceLogPage Engine::raceEvents(uint64_t since, int32_t car) const {
    RaceLogPage page;
    // The version is read first: an event changed between the two calls is then sent again on the
    // next request made with this version, instead of being missed.
    page.version = m_raceControl->store().version();
    page.events = m_raceControl->store().since(since, car);
    return page;
}

bool Engine::annotateEvent(uint64_t id, const std::optional<std::string>& note, const std::optional<bool>& reviewed) {
    return m_raceControl->annotate(id, note, reviewed);
}

void Engine::autoSizeGrid() {
    m_observers.each([](EngineObserver& o) { o.autoSizeGrid(); });
}

// ---- Track

void Engine::updateTrackConfiguration() {
    {
        std::lock_guard<std::mutex> g(m_model.lock);
        updateTrackConfigurationLocked();
    }
    // After the lock is released, because publish writes settings and calls observers, and an
    // observer that asks for timing or results would need that lock.
    if (m_controlsDirty) publish(true);
}

// Rebuilds the track from the control texts and the session's track length, then puts the
// corrected texts back into the controls, so they show what is really used. A text that did not
// change marks nothing. The track goes out to the feeds in either case.
void Engine::updateTrackConfigurationLocked() {
    track::TrackSettings in;
    in.timeLines = m_c.text(Text::TimeLines);
    in.sft = m_c.text(Text::SFT);
    in.sfp = m_c.text(Text::SFP);
    in.pitIn = m_c.text(Text::PitIn);
    in.pitOut = m_c.text(Text::PitOut);
    in.piLapDistPct = m_c.text(Text::PILapDistPct);
    in.poLapDistPct = m_c.text(Text::POLapDistPct);
    const track::TrackCorrections fix = track::rebuildTrack(m_model.track, m_model.session.TrackLength, in);
    auto correct = [&](Text t, const std::optional<std::string>& v) {
        if (v && *v != m_c.text(t)) {
            m_c.text(t) = *v;
            m_controlsDirty = true;
            m_storeCorrected[static_cast<size_t>(t)] = true; // stored once the lock is released
        }
    };
    correct(Text::TimeLines, fix.timeLines);
    correct(Text::PILapDistPct, fix.piLapDistPct);
    correct(Text::POLapDistPct, fix.poLapDistPct);
    m_senders->sendTrack();
}

// ---- The monitor's host

void Engine::updateSessionInfo() {
    m_monitor->step(m_state);
    // A control changed during the step, such as the track length, is shown in the same round.
    publish(m_controlsDirty);
}

void Engine::showTrackLength(const std::string& t) {
    if (m_c.text(Text::TrackLength) == t) return;
    // Shown but not stored: m_storeCorrected is left alone, so publish does not write this text to
    // the settings file.
    m_c.text(Text::TrackLength) = t;
    m_controlsDirty = true;
}

void Engine::keepCars(const std::vector<int32_t>& entries) {
    if (m_broker->active()) m_broker->keepCars(entries);
}

void Engine::sessionStarted(const std::string& what) {
    // A quiet restart on a stale block reads the same session again: nothing new to say.
    if (!m_feeds->stale()) debug(what);
    sendRefresh(Origin::Program);
}

// ---- Grid

void Engine::setGridWanted(bool on) { m_grid.setWanted(on, m_c); }

void Engine::refreshGrid() { m_grid.refresh(m_c); }

// ---- What the engine shows

void Engine::publish(bool controlsChanged) {
    // What the rebuild corrected: the file holds what is used.
    for (int i = 0; i < kTextCount; ++i) {
        const auto t = static_cast<Text>(i);
        // The exchange comes first, so the mark is cleared even when the stored text already
        // agrees and nothing is written.
        if (!std::exchange(m_storeCorrected[static_cast<size_t>(i)], false) || m_stored.text(t) == m_c.text(t)) continue;
        m_stored.text(t) = m_c.text(t);
        m_store.storeText(t, m_c.text(t));
    }
    // The board puts its part into m_state, so it has to come before the state is published.
    m_board.show(m_state);
    m_state.inputRunning = InputThread() != nullptr;
    // Cleared before the observers are called, so that a change made during their calls is marked
    // anew and not wiped out.
    m_controlsDirty = false;
    const ShownState::Changes changed = m_shown.publish(m_state, m_c, controlsChanged);
    if (changed.controls) m_observers.each([&](EngineObserver& o) { o.controlsChanged(m_c); });
    if (changed.state) m_observers.each([&](EngineObserver& o) { o.stateChanged(m_state); });
}

// These read the copy last published, not m_state or m_c, which can hold changes not shown yet.
EngineState Engine::state() const { return m_shown.state(); }
ControlValues Engine::controls() const { return m_shown.controls(); }
std::vector<std::string> Engine::debugLines() const { return m_shown.debugLines(); }

void Engine::debug(const std::string& message) {
    // Stamped at once with the time of the call, then kept by m_shown; the observers hear it later
    // on the loop, so any of the engine's threads can log without running observer code itself.
    if (m_shown.addDebug(util::formatDateTime("h:mm:ss", m_clock.now()) + " " + message))
        m_loop.post([this] { flushDebug(); });
}

void Engine::flushDebug() {
    for (const std::string& l : m_shown.flushDebug()) m_observers.each([&](EngineObserver& o) { o.debugLine(l); });
}

std::string Engine::statusLine() const {
    StatusFacts f;
    {
        std::lock_guard<std::mutex> g(m_model.lock);
        f.preamble = util::trim(m_model.session.preamble);
        f.sessionType = m_model.session.SessionType;
        f.trackName = m_model.session.TrackName;
        f.lapsToGo = m_model.session.LapsRemain;
        f.timeToGo = m_model.session.TimeRemain;
        // Entries without a number are not counted; service cars are counted apart from the rest.
        for (const auto& c : m_model.cars) {
            if (util::isBlank(c.CarNumber)) continue;
            (model::isServiceCar(c) ? f.paceCars : f.cars) += 1;
        }
    }
    for (const feeds::FeedRow& r : feeds::kFeeds) {
        const auto i = static_cast<size_t>(r.id);
        f.clients[i] = m_board.listener(r.id).clientCount();
        f.closedForNotReading[i] = m_board.listener(r.id).closedForNotReading();
        f.off[i] = !m_board.listener(r.id).isListening();
        f.offBecause[i] = m_board.offBecause(r.id);
    }
    // Three cases: connected gives the rate and the figures, a thread not yet connected gives
    // Waiting, and no thread leaves the input as StatusFacts starts out.
    if (auto* t = InputThread(); t && t->IsConnected) {
        f.input = StatusFacts::Input::Sampling;
        f.samplesPerSecond = sampleRate(m_monitor->samplesCounted(), m_monitor->rateSeconds()).perSecond;
        f.figures = inputFigures(*t);
    } else if (InputThread()) {
        f.input = StatusFacts::Input::Waiting;
    }
    // Qualified, because the method's own name hides the free function that makes the text.
    return engine::statusLine(f);
}

Engine::RatePoint Engine::sampleRate(double samples, double seconds) const {
    // Over the interval since the last status line; right after a start (or a restart,
    // which counts from 0 again) over what there is.
    const RatePoint& m = m_rateMark;
    RatePoint r{samples, seconds, 0};
    // With the mark at 6000 samples and 100 s, 9000 at 150 s give 3000 / 50 = 60 a second. After a
    // restart 120 samples at 2 s lie before the mark, so the whole run counts: 120 / 2 = 60. At 0
    // s the rate stays 0. The mark itself is not moved here, so asking for a status line does not
    // shorten the interval.
    if (seconds - m.seconds >= 1 && samples >= m.samples && seconds > m.seconds)
        r.perSecond = (samples - m.samples) / (seconds - m.seconds);
    else if (seconds > 0)
        r.perSecond = samples / seconds;
    return r;
}

void Engine::emitStatusLine() {
    // Made before the mark moves: the other way round, the rate would be measured from this very
    // moment and not from the line before. With no connected input the mark goes back to zero,
    // ready for a new start.
    const std::string line = statusLine();
    if (auto* t = InputThread(); t && t->IsConnected)
        m_rateMark = sampleRate(m_monitor->samplesCounted(), m_monitor->rateSeconds());
    else
        m_rateMark = {};
    m_observers.each([&](EngineObserver& o) { o.statusLine(line); });
}

} // namespace pitwire::engine

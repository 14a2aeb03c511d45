#include "engine/engine.h"

#include "engine/feed_control.h"
#include "engine/input_control.h"
#include "telemetry/block_layout.h"
#include "track/timelines.h"
#include "util/datetime_format.h"
#include "util/ini_file.h"
#include "util/korrin_utils.h"
#include "util/number_format.h"
#include "util/platform.h"
#include "util/strings.h"

#include <asio/post.hpp>

#include <filesystem>

namespace pitwire::engine {

namespace {
// The parse's calls into the engine: records, the timing-line rebuild, the track length box.
class EngineExtractHooks final : public session::ExtractHooks {
public:
    explicit EngineExtractHooks(Engine& e) : m_e(e) {}
    void sendPosition(int32_t c) override { m_e.senders().sendPosition(c); }
    void sendCompetitor(int32_t c) override { m_e.senders().sendCompetitor(c); }
    void sendClasses() override { m_e.senders().sendClasses(); }
    void updateTrackConfiguration() override { m_e.updateTrackConfigurationLocked(); }
    void showTrackLength(const std::string& t) override {
        if (m_e.controls().text(Text::TrackLength) == t) return;
        m_e.mutableControls().text(Text::TrackLength) = t;
        m_e.publish(true);
    }
    void debug(const std::string& line) override { m_e.debug(line); }

private:
    Engine& m_e;
};

const char* const kBanners[kFeedCount] = {"Scoreloom Pitwire eRP Data Feed", "Scoreloom Pitwire rOVUR Data Feed",
                                          "Scoreloom Pitwire Telemetry data feed"};
const char* const kFeedNames[kFeedCount] = {"eRP", "rOVUR", "Telemetry"};
const Text kPortText[kFeedCount] = {Text::ErpPort, Text::RovurPort, Text::TelemetryPort};
const Switch kFeedSwitch[kFeedCount] = {Switch::Erp, Switch::Rovur, Switch::Telemetry};
} // namespace

const char* questionText(Question q) {
    switch (q) {
    case Question::DisableReconnect:
        return "Disconnected. Disable autoreconnect?";
    case Question::ResetData:
        return "WARNING: Send Reset Session to all clients? This will clear existing data from clients.";
    }
    return "";
}

EngineOptions withDefaults(EngineOptions o) {
    namespace fs = std::filesystem;
    if (o.programPath.empty()) o.programPath = util::currentExecutablePath();
    const fs::path prog = util::pathFromUtf8(o.programPath);
    if (o.settingsPath.empty()) o.settingsPath = util::pathToUtf8(fs::path(prog).replace_extension(".ini"));
    if (o.logsDir.empty()) o.logsDir = util::pathToUtf8(prog.parent_path() / "logfiles");
    if (o.blockName.empty()) o.blockName = telemetry::layout::kDefaultBlockName;
    return o;
}

Engine::Engine(const EngineOptions& options, const ControlValues& controls, model::ScoringModel& model,
               const util::Clock& clock)
    : m_options(withDefaults(options)), m_model(model), m_clock(clock), m_c(controls),
      m_writers(options.writerThreads) {
    {
        std::vector<std::string> notes;
        refreshinterval = readRefreshInterval(util::IniFile(m_options.settingsPath), &notes);
        checkControlValues(m_c, notes);
        for (const std::string& n : notes) debug(n);
    }
    for (int f = 0; f < kFeedCount; ++f) {
        auto& l = m_listeners[f];
        l = std::make_unique<feeds::FeedListener>(m_io, m_writers, kFeedNames[f], kBanners[f]);
        l->debug = [this](const std::string& line) { debug(line); };
    }
    m_senders = std::make_unique<feeds::FeedSenders>(
        m_model, m_switches,
        feeds::FeedSinks{m_listeners[0].get(), m_listeners[1].get(), m_listeners[2].get()}, m_clock);
    {
        const std::string self = util::currentExecutablePath();
        m_senders->setProgramInfo(util::GetFileVersionString(self),
                                  util::formatDateTime("mmmm d, yyyy, h:nn:ss", util::GetFileModifiedTime(self, m_clock)));
    }
    {
        m_brokerSettings = broker::readBrokerSettings(util::IniFile(m_options.settingsPath));
        if (!m_options.brokerAddress.empty() && !broker::applyBrokerAddress(m_brokerSettings, m_options.brokerAddress))
            debug("Broker: \"" + m_options.brokerAddress + "\" is not HOST or HOST:PORT; the broker output is off.");
        attachBroker();
    }
    m_monitorSource = std::make_unique<session::SessionTextSource>(makeBlockSource());
    m_extractHooks = std::make_unique<EngineExtractHooks>(*this);
    m_extractor = std::make_unique<session::SessionExtractor>(m_model, *m_extractHooks, m_clock);
    m_input = std::make_unique<InputControl>(*this);
    m_feeds = std::make_unique<FeedControl>(*this);
    m_timers[static_cast<size_t>(Timer::SessionInfo)] =
        std::make_unique<LoopTimer>(m_io, m_c.interval(Timer::SessionInfo), [this] { updateSessionInfo(); });
    m_timers[static_cast<size_t>(Timer::HeartBeat)] =
        std::make_unique<LoopTimer>(m_io, m_c.interval(Timer::HeartBeat), [this] { SendHeartBeat(); });
    m_timers[static_cast<size_t>(Timer::Refresh)] =
        std::make_unique<LoopTimer>(m_io, m_c.interval(Timer::Refresh), [this] { sendRefresh(Origin::Program); });
    if (m_options.statusLineSeconds > 0)
        m_statusTimer = std::make_unique<LoopTimer>(m_io, m_options.statusLineSeconds * 1000, [this] { emitStatusLine(); });
    for (int f = 0; f < kFeedCount; ++f)
        m_listeners[f]->onClientConnect = [this](const feeds::FeedListener::Arrival& a) { m_feeds->clientConnected(a); };
}

Engine::~Engine() {
    // The front end may be gone already: the close heard here reaches nobody.
    if (m_loopThread.joinable()) {
        post([this] {
            m_observer = nullptr;
            FormClose();
        });
        stopLoop();
    } else {
        m_observer = nullptr;
        FormClose();
        // What the close cancelled (the listeners' accepts, the timers) still has to come
        // back through the loop before the loop may go: on Windows an io_context waits
        // for every operation it started when it is destroyed.
        m_io.restart();
        m_io.run_for(std::chrono::seconds(2));
    }
    if (m_watchdog.joinable()) m_watchdog.join();
    // The helpers go before the listeners and the loop they refer to.
    m_feeds.reset();
    m_input.reset();
}

// ---- Threads

void Engine::startLoop() {
    if (m_loopThread.joinable()) return;
    m_work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(m_io.get_executor());
    m_loopThread = std::thread([this] { runUntilDone(); });
}

void Engine::run() {
    m_work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(m_io.get_executor());
    m_io.restart();
    runUntilDone();
    if (m_watchdog.joinable()) m_watchdog.join();
}

void Engine::runUntilDone() {
    m_io.run();
    std::lock_guard<std::mutex> g(m_loopMutex);
    m_loopDone = true;
    m_loopEnded.notify_all();
}

void Engine::stopLoop() {
    // The loop ends once its work is done: after the close sequence nothing is left but
    // the completions of what it cancelled, which still run. Should anything stay
    // outstanding, the loop is stopped outright after a few seconds.
    asio::post(m_io, [this] { m_work.reset(); });
    if (!m_watchdog.joinable())
        m_watchdog = std::thread([this] {
            std::unique_lock<std::mutex> g(m_loopMutex);
            if (!m_loopEnded.wait_for(g, std::chrono::seconds(3), [this] { return m_loopDone; })) m_io.stop();
        });
    // From inside the loop (the headless program) run() joins the watchdog as it returns.
    if (m_loopThread.joinable() && std::this_thread::get_id() != m_loopThread.get_id()) {
        m_loopThread.join();
        m_watchdog.join();
    }
}

void Engine::post(std::function<void()> f) { asio::post(m_io, std::move(f)); }

void Engine::runFor(std::chrono::milliseconds d) {
    m_io.restart();
    m_io.run_for(d);
}

// ---- Start-up and close

void Engine::FormCreate() {
    std::error_code ec;
    std::filesystem::create_directories(util::pathFromUtf8(m_options.logsDir), ec); // a failure shows where logs are written
    timer(Timer::SessionInfo).stop();
    lastupdatecount = 0;
    writeGridHeader();
    m_switches.erp = m_c.on(Switch::Erp);
    m_switches.rovur = m_c.on(Switch::Rovur);
    m_switches.telemetry = m_c.on(Switch::Telemetry);
    applyFeedForm();
    for (int f = 0; f < kFeedCount; ++f) ToggleListener(static_cast<Feed>(f));
    timer(Timer::HeartBeat).start();
    timer(Timer::Refresh).start();
    if (m_statusTimer) m_statusTimer->start();
    publish(true);
}

void Engine::FormActivate() {
    if (!m_closed && !InputThread() && m_options.autoStart) connectToiRacing(Origin::Program);
}

void Engine::FormClose() {
    if (m_closed) return;
    m_closed = true;
    for (auto& t : m_timers) t->stop();
    if (m_statusTimer) m_statusTimer->stop();
    m_c.on(Switch::Reconnect) = false;
    m_input->shutdown();
    m_feeds->shutdown();
    for (auto& l : m_listeners) l->shutdown();
    {
        std::lock_guard<std::mutex> g(m_model.lock);
        m_senders->setPublisher(nullptr, false);
    }
    m_broker = std::make_unique<broker::BrokerOutput>(broker::BrokerSettings{}, nullptr);
    releaseMonitorView();
    publish(true);
}

// ---- Controls

void Engine::setSwitch(Switch s, bool on) {
    if (m_c.on(s) == on) return;
    m_c.on(s) = on;
    switch (s) {
    case Switch::Erp:
        m_switches.erp = on;
        ToggleListener(Feed::Erp);
        break;
    case Switch::Rovur:
        m_switches.rovur = on;
        ToggleListener(Feed::Rovur);
        break;
    case Switch::Telemetry:
        m_switches.telemetry = on;
        ToggleListener(Feed::Telemetry);
        break;
    case Switch::ByRank:
        clearResultRows();
        break;
    case Switch::Logging:
        if (auto* t = InputThread()) t->setLogLive(on);
        break;
    case Switch::StandardRMonitor:
    case Switch::Utf8Text:
        applyFeedForm();
        break;
    default:
        break;
    }
    publish();
}

void Engine::attachBroker() {
    // Swapped under the model lock: the input thread publishes crossings through it.
    auto next = std::make_unique<broker::BrokerOutput>(m_brokerSettings, [this](const std::string& l) { debug(l); });
    next->setUtf8(m_c.on(Switch::Utf8Text));
    std::unique_ptr<broker::BrokerOutput> old;
    {
        std::lock_guard<std::mutex> g(m_model.lock);
        m_senders->setPublisher(next->active() ? next.get() : nullptr, m_c.on(Switch::StandardRMonitor));
        old = std::move(m_broker);
        m_broker = std::move(next);
    }
    old.reset(); // its threads end outside the lock
    m_state.brokerEnabled = m_brokerSettings.enabled;
    m_state.brokerState = m_broker->stateText();
}

void Engine::setBrokerEnabled(bool on) {
    if (m_brokerSettings.enabled == on) return;
    m_brokerSettings.enabled = on;
    attachBroker();
    if (on) {
        // The whole picture for the broker's retained state.
        sendRefresh(Origin::Program);
    }
    publish();
}

void Engine::applyFeedForm() {
    // New clients take the form at once; connected ones at the next refresh.
    const bool utf8 = m_c.on(Switch::Utf8Text);
    listener(Feed::Erp).setForm(false, utf8);
    listener(Feed::Telemetry).setForm(false, utf8);
    listener(Feed::Rovur).setForm(m_c.on(Switch::StandardRMonitor), utf8);
    if (m_broker) m_broker->setUtf8(utf8);
    std::lock_guard<std::mutex> g(m_model.lock);
    m_senders->setUtf8(utf8);
    m_senders->setPublisher(m_broker && m_broker->active() ? m_broker.get() : nullptr, m_c.on(Switch::StandardRMonitor));
}

void Engine::setText(Text t, std::string value) { m_c.text(t) = std::move(value); }

void Engine::ToggleListener(Feed f) {
    feeds::FeedListener& l = listener(f);
    const auto i = static_cast<size_t>(f);
    if (l.isListening()) l.close();
    if (m_c.on(kFeedSwitch[i])) {
        std::string error;
        const std::string& port = m_c.text(kPortText[i]);
        if (!l.listen(port, &error)) {
            debug(l.feedName() + " feed off: cannot listen on port " + port + " (" + error + ").");
            // The switch is cleared, and the handler it runs closes what the attempt left open.
            m_c.on(kFeedSwitch[i]) = false;
            if (f == Feed::Erp) m_switches.erp = false;
            if (f == Feed::Rovur) m_switches.rovur = false;
            if (f == Feed::Telemetry) m_switches.telemetry = false;
            l.close();
            m_state.listening[i] = false;
            m_state.port[i] = 0;
            publish(true);
            return;
        }
    }
    m_state.listening[i] = l.isListening();
    m_state.port[i] = l.isListening() ? l.port() : 0;
    // Port 0 asks for any free port: which one it got is what a client needs to know.
    if (l.isListening() && util::trim(m_c.text(kPortText[i])) == "0")
        debug(l.feedName() + " feed listening on port " + std::to_string(l.port()) + " (port 0: a free port).");
    publish();
}

void Engine::connectToiRacing(Origin origin) { m_input->connectToiRacing(origin); }
void Engine::ResetConnection() { m_input->ResetConnection(); }
void Engine::sendRefresh(Origin origin) { m_feeds->sendRefresh(origin); }
void Engine::SendHeartBeat() { m_feeds->SendHeartBeat(); }

void Engine::ResetData() {
    observer().ask(Question::ResetData, [this](bool yes) {
        if (yes) post([this] { m_feeds->sendNewSession(false); });
    });
}

void Engine::StatusBarDblClick() {
    yamlsamples = 0;
    SampleStartTime = m_clock.now();
}

telemetry::TiRacingInputThread* Engine::InputThread() const { return m_input->InputThread(); }

std::shared_ptr<telemetry::BlockSource> Engine::makeBlockSource() const {
    if (!m_options.blockFile.empty()) return telemetry::makeFileImageSource(m_options.blockFile);
    return telemetry::makeSharedMemorySource(m_options.blockName);
}

// ---- Track

void Engine::updateTrackConfiguration() {
    std::lock_guard<std::mutex> g(m_model.lock);
    updateTrackConfigurationLocked();
}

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
    bool corrected = false;
    auto correct = [&](Text t, const std::optional<std::string>& v) {
        if (v && *v != m_c.text(t)) {
            m_c.text(t) = *v;
            corrected = true;
        }
    };
    correct(Text::TimeLines, fix.timeLines);
    correct(Text::PILapDistPct, fix.piLapDistPct);
    correct(Text::POLapDistPct, fix.poLapDistPct);
    m_senders->sendTrack();
    if (corrected) publish(true);
}

// ---- Session monitor

void Engine::parseSessionInfo(const std::string& text) { m_extractor->parse(text, m_c.text(Text::Series)); }

void Engine::releaseMonitorView() { m_monitorSource->release(); }

void Engine::updateSessionInfo() {
    // Step 1: the block and the text. The text is read only once a sample of the block has
    // told which session is current, since it describes every session of the event and
    // the current one is chosen by that number (before it, session 0 would be taken).
    bool numberKnown;
    {
        std::lock_guard<std::mutex> g(m_model.lock);
        numberKnown = m_model.session.SessionNumberKnown;
    }
    const session::SessionTextSource::Poll poll = m_monitorSource->poll(lastupdatecount, numberKnown);
    if (!poll.connected) m_state.labSession = "No Session available.";
    if (poll.text) {
        if (m_c.on(Switch::Logging)) {
            // Said once, until a log is written again.
            std::string error;
            const bool written = session::writeSessionInfoLog(m_options.logsDir, poll.counter, poll.raw, &error);
            if (!written && !m_sessionLogFailing)
                debug("Cannot write the session-information log " + error + "; the text is read all the same.");
            m_sessionLogFailing = !written;
        }
        ++yamlsamples;
        std::string before, after, track;
        size_t cars = 0;
        {
            std::lock_guard<std::mutex> g(m_model.lock);
            before = m_model.session.preamble;
            parseSessionInfo(*poll.text);
            after = m_model.session.preamble;
            track = m_model.session.TrackName;
            cars = model::entryCount(m_model);
            // A car the text no longer has leaves the broker's state.
            if (m_broker->active()) {
                std::vector<int32_t> entries;
                for (size_t i = 0; i < m_model.cars.size(); ++i)
                    if (m_model.cars[i].CarIDX == static_cast<int32_t>(i) && !m_model.cars[i].UserName.empty())
                        entries.push_back(static_cast<int32_t>(i));
                m_broker->keepCars(entries);
            }
        }
        if (after != before && !util::isBlank(after)) {
            debug("Session " + after + " at " + track + ", " + std::to_string(cars) + " cars.");
            // Clients connected before the session (or across a new one) know none of its
            // cars: they get the whole picture now rather than at the next timed refresh.
            sendRefresh(Origin::Program);
        }
    }
    // Steps 2 and 3: state, flags and the top panel.
    if (m_c.on(Switch::UpdateSessionInfo)) {
        session::StateDecoding d;
        session::PanelTexts p;
        std::string name;
        {
            std::lock_guard<std::mutex> g(m_model.lock);
            model::TSessionInfo& s = m_model.session;
            d = session::decodeStateAndFlags(s.SessionState, s.SessionFlag, s.TrackStatus);
            s.TrackStatus = d.trackStatus;
            name = s.Name + " - " + s.SessionType + d.stateText;
            p = session::panelTexts(s);
        }
        // Without a live block the label keeps saying so.
        if (poll.connected) m_state.labSession = name;
        if (d.flagCaption) m_state.labFlag = *d.flagCaption;
        m_state.labTrack = p.labTrack;
        m_state.labWeather = p.labWeather;
        m_state.labTOD = p.labTOD;
        m_state.labElaspsedTime = p.labElaspsedTime;
        m_state.labLaps = p.labLaps;
        m_state.labFuelLevel = p.labFuelLevel;
    }
    // Step 4: the grid, when a front end shows one.
    if (m_c.on(Switch::UpdateDisplays) && m_gridWanted) refreshGrid();
    // Step 5: the telemetry records, paced by this timer; built only when a client reads them.
    if (auto* t = InputThread();
        m_c.on(Switch::Telemetry) && listener(Feed::Telemetry).hasClients() && t && t->IsConnected) {
        std::lock_guard<std::mutex> g(m_model.lock);
        for (size_t i = 0; i < m_model.cars.size(); ++i)
            if (m_model.cars[i].liveRPM > -1.0f) m_senders->sendTelemetry(static_cast<int32_t>(i));
    }
    // Step 6: the rates.
    const double seconds = (m_clock.now() - SampleStartTime) * util::kSecondsPerDay;
    if (auto* t = InputThread(); t && seconds > 0)
        m_state.statusPanel[0] = session::samplePanelText(t->livesamples, t->livemissed, seconds);
    if (seconds > 0) m_state.statusPanel[1] = session::sessionInfoPanelText(yamlsamples, seconds);
    publish();
}

// ---- Grid

void Engine::setGridWanted(bool on) { m_gridWanted = on; }

void Engine::writeGridHeader() {
    static const char* headers[] = {"P",        "Nr",      "Driver",    "Lap",       "LapTime",     "FL",
                                    "FastTime", "Elapsed", "P2P",       "RPM",       "Speed",       "Gear",
                                    "Steer",    "In Pit",  "Elapsed@Line", "Est@Line", "Status",    "EstTime",
                                    "TimeLine", "LapDistance", "liveBL", "liveLTime", "liveBTime",  "liveBL"};
    std::vector<GridCell> cells;
    for (int c = 0; c < 24; ++c) {
        m_grid.setHeader(c, headers[c]);
        cells.push_back({c, 0, headers[c]});
    }
    if (m_gridWanted) observer().gridChanged(cells);
}

void Engine::clearResultRows() {
    std::vector<session::ResultsGrid::Cell> changed;
    m_grid.clearRows(changed);
    applyGridChanges(changed);
}

void Engine::refreshGrid() {
    std::vector<session::ResultsGrid::Cell> changed;
    {
        std::lock_guard<std::mutex> g(m_model.lock);
        m_grid.refresh(m_model, m_c.on(Switch::ByRank), m_c.on(Switch::LapDistance), changed);
    }
    applyGridChanges(changed);
}

void Engine::applyGridChanges(const std::vector<session::ResultsGrid::Cell>& changed) {
    if (!m_gridWanted || changed.empty()) return;
    std::vector<GridCell> cells;
    cells.reserve(changed.size());
    for (const auto& c : changed) cells.push_back({c.col, c.row, m_grid.text(c.col, c.row)});
    observer().gridChanged(cells);
}

// ---- What the engine shows

void Engine::publish(bool controlsChanged) {
    for (int f = 0; f < kFeedCount; ++f) m_state.clients[static_cast<size_t>(f)] = m_listeners[f]->clientCount();
    m_state.inputRunning = InputThread() != nullptr;
    bool changed;
    {
        std::lock_guard<std::mutex> g(m_stateMutex);
        changed = !(m_shown == m_state);
        if (changed) m_shown = m_state;
    }
    if (controlsChanged) observer().controlsChanged(m_c);
    if (changed) observer().stateChanged(m_state);
}

EngineState Engine::state() const {
    std::lock_guard<std::mutex> g(m_stateMutex);
    return m_shown;
}

std::vector<std::string> Engine::debugLines() const {
    std::lock_guard<std::mutex> g(m_stateMutex);
    return {m_debugTail.begin(), m_debugTail.end()};
}

void Engine::debug(const std::string& message) {
    std::string line = util::formatDateTime("h:mm:ss", m_clock.now()) + " " + message;
    {
        std::lock_guard<std::mutex> g(m_stateMutex);
        m_debugTail.push_back(line);
        if (m_debugTail.size() > kDebugLinesKept) m_debugTail.pop_front();
    }
    post([this, line = std::move(line)] { observer().debugLine(line); });
}

std::string Engine::statusLine() const {
    std::string preamble, session, track;
    int32_t lapsToGo = 0;
    double timeToGo = 0;
    size_t cars = 0;
    {
        std::lock_guard<std::mutex> g(m_model.lock);
        preamble = util::trim(m_model.session.preamble);
        session = m_model.session.SessionType;
        track = m_model.session.TrackName;
        lapsToGo = m_model.session.LapsRemain;
        timeToGo = m_model.session.TimeRemain;
        for (const auto& c : m_model.cars) cars += !util::isBlank(c.CarNumber);
    }
    std::string line = "Status: ";
    if (preamble.empty())
        line += "no session";
    else
        // A session over time has unlimited laps (32767): its clock is what is left.
        line += preamble + " " + session + " at " + track + ", " +
                (lapsToGo >= 32767 ? util::FormatElapsedTime(timeToGo, false, 0) + " to go"
                                   : std::to_string(lapsToGo) + " laps to go");
    line += ", " + std::to_string(cars) + " cars; clients eRP " + std::to_string(m_listeners[0]->clientCount()) +
            ", rOVUR " + std::to_string(m_listeners[1]->clientCount()) + ", telemetry " +
            std::to_string(m_listeners[2]->clientCount()) + "; ";
    const double seconds = (m_clock.now() - SampleStartTime) * util::kSecondsPerDay;
    if (auto* t = InputThread(); t && t->IsConnected) {
        const double rate = seconds > 0 ? t->livesamples / seconds : 0;
        line += "input " + util::formatFixed(rate, 1) + " samples/s, " + std::to_string(t->livemissed.load()) + " missed.";
    } else if (InputThread()) {
        line += "input waiting for the simulator.";
    } else {
        line += "input stopped.";
    }
    return line;
}

void Engine::emitStatusLine() { observer().statusLine(statusLine()); }

} // namespace pitwire::engine

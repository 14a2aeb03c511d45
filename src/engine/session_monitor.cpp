#include "engine/session_monitor.h"

#include "session/status_monitor.h"
#include "util/platform.h"
#include "util/strings.h"

namespace pitwire::engine {

// The parse's calls: records through the senders, the rest to the host.
class SessionMonitor::Hooks final : public session::ExtractHooks {
public:
    Hooks(SessionMonitor& m) : m_m(m) {}
    void sendPosition(int32_t c) override { m_m.m_senders.sendPosition(c); }
    void sendCompetitor(int32_t c) override { m_m.m_senders.sendCompetitor(c); }
    void sendClasses() override { m_m.m_senders.sendClasses(); }
    void updateTrackConfiguration() override { m_m.m_host.rebuildTrackLocked(); }
    void showTrackLength(const std::string& t) override { m_m.m_host.showTrackLength(t); }
    void debug(const std::string& line) override { m_m.m_host.debug(line); }

private:
    SessionMonitor& m_m;
};

SessionMonitor::SessionMonitor(Host& host, model::ScoringModel& model, feeds::FeedSenders& senders,
                               const ControlValues& controls, std::shared_ptr<telemetry::BlockSource> source,
                               std::string logsDir, const util::Clock& clock)
    : m_host(host), m_model(model), m_senders(senders), m_c(controls), m_source(std::move(source)),
      m_logsDir(std::move(logsDir)), m_clock(clock), m_hooks(std::make_unique<Hooks>(*this)),
      m_extractor(std::make_unique<session::SessionExtractor>(model, *m_hooks, clock)) {}

SessionMonitor::~SessionMonitor() = default;

InputFigures inputFigures(const telemetry::TiRacingInputThread& t) {
    InputFigures f;
    f.onSignal = t.onSignal;
    f.pollMs = t.sampleInterval;
    f.ticksRead = t.livesamples;
    f.ticksSkipped = t.ticksSkipped;
    f.lateWakes = t.livemissed;
    return f;
}

void SessionMonitor::parseLocked(const std::string& text) {
    m_extractor->parse(text, m_c.text(Text::Series));
}

void SessionMonitor::inputStarted() {
    m_lastupdatecount = -1;
    resetRates();
}

void SessionMonitor::resetRates() {
    m_yamlsamples = 0;
    m_sampleStartTime = m_clock.now();
    const telemetry::TiRacingInputThread* t = m_host.inputThread();
    m_samplesBase = t ? t->livesamples.load() : 0;
    m_missedBase = t ? t->livemissed.load() : 0;
}

int32_t SessionMonitor::samplesCounted() const {
    const telemetry::TiRacingInputThread* t = m_host.inputThread();
    return t ? std::max(0, t->livesamples.load() - m_samplesBase) : 0;
}

int32_t SessionMonitor::missedCounted() const {
    const telemetry::TiRacingInputThread* t = m_host.inputThread();
    return t ? std::max(0, t->livemissed.load() - m_missedBase) : 0;
}

double SessionMonitor::rateSeconds() const {
    return (m_clock.now() - m_sampleStartTime) * util::kSecondsPerDay;
}

void SessionMonitor::step(EngineState& st) {
    const TextRead read = readText(st);
    // The copies of a very large text are freed by now: the allocator gives them back.
    if (read.large) util::releaseFreeMemory();
    decodeState(st, read.connected);
}

SessionMonitor::TextRead SessionMonitor::readText(EngineState& st) {
    // Step 1: the block and the text. The text is read only once a sample of the block has
    // told which session is current, since it describes every session of the event and
    // the current one is chosen by that number (before it, session 0 would be taken).
    bool numberKnown;
    {
        std::lock_guard<std::mutex> g(m_model.lock);
        numberKnown = m_model.session.SessionNumberKnown;
    }
    const telemetry::SessionTextSource::Poll poll = m_source.poll(m_lastupdatecount, numberKnown);
    if (!poll.connected) st.labSession = "No Session available.";
    if (poll.text && poll.startedOver)
        m_host.debug("Session information counter went back from " + std::to_string(poll.previous) + " to " +
                     std::to_string(poll.counter) + ": the simulator started over; its text is read again.");
    if (poll.text) {
        if (m_c.on(Switch::Logging)) {
            // Said once, until a log is written again.
            std::string error;
            const bool written = telemetry::writeSessionInfoLog(m_logsDir, poll.counter, poll.raw, &error);
            if (!written && !m_sessionLogFailing)
                m_host.debug("Cannot write the session-information log " + error +
                             "; the text is read all the same.");
            m_sessionLogFailing = !written;
        }
        ++m_yamlsamples;
        std::string before, after, track;
        size_t cars = 0;
        {
            std::lock_guard<std::mutex> g(m_model.lock);
            before = m_model.session.preamble;
            parseLocked(*poll.text);
            after = m_model.session.preamble;
            track = m_model.session.TrackName;
            cars = model::entryCount(m_model);
            // A car the text no longer has leaves the broker's state.
            std::vector<int32_t> entries;
            for (size_t i = 0; i < m_model.cars.size(); ++i)
                if (m_model.cars[i].CarIDX == static_cast<int32_t>(i) && !m_model.cars[i].UserName.empty())
                    entries.push_back(static_cast<int32_t>(i));
            m_host.keepCars(entries);
            m_host.textRead(poll.counter);
        }
        // Clients connected before the session (or across a new one) know none of its
        // cars: they get the whole picture now rather than at the next timed refresh.
        if (after != before && !util::isBlank(after))
            m_host.sessionStarted("Session " + after + " at " + track + ", " + std::to_string(cars) +
                                  " cars.");
    }
    return {poll.connected, poll.raw.size() > kLargeText};
}

void SessionMonitor::decodeState(EngineState& st, bool connected) {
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
        if (connected) st.labSession = name;
        if (d.flagCaption) st.labFlag = *d.flagCaption;
        st.labTrack = p.labTrack;
        st.labWeather = p.labWeather;
        st.labTOD = p.labTOD;
        st.labElaspsedTime = p.labElaspsedTime;
        st.labLaps = p.labLaps;
        st.labFuelLevel = p.labFuelLevel;
    }
    // Step 4: the grid, when a front end shows one.
    if (m_c.on(Switch::UpdateDisplays)) m_host.refreshGrid();
    // Step 5: the telemetry records, paced by this timer; built only when somebody
    // receives them (a client of the telemetry feed, or the broker).
    telemetry::TiRacingInputThread* t = m_host.inputThread();
    if (t && t->IsConnected) {
        m_telemetryLines.clear();
        {
            std::lock_guard<std::mutex> g(m_model.lock);
            if (m_senders.wantsTelemetry())
                for (size_t i = 0; i < m_model.cars.size(); ++i)
                    if (m_model.cars[i].liveRPM > -1.0f) m_senders.takeTelemetry(static_cast<int32_t>(i), m_telemetryLines);
        }
        // To the feed's clients without the model lock, so the input never waits for them.
        m_senders.sendTelemetryLines(m_telemetryLines);
    }
    // Step 6: the rates.
    const double seconds = rateSeconds();
    if (t && seconds > 0) st.statusPanel[0] = session::samplePanelText(samplesCounted(), missedCounted(), seconds);
    st.input = t ? inputFigures(*t) : InputFigures{};
    if (seconds > 0) st.statusPanel[1] = session::sessionInfoPanelText(m_yamlsamples, seconds);
}

} // namespace pitwire::engine

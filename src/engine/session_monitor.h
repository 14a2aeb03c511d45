#pragma once
// The session status monitor's 100 ms step (tmrSessionInfo): a new version of the
// session-information text is noticed by the block's update counter, logged when Logging
// is on, and parsed into the model; state and flags are decoded into the captions and the
// track status; the results grid is refreshed for a front end that shows it; the
// telemetry records are built for whoever receives them; the sample and session-text
// rates go to the status bar.
//
// Engine loop only. It takes the model lock for each of its steps and calls its host
// with the lock held only where its hooks say so.
#include "engine/control_values.h"
#include "engine/engine_state.h"
#include "feeds/senders.h"
#include "model/scoring_model.h"
#include "session/session_extract.h"
#include "telemetry/block_source.h"
#include "telemetry/input_thread.h"
#include "telemetry/session_text_source.h"
#include "util/clock.h"
#include "util/datetime.h"

#include <memory>
#include <string>
#include <vector>

namespace pitwire::engine {

// What an input thread's counters say since it started.
InputFigures inputFigures(const telemetry::TiRacingInputThread& t);

class SessionMonitor {
public:
    // What the monitor needs of the engine.
    class Host {
    public:
        virtual ~Host() = default;
        virtual telemetry::TiRacingInputThread* inputThread() const = 0;
        // The timing lines rebuilt after the text gave a track length; model lock held.
        virtual void rebuildTrackLocked() = 0;
        // The track length box shows `text`; model lock held (the engine tells its front
        // ends after the parse).
        virtual void showTrackLength(const std::string& text) = 0;
        // The cars of the session after a parse (the broker withdraws the others); model lock held.
        virtual void keepCars(const std::vector<int32_t>& entries) = 0;
        // The text was read into the model (race control's driver changes and incidents);
        // model lock held.
        virtual void textRead(int32_t version) = 0;
        // A new session has been read (`what` says which): clients get the whole picture.
        virtual void sessionStarted(const std::string& what) = 0;
        virtual void refreshGrid() = 0;
        virtual void debug(const std::string& line) = 0;
    };

    SessionMonitor(Host& host, model::ScoringModel& model, feeds::FeedSenders& senders,
                   const ControlValues& controls, std::shared_ptr<telemetry::BlockSource> source,
                   std::string logsDir, const util::Clock& clock);
    ~SessionMonitor();

    // One tick; the captions and panels it decodes go into `state`.
    void step(EngineState& state);

    // Reads a session-information text into the model; the caller holds the model lock.
    void parseLocked(const std::string& text);

    // The input started: every version is read again, and the rates count from now.
    void inputStarted();
    // The next tick reads the text again (Reset Connection).
    void rereadText() { m_lastupdatecount = 0; }
    // The rates count from now (the status bar's double-click).
    void resetRates();
    // The monitor's view of the block is let go (Stop, close).
    void release() { m_source.release(); }

    int32_t lastUpdateCount() const { return m_lastupdatecount; }
    void setLastUpdateCount(int32_t n) { m_lastupdatecount = n; }
    int32_t textsRead() const { return m_yamlsamples; }
    // Seconds since the rates began to count.
    double rateSeconds() const;
    // The input's samples and late attempts since the rates began to count (0 without an
    // input): what the rates are made of.
    int32_t samplesCounted() const;
    int32_t missedCounted() const;

private:
    class Hooks;
    struct TextRead {
        bool connected; // a view of a live block is held
        bool large;     // a text larger than kLargeText was read
    };
    static constexpr size_t kLargeText = 1u << 20;
    // Step 1 (the text), then steps 2 to 6.
    TextRead readText(EngineState& st);
    void decodeState(EngineState& st, bool connected);
    Host& m_host;
    model::ScoringModel& m_model;
    feeds::FeedSenders& m_senders;
    std::vector<std::string> m_telemetryLines; // a tick's telemetry records, reused
    const ControlValues& m_c;
    telemetry::SessionTextSource m_source;
    std::string m_logsDir;
    const util::Clock& m_clock;
    std::unique_ptr<Hooks> m_hooks;
    std::unique_ptr<session::SessionExtractor> m_extractor;

    int32_t m_lastupdatecount = 0; // update counter of the last session text parsed
    int32_t m_yamlsamples = 0;     // session texts parsed since m_sampleStartTime
    util::TDateTime m_sampleStartTime = 0;
    // The input's own counts when the rates began to count: an input that ran before a
    // double-click has samples the new period must not divide by its few seconds.
    int32_t m_samplesBase = 0, m_missedBase = 0;
    bool m_sessionLogFailing = false; // the last session-information log could not be written
};

} // namespace pitwire::engine

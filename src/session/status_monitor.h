#pragma once
// The session status monitor's parts that hold no Qt: its own view of the block, the
// new-version test by the update counter, the session-information log, and the texts of
// the top panel and the status bar from the model.
#include "model/scoring_model.h"
#include "telemetry/block_source.h"
#include "util/clock.h"

#include <memory>
#include <optional>
#include <string>

namespace pitwire::session {

class SessionTextSource {
public:
    explicit SessionTextSource(std::shared_ptr<telemetry::BlockSource> source);

    struct Poll {
        bool connected = false;          // a view of a live block is held
        std::optional<std::string> text; // a new version (UTF-8), when the counter moved
        int32_t counter = 0;
        std::string raw;                 // the same text as the block holds it (Windows-1252)
    };
    // One tick of the monitor's first step: with a live view, a counter above
    // lastupdatecount gives the text of that version (read up to its first NUL, never
    // beyond the view) and moves lastupdatecount; without one, the view is released and
    // taken again, and the text is read on the next tick. With readText false the view is
    // kept or taken as usual but no version is read (it waits for a later tick).
    Poll poll(int32_t& lastupdatecount, bool readText = true);
    void release();
    bool holdsView() const { return m_view != nullptr; }

private:
    std::shared_ptr<telemetry::BlockSource> m_source;
    std::unique_ptr<telemetry::BlockHandle> m_handle;
    std::unique_ptr<telemetry::MappedView> m_view;
};

// Writes one version of the text to "sessioninfo_<counter>.txt" in the logs folder;
// false with a reason when it cannot.
bool writeSessionInfoLog(const std::string& logsDir, int32_t counter, const std::string& raw, std::string* error);

// The session label's state part and the track status for a session state and flags.
struct StateDecoding {
    std::string stateText;          // appended to "Name - SessionType"
    std::string trackStatus;        // new TrackStatus
    std::optional<std::string> flagCaption; // set only in the racing state
};
StateDecoding decodeStateAndFlags(int state, int32_t flags, const std::string& currentTrackStatus);

struct PanelTexts {
    std::string labTrack, labWeather, labTOD, labElaspsedTime, labLaps, labFuelLevel;
};
PanelTexts panelTexts(const model::TSessionInfo& s);

// Status bar panels 0 and 1 (empty when not shown this tick).
std::string samplePanelText(int32_t livesamples, int32_t livemissed, double seconds);
std::string sessionInfoPanelText(int32_t yamlsamples, double seconds);

} // namespace pitwire::session

#pragma once
// The session status monitor's decoding: the session state and flags into the track
// status and the session label, and the texts of the top panel and the status bar from
// the model. (Its view of the block and its log are telemetry/session_text_source.h.)
#include "model/scoring_model.h"
#include "util/clock.h"

#include <memory>
#include <optional>
#include <string>

namespace pitwire::session {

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

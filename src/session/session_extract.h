#pragma once
// Session-information extraction: the reader's events into the model. The weekend (track
// name, place, type, length, date), the current session (the entry whose number is the
// live SessionNumber), its official results, the qualifying results and the driver
// entries; the standings indexes, the class list and the session preamble.
//
// Runs on the engine loop with the model lock held. Calls into the feeds (position and
// competitor records at the end of an entry, the class list when a class is new) and the
// timing-line rebuild (after each track length) go through ExtractHooks.
#include "model/scoring_model.h"
#include "util/clock.h"

#include <string>
#include <string_view>

namespace pitwire::session {

class ExtractHooks {
public:
    virtual ~ExtractHooks() = default;
    virtual void sendPosition(int32_t /*carIdx*/) {}
    virtual void sendCompetitor(int32_t /*carIdx*/) {}
    virtual void sendClasses() {}
    // After every "TrackLength" pair, also when its number could not be read.
    virtual void updateTrackConfiguration() {}
    // The track length in miles for display, in general number format.
    virtual void showTrackLength(const std::string& /*text*/) {}
    // A line for the debug memo.
    virtual void debug(const std::string& /*line*/) {}
};

// Largest car index and results position taken from a text; larger ones would grow the
// tables without bound and are ignored with a debug line.
constexpr int32_t kMaxCarIndex = 255;
constexpr int32_t kMaxPosition = 1000;

struct ParseSummary {
    int knownPairs = 0;     // pairs under the paths the extraction knows
    bool preambleBuilt = false;
};

class SessionExtractor {
public:
    SessionExtractor(model::ScoringModel& model, ExtractHooks& hooks, const util::Clock& clock = util::systemClock());

    // parseSessionInfo: reads the whole text into the model; series is the text of the
    // series box. A text with no pair under the known paths leaves the model as it was
    // and says so once in the debug memo.
    ParseSummary parse(std::string_view text, std::string_view series);

    // Index of a class short name in ClassList (1-based), appended (and the class list
    // sent) when new.
    int32_t getClassIndex(const std::string& name);

private:
    model::ScoringModel& m_model;
    ExtractHooks& m_hooks;
    const util::Clock& m_clock;
    bool m_reportedUnreadable = false;
};

// Track type code of the simulator's track type text: "O", "SC", "RC" or "I".
std::string trackTypeCode(std::string_view value);
// Session type name: "Qualifying", "Race", "Practice" or the value as it stands.
std::string sessionTypeName(std::string_view value);
// A team or class name cleaned for the feeds.
std::string cleanName(std::string_view value);

} // namespace pitwire::session

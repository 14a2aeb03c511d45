#pragma once
// The files of a session's results, in a "results" folder beside the logs, named by the
// session's id and number (`<id>_<number>`): the classification as JSON (the document of
// GET /api/results/N), as CSV (one line a car) and as a printable HTML page (the
// classification by class, the fastest laps, the pit stops and the penalties), every car's
// every lap (CSV) and race control's log of the session (CSV, as RaceControl writes it).
#include "racelog/race_event.h"
#include "results/classification.h"
#include "results/session_record.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace pitwire::engine {

// One row per file: its key in the console's address, its name and its media type.
struct ResultsFileKind {
    const char* key;      // "json", "csv", "html", "laps", "racecontrol"
    const char* prefix;   // the name is prefix + "<id>_<number>" + suffix
    const char* suffix;
    const char* mediaType;
};
const std::array<ResultsFileKind, 5>& resultsFileKinds();
const ResultsFileKind* resultsFileKind(std::string_view key);
std::string resultsFileName(const ResultsFileKind& kind, const results::SessionMeta& session);

// Each file's text, in the order of resultsFileKinds().
std::array<std::string, 5> resultsFileTexts(const results::Classification& c, const std::vector<results::LapTime>& laps,
                                            const std::vector<racelog::RaceEvent>& events);

} // namespace pitwire::engine

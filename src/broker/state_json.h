#pragma once
// The session's state and events as JSON documents for the broker's subscribers and the
// console's pages and API (overlays and dashboards read JSON, not record lines). Model
// values in, one UTF-8 document out; times in seconds, lengths in miles, speeds in mph; a
// value that is not known is null. The fields are written down in docs/BROKER.md and
// docs/CONSOLE.md. Written with nlohmann-json, the program's one JSON writer; keys keep
// the order given here.
#include "model/scoring_model.h"
#include "model/views.h"
#include "racelog/race_event.h"
#include "results/classification.h"

#include <nlohmann/json.hpp>

#include <string>

namespace pitwire::broker {

using Json = nlohmann::ordered_json;

Json crossingDoc(int32_t carIdx, const model::TCarInfo& car, const model::TSessionInfo& s, double lapSeconds);
// A car's and the session's documents, from what a front end is shown of them.
Json competitorDoc(const model::CarView& car);
Json positionDoc(const model::CarView& car);
Json sessionDoc(const model::SessionView& s);
Json heartbeatDoc(const model::SessionView& s);
// One event of race control's log (docs/EVENTS.md).
Json eventDoc(const racelog::RaceEvent& e);
// A session's classification (docs/RESULTS.md).
Json resultsDoc(const results::Classification& c);

// The documents as text, from the model's records.
std::string crossingJson(int32_t carIdx, const model::TCarInfo& car, const model::TSessionInfo& s, double lapSeconds);
std::string competitorJson(int32_t carIdx, const model::TCarInfo& car);
std::string positionJson(int32_t carIdx, const model::TCarInfo& car, int32_t classPosition);
std::string sessionJson(const model::ScoringModel& m);
std::string heartbeatJson(const model::TSessionInfo& s);

// A number as the documents give it: rounded to 4 decimals, an integral value without a
// fraction, NaN and infinities null.
Json jsonNumber(double v);
// Seconds from the model's 1/10000 s; negative (or, with zeroIsNone, zero) is null.
Json jsonSeconds(int32_t tenThousandths, bool zeroIsNone);
// One document as text (UTF-8; a byte that is not UTF-8 becomes U+FFFD).
std::string dump(const Json& doc);

} // namespace pitwire::broker

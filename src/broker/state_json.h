#pragma once
// The session's state and events as JSON documents for the broker's subscribers (overlays
// and dashboards read JSON, not record lines). Model values in, one UTF-8 document out;
// times in seconds, lengths in miles, speeds in mph; a value that is not known is null. The
// fields are written down in docs/BROKER.md.
#include "model/scoring_model.h"

#include <string>

namespace pitwire::broker {

std::string crossingJson(int32_t carIdx, const model::TCarInfo& car, const model::TSessionInfo& s, double lapSeconds);
std::string competitorJson(int32_t carIdx, const model::TCarInfo& car);
std::string positionJson(int32_t carIdx, const model::TCarInfo& car);
std::string sessionJson(const model::ScoringModel& m);
std::string heartbeatJson(const model::TSessionInfo& s);

// A JSON string literal of a UTF-8 text (quotes included).
std::string jsonString(const std::string& s);
// A JSON number; NaN and infinities are null.
std::string jsonNumber(double v);

} // namespace pitwire::broker

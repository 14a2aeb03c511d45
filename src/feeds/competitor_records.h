#pragma once
// Competitor and class records: eRP "$E¦U¦", rOVUR "$A" and "$COMP", rOVUR "$C".
#include "model/scoring_model.h"

#include <string>

namespace pitwire::feeds {

std::string erpCompetitor(int32_t carIdx, const model::TCarInfo& car, const std::string& preamble);
std::string rovurCompetitor(int32_t carIdx, const model::TCarInfo& car);
// The same in the standard RMonitor form: $A,"regnum","number",transponder,"first","last",
// "nationality",class (seven fields; no nationality is known, the team stays on $COMP).
std::string rovurCompetitorStandard(int32_t carIdx, const model::TCarInfo& car);
std::string rovurComp(const model::TCarInfo& car);
std::string classRecord(int32_t index, const std::string& className);

} // namespace pitwire::feeds

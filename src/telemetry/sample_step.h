#pragma once
// One sample step: the session values and every car's live values of a copied sample
// into the model, the new-session event, liveTimestamp, and the crossing detection of
// every car whose estimated lap time moved. The caller holds the model lock.
#include "model/scoring_model.h"
#include "telemetry/block_reader.h"
#include "telemetry/crossing.h"
#include "telemetry/sample_bindings.h"
#include "util/clock.h"

#include <functional>
#include <vector>

namespace pitwire::telemetry {

class SampleStep {
public:
    // Reads the sample the reader holds into the model (its lock held by the caller).
    void run(const BlockReader& r, const SampleBindings& b, model::ScoringModel& model, const util::Clock& clock,
             const CrossingHandler& onCrossing, const std::function<void()>& onNewSession);

private:
    QuietSteps m_quiet;
};

} // namespace pitwire::telemetry

#pragma once
// Engines in tests: options in a folder of the test's own, feeds on free ports, and
// waiting while the test thread drives the engine's loop.
#include "engine/engine.h"
#include "test_dirs.h"

#include <chrono>
#include <string>

namespace pitwire::test {

inline engine::EngineOptions engineOptions(const std::string& dir, const std::string& block) {
    engine::EngineOptions o;
    o.programPath = dir + "/pitwire";
    o.blockName = block;
    o.autoStart = false;
    return o;
}

// The controls with every feed on a free port and an empty series name (preamble "X").
inline engine::ControlValues quietControls() {
    engine::ControlValues c;
    c.text(engine::Text::ErpPort) = "0";
    c.text(engine::Text::RovurPort) = "0";
    c.text(engine::Text::TelemetryPort) = "0";
    c.text(engine::Text::Series) = "";
    return c;
}

// Drives the engine's loop on this thread until pred() holds or the time is up.
template <class Pred>
bool runUntil(engine::Engine& e, Pred pred, int timeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        e.runFor(std::chrono::milliseconds(2));
    }
    return true;
}

inline bool debugContains(const engine::Engine& e, const std::string& text) {
    for (const auto& l : e.debugLines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

} // namespace pitwire::test

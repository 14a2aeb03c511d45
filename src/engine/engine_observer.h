#pragma once
// How a front end hears from the engine. Every call runs on the engine's loop thread; a
// front end with a thread of its own (the window) copies what it is given and hands it to
// that thread. A call must not wait for the engine's loop (it is that loop).
#include "engine/control_values.h"
#include "engine/engine_state.h"

#include <functional>
#include <string>
#include <vector>

namespace pitwire::engine {

// The Yes/No questions the engine asks an operator.
enum class Question {
    DisableReconnect, // "Disconnected. Disable autoreconnect?" (Stop pressed with Reconnect on)
    ResetData,        // "WARNING: Send Reset Session to all clients? ..."
};
const char* questionText(Question q);

struct GridCell {
    int col, row;
    std::string text;
};

class EngineObserver {
public:
    virtual ~EngineObserver() = default;
    // Captions and status changed; `state` is the engine's current state.
    virtual void stateChanged(const EngineState& /*state*/) {}
    // The engine changed control values itself (a switch cleared, a track box corrected,
    // the track length shown, Reconnect cleared); `values` are all of them now.
    virtual void controlsChanged(const ControlValues& /*values*/) {}
    // A time-stamped debug line ("h:mm:ss text"), in the order they were made.
    virtual void debugLine(const std::string& /*line*/) {}
    // Cells of the results grid whose text changed.
    virtual void gridChanged(const std::vector<GridCell>& /*cells*/) {}
    // The refresh asks the grid's columns to be fitted to their texts (AutoSize Grid on).
    virtual void autoSizeGrid() {}
    // A periodic status line for an operator watching a console (headless).
    virtual void statusLine(const std::string& /*line*/) {}
    // A question; answer(yes) may be called later, from any thread. The default says No.
    virtual void ask(Question /*q*/, std::function<void(bool yes)> answer) { answer(false); }
};

} // namespace pitwire::engine

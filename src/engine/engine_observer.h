#pragma once
// How a front end hears from the engine. A front end may register any number of
// observers (FrontEnd::addObserver); each hears every change, in the order it was made.
//
// Every call runs on the engine loop, never with the model lock held. A call must not
// block or wait for the loop (it is that loop): a front end with a thread of its own (the
// window) copies what it is given and hands it to that thread; the console encodes it and
// queues it for its pages.
#include "engine/control_values.h"
#include "engine/engine_state.h"
#include "racelog/race_event.h"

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

// Who answers a question that a command raised: called on the engine loop; answer(yes) may
// be called later, from any thread, at most once. An empty asker is answered No.
using Asker = std::function<void(Question q, std::function<void(bool yes)> answer)>;

struct GridCell {
    int col, row;
    std::string text;
    bool operator==(const GridCell&) const = default;
};

// A car crossed a timing line or pit road (as the feeds report it).
struct CrossingEvent {
    int32_t car = 0;          // car index
    int32_t position = 0;     // the car's official position then
    int32_t laps = 0;         // laps it had completed then (official results)
    double gapToLeader = -1;  // seconds behind the leader then (< 0: not known)
    std::string number;       // the car's number
    int32_t line = 0;         // timing-line index (0: start/finish); -1 for a pit-road event
    std::string label;        // the line's name ("SFT", "PI", ...)
    double sessionTime = 0;   // interpolated session time at the line, seconds
    double lapSeconds = -1;   // the lap it completed (start/finish only), seconds; < 0: none
    bool onPitRoad = false;
    int32_t session = 0;      // the simulator's session number it happened in
};

// Everything a front end shows, at the moment it begins to observe.
struct EngineSnapshot {
    EngineState state;
    ControlValues controls;
    std::vector<std::string> debugLines; // the newest last
    std::vector<GridCell> grid;          // every cell that holds a text, header row included
};

class EngineObserver {
public:
    virtual ~EngineObserver() = default;
    // The observer has been added; what it shows begins here, every later call is a change.
    virtual void attached(const EngineSnapshot& /*now*/) {}
    // Captions and status changed; `state` is the engine's current state.
    virtual void stateChanged(const EngineState& /*state*/) {}
    // Control values changed (by a front end, or by the engine itself: a switch cleared, a
    // track box corrected, the track length shown, Reconnect cleared); `values` are all of
    // them now.
    virtual void controlsChanged(const ControlValues& /*values*/) {}
    // A time-stamped debug line ("h:mm:ss text"), in the order they were made.
    virtual void debugLine(const std::string& /*line*/) {}
    // Cells of the results grid whose text changed.
    virtual void gridChanged(const std::vector<GridCell>& /*cells*/) {}
    // The refresh asks the grid's columns to be fitted to their texts (AutoSize Grid on).
    virtual void autoSizeGrid() {}
    // What a command did, or why it was refused (`refused`), in a line for the operator;
    // the debug memo has it too.
    virtual void notice(const std::string& /*text*/, bool /*refused*/) {}
    // A periodic status line for an operator watching a console (headless).
    virtual void statusLine(const std::string& /*line*/) {}
    // Crossings, in the order the cars made them, a batch at a time; only for observers
    // that want them (asked once, as the observer is added).
    virtual bool wantsCrossings() const { return false; }
    virtual void crossings(const std::vector<CrossingEvent>& /*events*/) {}
    // The session was resumed from its state file after a restart (to those that watch
    // crossings): the crossings its views are made from, in the order they happened, before
    // any crossing of this run. Race control's log holds the session's events again.
    virtual void resumed(const std::vector<CrossingEvent>& /*crossings*/) {}
    // An event of race control's log begun, updated, ended or marked, in the order of the
    // log's changes.
    virtual void raceEvent(const racelog::RaceEvent& /*event*/) {}
    // The close sequence has run: a front end whose own work runs on the loop ends it now,
    // so the loop can end.
    virtual void closing() {}
};

} // namespace pitwire::engine

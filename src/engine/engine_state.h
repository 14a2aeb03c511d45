#pragma once
// What the engine shows: the captions of the top panel, the Start button, the status bar
// panels and the feed switches, and a few facts a front end needs to enable its controls.
// The engine publishes a copy whenever any of it changes (EngineObserver::stateChanged).
// Loop only (the engine's working copy); front ends get copies.
#include "feeds/feed_table.h"

#include <array>
#include <cstdint>
#include <string>

namespace pitwire::engine {

// The three feeds, in the order their listeners open (the feed table's rows).
using Feed = feeds::FeedId;
using feeds::kFeedCount;

// The input's counts since it started, as the heartbeat last read them.
struct InputFigures {
    bool onSignal = false;    // woken by the simulator's tick signal; else polling
    int32_t pollMs = 0;       // the polling pace (the refresh interval)
    int32_t ticksRead = 0;    // new ticks copied from the block
    int32_t ticksSkipped = 0; // ticks the input never read (gaps in the tick count)
    int32_t lateWakes = 0;    // reads that began later than the pace allows

    bool operator==(const InputFigures&) const = default;
};

struct EngineState {
    std::string btnConnect = "Start"; // "Start", "Abort", "Stop", "Waiting", "Reconnecting"
    bool inputRunning = false;         // an input thread exists
    bool timeLinesEditable = true;     // "# Timelines" may be edited (input stopped)
    std::string labTrack = "Track", labSession = "Session Information", labTOD = "TOD",
                labElaspsedTime = "ElapsedTime", labLaps = "Laps", labWeather = "Weather", labFlag = "Flag",
                labFuelLevel = "FUEL LEVEL";
    std::array<std::string, 3> statusPanel{"0", "0", ""};
    InputFigures input; // while an input runs
    // Captions of ckeRP, ckeRMON and ckTelemetry (by Feed), with client counts once the
    // heartbeat has run.
    std::array<std::string, kFeedCount> feedCaption{feeds::kFeeds[0].caption, feeds::kFeeds[1].caption,
                                                     feeds::kFeeds[2].caption};
    std::array<int, kFeedCount> clients{0, 0, 0};
    std::array<int, kFeedCount> closedForNotReading{0, 0, 0}; // since the start: clients closed for their unsent bytes
    std::array<bool, kFeedCount> listening{false, false, false};
    std::array<uint16_t, kFeedCount> port{0, 0, 0}; // the port listened on, 0 while closed
    std::array<std::string, kFeedCount> offBecause{}; // switched on but not listening: why ("port in use")
    bool brokerEnabled = false;
    std::string brokerState = "off"; // "off", "connecting", "connected" or the last error
    std::string consoleState = "off"; // the console's address and viewers, or why it is off

    bool operator==(const EngineState&) const = default;
};

} // namespace pitwire::engine

#pragma once
// The status line a headless run prints every 10 s: session, laps or time to go, cars,
// clients per feed, the input's state and rate. A pure function of the facts the engine
// gathers on its loop.
#include "engine/engine_state.h"
#include "feeds/feed_table.h"

#include <array>
#include <cstdint>
#include <string>

namespace pitwire::engine {

struct StatusFacts {
    std::string preamble; // blank: no session
    std::string sessionType, trackName;
    int32_t lapsToGo = 0;
    double timeToGo = 0; // seconds
    int cars = 0;        // numbered race cars
    int paceCars = 0;    // numbered pace or safety cars
    std::array<int, feeds::kFeedCount> clients{};
    std::array<int, feeds::kFeedCount> closedForNotReading{}; // since the start
    // Per feed: empty while it listens; "" and off = true when switched off; else why not.
    std::array<bool, feeds::kFeedCount> off{};
    std::array<std::string, feeds::kFeedCount> offBecause{};
    enum class Input { Stopped, Waiting, Sampling } input = Input::Stopped;
    double samplesPerSecond = 0; // over the last status line's interval
    InputFigures figures;        // since the input started
};

std::string statusLine(const StatusFacts& f);
// How the input is woken: "on the simulator's signal" or "polling every 8 ms".
std::string inputPacing(const InputFigures& f);

} // namespace pitwire::engine

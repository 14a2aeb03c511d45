/*
 * Builds one line of text from a snapshot of facts, appending in a fixed order: session, cars,
 * clients per feed, input. statusLine reads only its argument and the constant feed table, and it
 * asks inputPacing for wording only while the input is sampling. The text stays on one line and
 * ends with a full stop whichever input state is set.
 */
#include "engine/status_line.h"

#include "util/korrin_utils.h"
#include "util/number_format.h"

namespace pitwire::engine {

std::string inputPacing(const InputFigures& f) {
    return f.onSignal ? "on the simulator's signal" : "polling every " + std::to_string(f.pollMs) + " ms";
}

std::string statusLine(const StatusFacts& f) {
    std::string line = "Status: ";
    if (f.preamble.empty())
        line += "no session";
    else
        // A session over time has unlimited laps (32767): its clock is what is left.
        line += f.preamble + " " + f.sessionType + " at " + f.trackName + ", " +
                (f.lapsToGo >= 32767 ? util::FormatElapsedTime(f.timeToGo, false, 0) + " to go"
                                     : std::to_string(f.lapsToGo) + " laps to go");
    line += ", " + std::to_string(f.cars) + (f.cars == 1 ? " car" : " cars");
    if (f.paceCars == 1) line += " + pace car";
    if (f.paceCars > 1) line += " + " + std::to_string(f.paceCars) + " pace cars";
    line += "; clients";
    for (const feeds::FeedRow& r : feeds::kFeeds) {
        // The arrays in StatusFacts are indexed by the feed's id, not by the row's place in the
        // table.
        const auto i = static_cast<size_t>(r.id);
        // The address comparison finds the first row, so r must stay a reference; a copy would
        // never match.
        line += std::string(&r == &feeds::kFeeds[0] ? " " : ", ") + r.statusName + " ";
        if (f.off[i])
            line += f.offBecause[i].empty() ? "off" : "off (" + f.offBecause[i] + ")";
        else
            line += std::to_string(f.clients[i]);
        // Added for a feed that is off as well, since the count runs from the start.
        if (f.closedForNotReading[i] > 0) line += " (" + std::to_string(f.closedForNotReading[i]) + " closed for not reading)";
    }
    line += "; ";
    switch (f.input) {
    case StatusFacts::Input::Sampling:
        line += "input " + util::formatFixed(f.samplesPerSecond, 1) + " samples/s " + inputPacing(f.figures) + ", " +
                std::to_string(f.figures.ticksRead) + " ticks read, " + std::to_string(f.figures.ticksSkipped) +
                " skipped, " + std::to_string(f.figures.lateWakes) + " late wakes.";
        break;
    case StatusFacts::Input::Waiting:
        line += "input waiting for the simulator.";
        break;
    case StatusFacts::Input::Stopped:
        line += "input stopped.";
        break;
    }
    return line;
}

} // namespace pitwire::engine

#pragma once
// A disk telemetry file (.ibt) as the simulator writes one: the block's header and variable
// catalogue (with the disk-only variables: Lat, Lon, Alt), the disk sub-header, the session
// text, then one sample a tick. docs/SIMULATOR.md gives the layout.
#include "world.h"

#include <string>

namespace pitwire::sim {

// Runs the world from its start and writes every tick from the player's car's (car 0's)
// first lap on until a second after it has completed `laps` laps; the message of what went
// wrong, or empty.
std::string writeIbt(World& world, const std::string& path, int laps = 1);

// The track's curve as the file's positions come from (the ground truth of an import):
// "fraction,east,north" at n equal steps of the lap fraction, metres from the track's middle.
bool writeTrackTruth(const std::string& path, double trackMiles, int n = 400);

} // namespace pitwire::sim

#pragma once
// The engine alone, without any toolkit: debug lines and a status line every 10 s on
// standard output, the settings file ("pitwire.ini" beside the program, the one the window
// keeps) read and never rewritten, the input kept running by itself, and the close
// sequence on every way of ending (see util/shutdown_signals.h).
#include "engine/engine.h"

#include <ostream>

namespace pitwire::headless {

// Runs until a shutdown signal; returns the exit code.
int runHeadless(engine::EngineOptions options, std::ostream& out);

} // namespace pitwire::headless

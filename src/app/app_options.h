#pragma once
// Where the program finds its block, settings and logs; from the command line, with the
// defaults beside the program.
#include <string>

namespace pitwire::app {

struct AppOptions {
    std::string programPath;   // the executable; the settings file and logs folder lie beside it
    std::string settingsPath;  // default: programPath with the extension ".ini"
    std::string logsDir;       // default: "logfiles" beside the program
    std::string blockName;     // shared-memory name of the simulator's block
    std::string blockFile;     // a captured image instead of the live block
    bool headless = false;     // offscreen window; debug lines also to standard output
    bool autoStart = true;     // start the input at the first activation
};

// Fills the defaults that depend on the program's path.
AppOptions withDefaults(AppOptions o);

} // namespace pitwire::app

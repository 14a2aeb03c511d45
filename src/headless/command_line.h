#pragma once
// The programs' command line: where the block, the settings file and the logs are.
#include "console/console_server.h"
#include "engine/front_end.h"

#include <string>
#include <vector>

namespace pitwire::headless {

struct CommandLine {
    engine::EngineOptions options;
    console::ConsoleOptions console; // --console PORT, --no-console
    bool headless = false; // --headless (the window's program)
    bool version = false;
    bool help = false;
    std::string error;     // set when the line cannot be used
};

// withHeadlessFlag: the window's program, which also takes --headless and skips the
// toolkit's own options.
CommandLine parseCommandLine(const std::vector<std::string>& args, bool withHeadlessFlag);
std::string usage(const std::string& program, bool withHeadlessFlag);

} // namespace pitwire::headless

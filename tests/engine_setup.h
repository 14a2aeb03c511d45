#pragma once
// An engine in a folder of its own, for the tests and the benchmarks alike: its options
// (the settings file and logs in that folder, its own block, no input until asked) and its
// controls (every feed on a free port, an empty series name: preamble "X").
#include "engine/front_end.h"

#include <filesystem>
#include <string>

namespace pitwire::test {

inline engine::EngineOptions engineOptions(const std::string& dir, const std::string& block) {
    engine::EngineOptions o;
    o.programPath = dir + "/pitwire";
    o.blockName = block;
    o.autoStart = false;
    return o;
}

// The same in a folder of the system's temporary one, for the programs that have no test
// folder (the benchmarks); the block is named after it.
inline engine::EngineOptions engineOptionsInTemp(const std::string& name) {
    const std::string dir = (std::filesystem::temp_directory_path() / name).string();
    std::filesystem::create_directories(dir);
    return engineOptions(dir, "pw_" + name);
}

inline engine::ControlValues quietControls() {
    engine::ControlValues c;
    c.text(engine::Text::ErpPort) = "0";
    c.text(engine::Text::RovurPort) = "0";
    c.text(engine::Text::TelemetryPort) = "0";
    c.text(engine::Text::Series) = "";
    return c;
}

} // namespace pitwire::test

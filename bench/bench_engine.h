#pragma once
// Engine options for benchmarks: a folder of their own, the feeds on free ports.
#include "engine/engine.h"

#include <filesystem>
#include <string>

namespace pitwire::bench {

inline engine::EngineOptions benchOptions(const std::string& name) {
    const std::string dir = (std::filesystem::temp_directory_path() / name).string();
    std::filesystem::create_directories(dir);
    engine::EngineOptions o;
    o.programPath = dir + "/pitwire";
    o.blockName = "pw_" + name;
    o.autoStart = false;
    return o;
}

inline engine::ControlValues benchControls() {
    engine::ControlValues c;
    c.text(engine::Text::ErpPort) = "0";
    c.text(engine::Text::RovurPort) = "0";
    c.text(engine::Text::TelemetryPort) = "0";
    return c;
}

} // namespace pitwire::bench

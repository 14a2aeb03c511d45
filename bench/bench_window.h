#pragma once
// The window for benchmarks: offscreen, its feeds on free ports, no input started.
#include "app/main_window.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace pitwire::bench {

inline app::AppOptions benchWindowOptions(const std::string& name) {
    const std::string dir = (std::filesystem::temp_directory_path() / name).string();
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/pitwire.ini") << "[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\n";
    app::AppOptions o;
    o.programPath = dir + "/pitwire";
    o.blockName = "pw_" + name;
    o.autoStart = false;
    return o;
}

} // namespace pitwire::bench

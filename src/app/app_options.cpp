/*
 * Fills only the options left empty; the program path comes first because the settings and logs
 * defaults are derived from it.
 */
#include "app/app_options.h"

#include "telemetry/block_layout.h"
#include "util/korrin_utils.h"

#include <filesystem>

namespace pitwire::app {

AppOptions withDefaults(AppOptions o) {
    namespace fs = std::filesystem;
    if (o.programPath.empty()) o.programPath = util::currentExecutablePath();
    const fs::path prog(o.programPath);
    // The program tools/pitwire.exe gets tools/pitwire.ini.
    if (o.settingsPath.empty()) o.settingsPath = fs::path(prog).replace_extension(".ini").string();
    if (o.logsDir.empty()) o.logsDir = (prog.parent_path() / "logfiles").string();
    if (o.blockName.empty()) o.blockName = telemetry::layout::kDefaultBlockName;
    return o;
}

} // namespace pitwire::app

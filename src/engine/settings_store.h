#pragma once
// The settings file's one writer. Every front end's changes reach the file through the
// engine, which stores what it accepted when it accepted it: a refused change is never
// stored, a corrected one is stored as corrected, and a front end never writes the file
// itself (so a window closing after a change made in a browser cannot undo it). Each store
// reads the file afresh and replaces it in one step (util::IniFile::save), so the keys of
// other programs and a hand edit made meanwhile are kept, and a crash never leaves half a
// file.
//
// Engine loop only.
#include "engine/control_values.h"
#include "util/ini_file.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pitwire::engine {

class SettingsStore {
public:
    // say: a line for the debug memo when a store fails.
    SettingsStore(std::string path, std::function<void(const std::string&)> say);

    // A control's value, under its key. A timer is never stored here (its interval is the
    // file's or the window's own).
    void storeSwitch(Switch s, bool on);
    void storeText(Text t, const std::string& value);
    // The window's own state (its placement, fonts, timer intervals, in its order), then
    // every control's value as `values` give them. Returns why it could not be stored.
    std::optional<std::string> storeWindowState(const std::vector<util::IniFile::Entry>& window,
                                                const ControlValues& values);

    const std::string& path() const { return m_path; }

private:
    std::optional<std::string> store(const std::function<void(util::IniFile&)>& edit);

    std::string m_path;
    std::function<void(const std::string&)> m_say;
    std::string m_lastError; // said once until a store succeeds
};

} // namespace pitwire::engine

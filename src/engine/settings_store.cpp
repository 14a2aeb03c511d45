#include "engine/settings_store.h"

#include "util/strings.h"

namespace pitwire::engine {

SettingsStore::SettingsStore(std::string path, std::function<void(const std::string&)> say)
    : m_path(std::move(path)), m_say(std::move(say)) {}

std::optional<std::string> SettingsStore::store(const std::function<void(util::IniFile&)>& edit) {
    util::IniFile file(m_path);
    if (file.problem() == util::IniFile::ReadProblem::Unreadable) {
        // Replacing a file that could not be read would lose what it holds.
        const std::string error = "Unable to write to " + m_path + ": it cannot be read (" + file.problemReason() + ")";
        if (error != m_lastError && m_say) m_say("Settings: not stored. " + error + ".");
        m_lastError = error;
        return error;
    }
    edit(file);
    if (auto error = file.save()) {
        if (*error != m_lastError && m_say) m_say("Settings: not stored. " + *error + ".");
        m_lastError = *error;
        return error;
    }
    m_lastError.clear();
    return std::nullopt;
}

void SettingsStore::storeSwitch(Switch s, bool on) {
    const ControlRow& r = controlRow(s);
    store([&](util::IniFile& f) { f.writeBool(r.section, r.key, on); });
}

void SettingsStore::storeText(Text t, const std::string& value) {
    const ControlRow& r = controlRow(t);
    store([&](util::IniFile& f) { f.writeString(r.section, r.key, value); });
}

std::optional<std::string> SettingsStore::storeWindowState(const std::vector<util::IniFile::Entry>& window,
                                                           const ControlValues& values) {
    return store([&](util::IniFile& f) {
        // The window's section in the order it has always had: the window's own keys, then
        // one key a control in the order the window makes them, a timer's interval as the
        // window gives it; the keys of nobody's known stay where they are. The window's
        // other sections (its panel, its grids) after.
        const auto own = [](const util::IniFile::Entry& e) { return util::upperAscii(e.section) == util::upperAscii(kWindowSection); };
        const auto given = [&](const ControlRow& r) -> const util::IniFile::Entry* {
            for (const auto& e : window)
                if (own(e) && util::upperAscii(e.key) == util::upperAscii(r.key)) return &e;
            return nullptr;
        };
        for (const auto& e : window)
            if (own(e)) f.eraseKey(e.section, e.key);
        for (const ControlRow& r : controlTable())
            if (std::string_view(r.section) == kWindowSection) f.eraseKey(r.section, r.key);
        for (const auto& e : window)
            if (own(e) && !findControl(e.key)) f.writeString(e.section, e.key, e.value);
        for (const ControlRow& r : controlTable()) {
            const auto i = static_cast<size_t>(r.index);
            switch (r.kind) {
            case ControlRow::Kind::Switch: f.writeBool(r.section, r.key, values.switches[i]); break;
            case ControlRow::Kind::Text: f.writeString(r.section, r.key, values.texts[i]); break;
            case ControlRow::Kind::Timer:
                if (const auto* e = given(r)) f.writeString(r.section, r.key, e->value);
                break;
            case ControlRow::Kind::Number: break; // read at start, never written
            }
        }
        for (const auto& e : window)
            if (!own(e)) f.writeString(e.section, e.key, e.value);
    });
}

} // namespace pitwire::engine

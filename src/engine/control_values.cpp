/*
 * Keeps the operator's controls as rows of one table, and derives from it the default values, the
 * reading and writing of the settings file, the corrections with their messages, and the settings
 * reference page. The table is built on first use and then shared, unchanged, by the functions
 * below. A row's kind picks one of the four arrays in ControlValues and its index the slot in it,
 * so the enum values double as array positions. Values start as the table's defaults,
 * readControlValues lays the stored ones over them, and checkControlValues corrects in place what
 * reading lets through, such as a negative track length. Problems with a value become lines of
 * notes for the caller, not exceptions; only a table that disagrees with its enums throws.
 */
#include "engine/control_values.h"

#include "feeds/feed_table.h"
#include "track/timelines.h"
#include "util/number_format.h"
#include "util/platform.h"
#include "util/strings.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace pitwire::engine {

namespace {
using Kind = ControlRow::Kind;
using feeds::FeedId;
using feeds::feedRow;

// 24 * 60 * 60 * 1000 ms, the upper limit of every timer row. It fits an int32_t, whose largest
// value is 2147483647.
constexpr int32_t kDayMs = 86400000;

// storedAsSet: see ControlRow.
ControlRow sw(Switch s, const char* key, const char* section, bool on, Widget w, const char* caption,
              const char* help, bool storedAsSet = false) {
    // The default is kept as text like that of the other kinds; the ControlValues constructor
    // turns exactly "1" into true. The two zeros are the range, which a switch does not use.
    return {Kind::Switch, static_cast<int>(s), key, section, on ? "1" : "0", w, caption, TextForm::Any, 0, 0, help,
            storedAsSet};
}
// The section comes last with a default, so that the window's many edits can leave it out and only
// the console's rows name theirs.
ControlRow tx(Text t, const char* key, const char* value, Widget w, const char* caption, TextForm form,
              const char* help, const char* section = kWindowSection) {
    return {Kind::Text, static_cast<int>(t), key, section, value, w, caption, form, 0, 0, help};
}
// Timers share one shape: the window's section, no widget, no caption and a range from 0 to one
// day. The minimum is 0 because 0 is a meaningful setting, handled in checkControlValues, and must
// not be refused on reading.
ControlRow tm(Timer t, const char* key, const char* ms, const char* help) {
    return {Kind::Timer, static_cast<int>(t), key, kWindowSection, ms, Widget::Hidden, "", TextForm::Any, 0, kDayMs, help};
}
// The section is a parameter because each number lives in a section of its own, and so is the
// range: 0 is allowed for KeepDays but not for RefreshInterval.
ControlRow num(Number n, const char* key, const char* section, const char* value, int32_t min, int32_t max,
               const char* help) {
    return {Kind::Number, static_cast<int>(n), key, section, value, Widget::Hidden, "", TextForm::Any, min, max, help};
}
// The cast from FeedId works only while the feed switches stand first in Switch and in FeedId's
// order. Key and caption come from the feed table as plain pointers, so those strings must live as
// long as the control table. Feed switches default to on and are stored as the operator set them.
ControlRow feedSwitch(FeedId f, const char* help) {
    return sw(static_cast<Switch>(f), feedRow(f).switchKey, kWindowSection, true, Widget::SettingsSwitch,
              feedRow(f).caption, help, true);
}
// Relies on the port edits standing first in Text, in FeedId's order. The caption stays empty
// because the port belongs to the feed's switch; settingsReference words such a row accordingly.
ControlRow feedPort(FeedId f, const char* help) {
    return tx(static_cast<Text>(f), feedRow(f).portKey, feedRow(f).defaultPort, Widget::SettingsEdit, "", TextForm::Port,
              help);
}

// Row order matters beyond this function: findControl returns the first match, notes from reading
// follow it, and settingsReference lists sections and keys in it. Moving a row therefore changes
// the generated page.
std::vector<ControlRow> makeTable() {
    const char* W = kWindowSection;
    std::vector<ControlRow> t = {
        sw(Switch::Logging, "ckLogging", W, false, Widget::SettingsSwitch, "Logging",
           "Writes the variable catalogue, the live data and each session-information version to the logs folder."),
        sw(Switch::UpdateDisplays, "ckUpdateDisplays", W, true, Widget::SettingsSwitch, "Update Scoreboard",
           "Keeps the results grid up to date."),
        sw(Switch::ByRank, "ckByRank", W, true, Widget::SettingsSwitch, "By Rank",
           "Orders the results grid by position rather than by car index."),
        feedPort(FeedId::Erp, "The eRP feed's TCP port (0: any free port, printed at start)."),
        feedSwitch(FeedId::Erp, "Serves the eRP feed."),
        feedSwitch(FeedId::Rovur, "Serves the rOVUR feed."),
        feedPort(FeedId::Rovur, "The rOVUR feed's TCP port."),
        sw(Switch::LapDistance, "ckLapDistance", W, false, Widget::SettingsSwitch, "Lap Distance",
           "Shows each car's lap fraction in the grid's timing-line column."),
        sw(Switch::OverrideTOD, "ckOverRideTOD", W, false, Widget::SettingsSwitch, "Override TOD",
           "Heartbeats carry the session's date and clock rather than the simulated time of day."),
        sw(Switch::UpdateSessionInfo, "ckUpdateSessionInfo", W, true, Widget::SettingsSwitch, "Update Session Info",
           "Decodes state and flags and updates the captions every 100 ms."),
        sw(Switch::Reconnect, "ckReconnect", W, false, Widget::SettingsSwitch, "Reconnect to iRacing",
           "Starts the input again by itself after it stopped (the headless programs always do)."),
        feedSwitch(FeedId::Telemetry, "Serves the telemetry feed: the eRP records plus live car data."),
        feedPort(FeedId::Telemetry, "The telemetry feed's TCP port."),
        tx(Text::Series, "edtSeries", "Scoreloom Sim Series", Widget::SettingsEdit, "Series", TextForm::Any,
           "The series name; its first letter ends the session identifier (R2.S)."),
        tx(Text::SFT, "edtSFT", "SFT", Widget::TrackEdit, "SFT", TextForm::Any, "Label of the start/finish line on track."),
        tx(Text::SFP, "edtSFP", "SFP", Widget::TrackEdit, "SFP", TextForm::Any,
           "Label of the start/finish line on pit road."),
        tx(Text::PitIn, "edtPitIn", "PI", Widget::TrackEdit, "Pit In", TextForm::Any, "Label of the pit-in line."),
        tx(Text::PitOut, "edtPitOut", "PO", Widget::TrackEdit, "Pit Out", TextForm::Any, "Label of the pit-out line."),
        tx(Text::PILapDistPct, "edtPILapDistPct", "0.9", Widget::TrackEdit, "LapDistPct", TextForm::Decimal,
           "Where pit road begins, as a fraction of the lap."),
        tx(Text::POLapDistPct, "edtPOLapDistPct", "0.1", Widget::TrackEdit, "LapDistPct", TextForm::Decimal,
           "Where pit road ends, as a fraction of the lap."),
        tx(Text::TrackLength, "edtTrackLength", "1.0", Widget::TrackEdit, "Track Length", TextForm::Decimal,
           "The track's length in miles (the session text's value replaces it)."),
        tx(Text::TimeLines, "edtTimeLines", "6", Widget::TrackEdit, "# Timelines", TextForm::Count,
           "Timing lines at equal spacing round the lap, the start/finish line included."),
        tm(Timer::SessionInfo, "tmrSessionInfo", "100",
           "The status monitor's interval, ms (while the input runs it is always 100)."),
        tm(Timer::HeartBeat, "tmrHeartBeat", "1000", "The heartbeat's interval, ms (0: no heartbeat)."),
        tm(Timer::Refresh, "tmrRefresh", "30000", "The full refresh's interval, ms (0: only on demand)."),
        sw(Switch::AutoSizeGrid, "mnuAutoSizeGrid", W, false, Widget::MenuItem, "AutoSize Grid",
           "Fits the grid's columns to their texts at every refresh."),
        sw(Switch::StandardRMonitor, "StandardRMonitor", kPitwireSection, false, Widget::SettingsSwitch,
           "Standard RMonitor", "The rOVUR feed in the standard RMonitor forms (docs/FEEDS.md)."),
        sw(Switch::Utf8Text, "Utf8Text", kPitwireSection, false, Widget::SettingsSwitch, "UTF-8",
           "Every feed's text in UTF-8 rather than Windows-1252."),
        sw(Switch::Broker, "Enabled", kBrokerSection, false, Widget::SettingsSwitch, "Broker",
           "Publishes every feed to an MQTT broker (docs/BROKER.md).", true),
        sw(Switch::Console, "Enabled", kConsoleSection, true, Widget::SettingsSwitch, "Console",
           "Serves the browser console (docs/CONSOLE.md).", true),
        tx(Text::ConsolePort, "Port", "50080", Widget::SettingsEdit, "Console Port", TextForm::Port,
           "The console's TCP port (0: any free port, printed at start).", kConsoleSection),
        tx(Text::ConsoleBind, "Bind", "127.0.0.1", Widget::SettingsEdit, "Console Address", TextForm::Any,
           "The address the console listens on; any other than this PC's own (127.0.0.1) needs the viewers' password.",
           kConsoleSection),
        tx(Text::ViewerPasswordFile, "ViewerPasswordFile", "", Widget::SettingsEdit, "Viewer Password File",
           TextForm::Any, "A file whose first line is the password for the views, overlays and JSON.", kConsoleSection),
        tx(Text::OperatorPasswordFile, "OperatorPasswordFile", "", Widget::SettingsEdit, "Operator Password File",
           TextForm::Any, "A file whose first line is the password for the console's commands.", kConsoleSection),
        sw(Switch::OpenBrowser, "OpenBrowser", kConsoleSection, false, Widget::SettingsSwitch, "Open Browser",
           "The Windows program opens the console in the default browser when started by a double-click."),
        num(Number::RefreshInterval, "RefreshInterval", "iRacingSDK", "8", 1, 1000,
            "The input thread's sampling interval, ms (1 to 1000), while the simulator gives no tick signal "
            "(docs/SIMULATOR.md); on the signal the input reads each tick as it is written, and at the latest "
            "after 50 ms or this interval, whichever is longer. Read at start, never written."),
        num(Number::StateKeepDays, "KeepDays", "State", "7", 0, 3650,
            "A session's state file (docs/STATE.md) is removed at start once it is older than this many days "
            "(0: kept for ever). Read at start, never written."),
    };
    // Every enum value has exactly one row.
    std::array<int, 4> counts{};
    // Kind serves as the position in counts, so the array below must list the totals in the order
    // Switch, Text, Timer, Number.
    for (const ControlRow& r : t) ++counts[static_cast<size_t>(r.kind)];
    // Compares the number of rows of each kind with the enum's Count. An enum value added without
    // a row, for instance, leaves the switches one short and throws on the first use of the table,
    // instead of leaving a control silently at its zero value.
    if (counts != std::array<int, 4>{kSwitchCount, kTextCount, kTimerCount, kNumberCount})
        throw std::logic_error("control table: a control without its row");
    return t;
}

// The kind must be the one that belongs to E, since the indexes of the four enums overlap:
// Switch::Erp, Text::ErpPort and Timer::SessionInfo are all 0. The controlRow overloads below fix
// that pairing.
template <class E>
const ControlRow& rowOf(Kind kind, E e) {
    for (const ControlRow& r : controlTable())
        if (r.kind == kind && r.index == static_cast<int>(e)) return r;
    // Reached when no row carries this value, for example when a caller passes the enum's Count.
    throw std::logic_error("control table: no row");
}

// A stored integer as the settings store reads it: trimmed, one pair of quotes removed,
// decimal or hexadecimal; nothing for any other text.
std::optional<int32_t> storedInteger(const util::IniFile& file, const char* section, const char* key,
                                     std::string* raw) {
    // An empty result has two causes: the key is absent, and *raw is left as it was, or its text
    // is not an integer, and *raw holds that text. Callers ask readRaw again to tell them apart,
    // because only the second deserves a note.
    const auto r = file.readRaw(section, key);
    if (!r) return std::nullopt;
    const std::string value = file.readString(section, key, "");
    *raw = util::printable(value); // what a message quotes
    return util::parseInt32(value);
}
} // namespace

const std::vector<ControlRow>& controlTable() {
    // Built once by the first caller, also when several threads arrive together, and kept until
    // the program ends. References to rows and the key and section pointers handed out below stay
    // valid because the vector never changes.
    static const std::vector<ControlRow> table = makeTable();
    return table;
}

// The argument's enum type selects the kind, so a caller cannot pair an index with the wrong kind.
// Each call searches the table from the start.
const ControlRow& controlRow(Switch s) { return rowOf(Kind::Switch, s); }
const ControlRow& controlRow(Text t) { return rowOf(Kind::Text, t); }
const ControlRow& controlRow(Timer t) { return rowOf(Kind::Timer, t); }
const ControlRow& controlRow(Number n) { return rowOf(Kind::Number, n); }

// Compares upper-cased copies of both names, so "ckbyrank" finds ckByRank. The section takes no
// part in the search; the first row in table order whose key matches is returned.
const ControlRow* findControl(std::string_view key) {
    for (const ControlRow& r : controlTable())
        if (util::upperAscii(r.key) == util::upperAscii(key)) return &r;
    return nullptr;
}

const char* controlName(Switch s) { return controlRow(s).key; }
const char* controlName(Text t) { return controlRow(t).key; }
const char* controlName(Timer t) { return controlRow(t).key; }
const char* controlSection(Switch s) { return controlRow(s).section; }

// Fills every slot from its row. The row count check in makeTable is what lets this loop stand in
// for naming each control.
ControlValues::ControlValues() {
    for (const ControlRow& r : controlTable()) {
        const auto i = static_cast<size_t>(r.index);
        switch (r.kind) {
        // The view makes this a comparison of characters; comparing two const char* would compare
        // addresses.
        case Kind::Switch: switches[i] = std::string_view(r.value) == "1"; break;
        case Kind::Text: texts[i] = r.value; break;
        // Dereferenced without a test, so the default written in a timer's row must be a valid
        // integer. The same holds for the numbers below.
        case Kind::Timer: timers[i] = *util::parseInt32(r.value); break;
        case Kind::Number: numbers[i] = *util::parseInt32(r.value); break;
        }
    }
}

std::string normalizedDecimal(const std::string& text) {
    // A text that already has a full stop is left alone, since its comma may be separating
    // thousands, as in "1,234.5".
    if (text.find(',') == std::string::npos || text.find('.') != std::string::npos) return text;
    std::string t = text;
    for (char& c : t)
        if (c == ',') c = '.';
    // The changed text is returned only if it reads as a number: "2,34" becomes "2.34", while a
    // text that still makes no number comes back with its commas, so a later message quotes what
    // was stored.
    return util::parseDouble(t) ? t : text;
}

// Works on a copy of defaults and changes a slot only when the file offers something usable, so a
// missing key needs no handling of its own. Switches, timers and numbers are judged here; a text
// is taken as it stands, and checkControlValues looks at the ones that can be wrong.
ControlValues readControlValues(const util::IniFile& file, const ControlValues& defaults,
                                std::vector<std::string>* notes, bool ownSectionsOnly) {
    auto note = [notes](const std::string& line) {
        // With a null notes pointer the messages are dropped, but the same values are used.
        if (notes) notes->push_back("Settings: " + line);
    };
    ControlValues v = defaults;
    for (const ControlRow& r : controlTable()) {
        // Compares the characters of the section names, not the pointers.
        if (ownSectionsOnly && std::string_view(r.section) == kWindowSection) continue;
        const auto i = static_cast<size_t>(r.index);
        const std::string key = std::string(r.key);
        switch (r.kind) {
        case Kind::Switch: {
            std::string raw;
            if (const auto n = storedInteger(file, r.section, r.key, &raw))
                v.switches[i] = *n != 0;
            else if (file.readRaw(r.section, r.key))
                note("[" + std::string(r.section) + "] " + key + "=" + raw + " is not 0 or 1; " +
                     (v.switches[i] ? "1" : "0") + " is used.");
            break;
        }
        case Kind::Text: {
            // The value so far is passed as the fallback, so an absent key keeps it.
            std::string t = file.readString(r.section, r.key, v.texts[i]);
            // Only decimals are converted, for example a pit fraction stored as "0,9"; in a series
            // name or a label a comma is ordinary text.
            if (r.form == TextForm::Decimal) t = normalizedDecimal(t);
            v.texts[i] = std::move(t);
            break;
        }
        case Kind::Timer:
        case Kind::Number: {
            std::string raw;
            const auto n = storedInteger(file, r.section, r.key, &raw);
            // A reference to the slot lets timers and numbers share the range test and the note.
            // When the test fails the slot is untouched, so the note can print it as the value in
            // use.
            int32_t& into = r.kind == Kind::Timer ? v.timers[i] : v.numbers[i];
            // Both ends of the range are allowed. RefreshInterval=1000 is taken; RefreshInterval=0
            // is below its minimum of 1, so the value from defaults stays and a note is added.
            if (n && *n >= r.min && *n <= r.max)
                into = *n;
            else if (file.readRaw(r.section, r.key))
                note(key + "=" + raw + " is not a number of milliseconds from " + std::to_string(r.min) + " to " +
                     std::to_string(r.max) + "; " + (r.kind == Kind::Number ? "the default of " : "") +
                     std::to_string(into) + " ms is used.");
            break;
        }
        }
    }
    return v;
}

// Stores the values as they are, without checking them, each under its row's section and key and
// in the form its kind is read back in.
void writeControlValues(util::IniFile& file, const ControlValues& v) {
    for (const ControlRow& r : controlTable()) {
        const auto i = static_cast<size_t>(r.index);
        switch (r.kind) {
        case Kind::Switch: file.writeBool(r.section, r.key, v.switches[i]); break;
        case Kind::Text: file.writeString(r.section, r.key, v.texts[i]); break;
        case Kind::Timer: file.writeInteger(r.section, r.key, v.timers[i]); break;
        case Kind::Number: file.writeInteger(r.section, r.key, v.numbers[i]); break;
        }
    }
}

namespace {
// A text the program cannot use as it stands: put right, with the note that says so.
void checkText(ControlValues& v, Text t, std::vector<std::string>& notes) {
    const ControlRow& r = controlRow(t);
    std::string& text = v.text(t);
    // Copied before the correction, because text refers to the slot itself and the note must quote
    // the old value.
    const std::string was = util::printable(text);
    std::string why, used;
    if (t == Text::TimeLines) {
        const auto n = util::parseInt32(text);
        // Too many lines are cut to the maximum, which is closest to what was asked for. Zero, a
        // negative count or no number gives no such hint, so the branch below uses the table's
        // default of 6.
        if (n && *n > track::kMaxTimeLines) {
            used = std::to_string(track::kMaxTimeLines);
            why = "is more timing lines than a lap takes; " + used + " are used.";
        } else if (!n || *n < 1) {
            used = r.value;
            why = "is not a number of timing lines from 1 to " + std::to_string(track::kMaxTimeLines) + "; " + used +
                  " are used.";
        }
    } else if (t == Text::TrackLength) {
        const auto miles = util::parseDouble(text);
        // A length of 0 passes; only a negative one or a text that is no number is replaced by the
        // table's default.
        if (!miles || *miles < 0) {
            used = r.value;
            why = "is not a length in miles; " + used + " is shown until the session gives the track's length.";
        }
    } else if (t == Text::PILapDistPct || t == Text::POLapDistPct) {
        if (!track::lapFraction(text)) {
            // These are literals with two decimals, not the row's default ("0.9" and "0.1"). If
            // the defaults in the table change, these have to be changed with them.
            used = t == Text::PILapDistPct ? "0.90" : "0.10";
            why = "is not a lap fraction from 0 to 1; " + used + " is used.";
        }
    }
    if (why.empty()) return;
    notes.push_back(std::string("Settings: ") + r.key + "=" + was + " " + why);
    text = used;
}
} // namespace

// Corrects the values in place and appends to notes, the texts first and then the timers. Numbers
// are not looked at here, since readControlValues already holds them to their range.
void checkControlValues(ControlValues& v, std::vector<std::string>& notes) {
    // Fresh defaults from the table, which may differ from the defaults a caller gave to
    // readControlValues.
    const ControlValues defaults;
    for (Text t : {Text::TimeLines, Text::TrackLength, Text::PILapDistPct, Text::POLapDistPct}) checkText(v, t, notes);
    for (int i = 0; i < kTimerCount; ++i) {
        const auto t = static_cast<Timer>(i);
        const ControlRow& r = controlRow(t);
        int32_t& ms = v.interval(t);
        // Zero is handled before the range test because it is a valid setting that still needs
        // saying. The value stays 0 in both zero cases; only the wording differs by timer.
        if (ms == 0 && t == Timer::SessionInfo) {
            notes.push_back(std::string("Settings: ") + r.key +
                            "=0 is kept in the file; the status monitor runs every 100 ms while the input runs.");
        } else if (ms == 0) {
            notes.push_back(std::string("Settings: ") + r.key + "=0: " +
                            (t == Timer::HeartBeat ? "no heartbeat is sent." : "no timed refresh is sent."));
        } else if (ms < r.min || ms > r.max) {
            notes.push_back(std::string("Settings: ") + r.key + "=" + std::to_string(ms) + " is not a number of milliseconds from " +
                            std::to_string(r.min) + " to " + std::to_string(r.max) + "; " +
                            std::to_string(defaults.interval(t)) + " ms is used.");
            ms = defaults.interval(t);
        }
    }
}

std::string settingsFileLine(const util::IniFile& file) {
    const std::string& path = file.path();
    switch (file.problem()) {
    case util::IniFile::ReadProblem::None:
        return "Settings read from " + path + ".";
    case util::IniFile::ReadProblem::Unreadable:
        return "Cannot read the settings file " + path + " (" + file.problemReason() + "): the defaults are used.";
    case util::IniFile::ReadProblem::Missing:
        // Only a missing file goes on past the switch, to the search for a misnamed one.
        break;
    }
    std::string line = "No settings file at " + path + ": the defaults are used.";
    // Notepad saves "pitwire.ini" as "pitwire.ini.txt" unless told otherwise.
    std::error_code ec;
    // The path is held as UTF-8, so it is converted before it goes to the file system and back
    // again for the message; otherwise a folder name with accents could be misread on Windows.
    const auto txt = util::pathFromUtf8(path + ".txt");
    // With the error code given, a failing lookup, such as a folder that may not be read, yields
    // false instead of throwing, and the hint is simply left out.
    if (std::filesystem::is_regular_file(txt, ec))
        line += " (" + util::pathToUtf8(txt.filename()) + " is there: rename it to " +
                util::pathToUtf8(util::pathFromUtf8(path).filename()) + ".)";
    return line;
}

// Builds the whole page as Markdown from the table, so a change to a key, default, caption or help
// text changes the page too. The fixed text at the start and end is part of the result.
std::string settingsReference() {
    std::string out =
        "# Settings\n\n"
        "The settings file is `pitwire.ini` beside the program (the window's program: its own name with `.ini`).\n"
        "Every program reads it at start, and stores in it what an operator changes, in the window or the\n"
        "browser console, as the program accepts it: at once, the file read afresh and replaced in one step (a\n"
        "change refused is not stored; a value the program corrected is stored as corrected). The window adds\n"
        "its placement when it closes. A value that cannot be used is said at start with what is used instead.\n"
        "This page is made from the program's control table (`engine/control_values.cpp`); a test keeps the\n"
        "two the same.\n";
    // The sections in the order the table first names them.
    std::vector<std::string> sections;
    for (const ControlRow& r : controlTable())
        if (std::find(sections.begin(), sections.end(), r.section) == sections.end()) sections.push_back(r.section);
    for (const std::string& section : sections) {
        out += "\n## [" + section + "]\n\n| Key | Default | Shown as | Meaning |\n|---|---|---|---|\n";
        // Goes through the whole table again for each section, which gathers a section's rows
        // under one heading even where they are not neighbours in the table.
        for (const ControlRow& r : controlTable()) {
            if (r.section != section) continue;
            // An empty caption is taken to mean a feed's port edit. Timers and numbers have empty
            // captions as well, so the test for Hidden must come after this line to replace the
            // wording.
            std::string shown = *r.caption ? std::string("\"") + r.caption + "\"" : std::string("(the port beside its switch)");
            if (r.widget == Widget::Hidden) shown = "(not shown)";
            // The help goes into a table cell as it is, so a help text must not contain a vertical
            // bar or a line break, which would split the row.
            out += "| `" + std::string(r.key) + "` | `" + r.value + "` | " + shown + " | " + r.help + " |\n";
        }
    }
    out += "\nThe broker's other keys (`Host`, `Port`, `TopicPrefix`, `ClientId`, `User`, `PasswordFile`, `CAFile`):\n"
           "[BROKER.md](BROKER.md).\n";
    return out;
}

} // namespace pitwire::engine

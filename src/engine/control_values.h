#pragma once
// The values the operator sets: the window's check boxes, edits and timer intervals, and
// Pitwire's own switches. The engine acts on them; a front end shows and edits them.
//
// Every control is one row of the control table (controlTable()): its settings key and
// section, default, kind, range, caption and a sentence of help. The settings reader and
// writer, the window's widgets and stored keys, the console's form and docs/SETTINGS.md
// are all made from the table, so a new control is one enum value and one row.
//
// The keys are the control names the window has always stored (ckeRP, edteRMON,
// tmrHeartBeat, ...), in section "frmiRacing": stored files rely on them, so they stay as
// they are even where they read oddly.
#include "broker/broker_settings.h"
#include "feeds/feed_table.h"
#include "util/ini_file.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pitwire::engine {

// The check boxes, the self-checking menu item and Pitwire's own switches. The feed
// switches come first, in the feed table's order.
enum class Switch {
    Erp,               // ckeRP
    Rovur,             // ckeRMON
    Telemetry,         // ckTelemetry
    UpdateSessionInfo, // ckUpdateSessionInfo
    UpdateDisplays,    // ckUpdateDisplays
    ByRank,            // ckByRank
    LapDistance,       // ckLapDistance
    Logging,           // ckLogging
    OverrideTOD,       // ckOverRideTOD
    Reconnect,         // ckReconnect
    AutoSizeGrid,      // mnuAutoSizeGrid
    StandardRMonitor,  // [Pitwire] StandardRMonitor: the rOVUR feed in the standard RMonitor forms
    Utf8Text,          // [Pitwire] Utf8Text: every feed's text in UTF-8 rather than Windows-1252
    Broker,            // [Broker] Enabled: the broker output
    Console,           // [Console] Enabled: the browser console
    OpenBrowser,       // [Console] OpenBrowser: the Windows program opens the console when started by a double-click
    Count
};
constexpr int kSwitchCount = static_cast<int>(Switch::Count);

// The edits. The feed port edits come first, in the feed table's order.
enum class Text {
    ErpPort,       // edtERP
    RovurPort,     // edteRMON
    TelemetryPort, // edtTelemetry
    Series,        // edtSeries
    TrackLength,   // edtTrackLength
    TimeLines,     // edtTimeLines
    SFT,           // edtSFT
    SFP,           // edtSFP
    PitIn,         // edtPitIn
    PitOut,        // edtPitOut
    PILapDistPct,  // edtPILapDistPct
    POLapDistPct,  // edtPOLapDistPct
    ConsolePort,          // [Console] Port
    ConsoleBind,          // [Console] Bind: the address the console listens on
    ViewerPasswordFile,   // [Console] ViewerPasswordFile
    OperatorPasswordFile, // [Console] OperatorPasswordFile
    Count
};
constexpr int kTextCount = static_cast<int>(Text::Count);

// A feed's switch and port edit.
constexpr Switch feedSwitch(feeds::FeedId f) { return static_cast<Switch>(f); }
constexpr Text portText(feeds::FeedId f) { return static_cast<Text>(f); }

// The timers.
enum class Timer { SessionInfo, HeartBeat, Refresh, Count };
constexpr int kTimerCount = static_cast<int>(Timer::Count);

// Numbers read at start and never written.
enum class Number {
    RefreshInterval, // [iRacingSDK] RefreshInterval: the input thread's sampling interval, ms
    StateKeepDays,   // [State] KeepDays: days a session's state file is kept
    Count
};
constexpr int kNumberCount = static_cast<int>(Number::Count);

// Where a control is shown: the window's Settings tab (a check box, or an edit), its Track
// tab, its grid's pop-up menu, or nowhere (a timer interval, kept in the file only).
enum class Widget { SettingsSwitch, SettingsEdit, TrackEdit, MenuItem, Hidden };
// What a text holds, for its checks: any text, a port (0 .. 65535), a decimal number
// (a full stop; a comma written by an older build is read as one), a count.
enum class TextForm { Any, Port, Decimal, Count };

struct ControlRow {
    enum class Kind { Switch, Text, Timer, Number } kind;
    int index;             // the Switch, Text, Timer or Number value
    const char* key;       // the control's name, and its settings key
    const char* section;   // its settings section
    const char* value;     // the default: "1"/"0", the text, or milliseconds
    Widget widget;
    const char* caption;   // the label the window and the console show ("" beside a switch)
    TextForm form = TextForm::Any;
    int32_t min = 0, max = 0; // a timer's or a number's range; unused otherwise
    const char* help = ""; // one sentence for the console and docs/SETTINGS.md
    // A switch the program may turn off by itself (a feed whose port is taken, the broker
    // turned on from the command line) is stored as the operator set it, so the next start
    // tries again.
    bool storedAsSet = false;
};

// Every control, in the order the window creates and stores them.
const std::vector<ControlRow>& controlTable();
const ControlRow& controlRow(Switch s);
const ControlRow& controlRow(Text t);
const ControlRow& controlRow(Timer t);
const ControlRow& controlRow(Number n);
// By key (letter case ignored); nullptr when there is none.
const ControlRow* findControl(std::string_view key);

struct ControlValues {
    ControlValues(); // the table's defaults
    std::array<bool, kSwitchCount> switches{};
    std::array<std::string, kTextCount> texts{};
    std::array<int32_t, kTimerCount> timers{}; // ms
    std::array<int32_t, kNumberCount> numbers{};

    bool on(Switch s) const { return switches[static_cast<size_t>(s)]; }
    bool& on(Switch s) { return switches[static_cast<size_t>(s)]; }
    const std::string& text(Text t) const { return texts[static_cast<size_t>(t)]; }
    std::string& text(Text t) { return texts[static_cast<size_t>(t)]; }
    int32_t interval(Timer t) const { return timers[static_cast<size_t>(t)]; }
    int32_t& interval(Timer t) { return timers[static_cast<size_t>(t)]; }
    int32_t number(Number n) const { return numbers[static_cast<size_t>(n)]; }
    int32_t& number(Number n) { return numbers[static_cast<size_t>(n)]; }
    bool operator==(const ControlValues&) const = default;
};

// The names the controls carry in the settings file and the window.
const char* controlName(Switch s);
const char* controlName(Text t);
const char* controlName(Timer t);

// The window's section in the settings file, and Pitwire's own for the options the
// window's controls of old did not have.
inline constexpr const char* kWindowSection = "frmiRacing";
inline constexpr const char* kPitwireSection = "Pitwire";
inline constexpr const char* kBrokerSection = broker::kBrokerSection;
inline constexpr const char* kConsoleSection = "Console";
// The section a switch is stored in.
const char* controlSection(Switch s);

// The stored values of the controls, each missing key keeping the value in `defaults`.
// A value that cannot be used (a timer interval that is not a number of milliseconds
// within its range, a switch that is not a number) keeps the default too, with a line
// for the debug memo in *notes naming the key, the value and what is used instead.
// With ownSectionsOnly, only the controls outside the window's section are read (the
// window reads its own section through its window-state store).
ControlValues readControlValues(const util::IniFile& file, const ControlValues& defaults = {},
                                std::vector<std::string>* notes = nullptr, bool ownSectionsOnly = false);

// The values into the file under the same keys (the window writes its own through its
// window-state store; this is for files made without it).
void writeControlValues(util::IniFile& file, const ControlValues& values);


// Keeps every value within its range: a timer interval of 0 means the timer does not run
// (said in *notes); one below 0 or above its maximum falls back to the default (said too).
// A count of timing lines, a track length or a pit fraction that cannot be used is put
// right (the default, or the most timing lines there may be), said with what is used.
void checkControlValues(ControlValues& values, std::vector<std::string>& notes);

// A decimal text as this program writes it: a comma that stands for the decimal point
// (as an older build wrote under a comma-decimal locale, "2,34") becomes a full stop;
// anything else is returned as it is.
std::string normalizedDecimal(const std::string& text);

// The line that says which settings file was read, or why none was and what is used
// instead ("No settings file at PATH: the defaults are used.", naming a "pitwire.ini.txt"
// beside it as the likely mistake).
std::string settingsFileLine(const util::IniFile& file);

// docs/SETTINGS.md: every control of the table, by section, with its default and help.
std::string settingsReference();

} // namespace pitwire::engine

#pragma once
// The values the operator sets: the window's check boxes, edits and timer intervals, with
// their defaults. The engine acts on them; a front end shows and edits them. They are
// stored in the settings file under the window's section and the controls' names, so a
// headless run reads the same file the window writes.
#include "util/ini_file.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace pitwire::engine {

// The check boxes (and the self-checking menu item).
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
    StandardRMonitor,  // the rOVUR feed in the standard RMonitor forms ([Pitwire] StandardRMonitor)
    Utf8Text,          // every feed's text in UTF-8 rather than Windows-1252 ([Pitwire] Utf8Text)
};
constexpr int kSwitchCount = 13;

// The edits.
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
};
constexpr int kTextCount = 12;

// The timers.
enum class Timer { SessionInfo, HeartBeat, Refresh };
constexpr int kTimerCount = 3;

struct ControlValues {
    std::array<bool, kSwitchCount> switches{true,  true,  true,  true,  true,  true, false,
                                            false, false, false, false, false, false};
    std::array<std::string, kTextCount> texts{"50005", "50002", "50006", "Scoreloom Sim Series", "1.0", "6",
                                              "SFT",   "SFP",   "PI",    "PO",                   "0.9", "0.1"};
    std::array<int32_t, kTimerCount> timers{100, 1000, 30000}; // ms

    bool on(Switch s) const { return switches[static_cast<size_t>(s)]; }
    bool& on(Switch s) { return switches[static_cast<size_t>(s)]; }
    const std::string& text(Text t) const { return texts[static_cast<size_t>(t)]; }
    std::string& text(Text t) { return texts[static_cast<size_t>(t)]; }
    int32_t interval(Timer t) const { return timers[static_cast<size_t>(t)]; }
    int32_t& interval(Timer t) { return timers[static_cast<size_t>(t)]; }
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
// The section a switch is stored in.
const char* controlSection(Switch s);

// The stored values of the controls (section kWindowSection), each missing key keeping
// the value in `defaults`; a negative timer interval keeps the default too.
ControlValues readControlValues(const util::IniFile& file, const ControlValues& defaults = {});

// The values into the file under the same keys (the window writes its own through its
// window-state store; this is for files made without it).
void writeControlValues(util::IniFile& file, const ControlValues& values);

// The sampling interval (section "iRacingSDK", key "RefreshInterval", default 8 ms), read
// at start-up and never written. Outside 1 .. 1000 ms the default is used, with a line for
// the debug memo in *notes.
int32_t readRefreshInterval(const util::IniFile& file, std::vector<std::string>* notes = nullptr);

// Keeps every value within its range: a timer interval of 0 means the timer does not run
// (said in *notes); one below 0 or above a day falls back to the default (said too).
void checkControlValues(ControlValues& values, std::vector<std::string>& notes);

} // namespace pitwire::engine

/*
 * Turns raw session numbers into display text through free functions that keep no state between
 * calls. The state and flag decoder takes the track status so far as an argument and hands back
 * the new one, so a status can carry over from call to call only through its caller. The panel
 * functions format values from the session model or from sample counts, and put "unlimited" or an
 * empty string where a number would mean nothing.
 */
#include "session/status_monitor.h"

#include "telemetry/block_layout.h"
#include "telemetry/block_reader.h"
#include "util/cp1252.h"
#include "util/korrin_utils.h"
#include "util/number_format.h"
#include "util/platform.h"
#include "util/strings.h"

#include <cstdio>
#include <iterator>
#include <cstring>
#include <filesystem>

namespace pitwire::session {

// An unknown state returns the current status with no state text. Known states other than racing
// take both from the table and ignore the flags, leaving flagCaption unset.
StateDecoding decodeStateAndFlags(int state, int32_t flags, const std::string& current) {
    StateDecoding d;
    d.trackStatus = current;
    // The state text and track status of every state but racing.
    struct StateRow {
        const char* text;
        const char* status; // nullptr: racing, decided by the flags
    };
    // Indexed directly by the state number, so the order of rows matters; racing is 4. The texts
    // are padded to one width of 13 characters.
    static const StateRow rows[] = {{" - Invalid   ", "C"}, {" - GetInCar  ", "U"}, {" - Warmup    ", "U"},
                                    {" - ParadeLaps", "U"}, {" - Racing    ", nullptr}, {" - Checkered ", "K"},
                                    {" - CoolDown  ", "K"}};
    if (state < 0 || state >= static_cast<int>(std::size(rows))) return d; // unknown: nothing changes
    if (rows[state].status) {
        d.stateText = rows[state].text;
        d.trackStatus = rows[state].status;
        return d;
    }
    d.stateText = rows[state].text;
    // Shows only under the white flag, the one branch below that leaves the status as it was.
    if (util::isBlank(d.trackStatus)) d.trackStatus = "G";
    std::string caption;
    // Of these five bits only the lowest one set counts: 0x0009 gives "Checkered" and "K", not
    // yellow.
    if (flags & 0x0001) {
        caption = "Checkered";
        d.trackStatus = "K";
    } else if (flags & 0x0002) {
        caption = "White";
    } else if (flags & 0x0004) {
        caption = "Green";
        d.trackStatus = "G";
    } else if (flags & 0x0008) {
        caption = "Yellow";
        d.trackStatus = "Y";
    } else if (flags & 0x0010) {
        caption = "Red";
        d.trackStatus = "R";
    } else {
        d.trackStatus = "G";
    }
    // From here on the bits add up, and a later one may overrule the status chosen above: 0x4002
    // gives "White+ caution" with "Y".
    if (flags & 0x0020) caption += "+ blue";
    if (flags & 0x0040) caption += "+ debris";
    if (flags & 0x0080) {
        caption += "+ crossed";
        if (flags & 0x0100) caption += "+ yellowWaving";
        d.trackStatus = "Y";
    }
    if (flags & 0x0200) caption += "+ oneLapToGreen";
    if (flags & 0x0400) caption += "+ greenHeld";
    if (flags & 0x0800) caption += "+ tenToGo";
    if (flags & 0x1000) caption += "+ fiveToGo";
    if (flags & 0x2000) caption += "+ randomWaving";
    if (flags & 0x4000) {
        caption += "+ caution";
        d.trackStatus = "Y";
    }
    if (flags & 0x8000) {
        caption += "+ cautionWaving";
        d.trackStatus = "Y";
    }
    // Assigned even when empty, so racing without flags differs from a state that has no caption.
    d.flagCaption = caption;
    return d;
}

PanelTexts panelTexts(const model::TSessionInfo& s) {
    using util::formatFixed;
    using util::FormatElapsedTime;
    PanelTexts p;
    p.labTrack = s.TrackName + " - " + s.TrackCity + ", " + s.TrackCountry + " (" + formatFixed(s.TrackLength, 3) +
                 " miles)";
    p.labWeather = "TRK: " + formatFixed(s.TrackTemp, 2) + " AMB:" + formatFixed(s.AirTemp, 2) +
                   " Press:" + formatFixed(s.AirPressure, 2) + " Wind: " + formatFixed(s.WindSpeed, 2) + " " +
                   formatFixed(s.WindDirection, 2);
    p.labTOD = FormatElapsedTime(s.TimeOfDay, true, 0);
    // The simulator's "unlimited": 32767 laps to go, a week (604800 s) of time; a session of
    // unlimited laps has no lap count (0), one of unlimited time no duration.
    constexpr double kUnlimitedSeconds = 604800;
    // The negated test also counts a NaN as unlimited.
    const auto unlimitedTime = [&](double t) { return !(t > 0) || t >= kUnlimitedSeconds; };
    // A week-long session whose clock has started to run down, say 604000 s left of 604800, still
    // shows its remaining time beside an "unlimited" duration.
    const bool timeUnlimited = unlimitedTime(s.Duration) && (s.TimeRemain >= kUnlimitedSeconds || !(s.Duration > 0));
    p.labElaspsedTime = FormatElapsedTime(s.SessionTime, true, 1) + "/" +
                        (timeUnlimited ? "unlimited" : FormatElapsedTime(s.TimeRemain, true, 1)) + "/" +
                        (unlimitedTime(s.Duration) ? "unlimited" : FormatElapsedTime(s.Duration, true, 0));
    p.labLaps = s.TotalLaps <= 0 || s.LapsRemain >= 32767
                    ? "Laps To Go: unlimited"
                    : "Laps To Go: " + std::to_string(s.LapsRemain) + "/" + std::to_string(s.TotalLaps);
    p.labFuelLevel = s.FuelLevel > 0 ? formatFixed(s.FuelLevel, 4) : std::string();
    return p;
}

std::string samplePanelText(int32_t livesamples, int32_t livemissed, double seconds) {
    // Rejects zero, negative and NaN spans before the division.
    if (!(seconds > 0)) return {};
    return util::formatFixed(livesamples / seconds, 2) + "Hz/" + std::to_string(livesamples) + "/" +
           std::to_string(livemissed) + " missed.";
}

std::string sessionInfoPanelText(int32_t yamlsamples, double seconds) {
    if (!(seconds > 0)) return {};
    return util::formatFixed(yamlsamples / seconds, 2) + " (" + std::to_string(yamlsamples) + ")";
}

} // namespace pitwire::session

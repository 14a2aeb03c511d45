/*
 * Turns a session's clocks, lap counts and track status into one heartbeat line: an eRP form with
 * fields joined by bars, and two "$F" forms with quoted times and flag. Each "$F" builder has its
 * own flag function, since the two forms spell flags differently. No state is kept here; the
 * caller supplies the eRP sequence number.
 */
#include "feeds/heartbeat_records.h"
#include "util/checked.h"

#include "feeds/record_format.h"
#include "util/datetime_format.h"
#include "util/korrin_utils.h"
#include "util/number_format.h"

#include <cmath>

namespace pitwire::feeds {

std::string erpHeartbeat(const model::TSessionInfo& s, int32_t seq, bool overrideTOD, const util::Clock& clock) {
    int64_t tod;
    // A positive time of day is placed on the clock's current date: 43200 s adds 0.5 day to
    // today's midnight, giving noon. Otherwise the time is s.DateTime plus the whole seconds of
    // session time.
    if (s.TimeOfDay > 0 && !overrideTOD)
        tod = util::DateTimeToUnixSeconds(std::trunc(clock.now()) + s.TimeOfDay / util::kSecondsPerDay, clock);
    else
        tod = util::DateTimeToUnixSeconds(s.DateTime + std::trunc(s.SessionTime) / util::kSecondsPerDay, clock);
    // Above 32000 the count goes out as 0; 32000 itself is still sent.
    const std::string laps = s.LapsRemain > 32000 ? "0" : util::hex32(s.LapsRemain);
    return "$H" + std::string(kBar) + "U" + std::string(kBar) +
           joinBar({util::hex32(seq), s.preamble, s.TrackStatus, util::hex64(tod),
                    util::hex64(util::truncOr<int64_t>(s.SessionTime * 10000, 0)), laps,
                    util::hex64(util::truncOr<int64_t>(s.TimeRemain * 10000, 0))});
}

std::string rovurFlagText(const std::string& st) {
    // Must come before st[0] is read. Just the first letter is matched, so "Green" gives GREEN,
    // while an unlisted "W" goes out unchanged.
    if (st.empty()) return "      ";
    switch (st[0]) {
    case 'C':
    case 'U':
        return "      ";
    case 'G':
        return "GREEN";
    case 'Y':
        return "YELLOW";
    case 'R':
        return "RED";
    case 'K':
        return "FINISH";
    default:
        return st;
    }
}

std::string rovurHeartbeat(const model::TSessionInfo& s) {
    auto D = [](double x) { return quoted(util::FormatElapsedTime(x, true, 0)); };
    return "$F," + (s.TotalLaps == 0 ? std::string("99999") : std::to_string(s.LapsRemain)) + "," + D(s.TimeRemain) +
           "," + D(s.TimeOfDay) + "," + D(s.SessionTime) + "," + quoted(rovurFlagText(s.TrackStatus));
}

std::string rmonitorFlag(const std::string& st) {
    // The track status letters and the flag a standard client knows for each; the white
    // flag (last lap) and the states before and after racing have no flag of their own:
    // white is still racing under green, the rest show none.
    static const struct {
        char status;
        const char* flag;
    } table[] = {{'G', "Green "}, {'Y', "Yellow"}, {'R', "Red   "}, {'K', "Finish"}, {'W', "Green "}};
    for (const auto& row : table)
        if (!st.empty() && st[0] == row.status) return row.flag;
    // Unlisted letters end here as six blanks, where rovurFlagText passes the text through.
    return "      ";
}

std::string rovurHeartbeatStandard(const model::TSessionInfo& s) {
    auto D = [](double x) { return quoted(util::FormatElapsedTime(x, false, 0)); };
    return "$F," + (s.TotalLaps == 0 ? std::string("9999") : std::to_string(s.LapsRemain)) + "," + D(s.TimeRemain) +
           "," + D(s.TimeOfDay) + "," + D(s.SessionTime) + "," + quoted(rmonitorFlag(s.TrackStatus));
}

} // namespace pitwire::feeds

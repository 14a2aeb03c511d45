/*
 * Builds the greeting and the new-session records as finished text, from the strings and the clock
 * passed in. Nothing is sent or stored here, and the last line of each text carries no line end.
 */
#include "feeds/refresh_records.h"

#include "feeds/record_format.h"
#include "util/datetime_format.h"
#include "util/korrin_utils.h"
#include "util/number_format.h"

namespace pitwire::feeds {

std::string erpGreeting(const std::string& preamble, const std::string& attribution,
                        const std::string& tail) {
    return "$V" + std::string(kBar) + joinBar({"N", "1", preamble, "1", "0", attribution + tail});
}

std::string erpNewSession(const util::Clock& clock) {
    return "$H" + std::string(kBar) + "U" + std::string(kBar) +
           joinBar({"0", "X99.X", "U", util::hex64(util::DateTimeToUnixSeconds(clock.now(), clock)), "0", "0",
                    "0"});
}

std::string rovurNewSessionBlock(const util::Clock& clock) {
    // One clock reading serves both fields, so the time and the date cannot fall on different
    // sides of midnight.
    const util::TDateTime now = clock.now();
    return "$I," + quoted(util::formatDateTime("hh:nn:ss.zzz", now)) + "," +
           quoted(util::formatDateTime("d mmm yy", now)) + "\r\n$B,999," + quoted("Pitwire New Session");
}

std::string rovurNewSessionBlockStandard(const util::Clock& clock) {
    const util::TDateTime now = clock.now();
    // Differs from the default block only in the run number, 99 for 999, so a change to either
    // block belongs in both.
    return "$I," + quoted(util::formatDateTime("hh:nn:ss.zzz", now)) + "," +
           quoted(util::formatDateTime("d mmm yy", now)) + "\r\n$B,99," + quoted("Pitwire New Session");
}

} // namespace pitwire::feeds

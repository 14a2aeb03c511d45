/*
 * Formats the track and its sections for both protocols. Each builder writes the track's own
 * fields and the section count, then appends one group per section in table order. Both take
 * section lengths from sectionInches, so the two feeds report the same whole inches.
 */
#include "feeds/track_records.h"
#include "util/checked.h"

#include "feeds/record_format.h"
#include "util/number_format.h"

#include <cmath>
#include <limits>

namespace pitwire::feeds {

int64_t sectionInches(double miles) {
    double v = miles * 63360.0;
    // Lengths are truncated to whole inches; only the error of binary arithmetic (a few
    // units in the last place: 2.5 mi / 6 gives 26399.999999999996) counts as a whole inch.
    const double nearest = std::round(v);
    // At 26400 the tolerance is about 9e-11, so 26399.999999999996 becomes 26400 while 26399.9 is
    // left to be cut to 26399.
    if (std::fabs(v - nearest) <= 16 * std::numeric_limits<double>::epsilon() * std::max(1.0, std::fabs(v)))
        v = nearest;
    return util::truncOr<int64_t>(v, 0);
}

std::string erpTrack(const model::TSessionInfo& s, const model::TTrack& t) {
    std::string out = "$T" + std::string(kBar) + "U" + std::string(kBar) +
                      joinBar({"0", s.preamble, s.TrackName, t.TrackType, util::formatFixed(s.TrackLength, 3),
                               util::hex32(static_cast<int32_t>(t.Sections.size()))});
    for (const model::TSections& sec : t.Sections) {
        // joinBar puts bars only between its fields, so the one before each group is added by
        // hand. Passing a finished group through joinBar again would turn its bars into "|".
        out += kBar;
        out += joinBar({sec.name, std::to_string(sectionInches(sec.length)), sec.startlinelabel, sec.endlinelabel});
    }
    return out;
}

std::string rovurTrackBlock(const model::TSessionInfo& s, const model::TTrack& t) {
    // Formatted once, so TRACKLENGTH and "$T" show the same text.
    const std::string len = util::formatFixed(s.TrackLength, 3);
    std::string out = "$E," + quoted("TRACKNAME") + "," + quoted(s.TrackName) + "\r\n";
    out += "$E," + quoted("TRACKLENGTH") + "," + quoted(len) + "\r\n";
    out += "$T," + quoted(s.TrackName) + "," + quoted(s.TrackCity) + "," + quoted(len) + "," +
           std::to_string(t.Sections.size());
    for (const model::TSections& sec : t.Sections)
        out += "," + quoted(sec.name) + "," + quoted(sec.startlinelabel) + "," + quoted(sec.endlinelabel) + "," +
               std::to_string(sectionInches(sec.length));
    return out;
}

} // namespace pitwire::feeds

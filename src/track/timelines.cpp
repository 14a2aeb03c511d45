/*
 * Lays n equally spaced timing lines over the lap, rebuilds the sections between them and adds
 * four more for the whole lap and the pit lane. The line count is settled first, because it sizes
 * both vectors and fixes the later indexes: 0 to n-1 are the ordinary sections, n to n+3 the
 * special ones. Settings that cannot be used are replaced by fallbacks, and the replacement texts
 * are returned to the caller.
 */
#include "track/timelines.h"

#include "util/korrin_utils.h"
#include "util/number_format.h"

namespace pitwire::track {

std::optional<double> lapFraction(const std::string& text) {
    const auto v = util::parseDouble(text);
    if (!v || *v < 0 || *v > 1) return std::nullopt;
    return v;
}

TrackCorrections rebuildTrack(model::TTrack& track, double TL, const TrackSettings& in) {
    TrackCorrections fix;
    int n = 0;
    if (auto v = util::parseInt32(in.timeLines); v && *v >= 1) {
        n = *v;
    } else {
        n = static_cast<int>(track.TimeLines.size());
        if (n < 1) n = 1;
        fix.timeLines = std::to_string(n);
    }
    if (n > kMaxTimeLines) {
        n = kMaxTimeLines;
        fix.timeLines = std::to_string(n);
    }
    // Both vectors get their final size before references to their elements are taken; a later
    // resize could leave those dangling.
    track.TimeLines.resize(static_cast<size_t>(n));
    track.Sections.resize(static_cast<size_t>(n) + 4);
    auto& lines = track.TimeLines;
    auto& sec = track.Sections;
    for (int i = 0; i < n; ++i) {
        auto& tl = lines[static_cast<size_t>(i)];
        tl.name = tl.alias = "T" + std::to_string(i + 1);
        // With 6 lines and a 3-mile lap, i = 2 gives fraction 0.333 and distance 1 mile.
        tl.lapdistpct = static_cast<double>(i) / n;
        tl.lapdistance = tl.lapdistpct * TL;
        auto& s = sec[static_cast<size_t>(i)];
        s.name = "S" + util::PadLeft(std::to_string(i + 1), 2, "0");
        s.startlinelabel = tl.name;
        s.startlineID = i;
        s.lapdistance = tl.lapdistance;
        if (i > 0) {
            sec[static_cast<size_t>(i - 1)].endlinelabel = tl.name;
            sec[static_cast<size_t>(i - 1)].endlineID = i;
        }
    }
    lines[0].name = in.sft;
    lines[0].alias = "SFT";
    sec[0].startlinelabel = lines[0].name;
    sec[static_cast<size_t>(n - 1)].endlinelabel = lines[0].name;
    sec[static_cast<size_t>(n - 1)].endlineID = 0;
    for (int i = 0; i < n; ++i) {
        auto& s = sec[static_cast<size_t>(i)];
        double d = lines[static_cast<size_t>(s.endlineID)].lapdistpct - lines[static_cast<size_t>(s.startlineID)].lapdistpct;
        s.length = d * TL + (d <= 0 ? TL : 0);
    }

    track.LapID = n;
    track.PitID = n + 1;
    // An ID of -1 marks an end that is not one of the timing lines.
    auto special = [&](int idx, const char* name, const std::string& start, const std::string& end, int startId,
                       int endId) -> model::TSections& {
        auto& s = sec[static_cast<size_t>(idx)];
        s.name = name;
        s.startlinelabel = start;
        s.endlinelabel = end;
        s.startlineID = startId;
        s.endlineID = endId;
        return s;
    };
    auto& lap = special(n, "LAP", in.sft, in.sfp, 0, 0);
    lap.length = TL;
    lap.lapdistance = 0;

    std::string piText = in.piLapDistPct;
    auto pi = lapFraction(in.piLapDistPct);
    auto po = lapFraction(in.poLapDistPct);
    auto& pit = special(n + 1, "PIT", in.pitIn, in.pitOut, -1, -1);
    if (pi && po) {
        // The pit lane runs across start/finish: in at 0.9 and out at 0.1 gives 1 - 0.9 + 0.1 =
        // 0.2 of the lap.
        pit.length = (1 - *pi + *po) * TL;
        pit.lapdistance = *pi * TL;
    } else {
        pit.length = 0.2 * TL;
        pit.lapdistance = 0.9 * TL;
        piText = "0.90";
        fix.piLapDistPct = piText;
    }
    // Reads piText after any fallback, so L4 ends where PIT starts.
    const double piUsed = util::parseDouble(piText).value_or(0.9);
    auto& l4 = special(n + 2, "L4", in.sft, in.pitIn, 0, -1);
    l4.length = piUsed * TL;
    l4.lapdistance = 0;
    auto& l3 = special(n + 3, "L3", in.pitOut, in.sft, -1, 0);
    if (po) {
        l3.length = (1 - *po) * TL;
        l3.lapdistance = *po * TL;
    } else {
        l3.length = 0.9 * TL;
        l3.lapdistance = 0.1 * TL;
        fix.poLapDistPct = "0.10";
    }
    return fix;
}

} // namespace pitwire::track

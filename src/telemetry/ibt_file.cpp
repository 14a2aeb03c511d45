// The disk file through the block's own reader: its catalogue is the block's, bounds-checked
// the same way; the samples follow the text at the first slot's buffer offset.
#include "telemetry/ibt_file.h"

#include "telemetry/block_layout.h"
#include "telemetry/block_reader.h"
#include "util/cp1252.h"
#include "util/number_format.h"
#include "util/strings.h"

#include <cmath>
#include <string_view>

namespace pitwire::telemetry {

namespace L = layout;

namespace {
constexpr size_t kDiskHeaderSize = 32;
// A 32-bit count at byte 28 of the sub-header takes its last four bytes (28 + 4 = 32), so the size
// check that opens readIbt also covers this read.
constexpr size_t kRecordCount = L::kHeaderSize + 28;

// The value of "KEY:" in the text's WeekendInfo section (its first level), or empty.
std::string weekendValue(std::string_view text, std::string_view key) {
    const size_t section = text.find("WeekendInfo:");
    if (section == std::string_view::npos) return {};
    size_t at = text.find('\n', section);
    // A heading on the text's last line, or a newline as its last character, leaves no line to
    // read and the result is empty.
    while (at != std::string_view::npos && at + 1 < text.size()) {
        const size_t begin = at + 1;
        const size_t end = text.find('\n', begin);
        const std::string_view line = text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        if (!line.empty() && line[0] != ' ') break; // the next section
        const std::string_view t = util::trimView(line);
        // The colon must follow the key directly, so a longer key that merely starts with this one
        // is passed over. "TrackLength: 3.60 km" gives "3.60 km".
        if (t.size() > key.size() && t.substr(0, key.size()) == key && t[key.size()] == ':')
            return util::trim(t.substr(key.size() + 1));
        at = end;
    }
    return {};
}
} // namespace

IbtContents readIbt(ByteView file) {
    IbtContents c;
    // Returns a copy of c with the samples emptied. Track fields already read stay filled in, so a
    // caller has to look at ok first.
    auto fail = [&](std::string why) {
        c.ok = false;
        c.why = std::move(why);
        c.samples.clear();
        return c;
    };
    if (!file.data || file.size < L::kHeaderSize + kDiskHeaderSize) return fail("it is too short for a telemetry file's headers");
    BlockReader r;
    r.setView(file);
    if (!r.LoadVarHeaders()) return fail("its variable catalogue cannot be used (" + r.attachProblem() + ")");
    std::string mismatch;
    const VarRef lat = r.resolve("Lat", VarKind::Double, &mismatch);
    const VarRef lon = r.resolve("Lon", VarKind::Double, &mismatch);
    const VarRef pct = r.resolve("LapDistPct", VarKind::Float, &mismatch);
    if (!lat.found() || !lon.found() || !pct.found())
        return fail("it has no " + std::string(!lat.found() ? "Lat" : !lon.found() ? "Lon" : "LapDistPct") +
                    " (a disk telemetry file of a lap has Lat, Lon and LapDistPct)" +
                    (mismatch.empty() ? "" : ": " + mismatch));
    // The text.
    const int32_t textAt = r.headerInt(L::kSessionInfoOffset), textLen = r.headerInt(L::kSessionInfoLen);
    // The offset is checked before it is subtracted, so the unsigned difference cannot wrap: in a
    // file of 1000 bytes, a text at 900 may have at most 100. A text that does not fit is no
    // failure; the track fields keep their defaults and the samples are still read.
    if (textAt > 0 && textLen > 0 && static_cast<size_t>(textAt) <= file.size &&
        static_cast<size_t>(textLen) <= file.size - static_cast<size_t>(textAt)) {
        std::string_view raw(reinterpret_cast<const char*>(file.data) + textAt, static_cast<size_t>(textLen));
        // With no NUL, find gives npos and the whole text is kept.
        raw = raw.substr(0, raw.find('\0'));
        const std::string text = util::cp1252ToUtf8(raw);
        c.trackId = util::parseInt32(weekendValue(text, "TrackID")).value_or(0);
        c.trackConfig = weekendValue(text, "TrackConfigName");
        c.trackName = weekendValue(text, "TrackDisplayName");
        const std::string length = weekendValue(text, "TrackLength");
        // The unit is taken off a copy for parsing and looked up in the original: "3.60 km"
        // becomes 3.60 * 1000 / 1609.344, about 2.24 miles. Without "km" the number counts as
        // miles, and one that does not parse leaves 0.
        if (const auto n = util::parseDouble(util::trim(util::replaceFirst(util::replaceFirst(length, "km", ""), "mi", ""))))
            c.trackMiles = length.find("km") != std::string::npos ? *n * 1000 / 1609.344 : *n;
    }
    // The samples: from the first slot's buffer offset, a buffer length each, as many as the
    // sub-header counts (or as the file holds, when it counts none).
    const int32_t bufLen = r.bufferLength();
    const int32_t first = r.headerInt(L::kSlots + L::kSlotBufOffset);
    // The length must be above zero because it divides the remaining bytes next. An offset exactly
    // at the file's end passes here and ends as "no samples".
    if (bufLen <= 0 || first <= 0 || static_cast<size_t>(first) > file.size)
        return fail("its samples' place (offset " + std::to_string(first) + ", length " + std::to_string(bufLen) +
                    ") is not in the file");
    // Whole division drops a cut-off last record: 1000 bytes at 300 a record give 3.
    const size_t room = (file.size - static_cast<size_t>(first)) / static_cast<size_t>(bufLen);
    const int32_t counted = readAt<int32_t>(file, kRecordCount);
    size_t records = counted > 0 ? std::min(room, static_cast<size_t>(counted)) : room;
    // The cap counts records read, before unusable positions are left out.
    records = std::min(records, kIbtMostSamples);
    if (records == 0) return fail("it holds no samples");
    r.data.resize(static_cast<size_t>(bufLen));
    for (size_t i = 0; i < records; ++i) {
        const uint8_t* s = file.data + first + i * static_cast<size_t>(bufLen);
        // The reader takes its values from r.data, so each record is copied there before its
        // fields are read.
        std::copy(s, s + bufLen, r.data.begin());
        const double la = r.readDouble(lat, 0), lo = r.readDouble(lon, 0);
        const double f = r.readFloat(pct, 0);
        // (no fix: 0, 0 or out of the earth's range; off the lap: a fraction outside 0 .. 1)
        if (!std::isfinite(la) || !std::isfinite(lo) || !std::isfinite(f) || std::abs(la) > 90 || std::abs(lo) > 180 ||
            (la == 0 && lo == 0) || f < 0 || f > 1)
            continue;
        // Skipped records leave no gap, so an index here is not the record's number in the file.
        c.samples.push_back({f, la, lo});
    }
    if (c.samples.empty()) return fail("none of its samples has a position on the earth and a lap fraction");
    c.ok = true;
    return c;
}

} // namespace pitwire::telemetry

// The disk file: header (112 bytes), the disk sub-header (32: the session's start date as
// Unix seconds, its start and end times, the laps and the samples in the file), the
// catalogue, the session text, the samples one after another.
#include "ibt_writer.h"

#include "block_writer.h"
#include "catalogue.h"
#include "telemetry/block_layout.h"
#include "track_geometry.h"
#include "util/cp1252.h"
#include "util/platform.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

namespace pitwire::sim {

namespace L = telemetry::layout;

namespace {
constexpr size_t kDiskHeader = 32;
// Copies four bytes in the host's byte order. The offset needs no alignment but is not checked, so
// the vector must already reach at least to at + 4.
void putInt(std::vector<uint8_t>& b, size_t at, int32_t v) { std::memcpy(b.data() + at, &v, 4); }
// The number of bytes written follows from T. Callers name the type explicitly so that the field's
// width does not depend on the type of the expression passed.
template <class T>
void put(std::vector<uint8_t>& b, size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}
} // namespace

// Steps the caller's world forward, so the world is not at its starting point afterwards. Returns
// an empty string on success and a message otherwise; when no lap was started it returns before
// the output file is opened, so an existing file is kept.
std::string writeIbt(World& world, const std::string& path, int laps) {
    const Catalogue cat(true);
    const TrackGeometry track(world.config().trackMiles);
    std::vector<uint8_t> sample(static_cast<size_t>(cat.bufferLength()));
    std::vector<uint8_t> samples;
    const int32_t lat = cat.offsetOf("Lat"), lon = cat.offsetOf("Lon"), alt = cat.offsetOf("Alt");
    const double start = world.sessionTime();
    int records = 0;
    // A race's start and a lap or two: bounded, whatever the scenario does.
    const int most = static_cast<int>(3600 / world.dt());
    int after = 0;
    for (int t = 0; t < most && after < 60; ++t) {
        world.step();
        const SimCar& me = world.cars().front();
        if (me.lap() < 1) continue; // (the file begins with the car's first lap)
        // Counts samples past the last wanted lap. With laps = 2, those of lap 3 raise it to 60;
        // the 60th is still stored, then the loop test ends the run.
        if (me.lap() > laps) ++after;
        world.fillSample(sample.data(), cat);
        const auto [la, lo] = track.latLon(me.fraction());
        // Comes after fillSample, so these values stand whatever that call put at the same
        // offsets.
        std::memcpy(sample.data() + lat, &la, 8);
        std::memcpy(sample.data() + lon, &lo, 8);
        const float height = 92.5f;
        std::memcpy(sample.data() + alt, &height, 4);
        samples.insert(samples.end(), sample.begin(), sample.end());
        ++records;
    }
    if (records == 0) return "car 0 never started a lap";
    const std::string text = util::utf8ToCp1252(world.sessionInfoText());
    const size_t varHeaders = L::kHeaderSize + kDiskHeader;
    const size_t textAt = varHeaders + L::kVarHeaderSize * cat.vars().size();
    // Leaves room for a terminating zero and rounds up to 16: text of 20 bytes at 1000 ends at
    // 1021 with the zero, and the samples start at 1024.
    const size_t samplesAt = (textAt + text.size() + 1 + 15) / 16 * 16;
    // The header and catalogue as the block has them, through the block's own writer.
    BlockGeometry geo;
    geo.varHeaderOffset = static_cast<int32_t>(varHeaders);
    geo.sessionInfoOffset = static_cast<int32_t>(textAt);
    geo.sessionInfoCapacity = static_cast<int32_t>(samplesAt - textAt);
    geo.bufLen = cat.bufferLength();
    geo.bufOffset[0] = static_cast<int32_t>(samplesAt);
    // The region stops where the samples begin; they stay in their own vector and are written
    // after it.
    geo.totalSize = samplesAt;
    std::unique_ptr<Region> region = createMemoryRegion(geo.totalSize);
    BlockWriter writer(*region, geo);
    writer.writeCatalogue(cat, 60);
    writer.setSessionInfoRaw(text, 1);
    std::vector<uint8_t> file(region->data(), region->data() + region->size());
    putInt(file, L::kStatus, L::kStatusConnected);
    // Stores the text's real length without the zero or the padding, which the capacity includes.
    putInt(file, L::kSessionInfoLen, static_cast<int32_t>(text.size()));
    putInt(file, L::kNumBuf, 1);
    for (int k = 1; k < L::kNumSlots; ++k) {
        putInt(file, L::kSlots + L::kSlotSize * static_cast<size_t>(k) + L::kSlotTickCount, 0);
        putInt(file, L::kSlots + L::kSlotSize * static_cast<size_t>(k) + L::kSlotBufOffset, 0);
    }
    // The tick of the last step taken, which is also that of the last stored sample unless the
    // car's lap fell below 1 again.
    putInt(file, L::kSlots + L::kSlotTickCount, world.tick());
    putInt(file, L::kSlots + L::kSlotBufOffset, static_cast<int32_t>(samplesAt));
    // The disk sub-header.
    put<int64_t>(file, L::kHeaderSize, static_cast<int64_t>(std::time(nullptr)));
    put<double>(file, L::kHeaderSize + 8, start);
    put<double>(file, L::kHeaderSize + 16, world.sessionTime());
    put<int32_t>(file, L::kHeaderSize + 24, world.cars().front().lap());
    put<int32_t>(file, L::kHeaderSize + 28, records);
    std::ofstream out(util::pathFromUtf8(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size()));
    if (!out) return "cannot write " + path;
    return {};
}

// Writes n evenly spaced points and leaves out fraction 1, the end of the lap: n = 4 gives 0,
// 0.25, 0.5 and 0.75. With n = 0 only the heading line is written.
bool writeTrackTruth(const std::string& path, double trackMiles, int n) {
    const TrackGeometry track(trackMiles);
    std::ofstream out(util::pathFromUtf8(path), std::ios::binary | std::ios::trunc);
    out << "fraction,east,north\n";
    char line[96];
    for (int i = 0; i < n; ++i) {
        const double f = static_cast<double>(i) / n;
        const auto [east, north] = track.metres(f);
        std::snprintf(line, sizeof line, "%.6f,%.4f,%.4f\n", f, east, north);
        out << line;
    }
    return static_cast<bool>(out);
}

} // namespace pitwire::sim

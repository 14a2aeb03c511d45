// The track's shape from a disk telemetry file: the stand-in's file of a lap read back into
// the outline of the stand-in's own track; files cut short or lying about their layout said,
// never read outside their bytes; the outlines kept per track.
#include "engine/track_shapes.h"
#include "ibt_writer.h"
#include "telemetry/block_layout.h"
#include "telemetry/ibt_file.h"
#include "track/track_shape.h"
#include "track_geometry.h"
#include "world.h"

#include "test_dirs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

using namespace pitwire;

namespace {
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stand-in's file of a lap on a track of that length.
std::string standInsLap(const std::string& dir, double miles) {
    sim::SimConfig cfg;
    cfg.cars = 4;
    cfg.trackMiles = miles;
    sim::World world(cfg);
    const std::string path = dir + "/lap.ibt";
    EXPECT_EQ(sim::writeIbt(world, path), "");
    return readAll(path);
}

telemetry::IbtContents read(const std::string& bytes) {
    return telemetry::readIbt({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

void putInt(std::string& b, size_t at, int32_t v) { std::memcpy(b.data() + at, &v, 4); }
} // namespace

// Read back, the file gives the stand-in's track: its outline lies on the stand-in's curve
// (fitted into the square the same way), start/finish first, in the direction of travel.
TEST(TrackShape, TheStandInsLapGivesItsTrack) {
    const std::string dir = test::freshDir("track_shape");
    const double miles = 1.2;
    const std::string file = standInsLap(dir, miles);
    const telemetry::IbtContents c = read(file);
    ASSERT_TRUE(c.ok) << c.why;
    EXPECT_EQ(c.trackId, 901);
    EXPECT_EQ(c.trackConfig, "Grand Prix");
    EXPECT_EQ(c.trackName, "Pitwire Raceway");
    EXPECT_NEAR(c.trackMiles, miles, 0.01);
    std::vector<track::EarthPoint> pts;
    for (const auto& s : c.samples) pts.push_back({s.lapFraction, s.latitude, s.longitude});
    std::string why;
    const auto shape = track::outlineOf(pts, &why);
    ASSERT_TRUE(shape) << why;
    ASSERT_EQ(shape->points.size(), track::kShapePoints);
    // The truth, fitted the same way (east as x, north up as -y).
    const sim::TrackGeometry g(miles);
    std::vector<std::array<double, 2>> truth;
    double minX = 1e9, maxX = -1e9, minY = 1e9, maxY = -1e9;
    for (size_t i = 0; i < track::kShapePoints; ++i) {
        const auto [e, n] = g.metres(static_cast<double>(i) / track::kShapePoints);
        truth.push_back({e, -n});
        minX = std::min(minX, e), maxX = std::max(maxX, e), minY = std::min(minY, -n), maxY = std::max(maxY, -n);
    }
    const double side = std::max(maxX - minX, maxY - minY);
    double worst = 0;
    for (size_t i = 0; i < truth.size(); ++i) {
        const double x = (truth[i][0] - minX + (side - (maxX - minX)) / 2) / side;
        const double y = (truth[i][1] - minY + (side - (maxY - minY)) / 2) / side;
        worst = std::max(worst, std::hypot(x - shape->points[i][0], y - shape->points[i][1]));
    }
    EXPECT_LT(worst, 0.01) << "the outline strays from the track by " << worst << " of the map";
    const auto mid = track::pointAt(*shape, 0.5 + 0.5 / track::kShapePoints);
    EXPECT_NEAR(mid[0], (shape->points[200][0] + shape->points[201][0]) / 2, 1e-9);

    // Kept per track, read back as it was kept.
    engine::TrackShapes shapes(dir + "/tracks");
    std::string said;
    ASSERT_TRUE(shapes.import(file, said)) << said;
    EXPECT_EQ(said, "Track shape of Pitwire Raceway (Grand Prix) imported from " + std::to_string(c.samples.size()) +
                        " samples, kept in track_901_Grand_Prix.json.");
    engine::TrackShapes again(dir + "/tracks");
    const auto kept = again.find(901, "Grand Prix");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->name, "Pitwire Raceway");
    ASSERT_EQ(kept->points.size(), shape->points.size());
    EXPECT_NEAR(kept->points[17][1], shape->points[17][1], 1e-5);
    EXPECT_FALSE(again.find(901, "Oval"));
    EXPECT_FALSE(again.find(0, ""));
}

// What a file may be instead of a lap's: each said, none read outside its bytes (the
// sanitizer builds run this), none imported.
TEST(TrackShape, FilesThatAreNotALapAreSaid) {
    namespace L = telemetry::layout;
    const std::string dir = test::freshDir("track_shape_bad");
    const std::string file = standInsLap(dir, 0.5);
    const int32_t numVars = [&] {
        int32_t n;
        std::memcpy(&n, file.data() + L::kNumVars, 4);
        return n;
    }();
    const size_t catalogueEnd = 144 + L::kVarHeaderSize * static_cast<size_t>(numVars);
    int32_t samplesAt;
    std::memcpy(&samplesAt, file.data() + L::kSlots + L::kSlotBufOffset, 4);
    auto with = [&](size_t at, int32_t v) {
        std::string b = file;
        putInt(b, at, v);
        return b;
    };
    // A lap with no position: Lat named otherwise in the catalogue.
    std::string noLat = file;
    for (size_t i = 0; i < static_cast<size_t>(numVars); ++i) {
        char* name = noLat.data() + 144 + L::kVarHeaderSize * i + L::kVarName;
        if (std::strcmp(name, "Lat") == 0) name[0] = 'X';
    }
    // Every sample at 0, 0 (no fix).
    std::string noFix = file.substr(0, static_cast<size_t>(samplesAt));
    noFix.resize(file.size(), '\0');
    const struct {
        const char* name;
        std::string bytes;
        const char* why;
    } cases[] = {
        {"empty", "", "too short"},
        {"the header alone", file.substr(0, 150), "catalogue"},
        {"cut in the catalogue", file.substr(0, catalogueEnd - 100), "catalogue"},
        {"cut before the samples", file.substr(0, static_cast<size_t>(samplesAt) - 10), "samples"},
        {"a catalogue of a billion", with(L::kNumVars, 1'000'000'000), "catalogue"},
        {"a negative buffer length", with(L::kBufLen, -5), ""},
        {"samples past the end", with(L::kSlots + L::kSlotBufOffset, 0x7fffff00), "samples"},
        {"no latitude", noLat, "no Lat"},
        {"no fix", noFix, "position on the earth"},
        {"a third of a lap", file.substr(0, static_cast<size_t>(samplesAt) + (file.size() - static_cast<size_t>(samplesAt)) / 3),
         "nine tenths"},
    };
    engine::TrackShapes shapes(dir + "/tracks");
    for (const auto& c : cases) {
        std::string said;
        EXPECT_FALSE(shapes.import(c.bytes, said)) << c.name;
        EXPECT_NE(said.find("not imported"), std::string::npos) << c.name << ": " << said;
        EXPECT_NE(said.find(c.why), std::string::npos) << c.name << ": " << said;
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/tracks"));
    // A kept file that is not an outline is as none.
    std::filesystem::create_directories(dir + "/tracks");
    std::ofstream(dir + "/tracks/track_901_Grand_Prix.json") << R"({"trackId":901,"config":"Grand Prix","points":[[2,0]]})";
    EXPECT_FALSE(shapes.find(901, "Grand Prix"));
}

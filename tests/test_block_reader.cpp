// The block reader against hand-built images, corrupt and truncated images, and the
// stand-in's own block.
#include "block_image.h"
#include "telemetry/block_layout.h"
#include "telemetry/block_reader.h"
#include "telemetry/input_logs.h"
#include "telemetry/sample_bindings.h"

#include "block_writer.h"
#include "catalogue.h"
#include "world.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <tuple>

using namespace pitwire;
using namespace pitwire::telemetry;
namespace L = pitwire::telemetry::layout;

using Image = pitwire::test::BlockImage;

TEST(BlockReader, NewestSlotChoice) {
    struct Case {
        int32_t ticks[4];
        int32_t last;
        bool copied;
        int32_t tick;
        int32_t numBuf = 4;
    } cases[] = {
        {{7, 9, 9, 3}, 0, true, 9},      // first of the equal maxima: slot 1
        {{0, 0, 0, 0}, 0, false, 0},     // nothing, even on a new thread
        {{5, 6, 7, 8}, 8, false, 0},     // last tick equal to the newest
        {{-4, -1, 0, 2}, 0, true, 2},    // negative ticks never chosen
        {{5, 6, 7, 99}, 0, true, 7, 3},  // three buffers: a stale fourth slot never wins
        {{5, 6, 7, 8}, 0, true, 5, 1},   // one buffer
        {{5, 6, 7, 8}, 0, false, 0, 0},  // no buffer count: not ready
        {{5, 6, 7, 8}, 0, false, 0, 5},  // more than the header has room for: not ready
        {{5, 6, 7, 8}, 0, false, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("buffers " + std::to_string(c.numBuf) + ", newest " + std::to_string(c.tick));
        Image img({{"Marker", 0, 1}});
        img.put(telemetry::layout::kNumBuf, c.numBuf);
        for (int k = 0; k < 4; ++k) {
            img.tick(k, c.ticks[k]);
            img.value<int32_t>(k, 0, 100 + k);
        }
        BlockReader r;
        r.setView(img.view());
        ASSERT_TRUE(r.LoadVarHeaders());
        r.lastlivetick = c.last;
        auto res = r.CopyLatestBuffer();
        EXPECT_EQ(res.copied, c.copied);
        EXPECT_EQ(res.tick, c.tick);
        if (c.copied && c.ticks[1] == 9 && c.ticks[2] == 9) {
            EXPECT_EQ(r.GetVarInt("Marker", -1), 101);
        }
        if (c.numBuf < 1 || c.numBuf > 4) {
            EXPECT_EQ(r.attachProblem(), "buffer count " + std::to_string(c.numBuf) + " is not 1 to 4 (block not ready)");
        }
    }
}

// A variable is bound only to a read of its own type: a float read of a double, or an
// integer read of a float, would give nonsense, so it is left unbound and said once.
TEST(BlockReader, BindingsCheckTheTypeCode) {
    Image img({{"SessionTime", 0, 1, 0, "", "s", 4},  // float where a double is read
               {"SessionNum", 8, 1, 0, "", "", 2},
               {"SessionFlags", 12, 1, 0, "", "", 3}, // a bit field reads as an integer
               {"PitsOpen", 16, 1, 0, "", "", 2},     // an integer where a bool is read
               {"SessionTimeOfDay", 20, 1, 0, "", "s", 4}});
    img.tick(0, 1);
    img.value<float>(0, 0, 12.5f);
    img.value<int32_t>(0, 8, 3);
    img.value<int32_t>(0, 12, 0x10);
    BlockReader r;
    r.setView(img.view());
    ASSERT_TRUE(r.LoadVarHeaders());
    ASSERT_TRUE(r.CopyLatestBuffer().copied);
    SampleBindings b;
    b.resolve(r);
    EXPECT_FALSE(b.SessionTime.found());
    EXPECT_TRUE(b.SessionNum.found());
    EXPECT_TRUE(b.SessionFlags.found());
    EXPECT_FALSE(b.PitsOpen.found());
    EXPECT_TRUE(b.SessionTimeOfDay.found());
    EXPECT_EQ(b.mismatches, (std::vector<std::string>{"SessionTime has type code 4 where a double is read",
                                                      "PitsOpen has type code 2 where a bool is read"}));
    model::TSessionInfo s;
    readSessionRest(r, b, s);
    EXPECT_EQ(s.SessionTime, -1); // not found, not a float's bytes read as a double
    EXPECT_EQ(s.SessionNumber, 3);
    EXPECT_EQ(s.SessionFlag, 0x10);
}

// The session's start time of day keeps the fraction of the session time it was taken
// from, so the rOVUR times of day made from it agree with the eRP session times.
TEST(BlockReader, SessionStartKeepsTheFraction) {
    Image img({{"SessionTime", 0, 1, 0, "", "s", 5}, {"SessionTimeOfDay", 8, 1, 0, "", "s", 4}});
    img.tick(0, 1);
    img.value<double>(0, 0, 12.75);
    img.value<float>(0, 8, 50412.75f);
    BlockReader r;
    r.setView(img.view());
    ASSERT_TRUE(r.LoadVarHeaders());
    ASSERT_TRUE(r.CopyLatestBuffer().copied);
    SampleBindings b;
    b.resolve(r);
    model::TSessionInfo s;
    s.DateTime = util::encodeDate(2021, 6, 1);
    readSessionRest(r, b, s);
    EXPECT_NEAR((s.DateTime - util::encodeDate(2021, 6, 1)) * 86400.0, 50400.0, 1e-6);
}

TEST(BlockReader, TypedReadsAndLookup) {
    Image img({{"I", 0, 1}, {"F", 4, 1}, {"D", 8, 3}, {"B", 40, 4}, {"T", 44, 1, 2, std::string("A\0hidden", 8), std::string("u\0x", 3)}});
    img.tick(0, 1);
    img.value<int32_t>(0, 0, -42);
    img.value<float>(0, 4, 1.5f);
    img.value<double>(0, 24, 2.25); // D element 2
    img.value<uint8_t>(0, 42, 1);   // B element 2
    BlockReader r;
    r.setView(img.view());
    std::vector<std::string> logged;
    ASSERT_TRUE(r.LoadVarHeaders({}, [&](int i, const TvarHeader& h) { logged.push_back(std::to_string(i) + h.varname); }));
    EXPECT_EQ(logged, (std::vector<std::string>{"0I", "1F", "2D", "3B", "4T"}));
    ASSERT_TRUE(r.CopyLatestBuffer().copied);
    EXPECT_EQ(r.GetVarInt("I", -1), -42);
    EXPECT_FLOAT_EQ(r.GetVarFloat("F", -1), 1.5f);
    EXPECT_EQ(r.GetVarFloat("F", -1), r.GetVarFloat("F", 0));
    EXPECT_DOUBLE_EQ(r.GetVarDouble("D", 2), 2.25);
    EXPECT_TRUE(r.GetVarBool("B", 2));
    EXPECT_FALSE(r.GetVarBool("B", 1));
    // Not found: absent names, other letter case, blanks, indexes past the count.
    EXPECT_EQ(r.GetVarInt("Missing", 0), -1);
    EXPECT_EQ(r.GetVarInt("i", 0), -1);
    EXPECT_EQ(r.GetVarInt(" I", 0), -1);
    EXPECT_FLOAT_EQ(r.GetVarFloat("Missing", 0), -1.0f);
    EXPECT_DOUBLE_EQ(r.GetVarDouble("D", 3), -1.0);
    EXPECT_FALSE(r.GetVarBool("Missing", 0));
    EXPECT_EQ(r.FindVar("D"), 2);
    // Texts cut at their first NUL; the flag byte 2 is true.
    EXPECT_EQ(r.varHeader[4].vardesc, "A");
    EXPECT_EQ(r.varHeader[4].varunit, "u");
    EXPECT_TRUE(r.varHeader[4].countAsTime);
}

TEST(BlockReader, EmptyCatalogue) {
    Image img({});
    BlockReader r;
    r.setView(img.view());
    EXPECT_TRUE(r.LoadVarHeaders());
    EXPECT_TRUE(r.varHeader.empty());
}

TEST(BlockReader, CorruptAndTruncatedImagesStayInsideTheView) {
    // Each image is damaged in one way; reads must stay inside it (the sanitizer build
    // checks the bytes touched) and the attach explains what was wrong.
    struct Case {
        const char* what;
        void (*damage)(Image&);
        bool catalogueOk;
    } cases[] = {
        {"variable count far too large", [](Image& i) { i.put(L::kNumVars, 1000000); }, false},
        {"negative count", [](Image& i) { i.put(L::kNumVars, -3); }, false},
        {"catalogue offset past the end", [](Image& i) { i.put(L::kVarHeaderOffset, 1 << 30); }, false},
        {"value offset past the buffer", [](Image& i) { i.put(112 + 4, 1 << 30); }, true},
        {"element count huge", [](Image& i) { i.put(112 + 8, 1 << 30); }, true},
        {"buffer offset past the end", [](Image& i) { i.put(L::kSlots + 4, 1 << 30); }, true},
        {"buffer length huge", [](Image& i) { i.put(L::kBufLen, 1 << 30); }, true},
        {"truncated to the header", [](Image& i) { i.bytes.resize(100); }, false},
        {"truncated inside the catalogue", [](Image& i) { i.bytes.resize(112 + 144 + 20); }, false},
    };
    for (const Case& c : cases) {
        Image img({{"A", 0, 4}, {"B", 16, 1}});
        img.tick(0, 5);
        c.damage(img);
        std::vector<uint8_t> exact(img.bytes); // no slack after the view
        BlockReader r;
        r.setView({exact.data(), exact.size()});
        EXPECT_EQ(r.LoadVarHeaders(), c.catalogueOk) << c.what;
        r.CopyLatestBuffer();
        for (int e = -1; e < 6; ++e) {
            (void)r.GetVarInt("A", e);
            (void)r.GetVarDouble("B", e);
        }
        if (!c.catalogueOk) {
            EXPECT_FALSE(r.attachProblem().empty()) << c.what;
        }
    }
    // A variable pointing outside the buffer reads as not found.
    Image img({{"A", 60, 4}});
    img.tick(0, 5);
    BlockReader r;
    r.setView(img.view());
    r.LoadVarHeaders();
    ASSERT_TRUE(r.CopyLatestBuffer().copied);
    EXPECT_NE(r.GetVarInt("A", 0), -1 + 1000); // element 0 fits
    EXPECT_EQ(r.GetVarInt("A", 1), -1);         // element 1 would end past byte 64
    EXPECT_FALSE(r.attachProblem().empty());
}

// Per-car values of a car table in any order: cars inside every array are read in the
// fast loop, the others one checked value at a time, and the reads switch between the two
// in either direction. One array holds only 8 cars, so from car index 8 on its value
// reads as missing while the other arrays still give theirs. A negative index reads
// element 0, as the reads of single values do.
TEST(BlockReader, CarReadsInsideAndOutsideTheArrays) {
    const std::vector<std::pair<std::string, int32_t>> arrays = {
        {"CarIdxGear", 2},       {"CarIdxRPM", 4},           {"CarIdxSteer", 4},      {"CarIdxPosition", 2},
        {"CarIdxLap", 2},        {"CarIdxLapCompleted", 2},  {"CarIdxLapDistPct", 4}, {"CarIdxF2Time", 4},
        {"CarIdxOnPitRoad", 1},  {"CarIdxP2P_Status", 1},    {"CarIdxP2P_Count", 2},  {"CarIdxEstTime", 4},
        {"CarIdxLastLapTime", 4}, {"CarIdxBestLapTime", 4},  {"CarIdxTrackSurface", 2}, {"CarIdxSessionFlags", 3},
        {"CarIdxBestLapNum", 2}};
    std::vector<Image::Var> vars;
    for (size_t v = 0; v < arrays.size(); ++v) {
        Image::Var var{arrays[v].first, static_cast<int32_t>(256 * v), v + 1 == arrays.size() ? 8 : 64};
        var.type = arrays[v].second;
        vars.push_back(var);
    }
    Image img(vars, static_cast<int32_t>(256 * arrays.size()));
    for (size_t v = 0; v < arrays.size(); ++v)
        for (int i = 0; i < 64; ++i) {
            const size_t off = 256 * v;
            if (arrays[v].second == 1)
                img.bytes[img.slotOffset(0) + off + static_cast<size_t>(i)] = static_cast<uint8_t>(i % 2);
            else if (arrays[v].second == 4)
                img.value(0, off + 4 * static_cast<size_t>(i), 1000.0f * static_cast<float>(v) + static_cast<float>(i));
            else // 2 int, 3 bit field
                img.value(0, off + 4 * static_cast<size_t>(i), static_cast<int32_t>(1000 * v) + i);
        }
    img.tick(0, 5);
    BlockReader r;
    r.setView(img.view());
    ASSERT_TRUE(r.LoadVarHeaders());
    ASSERT_TRUE(r.CopyLatestBuffer().copied);
    SampleBindings b;
    b.resolve(r);
    EXPECT_EQ(b.carsInBounds, 8);

    const std::vector<int32_t> order = {0, 3, 9, 7, -1, 5, 63, 64, 2};
    std::vector<model::TCarInfo> cars(order.size());
    for (size_t k = 0; k < order.size(); ++k) cars[k].CarIDX = order[k];
    readCars(r, b, cars.data(), cars.size());
    for (const model::TCarInfo& c : cars) {
        SCOPED_TRACE("car index " + std::to_string(c.CarIDX));
        const int32_t i = std::max(c.CarIDX, 0);
        const bool in = i < 64;
        auto num = [&](int v) { return in ? 1000 * v + i : -1; };
        EXPECT_EQ(c.liveGear, num(0));
        EXPECT_FLOAT_EQ(c.liveRPM, static_cast<float>(num(1)));
        EXPECT_FLOAT_EQ(c.liveSteering, static_cast<float>(num(2)));
        EXPECT_EQ(c.livePosition, num(3));
        EXPECT_EQ(c.liveLap, num(4));
        EXPECT_EQ(c.liveLapsComplete, num(5));
        EXPECT_FLOAT_EQ(c.liveLapDistPct, static_cast<float>(num(6)));
        EXPECT_FLOAT_EQ(c.liveBehindLeader, static_cast<float>(num(7)));
        EXPECT_EQ(c.liveOnPitRoad, in && i % 2 == 1);
        EXPECT_EQ(c.liveP2PStatus, in && i % 2 == 1);
        EXPECT_EQ(c.liveP2PCount, num(10));
        EXPECT_FLOAT_EQ(c.liveEstTime, static_cast<float>(num(11)));
        EXPECT_FLOAT_EQ(c.liveLastLapTime, static_cast<float>(num(12)));
        EXPECT_FLOAT_EQ(c.liveBestLapTime, static_cast<float>(num(13)));
        EXPECT_EQ(c.liveTrackSurface, num(14));
        EXPECT_EQ(c.liveSessionFlags, static_cast<uint32_t>(num(15)));
        EXPECT_EQ(c.liveBestLapNum, i < 8 ? 16000 + i : -1);
    }
    // A block without the surfaces and the cars' flags: the surface unknown, no flags.
    SampleBindings without = b;
    without.CarIdxTrackSurface = {};
    without.CarIdxSessionFlags = {};
    readCars(r, without, cars.data(), cars.size());
    for (const model::TCarInfo& c : cars) {
        EXPECT_EQ(c.liveTrackSurface, -2) << c.CarIDX;
        EXPECT_EQ(c.liveSessionFlags, 0u) << c.CarIDX;
    }
}

TEST(BlockReader, DecodesTheStandInsBlock) {
    sim::SimConfig cfg;
    cfg.cars = 12;
    sim::World world(cfg);
    sim::Catalogue cat;
    const sim::BlockGeometry geo = sim::layoutFor(cat);
    auto region = sim::createMemoryRegion(geo.totalSize);
    sim::BlockWriter w(*region, geo);
    w.writeCatalogue(cat, 60);
    w.setSessionInfo(world.sessionInfoText());
    std::vector<uint8_t> sample(static_cast<size_t>(cat.bufferLength()));
    for (int t = 0; t < 700; ++t) {
        world.step();
        world.fillSample(sample.data(), cat);
        w.publish(sample.data(), world.tick());
    }
    w.setConnected(true);

    BlockReader r;
    r.setView({region->data(), region->size()});
    EXPECT_EQ(r.status(), 1);
    ASSERT_TRUE(r.LoadVarHeaders()) << r.attachProblem();
    EXPECT_TRUE(r.attachProblem().empty()) << r.attachProblem();
    ASSERT_EQ(r.varHeader.size(), cat.vars().size());
    EXPECT_GE(r.varHeader.size(), 240u);
    for (size_t i = 0; i < cat.vars().size(); ++i) {
        EXPECT_EQ(r.varHeader[i].varname, cat.vars()[i].name);
        EXPECT_EQ(r.varHeader[i].offset, cat.vars()[i].offset);
        EXPECT_EQ(r.varHeader[i].count, cat.vars()[i].count);
    }
    auto res = r.CopyLatestBuffer();
    ASSERT_TRUE(res.copied);
    EXPECT_EQ(res.tick, world.tick());
    EXPECT_DOUBLE_EQ(r.GetVarDouble("SessionTime", -1), world.sessionTime());
    EXPECT_EQ(r.GetVarInt("SessionUniqueID", -1), world.sessionUniqueId());
    EXPECT_EQ(r.GetVarInt("SessionState", -1), world.state());
    for (const sim::SimCar& c : world.cars()) {
        EXPECT_EQ(r.GetVarInt("CarIdxLap", c.idx), c.lap());
        EXPECT_FLOAT_EQ(r.GetVarFloat("CarIdxLapDistPct", c.idx), static_cast<float>(c.fraction()));
        EXPECT_EQ(r.GetVarBool("CarIdxOnPitRoad", c.idx), c.onPitRoad);
    }
    EXPECT_FLOAT_EQ(r.GetVarFloat("CarIdxLapDistPct", 40), -1.0f); // no car there
    EXPECT_EQ(r.GetVarInt("CarIdxLap", 64), -1);                   // past the array
    // Session text at its offset, counter raised once.
    EXPECT_EQ(r.headerInt(L::kSessionInfoUpdate), 1);
    const char* text = reinterpret_cast<const char*>(region->data() + r.headerInt(L::kSessionInfoOffset));
    EXPECT_EQ(std::string(text, 4), "---\n");
    EXPECT_NE(std::string(text).find("TrackDisplayName: Pitwire Raceway"), std::string::npos);
}

TEST(StandIn, RunsThroughItsStatesAndFlags) {
    sim::SimConfig cfg;
    cfg.cars = 12;
    cfg.laps = 8;
    cfg.trackMiles = 0.4;
    sim::World world(cfg);
    std::set<int> states;
    int32_t flags = 0;
    for (int t = 0; t < 60 * 400 && world.state() != 6; ++t) {
        world.step();
        states.insert(world.state());
        flags |= world.flags();
    }
    EXPECT_EQ(states, (std::set<int>{1, 3, 4, 5, 6}));
    for (int32_t bit : {0x0001, 0x0002, 0x0004, 0x0008, 0x4000, 0x8000}) EXPECT_TRUE(flags & bit) << bit;
}

TEST(StandIn, SameSeedSameRace) {
    auto run = [](uint64_t seed) {
        sim::SimConfig cfg;
        cfg.cars = 16;
        cfg.seed = seed;
        cfg.laps = 4;
        cfg.trackMiles = 0.5;
        sim::World world(cfg);
        sim::Catalogue cat;
        std::vector<uint8_t> sample(static_cast<size_t>(cat.bufferLength()));
        std::vector<uint8_t> all;
        for (int t = 0; t < 60 * 90; ++t) {
            world.step();
            if (t % 97 == 0) {
                world.fillSample(sample.data(), cat);
                all.insert(all.end(), sample.begin(), sample.end());
            }
        }
        std::string truth;
        for (const auto& e : world.groundTruth())
            truth += std::to_string(e.carIdx) + e.line + std::to_string(e.sessionTime) + ";";
        return std::make_tuple(all, truth, world.sessionInfoText());
    };
    const auto a = run(11), b = run(11), c = run(12);
    EXPECT_TRUE(std::get<0>(a) == std::get<0>(b));
    EXPECT_EQ(std::get<1>(a), std::get<1>(b));
    EXPECT_EQ(std::get<2>(a), std::get<2>(b));
    EXPECT_NE(std::get<1>(a), std::get<1>(c));
    // The race has pit stops and every state up to the cool-down.
    EXPECT_NE(std::get<1>(a).find("PI"), std::string::npos);
    EXPECT_NE(std::get<1>(a).find("PO"), std::string::npos);
}

TEST(InputLogs, CatalogueRowsAndHeaderRegion) {
    TvarHeader h;
    h.varname = "Speed";
    h.vardesc = "GPS speed, smoothed";
    h.varunit = "m/s";
    h.varType = 4;
    h.offset = 16;
    h.count = 1;
    h.countAsTime = true; // a flag byte of 2 reads as true
    const std::string row = telemetry::CatalogueLog::row(3, h);
    EXPECT_EQ(row, "3,Speed,GPS speed, smoothed,m/s,4,16,1,True");
    EXPECT_EQ(std::count(row.begin(), row.end(), ','), 8); // the comma in the description adds a field
    h.countAsTime = false;
    EXPECT_TRUE(telemetry::CatalogueLog::row(0, h).ends_with(",False"));
    // The header region runs through the end of the catalogue, never past the view.
    Image img({{"A", 0, 1}, {"B", 4, 1}});
    BlockReader r;
    r.setView(img.view());
    EXPECT_EQ(telemetry::headerRegionLength(r), 112u + 2 * 144u);
    img.put(L::kNumVars, 1000);
    r.setView(img.view());
    EXPECT_EQ(telemetry::headerRegionLength(r), img.bytes.size());
}

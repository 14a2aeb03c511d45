// Crossing detection against the rules' cases, one table.
#include "block_image.h"
#include "telemetry/crossing.h"
#include "telemetry/sample_step.h"
#include "track/timelines.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <tuple>
#include <string>
#include <vector>

using namespace pitwire;
using telemetry::CalculateCrossing;
using telemetry::CarPrevState;
using telemetry::CrossingContext;

namespace {
model::TTrack trackWith(int lines, double tl = 2.0) {
    model::TTrack t;
    track::TrackSettings s;
    s.timeLines = std::to_string(lines);
    track::rebuildTrack(t, tl, s);
    return t;
}

// The detection as the sample step runs it: the quick way first when one is given.
void detect(telemetry::QuietSteps* quiet, const CarPrevState& prev, model::TCarInfo& car, const CrossingContext& ctx,
            const telemetry::CrossingHandler& h) {
    if (quiet && ctx.ST > ctx.prevST && quiet->apply(prev, car, ctx)) return;
    CalculateCrossing(prev, car, ctx, h);
}

struct Event {
    int32_t lineId;
    std::string label;
    double elapsedAtLine;
    double laptimeAtLine;
};

struct Case {
    const char* what;
    double p, c;
    double prevST, ST, TL;
    float Ep, Ec;
    int lines;
    bool pitBefore = false, pitNow = false;
    bool noSections = false;
    std::vector<Event> events;     // expected, in order
    std::optional<double> speed;   // expected liveSpeed (nullopt: unchanged from 77)
    std::optional<int32_t> elapsedTime;
    const char* lapStatus = "";    // expected LapStatus ("" : unchanged)
    std::optional<float> pctAfter;
};
} // namespace

TEST(CalculateCrossing, Table) {
    const double third = 1.0 / 3.0;
    const std::vector<Case> cases = {
        {"wrap", 0.9375, 0.0625, 100.0, 102.0, 2.0, 48.0f, 0.5f, 6, false, false, false,
         {{0, "SFT", 101.0, 24.25}}, 450.0, 1015000, "T"},
        {"wrap on pit road", 0.9375, 0.0625, 100.0, 102.0, 2.0, 48.0f, 0.5f, 6, true, true, false,
         {{0, "SFP", 101.0, 24.25}}, 450.0, 1015000, "P"},
        {"timeline 2 between samples", 0.30, 0.36, 10.0, 11.0, 2.0, 30.0f, 36.0f, 6, false, false, false,
         {{2, "T3", 10.0 + 1.0 * (third - 0.30) / 0.06, 36.0 - 6.0 * (0.36 - third) / 0.06}}, std::nullopt},
        {"several lines in one sample: only the first", 0.10, 0.40, 10.0, 11.0, 2.0, 10.0f, 40.0f, 6, false, false,
         false, {{1, "T2", 10.0 + (1.0 / 6 - 0.10) / 0.30, 40.0 - 30.0 * (0.40 - 1.0 / 6) / 0.30}}, std::nullopt},
        {"landing exactly on a line", 0.45, 0.5, 10.0, 11.0, 2.0, 45.0f, 50.0f, 4, false, false, false,
         {{2, "T3", 11.0, 50.0}}, std::nullopt},
        {"leaving a line it sat on", 0.5, 0.55, 11.0, 12.0, 2.0, 50.0f, 55.0f, 4, false, false, false, {}, std::nullopt},
        // -1 is the simulator's "not in the world" (a tow, a car leaving): no crossing, no wrap.
        {"car removed from the track at the end of a lap", 0.95, -1.0, 10.0, 11.0, 2.0, 95.0f, 0.0f, 6, false, false,
         false, {}, 77.0, std::nullopt, "", -1.0f},
        {"car back in the world after a tow", -1.0, 0.975, 10.0, 11.0, 2.0, 0.0f, 85.0f, 6, false, false, false, {},
         77.0},
        {"car back in the world in its pit box", -1.0, 0.975, 10.0, 11.0, 2.0, 0.0f, 85.0f, 6, false, true, false,
         {{-1, "PI", 11.0, 85.0}}, 77.0, std::nullopt, "P"},
        {"a small negative fraction after the line is still a wrap", 0.98, -0.01, 10.0, 11.0, 2.0, 98.0f, 1.0f, 6,
         false, false, false, {{0, "SFT", 10.0 + 0.02 / 0.03, 1.0f + 97.0 * 0.01 / 0.03}}, std::nullopt,
         std::nullopt, "T", 0.01f},
        {"backwards", 0.6, 0.5, 10.0, 11.0, 2.0, 60.0f, 50.0f, 6, false, false, false, {}, 77.0},
        {"paused session time", 0.30, 0.36, 10.0, 10.0, 2.0, 30.0f, 36.0f, 6, false, false, false, {}, 77.0},
        {"unknown track length keeps the speed", 0.30, 0.32, 10.0, 11.0, 0.0, 30.0f, 32.0f, 6, false, false, false, {},
         77.0},
        {"pit-road entry then a line in the same sample", 0.80, 0.84, 10.0, 11.0, 2.0, 80.0f, 84.0f, 6, false, true,
         false, {{-1, "PI", 11.0, 84.0}, {5, "T6", 10.0 + (5.0 / 6 - 0.80) / 0.04, 84.0 - 4.0 * (0.84 - 5.0 / 6) / 0.04}},
         std::nullopt, std::nullopt, "P"},
        {"pit-road exit", 0.10, 0.12, 10.0, 11.0, 2.0, 10.0f, 12.0f, 6, true, false, false, {{-1, "PO", 11.0, 12.0}},
         std::nullopt},
        {"pit-road entry without sections", 0.10, 0.12, 10.0, 11.0, 2.0, 10.0f, 12.0f, 6, false, true, true, {},
         std::nullopt, std::nullopt, "P"},
    };
    // Each case through the whole detection, then as the sample step runs it.
    for (const bool quick : {false, true})
    for (const Case& k : cases) {
        SCOPED_TRACE(quick ? "quick way first" : "whole detection");
        model::TTrack track = trackWith(k.lines);
        if (k.noSections) track.Sections.clear();
        model::TCarInfo car;
        car.CarIDX = 7;
        car.liveSpeed = 77.0;
        car.liveLapDistPct = static_cast<float>(k.c);
        car.liveEstTime = k.Ec;
        car.liveOnPitRoad = k.pitNow;
        CarPrevState prev;
        prev.liveLapDistPct = static_cast<float>(k.p);
        prev.liveEstTime = k.Ep;
        prev.liveOnPitRoad = k.pitBefore;
        telemetry::QuietSteps quiet;
        quiet.refresh(track, 64);
        const CrossingContext ctx{k.prevST, k.ST, k.TL, &track};
        std::vector<Event> seen;
        detect(quick ? &quiet : nullptr, prev, car, ctx, [&](int32_t idx) {
            EXPECT_EQ(idx, 7) << k.what;
            seen.push_back({car.LastLineID, car.LastLineLabel, car.ElapsedTimeAtLine, car.LaptimeAtLine});
        });
        ASSERT_EQ(seen.size(), k.events.size()) << k.what;
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].lineId, k.events[i].lineId) << k.what;
            EXPECT_EQ(seen[i].label, k.events[i].label) << k.what;
            EXPECT_NEAR(seen[i].elapsedAtLine, k.events[i].elapsedAtLine, 1e-6) << k.what;
            EXPECT_NEAR(seen[i].laptimeAtLine, k.events[i].laptimeAtLine, 1e-4) << k.what;
        }
        if (k.speed) {
            EXPECT_NEAR(car.liveSpeed, *k.speed, 1e-9) << k.what;
        }
        if (k.elapsedTime) {
            EXPECT_EQ(car.ElapsedTime, *k.elapsedTime) << k.what;
        }
        EXPECT_EQ(car.LapStatus, k.lapStatus) << k.what;
        if (k.pctAfter) {
            EXPECT_FLOAT_EQ(car.liveLapDistPct, *k.pctAfter) << k.what;
        }
    }
}

TEST(CalculateCrossing, PitCountsAndStatus) {
    model::TTrack track = trackWith(6);
    model::TCarInfo car;
    car.Lap = 5;
    car.LastPit = 0;
    double st = 10;
    auto move = [&](bool pitBefore, bool pitNow) {
        CarPrevState prev;
        prev.liveLapDistPct = 0.50f;
        prev.liveEstTime = 1;
        prev.liveOnPitRoad = pitBefore;
        car.liveLapDistPct = 0.51f;
        car.liveEstTime = 2;
        car.liveOnPitRoad = pitNow;
        CalculateCrossing(prev, car, {st, st + 1, 2.0, &track}, nullptr);
        st += 1;
    };
    move(false, true); // entry on lap 5
    EXPECT_EQ(car.numPits, 1);
    EXPECT_EQ(car.LastPit, 6);
    EXPECT_EQ(car.Status, "In Pit");
    move(true, false); // exit still on lap 5
    EXPECT_EQ(car.numPits, 1);
    EXPECT_EQ(car.LastPit, 5);
    EXPECT_EQ(car.Status, "Running");
    move(false, true); // a later entry on lap 5 again
    EXPECT_EQ(car.numPits, 2);
    EXPECT_EQ(car.LastPit, 6);
}

TEST(CalculateCrossing, HandlerErrors) {
    model::TTrack track = trackWith(4);
    // An error after an interpolated crossing is ignored; after an exactly-on-a-line
    // crossing it ends the detection for the car.
    model::TCarInfo car;
    car.liveLapDistPct = 0.5f;
    car.liveEstTime = 5;
    car.liveOnPitRoad = true;
    CarPrevState prev;
    prev.liveLapDistPct = 0.45f;
    prev.liveEstTime = 4;
    int calls = 0;
    CalculateCrossing(prev, car, {1, 2, 2.0, &track}, [&](int32_t) {
        ++calls;
        throw std::runtime_error("handler failed");
    });
    EXPECT_EQ(calls, 2); // the pit entry, then the line it landed on
    EXPECT_EQ(car.LastLineID, 2);
}

// The quick way is taken only where the whole detection would find nothing: cars driven
// over many laps in steps of every size, over rising lines of several counts and over
// lines out of order or doubled, report the same events and get the same fields either
// way. The track changes under the remembered lines halfway through.
TEST(CalculateCrossing, QuickWayOnlyWhereNothingHappens) {
    std::mt19937 rng(20261220);
    auto tracks = std::vector<model::TTrack>{trackWith(1), trackWith(6), trackWith(7), trackWith(120)};
    model::TTrack shuffled = trackWith(6);
    std::swap(shuffled.TimeLines[2], shuffled.TimeLines[4]);
    model::TTrack doubled = trackWith(6);
    doubled.TimeLines[3].lapdistpct = doubled.TimeLines[2].lapdistpct;
    tracks.push_back(shuffled);
    tracks.push_back(doubled);

    for (size_t t = 0; t < tracks.size(); ++t) {
        SCOPED_TRACE("track " + std::to_string(t));
        telemetry::QuietSteps quiet;
        constexpr int kCars = 8;
        std::vector<model::TCarInfo> plain(kCars), fast(kCars);
        std::vector<float> pct(kCars, 0.0f);
        int events = 0;
        for (int step = 0; step < 4000; ++step) {
            const model::TTrack& track = tracks[step < 2000 ? t : (t + 1) % tracks.size()];
            quiet.refresh(track, kCars);
            for (int i = 0; i < kCars; ++i) {
                CarPrevState prev;
                prev.liveLapDistPct = pct[static_cast<size_t>(i)];
                prev.liveEstTime = static_cast<float>(step - 1);
                prev.liveLap = step / 500;
                prev.liveOnPitRoad = (step / 300) % 5 == 0;
                // Small steps mostly; now and then a long one, one onto a line, or none.
                float next;
                switch (rng() % 10) {
                case 0: next = pct[i] + static_cast<float>(rng() % 400) / 1000.0f; break;
                case 1: next = static_cast<float>(track.TimeLines[rng() % track.TimeLines.size()].lapdistpct); break;
                case 2: next = pct[i]; break;
                default: next = pct[i] + static_cast<float>(rng() % 100) / 10000.0f;
                }
                if (next >= 1.0f) next -= 1.0f;
                pct[static_cast<size_t>(i)] = next;
                std::vector<std::pair<int32_t, double>> seenPlain, seenFast;
                for (auto* side : {&plain, &fast}) {
                    model::TCarInfo& car = (*side)[static_cast<size_t>(i)];
                    car.CarIDX = i;
                    car.liveLapDistPct = next;
                    car.liveEstTime = static_cast<float>(step);
                    car.liveLap = (step + 1) / 500;
                    car.liveOnPitRoad = ((step + 1) / 300) % 5 == 0;
                    auto& seen = side == &plain ? seenPlain : seenFast;
                    const CrossingContext ctx{step * 0.1, step * 0.1 + 0.1, 2.0, &track};
                    detect(side == &fast ? &quiet : nullptr, prev, car, ctx,
                           [&](int32_t) { seen.emplace_back(car.LastLineID, car.ElapsedTimeAtLine); });
                }
                const model::TCarInfo &a = plain[static_cast<size_t>(i)], &b = fast[static_cast<size_t>(i)];
                ASSERT_EQ(seenPlain, seenFast) << "step " << step << " car " << i << " from " << prev.liveLapDistPct
                                               << " to " << next;
                ASSERT_EQ(std::tie(a.liveSpeed, a.ElapsedTime, a.LapStatus, a.numPits, a.LastPit, a.Status,
                                   a.liveLapDistPct),
                          std::tie(b.liveSpeed, b.ElapsedTime, b.LapStatus, b.numPits, b.LastPit, b.Status,
                                   b.liveLapDistPct))
                    << "step " << step << " car " << i;
                events += static_cast<int>(seenPlain.size());
            }
        }
        EXPECT_GT(events, 100); // the drive did cross lines
    }
}

// A car record's first sample, as after every start of the input, only sets its state:
// a car already on pit road is not reported entering it, no crossing is made from the
// record's empty previous state, and its speed waits for a second sample.
TEST(SampleStep, TheFirstSampleOfACarOnlySetsItsState) {
    using V = test::BlockImage::Var;
    test::BlockImage img({V{"SessionTime", 0, 1, 0, "", "s", 5}, V{"CarIdxLapDistPct", 8, 2, 0, "", "%", 4},
                          V{"CarIdxEstTime", 16, 2, 0, "", "s", 4}, V{"CarIdxOnPitRoad", 24, 2, 0, "", "", 1}});
    auto sample = [&](int32_t tick, double st, float pct0, bool pit0) {
        img.tick(0, tick);
        img.value<double>(0, 0, st);
        img.value<float>(0, 8, pct0);
        img.value<float>(0, 12, 0.5f);
        img.value<float>(0, 16, pct0 * 90);
        img.value<float>(0, 20, 45.0f);
        img.bytes[img.slotOffset(0) + 24] = pit0;
    };
    telemetry::BlockReader r;
    telemetry::SampleBindings b;
    telemetry::SampleStep step;
    model::ScoringModel m;
    m.session.TrackLength = 2.0;
    track::rebuildTrack(m.track, 2.0, track::TrackSettings{});
    m.cars.resize(2);
    m.cars[0].CarIDX = 0;
    m.cars[1].CarIDX = 1;
    std::vector<std::string> events;
    const telemetry::CrossingHandler onCrossing = [&](int32_t car) { events.push_back(std::to_string(car) + " " + m.cars[static_cast<size_t>(car)].LastLineLabel); };
    auto run = [&] {
        r.setView(img.view());
        if (b.SessionTime.count == 0) {
            ASSERT_TRUE(r.LoadVarHeaders());
            r.CopyLatestBuffer();
            b.resolve(r);
        } else {
            r.CopyLatestBuffer();
        }
        step.run(r, b, m, util::systemClock(), onCrossing, {});
    };
    // Car 0 stands on pit road at 0.9 of the lap when the input starts.
    sample(1, 100.0, 0.9f, true);
    run();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(m.cars[0].numPits, 0);
    EXPECT_EQ(m.cars[0].liveSamples, 1);
    EXPECT_TRUE(m.cars[0].liveOnPitRoad);
    EXPECT_EQ(m.cars[0].liveSpeed, 0); // none yet, not 0.9 of a lap in one step
    // Its next sample: a real speed from two real positions, and no pit-road entry.
    sample(2, 101.0, 0.9005f, true);
    run();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(m.cars[0].liveSamples, 2);
    EXPECT_NEAR(m.cars[0].liveSpeed, 0.0005 * 2.0 * 3600, 0.01);
    // Leaving pit road is an event again, as every later change is.
    sample(3, 102.0, 0.901f, false);
    run();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "0 PO");
}

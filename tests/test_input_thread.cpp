// The input thread against hand-built blocks and against the stand-in's live block:
// attach and catalogue log, pacing, a new session, the block going away and coming back,
// Stop, crossings against the stand-in's ground truth, and the replay of a recording.
#include "block_image.h"
#include "block_writer.h"
#include "catalogue.h"
#include "sim_process.h"
#include "world.h"

#include "recorded_samples.h"
#include "telemetry/input_thread.h"
#include "track/timelines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

using namespace pitwire;
using telemetry::TiRacingInputThread;
namespace fs = std::filesystem;

namespace {
std::string freshDir(const std::string& name) {
    fs::path p = fs::path(PITWIRE_TEST_TMP) / (name + "_" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p.string();
}

bool waitFor(const std::function<bool()>& pred, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

telemetry::InputThreadEnv envFor(model::ScoringModel& m, std::shared_ptr<telemetry::BlockSource> src,
                                 const std::string& logs, std::vector<std::string>* debugLines = nullptr,
                                 std::mutex* debugMutex = nullptr) {
    telemetry::InputThreadEnv env;
    env.model = &m;
    env.source = std::move(src);
    env.logsDir = logs;
    if (debugLines)
        env.debug = [debugLines, debugMutex](const std::string& l) {
            std::lock_guard<std::mutex> g(*debugMutex);
            debugLines->push_back(l);
        };
    return env;
}

void addCars(model::ScoringModel& m, int n) {
    std::lock_guard<std::mutex> g(m.lock);
    m.cars.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) m.cars[static_cast<size_t>(i)].CarIDX = i;
}

// One crossing as the handler finds it in the car.
struct Seen {
    int car;
    std::string line; // timeline index, or "PI" / "PO"
    double time;
    double sampleTime; // session time of the sample that showed it
};

class CrossingRecorder {
public:
    explicit CrossingRecorder(model::ScoringModel& m) : m_model(m) {}
    // Runs on the input thread with the model lock held.
    void operator()(int32_t idx) {
        const model::TCarInfo& c = m_model.cars[static_cast<size_t>(idx)];
        std::string line = c.LastLineID >= 0 ? std::to_string(c.LastLineID) : c.LastLineLabel;
        std::lock_guard<std::mutex> g(m_mutex);
        m_seen.push_back({idx, line, c.ElapsedTimeAtLine, m_model.session.SessionTime});
        m_lastST = m_model.session.SessionTime;
    }
    std::vector<Seen> seen() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_seen;
    }
    double lastSessionTime() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_lastST;
    }

private:
    model::ScoringModel& m_model;
    mutable std::mutex m_mutex;
    std::vector<Seen> m_seen;
    double m_lastST = 0;
};

// The time of the sample read before the one at `sampleTime` (that one itself when none).
double sampleBefore(const std::vector<double>& times, double sampleTime) {
    const auto it = std::lower_bound(times.begin(), times.end(), sampleTime - 1e-9);
    return it == times.begin() ? sampleTime : *(it - 1);
}

// Runs the input thread against a stand-in block and returns the crossings it saw.
std::vector<Seen> collectCrossings(const std::string& block, const std::string& logs, bool logging, int cars,
                                   test::SimProcess& sim, double trackMiles, double* lastST) {
    model::ScoringModel m;
    addCars(m, cars);
    {
        std::lock_guard<std::mutex> g(m.lock);
        m.session.TrackLength = trackMiles;
        track::rebuildTrack(m.track, trackMiles, track::TrackSettings{});
    }
    CrossingRecorder rec(m);
    {
        TiRacingInputThread t(true, 8, logging, envFor(m, telemetry::makeSharedMemorySource(block), logs));
        t.setOnLineCrossing([&](int32_t i) { rec(i); });
        t.Start();
        sim.wait();
    }
    *lastST = rec.lastSessionTime();
    return rec.seen();
}
} // namespace

TEST(InputThread, NewSessionRaisedOnceBeforeTheCarsOfThatSample) {
    using V = test::BlockImage::Var;
    test::BlockImage img({V{"SessionUniqueID", 0, 1}, V{"SessionTime", 8, 1, 0, "", "s", 5},
                          V{"CarIdxLapDistPct", 16, 4, 0, "", "%", 4}, V{"CarIdxEstTime", 32, 4, 0, "", "s", 4}});
    auto source = std::make_shared<telemetry::MemoryBlockSource>();
    auto publish = [&](int32_t tick, int32_t id, double st, float pct) {
        img.tick(0, tick);
        img.value<int32_t>(0, 0, id);
        img.value<double>(0, 8, st);
        img.value<float>(0, 16, pct);
        img.value<float>(0, 32, pct * 100);
        source->set(img.shared());
    };
    publish(1, 0, 1.0, 0.1f);
    model::ScoringModel m;
    addCars(m, 1);
    std::atomic<int> events{0};
    std::atomic<float> pctAtEvent{-1};
    TiRacingInputThread t(true, 2, false, envFor(m, source, freshDir("newsession")));
    t.setOnNewSession([&] {
        ++events;
        pctAtEvent = m.cars[0].liveLapDistPct; // the lock is held: the car is as the last sample left it
    });
    t.Start();
    ASSERT_TRUE(waitFor([&] { return t.lastlivetick == 1; }));
    publish(2, 5, 2.0, 0.2f); // 0 -> 5: the first identifier is no change of session
    ASSERT_TRUE(waitFor([&] { return t.lastlivetick == 2; }));
    EXPECT_EQ(events, 0);
    publish(3, 6, 3.0, 0.3f); // 5 -> 6
    ASSERT_TRUE(waitFor([&] { return t.lastlivetick == 3; }));
    EXPECT_EQ(events, 1);
    EXPECT_FLOAT_EQ(pctAtEvent, 0.2f);
    publish(4, 6, 4.0, 0.4f);
    ASSERT_TRUE(waitFor([&] { return t.lastlivetick == 4; }));
    EXPECT_EQ(events, 1);
}

TEST(InputThread, AttachPacingBlockLossAndStop) {
    const std::string block = test::uniqueBlockName("attach");
    const std::string logs = freshDir("attach");
    test::SimProcess sim;
    // First a publisher that gives no tick signal: read by the pace.
    ASSERT_TRUE(sim.start(block, {"--cars", "8", "--no-signal"}));
    model::ScoringModel m;
    addCars(m, 8);
    std::vector<std::string> lines;
    std::mutex linesMutex;
    auto t = std::make_unique<TiRacingInputThread>(false, 8, false,
                                                   envFor(m, telemetry::makeSharedMemorySource(block), logs, &lines,
                                                          &linesMutex));
    ASSERT_TRUE(waitFor([&] { return t->livesamples > 60; }));
    EXPECT_TRUE(t->IsConnected);
    EXPECT_EQ(t->attaches, 1);
    // Pacing at 8 ms against 60 samples a second: about two attempts per sample.
    EXPECT_FALSE(t->onSignal);
    EXPECT_GT(t->liveskipped, 0);
    EXPECT_GE(t->loopcounter, t->livesamples + t->liveskipped);
    {
        std::lock_guard<std::mutex> g(m.lock);
        EXPECT_GT(m.session.SessionTime, 0);
        EXPECT_EQ(m.session.SessionNumber, 2);
        EXPECT_GT(m.cars[3].liveRPM, 0);
        EXPECT_NE(m.cars[3].liveLapDistPct, 0);
    }
    // The catalogue log of the attach: header row and one row per variable.
    std::vector<fs::path> catalogues, live;
    for (auto& e : fs::directory_iterator(logs)) {
        const std::string n = e.path().filename().string();
        if (n.rfind("varHeader_", 0) == 0) catalogues.push_back(e.path());
        if (n.rfind("LiveData_", 0) == 0) live.push_back(e.path());
    }
    ASSERT_EQ(catalogues.size(), 1u);
    EXPECT_EQ(live.size(), 0u); // logging off: no live-data log, not even an empty one
    std::ifstream cat(catalogues[0]);
    std::string first, row;
    std::getline(cat, first);
    EXPECT_EQ(first, "ID,Name,Description,Unit,Type,OffSet,Count,CountAsTime");
    int rows = 0;
    while (std::getline(cat, row)) ++rows;
    EXPECT_GE(rows, 240);

    // The block goes away: the thread waits; the stand-in comes back with its tick count
    // started again, and the thread attaches anew and samples it from its first tick on,
    // now on the signal this one gives.
    sim.stop();
    ASSERT_TRUE(waitFor([&] { return !t->IsConnected; }));
    const int32_t samples = t->livesamples;
    ASSERT_TRUE(sim.start(block, {"--cars", "8"}));
    ASSERT_TRUE(waitFor([&] { return t->attaches == 2 && t->livesamples > samples + 20; }));
    EXPECT_EQ(t->attaches, 2);
    EXPECT_TRUE(waitFor([&] { return t->onSignal.load(); }));

    // Stop: joins, empties the car table, resets the session record but its state.
    model::Tirsdk_SessionState state;
    {
        std::lock_guard<std::mutex> g(m.lock);
        state = m.session.SessionState;
    }
    t.reset();
    EXPECT_TRUE(m.cars.empty());
    EXPECT_EQ(m.session.TrackName, " ");
    EXPECT_EQ(m.session.preamble, " ");
    EXPECT_EQ(m.session.SessionTime, 0);
    EXPECT_TRUE(m.session.PitOpen);
    EXPECT_EQ(m.session.SessionState, state);
    std::lock_guard<std::mutex> g(linesMutex);
    // Once attached (after what it waited for, if anything), and once more after the return.
    int attached = 0;
    for (const auto& l : lines) attached += l.find("Attached to " + telemetry::makeSharedMemorySource(block)->describe()) == 0;
    EXPECT_EQ(attached, 1) << testing::PrintToString(lines);
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.rfind("Telemetry input waiting: ", 0) == 0; }),
              lines.end())
        << "the block's loss is said";
}

// A publisher written here tick by tick, with its tick signal: the input reads on the signal,
// goes back to its pace when a tick comes without one, counts the ticks it never read, and
// stops waiting for a signal that fires with no new tick (an event left set would otherwise
// keep it spinning).
TEST(InputThread, WakesOnTheTickSignalAndFallsBackToThePace) {
    const std::string block = test::uniqueBlockName("signal");
    sim::World world{sim::SimConfig{}};
    sim::Catalogue cat;
    const sim::BlockGeometry geo = sim::layoutFor(cat);
    const auto signal = sim::createTickSignal(block);
    const auto region = sim::createSharedRegion(block, geo.totalSize);
    sim::BlockWriter w(*region, geo);
    w.writeCatalogue(cat, 60);
    std::vector<uint8_t> sample(static_cast<size_t>(cat.bufferLength()));
    int32_t tick = 0;
    const auto publish = [&](bool raise, int32_t ticks = 1) {
        world.step();
        world.fillSample(sample.data(), cat);
        w.publish(sample.data(), tick += ticks);
        if (raise) signal->raise();
    };
    publish(false);
    w.setSessionInfo(world.sessionInfoText());
    w.setConnected(true);

    model::ScoringModel m;
    addCars(m, 20);
    std::vector<std::string> lines;
    std::mutex linesMutex;
    TiRacingInputThread t(false, 8, false,
                          envFor(m, telemetry::makeSharedMemorySource(block), freshDir("signal"), &lines, &linesMutex));
    ASSERT_TRUE(waitFor([&] { return t.livesamples == 1; }));
    const auto readsNext = [&](bool raise, int32_t ticks = 1) {
        const int32_t before = t.livesamples;
        publish(raise, ticks);
        return waitFor([&] { return t.livesamples > before; });
    };
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(readsNext(true));
    ASSERT_TRUE(waitFor([&] { return t.onSignal.load(); }));

    // A tick without its signal is read all the same, and the pace takes over until the
    // signal brings one again.
    ASSERT_TRUE(readsNext(false));
    EXPECT_TRUE(waitFor([&] { return !t.onSignal; }));
    ASSERT_TRUE(readsNext(true));
    EXPECT_TRUE(waitFor([&] { return t.onSignal.load(); }));

    // Two ticks the input never saw.
    EXPECT_EQ(t.ticksSkipped, 0);
    ASSERT_TRUE(readsNext(true, 3));
    EXPECT_EQ(t.ticksSkipped, 2);

    // The signal with nothing new, again and again: said once, and the block read by the pace.
    const auto said = [&] {
        std::lock_guard<std::mutex> g(linesMutex);
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("tick signal wakes the input with no new tick") != std::string::npos;
        });
    };
    for (int i = 0; i < 100 && said() == 0; ++i) {
        const int32_t wakes = t.loopcounter;
        signal->raise();
        ASSERT_TRUE(waitFor([&] { return t.loopcounter > wakes; }));
    }
    EXPECT_EQ(said(), 1);
    EXPECT_FALSE(t.onSignal);
    ASSERT_TRUE(readsNext(true));
    ASSERT_TRUE(readsNext(false));
    EXPECT_FALSE(t.onSignal);
    EXPECT_EQ(t.ticksSkipped, 2);
}

TEST(InputThread, UnwritableLogsFolderGivesOneLineAndSamplingGoesOn) {
    const std::string block = test::uniqueBlockName("nologs");
    test::SimProcess sim;
    ASSERT_TRUE(sim.start(block, {"--cars", "4"}));
    model::ScoringModel m;
    std::vector<std::string> lines;
    std::mutex mu;
    TiRacingInputThread t(false, 8, true,
                          envFor(m, telemetry::makeSharedMemorySource(block), "/proc/no/such/folder", &lines, &mu));
    ASSERT_TRUE(waitFor([&] { return t.livesamples > 10; }));
    std::lock_guard<std::mutex> g(mu);
    int logLines = 0;
    for (auto& l : lines) logLines += l.find("Cannot write logs") != std::string::npos;
    EXPECT_EQ(logLines, 1);
}

// A publisher that dies leaves its block behind looking live (status 1) and still; the one
// started after it makes its block anew under the same name (POSIX), or takes up the one
// left behind and counts its ticks from the start (Windows). Either way the input follows
// the new one within a second, without anybody stopping it, and reports its crossings.
TEST(InputThread, APublisherStartedAfterOneThatDiedIsFollowedAtOnce) {
    const std::string block = test::uniqueBlockName("restarted");
    const std::string logs = freshDir("restarted");
    const std::string truthPath = logs + "/truth.csv";
    const int cars = 6;
    test::SimProcess first;
    ASSERT_TRUE(first.start(block, {"--cars", std::to_string(cars), "--speed", "4", "--track-length", "0.5"}));
    model::ScoringModel m;
    addCars(m, cars + 1);
    {
        std::lock_guard<std::mutex> g(m.lock);
        m.session.TrackLength = 0.5;
        track::rebuildTrack(m.track, 0.5, track::TrackSettings{});
    }
    CrossingRecorder rec(m);
    std::vector<std::string> lines;
    std::mutex linesMutex;
    TiRacingInputThread t(true, 8, false, envFor(m, telemetry::makeSharedMemorySource(block), logs, &lines, &linesMutex));
    t.setOnLineCrossing([&](int32_t i) { rec(i); });
    t.Start();
    ASSERT_TRUE(waitFor([&] { return t.livesamples > 10; }));
    first.kill();
    test::SimProcess second;
    ASSERT_TRUE(second.start(block, {"--cars", std::to_string(cars), "--speed", "4", "--track-length", "0.5",
                                     "--duration", "40", "--seed", "3", "--ground-truth", truthPath}));
    second.wait();
    // Everything after the new publisher's first 4 simulated seconds (1 s here) was reported.
    const auto truth = test::readGroundTruth(truthPath);
    const auto seen = rec.seen();
    int matched = 0;
    for (const auto& e : truth) {
        if (e.time < 4 || e.time > 38 || e.line == "PI" || e.line == "PO") continue;
        const bool found = std::any_of(seen.begin(), seen.end(), [&](const Seen& s) {
            return s.car == e.car && s.line == e.line && std::fabs(s.time - e.time) < 0.01;
        });
        EXPECT_TRUE(found) << "car " << e.car << " line " << e.line << " at " << e.time;
        matched += found;
    }
    EXPECT_GT(matched, 50);
    std::lock_guard<std::mutex> g(linesMutex);
    // What the input said of the change depends on when it looked: a block made anew, ticks
    // that went back, or (Windows) the block seen not live while the new publisher set it up.
    const bool said = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("was made anew") != std::string::npos || l.find("tick count went back") != std::string::npos ||
               l.find("is not live (status 0") != std::string::npos;
    });
#ifdef _WIN32
    // Where the new publisher takes up the block the old one left, an input that was held up
    // until the new ticks had passed the old ones (a busy machine) sees no change at all and
    // simply reads on: the crossings above show that it followed.
    (void)said;
#else
    // Here the new block is another object, which the input must notice to read it at all.
    EXPECT_TRUE(said) << testing::PrintToString(lines);
#endif
}

TEST(InputThread, CrossingsMatchTheGroundTruthAndTheReplay) {
    const std::string block = test::uniqueBlockName("truth");
    const std::string logs = freshDir("truth");
    const std::string truthPath = logs + "/truth.csv";
    const int cars = 12;
    const double miles = 0.6;
    test::SimProcess sim;
    ASSERT_TRUE(sim.start(block, {"--cars", std::to_string(cars), "--speed", "5", "--track-length", "0.6", "--laps",
                                  "4", "--duration", "70", "--seed", "7", "--ground-truth", truthPath}));
    double lastST = 0;
    const std::vector<Seen> seen = collectCrossings(block, logs, true, cars, sim, miles, &lastST);
    ASSERT_GT(lastST, 60);
    const std::vector<test::TruthEvent> truth = test::readGroundTruth(truthPath);

    // Per car, the same lines in the same order, each within 5 ms of the true time when the
    // input read the samples on both sides of it one tick apart. Starved (a busy machine, a
    // sanitizer), it may read them further apart: a crossing is then interpolated over the
    // gap, and it and the truth both lie between those two samples.
    // (At 5 times the pace, a tick is 5/60 s of session time.)
    const std::vector<double> sampled = test::sortedSampleTimes(logs);
    ASSERT_GT(sampled.size(), 100u);
    const double oneTick = 1.5 * 5.0 / 60;
    int gapped = 0;
    const double horizon = lastST - 0.5;
    std::map<int, std::vector<test::TruthEvent>> want;
    std::map<int, std::vector<Seen>> got;
    int pitStops = 0;
    for (const auto& e : truth)
        if (e.time < horizon) {
            want[e.car].push_back(e);
            pitStops += e.line == "PI";
        }
    for (const auto& s : seen)
        if (s.time < horizon) got[s.car].push_back(s);
    EXPECT_GE(pitStops, 3);
    int compared = 0;
    double worst = 0;
    for (int c = 0; c < cars; ++c) {
        const auto& w = want[c];
        const auto& g = got[c];
        ASSERT_EQ(g.size(), w.size()) << "car " << c;
        for (size_t i = 0; i < w.size(); ++i) {
            ASSERT_EQ(g[i].line, w[i].line) << "car " << c << " event " << i;
            const double before = sampleBefore(sampled, g[i].sampleTime);
            if (g[i].sampleTime - before > oneTick) {
                ++gapped;
                EXPECT_GE(w[i].time, before - 1e-6) << "car " << c << " " << w[i].line;
                EXPECT_LE(w[i].time, g[i].sampleTime + 1e-6) << "car " << c << " " << w[i].line;
                EXPECT_GE(g[i].time, before - 1e-6) << "car " << c << " " << w[i].line;
                EXPECT_LE(g[i].time, g[i].sampleTime + 1e-6) << "car " << c << " " << w[i].line;
                continue;
            }
            if (w[i].line == "PI" || w[i].line == "PO") {
                // Pit road is reported at the sample that shows the change, not interpolated:
                // on time, or a tick or two late when the reader missed ticks.
                EXPECT_GE(g[i].time, w[i].time - 1e-6) << "car " << c << " " << w[i].line;
                EXPECT_LE(g[i].time, w[i].time + 2.5 * 5.0 / 60) << "car " << c << " " << w[i].line;
                continue;
            }
            EXPECT_NEAR(g[i].time, w[i].time, 0.005) << "car " << c << " line " << w[i].line;
            worst = std::max(worst, std::fabs(g[i].time - w[i].time));
            ++compared;
        }
    }
    EXPECT_GT(compared + gapped, 120);
    std::printf("compared %d crossings, worst error %.3f ms; %d read across a gap of missed samples\n", compared,
                worst * 1000, gapped);

    // The recording, replayed under another name, gives the same crossings.
    std::string recording;
    for (auto& e : fs::directory_iterator(logs))
        if (e.path().filename().string().rfind("LiveData_", 0) == 0) recording = e.path().string();
    ASSERT_FALSE(recording.empty());
    ASSERT_GT(fs::file_size(recording), 100000u);
    const std::string info = logs + "/session.txt";
    std::ofstream(info) << "---\nWeekendInfo:\n TrackLength: 0.97 km\n...\n";
    const std::string replayBlock = test::uniqueBlockName("replay");
    test::SimProcess replay;
    ASSERT_TRUE(replay.start(replayBlock, {"--replay", recording, "--session-info", info}));
    double replayST = 0;
    const std::string replayLogs = freshDir("replay");
    const std::vector<Seen> again = collectCrossings(replayBlock, replayLogs, true, cars, replay, miles, &replayST);
    EXPECT_EQ(replay.wait(), 0);
    const std::vector<double> replaySampled = test::sortedSampleTimes(replayLogs);
    std::map<int, std::vector<Seen>> first, second;
    for (const auto& s : seen)
        if (s.time < replayST - 0.5) first[s.car].push_back(s);
    for (const auto& s : again)
        if (s.time < replayST - 0.5) second[s.car].push_back(s);
    for (int c = 0; c < cars; ++c) {
        ASSERT_EQ(second[c].size(), first[c].size()) << "car " << c;
        for (size_t i = 0; i < first[c].size(); ++i) {
            EXPECT_EQ(second[c][i].line, first[c][i].line);
            // Read one tick apart both times, the same crossing; otherwise each between its
            // two samples (checked above for the live reading).
            const Seen& r = second[c][i];
            const double before = sampleBefore(replaySampled, r.sampleTime);
            if (r.sampleTime - before > oneTick || first[c][i].sampleTime - sampleBefore(sampled, first[c][i].sampleTime) > oneTick) {
                EXPECT_GE(r.time, before - 1e-6) << "car " << c;
                EXPECT_LE(r.time, r.sampleTime + 1e-6) << "car " << c;
                continue;
            }
            const bool pit = first[c][i].line == "PI" || first[c][i].line == "PO";
            EXPECT_NEAR(second[c][i].time, first[c][i].time, pit ? 2.5 * 5.0 / 60 : 0.005);
        }
    }
}

// What the input waits for is said once, and again when it changes: no block, a block that
// is not live, then attached. An input that never samples leaves no live-data log behind.
TEST(InputThread, SaysWhatItWaitsForAndMakesNoEmptyLog) {
    const std::string logs = freshDir("waits");
    auto source = std::make_shared<telemetry::MemoryBlockSource>();
    model::ScoringModel m;
    std::vector<std::string> lines;
    std::mutex mu;
    auto said = [&](const std::string& what) {
        std::lock_guard<std::mutex> g(mu);
        int n = 0;
        for (auto& l : lines) n += l.find(what) != std::string::npos;
        return n;
    };
    auto liveLogs = [&] {
        int n = 0;
        for (auto& e : fs::directory_iterator(logs)) n += e.path().filename().string().rfind("LiveData_", 0) == 0;
        return n;
    };
    {
        TiRacingInputThread t(false, 8, true, envFor(m, source, logs, &lines, &mu));
        ASSERT_TRUE(waitFor([&] { return said("Telemetry input waiting: no telemetry block at memory image") == 1; }));
        const int32_t tries = t.openAttempts;
        ASSERT_TRUE(waitFor([&] { return t.openAttempts >= tries + 2; })); // two more tries
        EXPECT_EQ(said("Telemetry input waiting:"), 1);
        // A block whose status says it is not live (all zeros, as a fresh mapping is).
        test::BlockImage img({{"SessionTime", 0, 1, 0, "", "s", 5}});
        img.put(telemetry::layout::kStatus, 0);
        source->set(img.shared());
        ASSERT_TRUE(waitFor([&] { return said("is not live (status 0;") == 1; }, 3000));
        const int32_t again = t.openAttempts;
        ASSERT_TRUE(waitFor([&] { return t.openAttempts >= again + 2; }));
        EXPECT_EQ(said("Telemetry input waiting:"), 2);
        EXPECT_EQ(liveLogs(), 0);
        // A live block that keeps changing its size as it is made, never whole: said once,
        // whatever its size at each try.
        test::BlockImage whole({{"SessionTime", 0, 1, 0, "", "s", 5}});
        for (size_t cut : {64u, 48u, 32u, 16u}) {
            auto part = std::make_shared<std::vector<uint8_t>>(whole.bytes);
            part->resize(part->size() - cut);
            source->set(part);
            const int32_t tried = t.openAttempts;
            ASSERT_TRUE(waitFor([&] { return t.openAttempts >= tried + 2; }));
        }
        EXPECT_EQ(said("is not whole"), 1);
    }
    EXPECT_EQ(liveLogs(), 0);
    // Live and sampled: the log is made with the first sample.
    {
        test::BlockImage img({{"SessionTime", 0, 1, 0, "", "s", 5}});
        img.tick(0, 1);
        source->set(img.shared());
        TiRacingInputThread t(false, 8, true, envFor(m, source, logs, &lines, &mu));
        ASSERT_TRUE(waitFor([&] { return t.livesamples >= 1; }));
    }
    EXPECT_EQ(liveLogs(), 1);
}

// A handler that throws on the input thread ends its work for that crossing: said once, and
// sampling goes on.
TEST(InputThread, AHandlerThatThrowsIsSaidOnceAndSamplingGoesOn) {
    const std::string block = test::uniqueBlockName("throws");
    test::SimProcess sim;
    ASSERT_TRUE(sim.start(block, {"--cars", "8", "--speed", "8"}));
    model::ScoringModel m;
    addCars(m, 8);
    {
        std::lock_guard<std::mutex> g(m.lock);
        track::rebuildTrack(m.track, 1.0, track::TrackSettings{});
    }
    std::vector<std::string> lines;
    std::mutex mu;
    std::atomic<int> raised{0};
    TiRacingInputThread t(true, 8, false, envFor(m, telemetry::makeSharedMemorySource(block), freshDir("throws"), &lines, &mu));
    t.setOnLineCrossing([&](int32_t) {
        ++raised;
        throw std::runtime_error("a crossing handler broke");
    });
    t.Start();
    ASSERT_TRUE(waitFor([&] { return raised > 5; }, 20000));
    const int32_t samples = t.livesamples;
    ASSERT_TRUE(waitFor([&] { return t.livesamples > samples + 30; }));
    std::lock_guard<std::mutex> g(mu);
    int said = 0;
    for (const auto& l : lines)
        said += l == "The telemetry input, in its crossing handler: a crossing handler broke; that crossing's records "
                     "were dropped and sampling goes on.";
    EXPECT_EQ(said, 1) << testing::PrintToString(lines);
}

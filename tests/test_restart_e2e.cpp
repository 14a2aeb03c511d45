// End to end: the headless program killed with SIGKILL in the middle of the stand-in's race
// and started again resumes from its state file, and ends the race knowing what a program
// that never stopped knows (restart_check.h).
#include "engine/state_file.h"
#include "engine_helpers.h"
#include "restart_check.h"
#include "sim_process.h"
#include "test_dirs.h"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>

using namespace pitwire;

TEST(RestartEndToEnd, KilledInTheMiddleOfARaceItResumesWithAllItKnew) {
    test::RestartRig rig;
    rig.dir = test::freshDir("restart_e2e");
    const std::string block = test::uniqueBlockName("restart_e2e");
    test::SimProcess sim;
    ASSERT_TRUE(sim.start(block, {"--cars", "12", "--speed", "8", "--track-length", "0.5", "--laps", "16", "--seed", "9"}));
    rig.command = [&](const std::string& name) {
        const std::string d = rig.dir + "/" + name;
        return std::vector<std::string>{PITWIRE_HEADLESS_PATH, "--console", "0", "--block-name", block,
                                        "--settings", d + "/pitwire.ini", "--logs", d + "/logs"};
    };
    rig.hardKill = [](test::ChildProcess& p) { p.signal(SIGKILL); };
    rig.newSession = [&] { sim.newSession(); };
    test::killedAndResumedAgreesWithTheOneNeverKilled(rig);
    sim.stop();
}

// A program closed as usual (the window closed, SIGTERM) writes what happened since the
// state file's last write: the loop is held still here, so no timed write takes the
// crossings made meanwhile, and only the close can. Each car's eRP line-crossing sequence
// in the file is where the feeds left it.
TEST(RestartEndToEnd, ClosedAsUsualItKeepsItsLastSecond) {
    const std::string dir = test::freshDir("restart_close");
    const std::string block = test::uniqueBlockName("restart_close");
    test::SimProcess sim;
    ASSERT_TRUE(sim.start(block, {"--cars", "8", "--speed", "8", "--track-length", "0.5", "--laps", "40", "--seed", "4"}));
    engine::EngineOptions o = test::engineOptions(dir, block);
    o.autoStart = true;
    o.headless = true;
    engine::Engine e(o, test::quietControls());
    model::ScoringModel& model = e.scoringModel();
    e.FormCreate();
    const auto sent = [&] {
        std::lock_guard<std::mutex> g(model.lock);
        return model.counters.lseqno;
    };
    const auto total = [](const std::vector<int32_t>& seq) {
        int64_t n = 0;
        for (int32_t k : seq) n += k;
        return n;
    };
    ASSERT_TRUE(test::runUntil(e, [&] { return e.stateFile().writes >= 2 && total(sent()) >= 4; }, 60000));
    const int64_t written = total(sent());
    // The loop still: the input goes on sampling on its own thread.
    ASSERT_TRUE(test::waitUntil([&] { return total(sent()) >= written + 3; }, 60000));
    const std::vector<int32_t> atClose = sent();
    const std::string path = e.stateFile().path;
    e.FormClose();
    sim.stop();
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const engine::StateFileRead r = engine::readJournal(text);
    ASSERT_EQ(r.outcome, engine::StateFileRead::Outcome::Usable) << r.why;
    ASSERT_FALSE(r.session.counters.empty());
    for (const engine::SavedCounters& c : r.session.counters) {
        ASSERT_LT(static_cast<size_t>(c.car), atClose.size());
        EXPECT_GE(c.lseqno, atClose[static_cast<size_t>(c.car)]) << "car " << c.car;
    }
}

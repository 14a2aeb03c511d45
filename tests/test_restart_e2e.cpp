// End to end: the headless program killed with SIGKILL in the middle of the stand-in's race
// and started again resumes from its state file, and ends the race knowing what a program
// that never stopped knows (restart_check.h).
#include "restart_check.h"
#include "sim_process.h"
#include "test_dirs.h"

#include <csignal>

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

// The programs as an operator starts and ends them: every way of ending (SIGINT, SIGTERM,
// SIGHUP from a closed terminal) runs the close sequence; the window saves its settings.
#include "child_process.h"
#include "sim_process.h"
#include "test_dirs.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {
using pitwire::test::ChildProcess;

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
} // namespace

TEST(Programs, EveryWayOfEndingRunsTheCloseSequence) {
    const std::string dir = pitwire::test::freshDir("programs_signals");
    std::ofstream(dir + "/pitwire.ini") << "[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\n";
    const struct {
        int sig;
        const char* name;
    } signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
    for (const auto& s : signals) {
        SCOPED_TRACE(s.name);
        ChildProcess r({PITWIRE_HEADLESS_PATH, "--console", "0", "--settings", dir + "/pitwire.ini", "--logs", dir + "/logs",
                        "--block-name", "pw_programs_none_" + std::to_string(::getpid())},
                       dir + "/headless_" + s.name + ".txt");
        ASSERT_TRUE(r.started());
        // Said once the signal handlers are in place.
        ASSERT_TRUE(r.waitForOutput("feed listening on port")) << r.output();
        r.signal(s.sig);
        EXPECT_EQ(r.wait(), 0);
        EXPECT_NE(r.output().find(std::string("Closing (") + s.name + ")."), std::string::npos) << r.output();
    }
    // The headless program never rewrites the settings file.
    EXPECT_EQ(readAll(dir + "/pitwire.ini"), "[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\n");
}

// The stand-in refuses what it cannot run with a message that says why, before it
// publishes anything.
TEST(Programs, TheStandInRefusesWhatItCannotRun) {
    const std::string dir = pitwire::test::freshDir("programs_sim_refusals");
    std::ofstream(dir + "/bad.txt") << "0 session race laps 5\n30 flag purple\n";
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--cars", "65"}, "pitwire-sim: --cars must be 1 to 64 (the simulator's per-car arrays hold 64 cars; the pace "
                           "car comes after them), not 65\n"},
        {{"--scenario", "sprint"}, "pitwire-sim: --scenario sprint is neither a built-in scenario (race, weekend, "
                                   "timed, caution, chaos, incidents, endurance) nor a readable file\n"},
        {{"--scenario", dir + "/bad.txt"}, "line 2: flag: unknown flag \"purple\""},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::vector<std::string> args = {PITWIRE_SIM_PATH, "--quiet", "--block-name",
                                         "pw_programs_refusal_" + std::to_string(::getpid())};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildProcess r(args, dir + "/sim_" + std::to_string(++n) + ".txt");
        ASSERT_TRUE(r.started());
        EXPECT_EQ(r.wait(), 2);
        EXPECT_NE(r.output().find(c.message), std::string::npos) << r.output();
    }
}

// The headless program refuses an option it cannot use with a message that says why; its
// status line comes as often as asked.
TEST(Programs, TheHeadlessProgramsOptions) {
    const std::string dir = pitwire::test::freshDir("programs_headless_options");
    std::ofstream(dir + "/pitwire.ini") << "[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\n";
    const std::vector<std::string> common = {"--no-console", "--settings", dir + "/pitwire.ini", "--logs", dir + "/logs",
                                             "--block-name", "pw_programs_options_" + std::to_string(::getpid())};
    const struct {
        std::vector<std::string> args;
        const char* message;
    } refusals[] = {
        {{"--status-every", "0"}, "--status-every needs a number of seconds from 1 to 3600, not \"0\""},
        {{"--status-every", "2s"}, "--status-every needs a number of seconds from 1 to 3600, not \"2s\""},
        {{"--status-every"}, "--status-every needs a value"},
        {{"--console", "65536"}, "--console needs a port from 0 to 65535, not \"65536\""},
        {{"--frobnicate"}, "unknown option --frobnicate"},
    };
    int n = 0;
    for (const auto& c : refusals) {
        std::vector<std::string> args = {PITWIRE_HEADLESS_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildProcess r(args, dir + "/refusal_" + std::to_string(++n) + ".txt");
        ASSERT_TRUE(r.started());
        EXPECT_NE(r.wait(), 0) << c.message;
        EXPECT_NE(r.output().find(c.message), std::string::npos) << r.output();
    }
    std::vector<std::string> args = {PITWIRE_HEADLESS_PATH, "--status-every", "1"};
    args.insert(args.end(), common.begin(), common.end());
    ChildProcess r(args, dir + "/status.txt");
    ASSERT_TRUE(r.waitForOutput("feed listening on port")) << r.output();
    // Two status lines before the default interval would have given the second (20 s).
    ASSERT_TRUE(pitwire::test::waitUntil([&] {
        const std::string out = r.output();
        const size_t first = out.find("Status: ");
        return first != std::string::npos && out.find("Status: ", first + 1) != std::string::npos;
    }, 15000)) << r.output();
    r.signal(SIGINT);
    EXPECT_EQ(r.wait(), 0);
}

#ifdef PITWIRE_WINDOW_PATH
TEST(Programs, TheWindowSavesItsSettingsOnSighup) {
    const std::string dir = pitwire::test::freshDir("programs_window");
    const std::string ini = dir + "/pitwire.ini";
    std::ofstream(ini) << "[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\n";
    // A display is named, so the window opens (on the offscreen platform).
    ChildProcess r({PITWIRE_WINDOW_PATH, "--console", "0", "--settings", ini, "--logs", dir + "/logs", "--block-name",
                    "pw_programs_window_" + std::to_string(::getpid())},
                   dir + "/window.txt", {"DISPLAY=:99", "QT_QPA_PLATFORM=offscreen"});
    ASSERT_TRUE(r.started());
    // Said once its signal handlers are in place.
    ASSERT_TRUE(r.waitForOutput("Pitwire window open")) << r.output();
    r.signal(SIGHUP);
    EXPECT_EQ(r.wait(), 0) << r.output();
    // Saved as the window leaves it: its geometry and every control.
    const std::string saved = readAll(ini);
    EXPECT_NE(saved.find("Width="), std::string::npos) << saved;
    EXPECT_NE(saved.find("ckReconnect="), std::string::npos) << saved;
}

// Under a comma-decimal locale the window writes numbers as under C: the track length the
// session text gave, as its settings file stores it.
TEST(Programs, TheWindowUnderACommaLocaleWritesAFullStop) {
    const std::string dir = pitwire::test::freshDir("programs_locale");
    const std::string ini = dir + "/pitwire.ini";
    std::ofstream(ini) << "[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\n";
    const std::string block = pitwire::test::uniqueBlockName("programs_locale");
    pitwire::test::SimProcess sim;
    ASSERT_TRUE(sim.start(block, {"--cars", "4", "--track-length", "2.34256939473475", "--quiet"}));
    ChildProcess r({PITWIRE_WINDOW_PATH, "--console", "0", "--settings", ini, "--logs", dir + "/logs", "--block-name", block},
                   dir + "/window.txt",
                   {"DISPLAY=:99", "QT_QPA_PLATFORM=offscreen", "LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8"});
    ASSERT_TRUE(r.started());
    ASSERT_TRUE(r.waitForOutput("Pitwire window open")) << r.output();
    ASSERT_TRUE(r.waitForOutput(" cars.")) << r.output();
    r.signal(SIGTERM);
    EXPECT_EQ(r.wait(), 0) << r.output();
    const std::string saved = readAll(ini);
    const size_t at = saved.find("edtTrackLength=");
    ASSERT_NE(at, std::string::npos) << saved;
    const std::string value = saved.substr(at + 15, saved.find('\r', at) - at - 15);
    EXPECT_EQ(value.find(','), std::string::npos) << value;
    EXPECT_NEAR(std::stod(value), 2.34256939473475, 1e-3) << value;
}
#endif

// The programs as an operator starts and ends them: every way of ending (SIGINT, SIGTERM,
// SIGHUP from a closed terminal) runs the close sequence; the window saves its settings.
#include "sim_process.h"
#include "test_dirs.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {
struct Child {
    pid_t pid = -1;
    std::string out;
};

Child start(const std::vector<std::string>& args, const std::string& out, const std::vector<std::string>& env = {}) {
    Child r;
    r.out = out;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> a = args, e;
    for (char** p = environ; *p; ++p) e.emplace_back(*p);
    e.insert(e.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (auto& x : a) argv.push_back(x.data());
    argv.push_back(nullptr);
    for (auto& x : e) envp.push_back(x.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&r.pid, a[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) r.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return r;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int waitExit(pid_t pid) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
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
        const std::string out = dir + "/headless_" + s.name + ".txt";
        Child r = start({PITWIRE_HEADLESS_PATH, "--settings", dir + "/pitwire.ini", "--logs", dir + "/logs",
                       "--block-name", "pw_programs_none_" + std::to_string(::getpid())},
                      out);
        ASSERT_GT(r.pid, 0);
        ASSERT_TRUE(pitwire::test::waitUntil([&] { return readAll(out).find("feed listening on port") != std::string::npos; }));
        ::kill(r.pid, s.sig);
        EXPECT_EQ(waitExit(r.pid), 0);
        EXPECT_NE(readAll(out).find(std::string("Closing (") + s.name + ")."), std::string::npos) << readAll(out);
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
                                   "timed, caution, chaos) nor a readable file\n"},
        {{"--scenario", dir + "/bad.txt"}, "line 2: flag: unknown flag \"purple\""},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::vector<std::string> args = {PITWIRE_SIM_PATH, "--quiet", "--block-name",
                                         "pw_programs_refusal_" + std::to_string(::getpid())};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const std::string out = dir + "/sim_" + std::to_string(++n) + ".txt";
        Child r = start(args, out);
        ASSERT_GT(r.pid, 0);
        EXPECT_EQ(waitExit(r.pid), 2);
        EXPECT_NE(readAll(out).find(c.message), std::string::npos) << readAll(out);
    }
}

#ifdef PITWIRE_WINDOW_PATH
TEST(Programs, TheWindowSavesItsSettingsOnSighup) {
    const std::string dir = pitwire::test::freshDir("programs_window");
    const std::string ini = dir + "/pitwire.ini";
    std::ofstream(ini) << "[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\n";
    const std::string out = dir + "/window.txt";
    // A display is named, so the window opens (on the offscreen platform).
    Child r = start({PITWIRE_WINDOW_PATH, "--settings", ini, "--logs", dir + "/logs", "--block-name",
                   "pw_programs_window_" + std::to_string(::getpid())},
                  out, {"DISPLAY=:99", "QT_QPA_PLATFORM=offscreen"});
    ASSERT_GT(r.pid, 0);
    ASSERT_TRUE(pitwire::test::waitUntil([&] { return readAll(out).find("Pitwire telemetry block") != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(r.pid, SIGHUP);
    EXPECT_EQ(waitExit(r.pid), 0) << readAll(out);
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
    const std::string out = dir + "/window.txt";
    Child r = start({PITWIRE_WINDOW_PATH, "--settings", ini, "--logs", dir + "/logs", "--block-name", block}, out,
                    {"DISPLAY=:99", "QT_QPA_PLATFORM=offscreen", "LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8"});
    ASSERT_GT(r.pid, 0);
    ASSERT_TRUE(pitwire::test::waitUntil(
        [&] {
            const std::string o = readAll(out);
            return o.find("Pitwire window open") != std::string::npos && o.find(" cars.") != std::string::npos;
        },
        20000))
        << readAll(out);
    ::kill(r.pid, SIGTERM);
    EXPECT_EQ(waitExit(r.pid), 0) << readAll(out);
    const std::string saved = readAll(ini);
    const size_t at = saved.find("edtTrackLength=");
    ASSERT_NE(at, std::string::npos) << saved;
    const std::string value = saved.substr(at + 15, saved.find('\r', at) - at - 15);
    EXPECT_EQ(value.find(','), std::string::npos) << value;
    EXPECT_NEAR(std::stod(value), 2.34256939473475, 1e-3) << value;
}
#endif

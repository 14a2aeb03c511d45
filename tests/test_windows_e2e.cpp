// The Windows programs under Wine, watched from the Linux side of loopback: the stand-in
// publishes its named mapping, the Windows bridge reads it and serves its feeds; a client
// here checks the banner, the heartbeats and every crossing record against the stand-in's
// ground truth, then the bridge is closed with Ctrl-C and its logs are checked.
#include "child_process.h"
#include "feed_client.h"
#include "record_text.h"
#include "recorded_samples.h"
#include "restart_check.h"
#include "sim_process.h"
#include "test_dirs.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>


using namespace pitwire;
using test::split;
namespace fs = std::filesystem;

namespace {
// A Windows program run by Wine, its output into a file. Wine turns SIGINT into the
// console's Ctrl-C.
test::ChildProcess wine(std::vector<std::string> args, const std::string& out) {
    args.insert(args.begin(), "wine");
    return test::ChildProcess(std::move(args), out);
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST(WindowsEndToEnd, TheWindowsBridgeUnderWineServesALinuxClient) {
    const std::string dir = test::freshDir("windows_e2e");
    // The programs in a folder of their own, with the settings file beside the bridge.
    fs::copy_file(PITWIRE_WIN_DIR "/pitwire-headless.exe", dir + "/pitwire-headless.exe");
    fs::copy_file(PITWIRE_WIN_DIR "/pitwire-sim.exe", dir + "/pitwire-sim.exe");
    // Every feed on a port the bridge picks itself and reports; the samples it reads logged,
    // to tell a crossing read across missed samples.
    std::ofstream(dir + "/pitwire.ini")
        << "[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\nedtSeries=\r\nckLogging=1\r\n";
    const std::string block = test::uniqueBlockName("winblock");
    test::ChildProcess sim = wine({dir + "/pitwire-sim.exe", "--quiet", "--block-name", block, "--cars", "8", "--speed", "6",
                                   "--track-length", "0.5", "--duration", "150", "--seed", "5", "--ground-truth",
                                   "Z:" + dir + "/truth.csv"},
                                  dir + "/sim.txt");
    ASSERT_TRUE(sim.started());
    test::ChildProcess bridge = wine({dir + "/pitwire-headless.exe", "--console", "0", "--block-name", block}, dir + "/bridge.txt");
    ASSERT_TRUE(bridge.started());
    // The first start of Wine in a fresh prefix takes a while.
    const uint16_t erpPort = test::waitForPort(bridge, "eRP", 120000);
    ASSERT_NE(erpPort, 0) << bridge.output();
    auto erp = std::make_unique<test::FeedClient>(erpPort);
    ASSERT_TRUE(erp->connected());
    ASSERT_TRUE(test::waitUntil([&] { return erp->count("Scoreloom Pitwire eRP Data Feed") == 1; }, 30000));
    ASSERT_TRUE(test::waitUntil([&] { return erp->count("$L\xA6N\xA6") >= 40; }, 60000)) << readAll(dir + "/bridge.txt");
    EXPECT_GE(erp->count("$H\xA6U\xA6"), 2);
    // The bridge is closed as from its console; the stand-in then ends and writes its truth.
    bridge.signal(SIGINT);
    EXPECT_EQ(bridge.wait(), 0);
    const std::string out = readAll(dir + "/bridge.txt");
    EXPECT_NE(out.find("Attached to named mapping " + block), std::string::npos) << out;
    EXPECT_NE(out.find("Closing (Ctrl-C)."), std::string::npos) << out;
    EXPECT_TRUE(test::waitUntil([&] { return erp->ended(); }, 10000));
    sim.signal(SIGINT);
    sim.wait();

    // Every crossing the client saw, at its true time.
    std::map<int, std::vector<std::pair<std::string, double>>> got;
    for (const std::string& l : erp->lines()) {
        if (l.rfind("$L\xA6N\xA6", 0) != 0) continue;
        const std::vector<std::string> f = split(l.substr(5), '\xA6');
        ASSERT_EQ(f.size(), 9u) << l;
        const std::string label = f[4];
        const std::string line = label == "SFT" || label == "SFP" ? "0"
                                 : label == "PI" || label == "PO" ? label
                                                                  : std::to_string(std::stoi(label.substr(1)) - 1);
        got[std::stoi(f[3], nullptr, 16)].push_back({line, static_cast<double>(std::stoll(f[6], nullptr, 16)) / 10000.0});
    }
    std::map<int, std::vector<test::TruthEvent>> want;
    for (const auto& e : test::readGroundTruth(dir + "/truth.csv")) want[e.car].push_back(e);
    // A bridge starved by a busy machine misses samples. A crossing between two samples read
    // more than a tick apart (6/60 s of session time at this pace) is interpolated across
    // the gap: it lies, with the truth, between those two samples.
    const std::vector<double> sampled = test::sortedSampleTimes(dir + "/logfiles");
    ASSERT_GT(sampled.size(), 10u) << readAll(dir + "/bridge.txt");
    const double oneTick = 1.5 * 6.0 / 60;
    auto samplesAround = [&](double t) -> std::pair<double, double> {
        const auto it = std::upper_bound(sampled.begin(), sampled.end(), t);
        if (it == sampled.begin() || it == sampled.end()) return {t, t};
        return {*(it - 1), *it};
    };
    int compared = 0;
    for (auto& [car, seen] : got) {
        const auto& truth = want[car];
        // The client joined after the first crossings: match its first crossing in the truth.
        size_t k = 0;
        while (k < truth.size() && std::abs(truth[k].time - seen.front().second) > 0.5) ++k;
        ASSERT_LT(k, truth.size()) << "car " << car;
        for (size_t i = 0; i < seen.size() && k + i < truth.size(); ++i) {
            ASSERT_EQ(seen[i].first, truth[k + i].line) << "car " << car << " crossing " << i;
            const bool pit = seen[i].first == "PI" || seen[i].first == "PO";
            if (pit) continue;
            const auto [before, after] = samplesAround(truth[k + i].time);
            if (after - before > oneTick) {
                EXPECT_GE(seen[i].second, before - 1e-4) << "car " << car << " crossing " << i;
                EXPECT_LE(seen[i].second, after + 1e-4) << "car " << car << " crossing " << i;
            } else {
                EXPECT_NEAR(seen[i].second, truth[k + i].time, 0.005) << "car " << car << " crossing " << i;
            }
            ++compared;
        }
    }
    EXPECT_GE(compared, 30);
    // The logs beside the program.
    bool catalogue = false;
    for (auto& e : fs::directory_iterator(dir + "/logfiles"))
        catalogue = catalogue || e.path().filename().string().rfind("varHeader_", 0) == 0;
    EXPECT_TRUE(catalogue);
}

// A folder with accents, as Windows users' own folders often have: the program in it, the
// settings file named with --settings read (its port 0 taken, rather than the default
// ports), and the paths it prints as they are, in UTF-8.
TEST(WindowsEndToEnd, AnAccentedFolderAndSettingsPathAreReadAndPrintedAsTheyAre) {
    const std::string dir = test::freshDir("windows_accents") + "/Jösé Ñandú";
    fs::create_directories(dir);
    fs::copy_file(PITWIRE_WIN_DIR "/pitwire-headless.exe", dir + "/pitwire.exe");
    std::ofstream(dir + "/Einstellungen für Rennen.ini")
        << "[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\nedtSeries=\r\n";
    const std::string settings = "Z:" + dir + "/Einstellungen für Rennen.ini";
    test::ChildProcess bridge = wine({dir + "/pitwire.exe", "--no-console", "--block-name", test::uniqueBlockName("accents"),
                                      "--settings", settings},
                                     dir + "/bridge.txt");
    ASSERT_TRUE(bridge.started());
    ASSERT_NE(test::waitForPort(bridge, "eRP", 120000), 0) << bridge.output();
    bridge.signal(SIGINT);
    EXPECT_EQ(bridge.wait(), 0);
    const std::string out = readAll(dir + "/bridge.txt");
    EXPECT_NE(out.find("Settings read from " + settings + "."), std::string::npos) << out;
    // The logs folder beside the program, named in full.
    EXPECT_NE(out.find("Jösé Ñandú\\logfiles"), std::string::npos) << out;
}

// The Windows program ended with TerminateProcess (taskkill /F) in the middle of the
// stand-in's race under Wine, started again: it resumes from its state file and ends the
// race knowing what the one never ended knows (restart_check.h).
TEST(WindowsEndToEnd, TerminatedInTheMiddleOfARaceItResumesWithAllItKnew) {
    test::RestartRig rig;
    rig.dir = test::freshDir("windows_restart");
    rig.startMs = 120000;
    for (const char* name : {"steady", "killed"}) {
        fs::create_directories(rig.dir + "/" + name);
        fs::copy_file(PITWIRE_WIN_DIR "/pitwire-headless.exe", rig.dir + "/" + name + "/pitwire-" + name + ".exe");
    }
    fs::copy_file(PITWIRE_WIN_DIR "/pitwire-sim.exe", rig.dir + "/pitwire-sim.exe");
    const std::string block = test::uniqueBlockName("winrestart");
    test::ChildProcess sim = wine({rig.dir + "/pitwire-sim.exe", "--quiet", "--block-name", block, "--cars", "12", "--speed", "8",
                                   "--track-length", "0.5", "--laps", "16", "--seed", "9"},
                                  rig.dir + "/sim.txt");
    ASSERT_TRUE(sim.started());
    rig.command = [&](const std::string& name) {
        const std::string d = rig.dir + "/" + name;
        return std::vector<std::string>{"wine", d + "/pitwire-" + name + ".exe", "--console", "0", "--block-name", block,
                                        "--settings", "Z:" + d + "/pitwire.ini", "--logs", "Z:" + d + "/logs"};
    };
    rig.hardKill = [&](test::ChildProcess&) {
        test::ChildProcess taskkill = wine({"taskkill", "/F", "/IM", "pitwire-killed.exe"}, rig.dir + "/taskkill.txt");
        taskkill.wait();
    };
    test::killedAndResumedAgreesWithTheOneNeverKilled(rig);
    sim.signal(SIGINT);
    sim.wait();
}

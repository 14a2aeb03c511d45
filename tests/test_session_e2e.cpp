// The window against the stand-in's live block: the session read into the model, the
// captions, the grid by rank, the session-information logs, and their replay.
#include "app/main_window.h"
#include "qt_helpers.h"
#include "sim_process.h"

#include "session/status_monitor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

using namespace pitwire;
using app::TfrmiRacing;
namespace fs = std::filesystem;

namespace {
app::AppOptions optionsFor(const std::string& dir, const std::string& block) {
    std::ofstream(dir + "/pitwire.ini") << "[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\nedtSeries=\r\n"
                                           "ckLogging=1\r\n";
    app::AppOptions o;
    o.programPath = dir + "/pitwire";
    o.blockName = block;
    return o;
}
} // namespace

TEST(SessionEndToEnd, WindowShowsTheSimulatedSessionAndItsLogsReplay) {
    const std::string dir = test::freshDir("session_e2e");
    const std::string block = test::uniqueBlockName("session_e2e");
    test::SimProcess sim;
    ASSERT_TRUE(sim.start(block, {"--cars", "16", "--speed", "6", "--track-length", "0.5", "--laps", "5", "--duration",
                                  "60"}));
    std::map<int, std::string> versions;
    {
        model::ScoringModel model;
        TfrmiRacing w(optionsFor(dir, block), model);
        w.show();
        w.activateWindow();
        ASSERT_TRUE(test::waitUntil([&] { return w.InputThread() && w.InputThread()->IsConnected; }, 5000));
        ASSERT_TRUE(test::waitUntil(
            [&] {
                std::lock_guard<std::mutex> g(model.lock);
                return model.session.preamble == "R2.X";
            },
            5000));
        {
            std::lock_guard<std::mutex> g(model.lock);
            EXPECT_EQ(model.cars.size(), 16u);
            EXPECT_NEAR(model.session.TrackLength, 0.5, 0.01);
            EXPECT_EQ(model.track.TimeLines.size(), 6u);
            EXPECT_NEAR(model.track.Sections[0].length, model.session.TrackLength / 6, 1e-9);
        }
        EXPECT_TRUE(w.edtTrackLength->text().startsWith("0.49")) << w.edtTrackLength->text().toStdString();
        // The race gets going: captions, then the grid by rank as results arrive.
        ASSERT_TRUE(test::waitUntil([&] { return !w.cellText(1, 1).isEmpty() && !w.cellText(1, 3).isEmpty(); }, 30000));
        EXPECT_EQ(w.labTrack->text().left(18), "Pitwire Raceway - ");
        EXPECT_TRUE(w.labSession->text().startsWith("RACE - Race - Racing")) << w.labSession->text().toStdString();
        EXPECT_FALSE(w.labFlag->text().isEmpty());
        EXPECT_TRUE(w.labLaps->text().startsWith("Laps To Go: ")) << w.labLaps->text().toStdString();
        EXPECT_TRUE(w.labTOD->text().startsWith("14:")) << w.labTOD->text().toStdString();
        EXPECT_TRUE(w.cellText(0, 1).startsWith("1/")) << w.cellText(0, 1).toStdString();
        EXPECT_TRUE(w.statusPanel[0]->text().contains("Hz/")) << w.statusPanel[0]->text().toStdString();
        EXPECT_TRUE(w.statusPanel[1]->text().contains("(")) << w.statusPanel[1]->text().toStdString();
        {
            std::lock_guard<std::mutex> g(model.lock);
            EXPECT_EQ(model.session.TrackStatus, "G");
            // The car in row 1 is the results leader.
            const int32_t leader = model.scoreboard.at(1);
            EXPECT_EQ(w.cellText(1, 1).toStdString(), model.cars.at(static_cast<size_t>(leader)).CarNumber);
        }
        // By index: toggling empties the rows; the next tick fills them in car order.
        w.ckByRank->click();
        EXPECT_EQ(w.cellText(1, 1), "");
        ASSERT_TRUE(test::waitUntil([&] { return w.cellText(2, 1) == "Pace Car"; }, 2000));
        EXPECT_EQ(sim.wait(), 0);
        test::pump(300);
        w.close();
    }
    // Each version of the text was logged under its counter.
    for (auto& e : fs::directory_iterator(dir + "/logfiles")) {
        const std::string n = e.path().filename().string();
        if (n.rfind("sessioninfo_", 0) == 0) {
            std::ifstream in(e.path(), std::ios::binary);
            versions[std::stoi(n.substr(12))] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    ASSERT_GE(versions.size(), 3u);
    EXPECT_EQ(versions.begin()->second.substr(0, 4), "---\n");

    // The replay publishes the logged versions again, in order, beside the recording.
    std::string recording;
    for (auto& e : fs::directory_iterator(dir + "/logfiles"))
        if (e.path().filename().string().rfind("LiveData_", 0) == 0 && fs::file_size(e.path()) > 0)
            recording = e.path().string();
    ASSERT_FALSE(recording.empty());
    const std::string replayBlock = test::uniqueBlockName("session_replay");
    test::SimProcess replay;
    ASSERT_TRUE(replay.start(replayBlock, {"--replay", recording, "--speed", "2"}));
    session::SessionTextSource src(telemetry::makeSharedMemorySource(replayBlock));
    int32_t last = -1;
    std::vector<int> seen;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (replay.running() && std::chrono::steady_clock::now() < end) {
        auto p = src.poll(last);
        if (p.text) {
            seen.push_back(p.counter);
            EXPECT_EQ(p.raw, versions[p.counter]) << "version " << p.counter;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (seen.size() == versions.size()) break;
    }
    replay.stop();
    ASSERT_GE(seen.size(), versions.size() - 1); // the last version may come after the recording ended
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
}

TEST(SessionEndToEnd, UnwritableLogStillParsesAndGridFits) {
    const std::string dir = test::freshDir("session_snapshot");
    const std::string image = dir + "/block.bin";
    test::SimProcess snap;
    ASSERT_TRUE(snap.start(test::uniqueBlockName("snapshot"), {"--snapshot", image, "--duration", "30"}, false));
    ASSERT_EQ(snap.wait(), 0);
    app::AppOptions o = optionsFor(dir, "unused");
    o.blockFile = image;
    o.logsDir = "/proc/pitwire/no/such/folder";
    o.autoStart = false;
    model::ScoringModel model;
    model.session.SessionNumber = 2; // the input thread is not running: the live number by hand
    TfrmiRacing w(o, model);
    w.lastupdatecount = -1;
    w.updateSessionInfo(); // takes the view
    w.updateSessionInfo(); // reads the text
    test::pump(20);
    EXPECT_EQ(w.yamlsamples, 1);
    EXPECT_TRUE(w.mmoDebug->toPlainText().contains("Cannot write the session-information log"));
    {
        std::lock_guard<std::mutex> g(model.lock);
        EXPECT_EQ(model.session.preamble, "R2.X");
    }
    w.updateSessionInfo();
    EXPECT_EQ(w.yamlsamples, 1); // the same version is not read again
    // Column fitting: a column without text shrinks to the margin.
    w.sgdResults->setColumnWidth(24, 64);
    w.mnuAutoSizeGrid->trigger();
    EXPECT_TRUE(w.mnuAutoSizeGrid->isChecked());
    EXPECT_EQ(w.sgdResults->columnWidth(24), 10);
    EXPECT_GT(w.sgdResults->columnWidth(2), 10);
}

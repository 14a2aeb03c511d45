// The main window on the offscreen platform: controls, defaults, start-up files.
#include "app/input_control.h"
#include "app/main_window.h"
#include "qt_helpers.h"
#include "util/korrin_utils.h"

#include <QCheckBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <thread>

#include <filesystem>
#include <fstream>

using namespace pitwire;
using app::TfrmiRacing;

namespace {
app::AppOptions optionsIn(const std::string& dir) {
    app::AppOptions o;
    o.programPath = dir + "/pitwire";
    o.blockName = "pitwire_test_window_" + std::to_string(::getpid());
    o.autoStart = false;
    return o;
}
} // namespace

TEST(Window, FirstStartDefaults) {
    const std::string dir = test::freshDir("window_defaults");
    model::ScoringModel model;
    TfrmiRacing w(optionsIn(dir), model);
    EXPECT_EQ(w.objectName(), "frmiRacing");
    EXPECT_EQ(w.windowTitle(), "Pitwire");
    EXPECT_EQ(w.options().settingsPath, dir + "/pitwire.ini");
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/logfiles"));
    EXPECT_EQ(w.refreshinterval, 8);

    struct Check {
        const char* name;
        const char* caption;
        bool checked;
    } checks[] = {{"ckeRP", "eRP", true},
                  {"ckTelemetry", "+ Telemetry", true},
                  {"ckeRMON", "rOVUR", true},
                  {"ckUpdateSessionInfo", "Update Session Info", true},
                  {"ckUpdateDisplays", "Update Scoreboard", true},
                  {"ckByRank", "By Rank", true},
                  {"ckLapDistance", "Lap Distance", false},
                  {"ckLogging", "Logging", false},
                  {"ckOverRideTOD", "Override TOD", false},
                  {"ckReconnect", "Reconnect to iRacing", false}};
    for (const Check& c : checks) {
        auto* box = w.findChild<QCheckBox*>(c.name);
        ASSERT_NE(box, nullptr) << c.name;
        EXPECT_EQ(box->text().toStdString(), c.caption) << c.name;
        EXPECT_EQ(box->isChecked(), c.checked) << c.name;
    }
    struct Text {
        const char* name;
        const char* text;
    } edits[] = {{"edtERP", "50005"}, {"edtTelemetry", "50006"}, {"edteRMON", "50002"}};
    for (const Text& e : edits) EXPECT_EQ(w.findChild<QLineEdit*>(e.name)->text().toStdString(), e.text) << e.name;
    EXPECT_FALSE(w.edtSeries->text().isEmpty());
    Text track[] = {{"edtTrackLength", "1.0"}, {"edtTimeLines", "6"}, {"edtSFT", "SFT"},
                    {"edtSFP", "SFP"},         {"edtPitIn", "PI"},    {"edtPitOut", "PO"},
                    {"edtPILapDistPct", "0.9"}, {"edtPOLapDistPct", "0.1"}};
    for (const Text& e : track) EXPECT_EQ(w.findChild<app::LabelledEdit*>(e.name)->text().toStdString(), e.text) << e.name;
    EXPECT_EQ(w.edtTimeLines->label()->text(), "# Timelines");
    EXPECT_EQ(w.edtPILapDistPct->label()->text(), "LapDistPct");
    Text buttons[] = {{"btnConnect", "Start"}, {"btnResetConnection", "Reset Connection"}, {"btnRefresh", "Send Refresh"},
                      {"btnResetData", "Reset Data"}, {"btnResetTrack", "Reset Sections"}};
    for (const Text& b : buttons) EXPECT_EQ(w.findChild<QPushButton*>(b.name)->text().toStdString(), b.text) << b.name;
    Text labels[] = {{"labTrack", "Track"}, {"labSession", "Session Information"}, {"labTOD", "TOD"},
                     {"labElaspsedTime", "ElapsedTime"}, {"labLaps", "Laps"}, {"labWeather", "Weather"},
                     {"labFlag", "Flag"}, {"labFuelLevel", "FUEL LEVEL"}, {"labSeries", "Series"}};
    for (const Text& l : labels) EXPECT_EQ(w.findChild<QLabel*>(l.name)->text().toStdString(), l.text) << l.name;
    EXPECT_EQ(w.labFuelLevel->font().pixelSize(), 21);

    EXPECT_EQ(w.pgSettings->count(), 3);
    EXPECT_EQ(w.pgSettings->tabText(0), "Settings");
    EXPECT_EQ(w.pgSettings->tabText(1), "Debug Messages");
    EXPECT_EQ(w.pgSettings->tabText(2), "Track");
    EXPECT_EQ(w.pgSettings->currentIndex(), 0);
    EXPECT_EQ(w.statusPanel[0]->text(), "0");
    EXPECT_EQ(w.statusPanel[1]->text(), "0");
    EXPECT_EQ(w.statusPanel[2]->text(), "");
    EXPECT_EQ(w.mnuAutoSizeGrid->text(), "AutoSize Grid");
    EXPECT_TRUE(w.mnuAutoSizeGrid->isCheckable());
    EXPECT_FALSE(w.mnuAutoSizeGrid->isChecked());

    // The three listeners open on their default ports.
    EXPECT_TRUE(w.eRPServer->isListening());
    EXPECT_EQ(w.eRPServer->port(), 50005);
    EXPECT_EQ(w.rOVURServer->port(), 50002);
    EXPECT_EQ(w.TelemetryServer->port(), 50006);

    // Timers: the monitor waits for Start; heartbeat and refresh run from the start.
    EXPECT_EQ(w.tmrSessionInfo->interval(), 100);
    EXPECT_FALSE(w.tmrSessionInfo->isActive());
    EXPECT_EQ(w.tmrHeartBeat->interval(), 1000);
    EXPECT_TRUE(w.tmrHeartBeat->isActive());
    EXPECT_EQ(w.tmrRefresh->interval(), 30000);
    EXPECT_TRUE(w.tmrRefresh->isActive());

    // Grid: 25 columns, 64 rows, the header row.
    EXPECT_EQ(w.sgdResults->columnCount(), 25);
    EXPECT_EQ(w.sgdResults->rowCount(), 64);
    const char* headers[] = {"P",       "Nr",    "Driver", "Lap",    "LapTime",      "FL",       "FastTime",
                             "Elapsed", "P2P",   "RPM",    "Speed",  "Gear",         "Steer",    "In Pit",
                             "Elapsed@Line", "Est@Line", "Status", "EstTime", "TimeLine", "LapDistance", "liveBL",
                             "liveLTime", "liveBTime", "liveBL"};
    for (int c = 0; c < 24; ++c) EXPECT_EQ(w.cellText(c, 0).toStdString(), headers[c]) << c;
    EXPECT_EQ(w.cellText(24, 0), "");

    // Memos.
    const QStringList debugLines = w.mmoDebug->toPlainText().split('\n');
    ASSERT_GE(debugLines.size(), 6);
    EXPECT_EQ(debugLines[1], "Generates eRP (MLP+RP) and rOVUR (RMON+linecrossings) messages.");
    EXPECT_EQ(debugLines[5], "Use at your own risk. ");
    const auto addrs = util::GetLocalIPAddresses();
    const QStringList settings = w.mmoSettings->toPlainText().split('\n');
    ASSERT_EQ(settings.size(), 5 + static_cast<int>(addrs.size()));
    EXPECT_EQ(settings[0], "Pitwire for Scoreloom.");
    EXPECT_EQ(settings[3], "");
    EXPECT_EQ(settings[4], addrs.size() <= 1 ? "Local IP Address:" : "Local IP Addresses:");
    for (size_t i = 0; i < addrs.size(); ++i) EXPECT_EQ(settings[5 + static_cast<int>(i)].toStdString(), addrs[i]);
}

TEST(Window, MemoTextsAndSamplingInterval) {
    EXPECT_EQ(TfrmiRacing::settingsMemoLines({}).at(4), "Local IP Address:");
    EXPECT_EQ(TfrmiRacing::settingsMemoLines({"10.0.0.5"}).mid(4), (QStringList{"Local IP Address:", "10.0.0.5"}));
    EXPECT_EQ(TfrmiRacing::settingsMemoLines({"10.0.0.5", "192.168.1.2"}).mid(4),
              (QStringList{"Local IP Addresses:", "10.0.0.5", "192.168.1.2"}));

    const std::string dir = test::freshDir("window_interval");
    {
        std::ofstream ini(dir + "/pitwire.ini");
        ini << "[iRacingSDK]\r\nRefreshInterval=20\r\n";
    }
    model::ScoringModel model;
    TfrmiRacing w(optionsIn(dir), model);
    EXPECT_EQ(w.refreshinterval, 20);
}

TEST(Window, DebugLinesNewestFirstFromAnyThread) {
    const std::string dir = test::freshDir("window_debug");
    model::ScoringModel model;
    util::ManualClock clock(util::encodeDate(2021, 3, 3) + util::encodeTime(9, 5, 7, 0));
    TfrmiRacing w(optionsIn(dir), model, clock);
    std::thread t([&] { w.debug("from the input thread"); });
    t.join();
    w.debug("from the main thread");
    test::pump(50);
    const QStringList lines = w.mmoDebug->toPlainText().split('\n');
    EXPECT_EQ(lines[0], "9:05:07 from the main thread");
    EXPECT_EQ(lines[1], "9:05:07 from the input thread");
    EXPECT_EQ(lines[2], TfrmiRacing::debugMemoOpening()[0]);
}

TEST(Window, StartStopAndReconnectQuestion) {
    const std::string dir = test::freshDir("window_startstop");
    model::ScoringModel model;
    app::AppOptions o = optionsIn(dir);
    o.autoStart = true;
    TfrmiRacing w(o, model);
    int questions = 0;
    bool answerYes = true;
    w.input().confirm = [&](const QString& text) {
        ++questions;
        EXPECT_EQ(text, "Disconnected. Disable autoreconnect?");
        EXPECT_FALSE(w.ckReconnect->isChecked()); // cleared while the question is open
        return answerYes;
    };
    // The first activation starts the input.
    w.show();
    w.activateWindow();
    ASSERT_TRUE(test::waitUntil([&] { return w.InputThread() != nullptr; }));
    EXPECT_EQ(w.btnConnect->text(), "Abort");
    EXPECT_FALSE(w.edtTimeLines->isEnabled());
    EXPECT_TRUE(w.tmrSessionInfo->isActive());
    EXPECT_EQ(w.lastupdatecount, -1);
    EXPECT_EQ(w.scoringModel().track.TimeLines.size(), 6u); // rebuilt at Start

    // Logging follows its box while the thread runs.
    w.ckLogging->click();
    EXPECT_TRUE(w.InputThread()->logLive);
    w.ckLogging->click();
    EXPECT_FALSE(w.InputThread()->logLive);

    // Stop from the button with auto-reconnect on: Yes leaves it off.
    w.ckReconnect->setChecked(true);
    w.btnConnect->click();
    EXPECT_EQ(w.InputThread(), nullptr);
    EXPECT_EQ(questions, 1);
    EXPECT_FALSE(w.ckReconnect->isChecked());
    EXPECT_EQ(w.btnConnect->text(), "Start");
    EXPECT_TRUE(w.edtTimeLines->isEnabled());
    EXPECT_FALSE(w.tmrSessionInfo->isActive());
    // No turns it back on.
    w.btnConnect->click();
    ASSERT_NE(w.InputThread(), nullptr);
    w.ckReconnect->setChecked(true);
    answerYes = false;
    w.btnConnect->click();
    EXPECT_EQ(questions, 2);
    EXPECT_TRUE(w.ckReconnect->isChecked());
    // From the program (no sender) it is turned back on without a question.
    w.connectToiRacing(nullptr);
    w.connectToiRacing(nullptr);
    EXPECT_EQ(w.InputThread(), nullptr);
    EXPECT_EQ(questions, 2);
    EXPECT_TRUE(w.ckReconnect->isChecked());

    // Reset without a thread only re-reads the session text.
    w.lastupdatecount = 9;
    w.ResetConnection(nullptr);
    EXPECT_EQ(w.lastupdatecount, 0);
    // With a thread: a debug line, a stop, and a new thread 1.1 s later.
    w.ckReconnect->setChecked(false);
    w.connectToiRacing(nullptr);
    ASSERT_NE(w.InputThread(), nullptr);
    w.btnResetConnection->click();
    EXPECT_EQ(w.InputThread(), nullptr);
    test::pump(20);
    EXPECT_TRUE(w.mmoDebug->toPlainText().split('\n')[0].endsWith(" Manual resetting iRacing Input Thread."));
    test::pump(700);
    EXPECT_EQ(w.InputThread(), nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return w.InputThread() != nullptr; }, 2000));
    EXPECT_EQ(w.lastupdatecount, 0);
}

TEST(Window, TrackTabRebuildsAndCorrectsItsBoxes) {
    const std::string dir = test::freshDir("window_track");
    model::ScoringModel model;
    TfrmiRacing w(optionsIn(dir), model);
    w.edtTimeLines->setText("4");
    w.edtPILapDistPct->setText("x");
    w.btnResetTrack->click();
    EXPECT_EQ(model.track.TimeLines.size(), 4u);
    EXPECT_EQ(w.edtPILapDistPct->text(), "0.90");
    w.edtPOLapDistPct->setText("bad");
    w.edtSFT->setText("LINE");
    w.updateTrackConfiguration(nullptr);
    EXPECT_EQ(w.edtPOLapDistPct->text(), "0.10");
    EXPECT_EQ(model.track.TimeLines[0].name, "LINE");
}

// The full refresh, the heartbeat's supervision of the input thread, and Reset Data, on
// the window offscreen with real loopback clients.
#include "app/feed_control.h"
#include "app/input_control.h"
#include "app/main_window.h"
#include "feed_client.h"
#include "qt_helpers.h"

#include <QTcpSocket>

#include <gtest/gtest.h>

#include <fstream>

using namespace pitwire;
using app::TfrmiRacing;

namespace {
using Client = test::FeedClient;

app::AppOptions quietOptions(const std::string& dir) {
    std::ofstream(dir + "/pitwire.ini") << "[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\n";
    app::AppOptions o;
    o.programPath = dir + "/pitwire";
    o.blockName = "pw_refresh_none_" + std::to_string(::getpid());
    o.autoStart = false;
    return o;
}

// A session of three cars: cars 1 and 2 at positions 1 and 2, a stale standings entry,
// and car 3 a grown entry (its CarIDX never set).
void fillSession(TfrmiRacing& w) {
    auto& m = w.scoringModel();
    std::lock_guard<std::mutex> g(m.lock);
    m.session.preamble = "R2.X";
    m.session.SessionType = "Race";
    m.session.Name = "RACE";
    m.session.SessionNumber = 2;
    m.session.TrackName = "Pitwire Raceway";
    m.session.TrackLength = 2.5;
    m.session.SessionState = model::irsdk_StateRacing;
    m.cars.resize(4);
    for (int i = 0; i < 3; ++i) {
        m.cars[static_cast<size_t>(i)].CarIDX = i;
        m.cars[static_cast<size_t>(i)].CarNumber = std::to_string(10 + i);
        m.cars[static_cast<size_t>(i)].UserName = "Driver " + std::to_string(i);
    }
    m.cars[1].Position = 1;
    m.cars[2].Position = 2;
    m.scoreboard = {0, 1, 2, 1};
    m.ClassList.resize(2);
    m.ClassList[1].ClassName = "GT3";
    w.updateTrackConfigurationLocked();
}
} // namespace

TEST(Refresh, OrderAndSkippedEntries) {
    const std::string dir = test::freshDir("refresh_order");
    model::ScoringModel model;
    TfrmiRacing w(quietOptions(dir), model);
    w.feedControl().refreshPauseMs = 0;
    Client erp(w.eRPServer->port()), rovur(w.rOVURServer->port());
    ASSERT_TRUE(test::waitUntil([&] { return w.eRPServer->clientCount() == 1 && w.rOVURServer->clientCount() == 1; }));
    test::pump(50);
    // Before any session: only the banner.
    EXPECT_EQ(erp.tags(), std::vector<std::string>{"banner"});
    fillSession(w); // its track rebuild sends the track records
    ASSERT_TRUE(test::waitUntil([&] { return erp.tags().size() == 2 && rovur.tags().size() == 4; }));
    erp.got.clear();
    rovur.got.clear();
    w.btnRefresh->click();
    ASSERT_TRUE(test::waitUntil([&] { return erp.lines().size() >= 8; }));
    test::pump(50);
    // Greeting, run, track, a competitor for each car whose CarIDX is its index (0, 1, 2),
    // a position for each standings entry its car confirms (1 and 2; the stale 3 is skipped).
    EXPECT_EQ(erp.tags(), (std::vector<std::string>{"$V", "$R", "$T", "$E", "$E", "$E", "$C", "$C"}));
    EXPECT_TRUE(erp.lines()[0].startsWith("$V\xA6N\xA6" "1\xA6R2.X\xA6" "1\xA6" "0\xA6" "eRP feed by Pitwire for Scoreloom, "));
    EXPECT_EQ(rovur.tags(), (std::vector<std::string>{"$B", "$C", "$C", "$E", "$E", "$T", "$A", "$COMP", "$A", "$COMP",
                                                      "$A", "$COMP", "$G", "$H", "$G", "$H"}));
    // Without a session the refresh sends nothing, not even the greeting.
    {
        std::lock_guard<std::mutex> g(model.lock);
        model.session.preamble = " ";
    }
    erp.got.clear();
    w.sendRefresh(nullptr);
    test::pump(50);
    EXPECT_TRUE(erp.got.isEmpty());
}

TEST(Refresh, AClientConnectingDuringARefreshGetsItsOwn) {
    const std::string dir = test::freshDir("refresh_nested");
    model::ScoringModel model;
    TfrmiRacing w(quietOptions(dir), model);
    fillSession(w);
    Client first(w.eRPServer->port());
    ASSERT_TRUE(test::waitUntil([&] { return first.tags().size() >= 9; })); // its refresh, then its banner
    first.got.clear();
    // A second client connects while a refresh is between its records.
    std::unique_ptr<Client> second;
    bool connected = false;
    QTimer::singleShot(0, [&] {
        second = std::make_unique<Client>(w.eRPServer->port());
        connected = true;
    });
    w.sendRefresh(nullptr);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(test::waitUntil([&] { return second && second->tags().size() >= 9; }));
    test::pump(100);
    const std::vector<std::string> whole{"$V", "$R", "$T", "$E", "$E", "$E", "$C", "$C"};
    auto t2 = second->tags();
    // The newcomer: its whole refresh, its banner, then the rest of the refresh it interrupted.
    ASSERT_GE(t2.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(t2.begin(), t2.begin() + 9),
              (std::vector<std::string>{"$V", "$R", "$T", "$E", "$E", "$E", "$C", "$C", "banner"}));
    // The first client: every record of both refreshes, each refresh's records in order.
    auto t1 = first.tags();
    EXPECT_EQ(t1.size(), 16u);
    EXPECT_EQ(std::count(t1.begin(), t1.end(), "$V"), 2);
    EXPECT_EQ(std::count(t1.begin(), t1.end(), "$C"), 4);
}

TEST(Heartbeat, SupervisionOfTheInput) {
    const std::string dir = test::freshDir("heartbeat");
    model::ScoringModel model;
    TfrmiRacing w(quietOptions(dir), model);
    w.connectToiRacing(nullptr); // no simulator: the thread keeps waiting
    ASSERT_NE(w.InputThread(), nullptr);
    for (int tick = 1; tick <= 6; ++tick) {
        w.SendHeartBeat();
        EXPECT_EQ(w.btnConnect->text(), "Waiting") << tick;
        EXPECT_EQ(w.statusPanel[2]->text(), "iRacing Input Thread Running. Not connected.");
    }
    EXPECT_EQ(w.ckeRP->text(), "eRP (0)");
    EXPECT_EQ(w.ckTelemetry->text(), "eRP+ (0)");
    EXPECT_EQ(w.ckeRMON->text(), "rOVUR (0)");
    w.SendHeartBeat(); // idle above five: stopped
    EXPECT_EQ(w.InputThread(), nullptr);
    EXPECT_EQ(w.statusPanel[2]->text(), "iRacing Input Thread Closing. Input Idle.");
    test::pump(20);
    EXPECT_TRUE(w.mmoDebug->toPlainText().split('\n')[0].endsWith(" Input Idle. Closing iRacing Input Thread."));
    // No thread, no auto-reconnect.
    w.SendHeartBeat();
    EXPECT_EQ(w.statusPanel[2]->text(), "iRacing Input Thread Closed. Please connect.");
    EXPECT_EQ(w.btnConnect->text(), "Start");
    // Auto-reconnect with an invalid state: nothing starts.
    w.ckReconnect->setChecked(true);
    w.SendHeartBeat();
    EXPECT_EQ(w.InputThread(), nullptr);
    // With a state seen before, the input starts again on this tick.
    {
        std::lock_guard<std::mutex> g(model.lock);
        model.session.SessionState = model::irsdk_StateRacing;
    }
    w.SendHeartBeat();
    EXPECT_NE(w.InputThread(), nullptr);
    EXPECT_EQ(w.btnConnect->text(), "Reconnecting");
    EXPECT_TRUE(w.ckReconnect->isChecked());
}

TEST(ResetData, NoSendsNothingYesSendsTheNewSession) {
    const std::string dir = test::freshDir("resetdata");
    model::ScoringModel model;
    TfrmiRacing w(quietOptions(dir), model);
    w.feedControl().refreshPauseMs = 0;
    fillSession(w);
    Client erp(w.eRPServer->port()), rovur(w.rOVURServer->port()), tel(w.TelemetryServer->port());
    ASSERT_TRUE(test::waitUntil([&] { return tel.tags().size() >= 9 && rovur.tags().size() >= 2; }));
    test::pump(50);
    erp.got.clear();
    rovur.got.clear();
    tel.got.clear();
    QString asked;
    w.feedControl().confirm = [&](const QString& q) {
        asked = q;
        return false;
    };
    w.btnResetData->click();
    EXPECT_EQ(asked, "WARNING: Send Reset Session to all clients? This will clear existing data from clients.");
    test::pump(50);
    EXPECT_TRUE(erp.got.isEmpty());
    // Yes, with eRP off: the telemetry clients still get the eRP new-session record.
    w.ckeRP->click();
    w.feedControl().confirm = [](const QString&) { return true; };
    w.btnResetData->click();
    ASSERT_TRUE(test::waitUntil([&] { return !tel.got.isEmpty() && rovur.lines().size() >= 2; }));
    EXPECT_TRUE(erp.got.isEmpty());
    EXPECT_TRUE(tel.lines()[0].startsWith("$H\xA6U\xA6" "0\xA6X99.X\xA6U\xA6"));
    EXPECT_TRUE(rovur.lines()[0].startsWith("$I,\""));
    EXPECT_EQ(rovur.lines()[1], "$B,999,\"Pitwire New Session\"");
    std::lock_guard<std::mutex> g(model.lock);
    EXPECT_EQ(model.session.preamble, "X.X");
}

// End to end with the stand-in: a client that connects gets the whole picture, then live
// records and a heartbeat every second; a new session gives the new-session records and a
// restart of the input; the stand-in going away stops the input, which comes back with it.
#include "app/input_control.h"
#include "app/main_window.h"
#include "feed_client.h"
#include "qt_helpers.h"
#include "sim_process.h"

#include <QTcpSocket>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace pitwire;
using app::TfrmiRacing;
namespace fs = std::filesystem;

namespace {
using Client = test::FeedClient;

int catalogueLogs(const std::string& dir) {
    int n = 0;
    for (auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().rfind("varHeader_", 0) == 0;
    return n;
}
} // namespace

TEST(LifecycleEndToEnd, RefreshHeartbeatNewSessionIdleAndReconnect) {
    const std::string dir = test::freshDir("lifecycle");
    const std::string block = test::uniqueBlockName("lifecycle");
    std::ofstream(dir + "/pitwire.ini") << "[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\nedtSeries=\r\n"
                                           "ckReconnect=1\r\n";
    test::SimProcess sim;
    ASSERT_TRUE(sim.start(block, {"--cars", "8", "--speed", "6", "--track-length", "0.5", "--new-session-at", "60"}));
    app::AppOptions o;
    o.programPath = dir + "/pitwire";
    o.blockName = block;
    model::ScoringModel model;
    TfrmiRacing w(o, model);
    w.show();
    w.activateWindow();
    auto preamble = [&] {
        std::lock_guard<std::mutex> g(model.lock);
        return model.session.preamble;
    };
    ASSERT_TRUE(test::waitUntil([&] { return preamble() == "R2.X"; }, 10000));
    // A client now: the greeting and the whole picture, then its banner.
    Client erp(w.eRPServer->port());
    ASSERT_TRUE(test::waitUntil([&] { return erp.count("Scoreloom Pitwire eRP Data Feed") == 1; }, 5000));
    const QList<QByteArray> first = erp.got.split('\n');
    EXPECT_TRUE(first[0].startsWith("$V\xA6N\xA6" "1\xA6R2.X\xA6"));
    EXPECT_EQ(erp.count("$R\xA6U\xA6"), 1);
    EXPECT_GE(erp.count("$T\xA6U\xA6"), 1);
    EXPECT_EQ(erp.count("$E\xA6U\xA6"), 7); // every car but the pace car
    Client rovur(w.rOVURServer->port()); // its refresh goes to every client again
    ASSERT_TRUE(test::waitUntil([&] { return rovur.count("Scoreloom Pitwire rOVUR Data Feed") == 1; }, 5000));
    EXPECT_EQ(erp.count("$E\xA6U\xA6"), 14);
    EXPECT_GE(rovur.count("$C,"), 3);
    EXPECT_EQ(rovur.count("$A,"), 7);
    // Then live: a heartbeat a second on both feeds, crossings as the cars lap.
    const int beats = erp.count("$H\xA6U\xA6");
    test::pump(2600);
    EXPECT_GE(erp.count("$H\xA6U\xA6") - beats, 2);
    EXPECT_GE(rovur.count("$F,"), 2);
    ASSERT_TRUE(test::waitUntil([&] { return erp.count("$L\xA6N\xA6") > 5; }, 15000));

    // The stand-in starts a new session: new-session records on both feeds, the input
    // restarted about 1.1 s later with the catalogue read again, then the new preamble.
    std::chrono::steady_clock::time_point stoppedAt{}, startedAt{};
    QObject::connect(&w.input(), &app::InputControl::stopped, [&] { stoppedAt = std::chrono::steady_clock::now(); });
    QObject::connect(&w.input(), &app::InputControl::started, [&] { startedAt = std::chrono::steady_clock::now(); });
    const int logsBefore = catalogueLogs(o.programPath.substr(0, o.programPath.rfind('/')) + "/logfiles");
    ASSERT_TRUE(test::waitUntil([&] { return erp.count("$H\xA6U\xA6" "0\xA6X99.X\xA6U\xA6") == 1; }, 20000));
    ASSERT_TRUE(test::waitUntil([&] { return rovur.count("$B,999,\"Pitwire New Session\"") == 1; }, 2000));
    EXPECT_EQ(rovur.count("$I,"), 1);
    ASSERT_TRUE(test::waitUntil([&] { return startedAt > stoppedAt && stoppedAt.time_since_epoch().count() > 0; }, 3000));
    const double gap = std::chrono::duration<double>(startedAt - stoppedAt).count();
    EXPECT_GT(gap, 1.05);
    EXPECT_LT(gap, 1.6);
    ASSERT_TRUE(test::waitUntil([&] { return preamble() == "R3.X"; }, 5000));
    ASSERT_TRUE(test::waitUntil([&] { return w.InputThread()->attaches == 1; }, 2000));
    EXPECT_GE(catalogueLogs(dir + "/logfiles"), logsBefore);
    erp.got.clear();
    w.btnRefresh->click();
    ASSERT_TRUE(test::waitUntil([&] { return erp.count("$V\xA6N\xA6" "1\xA6R3.X\xA6") == 1; }, 3000));

    // The stand-in goes away: the input goes idle and is stopped after six seconds; with
    // "Reconnect to iRacing" it starts again and attaches when the stand-in returns.
    sim.stop();
    ASSERT_TRUE(test::waitUntil([&] { return w.InputThread() && !w.InputThread()->IsConnected; }, 3000));
    ASSERT_TRUE(test::waitUntil([&] { return w.mmoDebug->toPlainText().contains("Input Idle. Closing iRacing Input Thread."); },
                                12000));
    ASSERT_TRUE(test::waitUntil([&] { return w.mmoDebug->toPlainText().contains("Heartbeat Auto Reconnect."); }, 3000));
    ASSERT_TRUE(sim.start(block, {"--cars", "8", "--speed", "6", "--track-length", "0.5"}));
    ASSERT_TRUE(test::waitUntil([&] { return w.InputThread() && w.InputThread()->livesamples > 10; }, 15000));
    w.close();
}

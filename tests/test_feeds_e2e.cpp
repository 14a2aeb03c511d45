// End to end: the stand-in's live block, the window offscreen with its three feeds on free
// loopback ports, several real TCP clients per feed. Banners, then every crossing record in
// order and in exact bytes; the eRP crossing times against the stand-in's ground truth.
#include "app/main_window.h"
#include "feed_client.h"
#include "qt_helpers.h"
#include "sim_process.h"

#include <QTcpSocket>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

using namespace pitwire;
using app::TfrmiRacing;

namespace {
using Client = test::FeedClient;

// The eRP line label as the ground truth names the line.
std::string truthLine(const QByteArray& label) {
    if (label == "SFT" || label == "SFP") return "0";
    if (label == "PI" || label == "PO") return label.toStdString();
    return std::to_string(label.mid(1).toInt() - 1); // T2 .. T6
}
} // namespace

TEST(FeedsEndToEnd, CrossingRecordsReachEveryClientInOrder) {
    const std::string dir = test::freshDir("feeds_e2e");
    const std::string block = test::uniqueBlockName("feeds_e2e");
    const std::string truthPath = dir + "/truth.csv";
    std::ofstream(dir + "/pitwire.ini") << "[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\nedtSeries=\r\n";
    test::SimProcess sim;
    ASSERT_TRUE(sim.start(block, {"--cars", "10", "--speed", "6", "--track-length", "0.5", "--laps", "4", "--duration",
                                  "75", "--seed", "3", "--ground-truth", truthPath}));
    app::AppOptions o;
    o.programPath = dir + "/pitwire";
    o.blockName = block;
    model::ScoringModel model;
    TfrmiRacing w(o, model);
    std::vector<std::unique_ptr<Client>> erp, rovur, tel;
    for (int i = 0; i < 3; ++i) erp.push_back(std::make_unique<Client>(w.eRPServer->port()));
    for (int i = 0; i < 2; ++i) rovur.push_back(std::make_unique<Client>(w.rOVURServer->port()));
    for (int i = 0; i < 2; ++i) tel.push_back(std::make_unique<Client>(w.TelemetryServer->port()));
    ASSERT_TRUE(test::waitUntil([&] {
        return w.eRPServer->clientCount() == 3 && w.rOVURServer->clientCount() == 2 && w.TelemetryServer->clientCount() == 2;
    }));
    w.show();
    w.activateWindow();
    // One eRP client leaves mid-stream; the others go on.
    ASSERT_TRUE(test::waitUntil([&] { return erp[2]->got.count('\n') > 20; }, 30000));
    erp[2]->socket.abort();
    ASSERT_TRUE(test::waitUntil([&] { return !sim.running() || sim.wait() >= 0; }, 60000));
    test::pump(500);
    double lastST = 0;
    {
        std::lock_guard<std::mutex> g(model.lock);
        lastST = model.session.SessionTime;
    }

    // Banners first.
    std::vector<QByteArray> lines;
    for (auto& c : erp) {
        ASSERT_TRUE(c->lines(lines) || c == erp[2]);
        EXPECT_EQ(lines.at(0), "Scoreloom Pitwire eRP Data Feed");
    }
    ASSERT_TRUE(rovur[0]->lines(lines));
    EXPECT_EQ(lines.at(0), "Scoreloom Pitwire rOVUR Data Feed");
    ASSERT_TRUE(tel[0]->lines(lines));
    EXPECT_EQ(lines.at(0), "Scoreloom Pitwire Telemetry data feed");

    // Every remaining client of a feed got the same bytes.
    EXPECT_EQ(erp[0]->got, erp[1]->got);
    EXPECT_EQ(rovur[0]->got, rovur[1]->got);
    EXPECT_EQ(tel[0]->got, tel[1]->got);
    EXPECT_TRUE(erp[1]->got.startsWith(erp[2]->got.left(erp[2]->got.lastIndexOf("\r\n") + 2)));
    std::vector<QByteArray> erpLines, telLines, rovurLines;
    ASSERT_TRUE(erp[0]->lines(erpLines));
    ASSERT_TRUE(tel[0]->lines(telLines));
    ASSERT_TRUE(rovur[0]->lines(rovurLines));
    // The telemetry feed carries every eRP record too, and its own "$P" records.
    std::vector<QByteArray> telWithoutP;
    for (size_t i = 1; i < telLines.size(); ++i)
        if (!telLines[i].startsWith("$P\xA6")) telWithoutP.push_back(telLines[i]);
    EXPECT_TRUE(std::vector<QByteArray>(erpLines.begin() + 1, erpLines.end()) == telWithoutP);
    EXPECT_GT(telLines.size(), telWithoutP.size() + 1);

    // eRP records: Windows-1252 broken bars, keys in sequence per car, times as the truth says.
    const QByteArray bar("\xA6");
    std::map<int, std::vector<std::pair<std::string, double>>> got;
    std::map<int, int> lastSeq;
    for (size_t i = 1; i < erpLines.size(); ++i) {
        const QByteArray& l = erpLines[i];
        EXPECT_FALSE(l.contains("\xC2")) << l.toStdString();
        if (!l.startsWith("$L" + bar + "N" + bar)) continue;
        const QList<QByteArray> f = l.mid(5).split('\xA6');
        ASSERT_EQ(f.size(), 9) << l.toStdString();
        bool ok = false;
        const int idx = f[3].toInt(&ok, 16);
        ASSERT_TRUE(ok);
        const int key = f[0].toInt(&ok, 16);
        EXPECT_EQ(key, idx * 1000 + ++lastSeq[idx]);
        EXPECT_EQ(f[1], "R2.X");
        EXPECT_EQ(f[5], "M");
        const double t = static_cast<double>(f[6].toLongLong(&ok, 16)) / 10000.0;
        got[idx].push_back({truthLine(f[4]), t});
    }
    std::map<int, std::vector<test::TruthEvent>> want;
    for (const auto& e : test::readGroundTruth(truthPath))
        if (e.time < lastST - 0.5) want[e.car].push_back(e);
    int compared = 0;
    for (auto& [car, events] : want) {
        auto& g = got[car];
        ASSERT_GE(g.size(), events.size()) << "car " << car;
        for (size_t i = 0; i < events.size(); ++i) {
            ASSERT_EQ(g[i].first, events[i].line) << "car " << car << " event " << i;
            const bool pit = events[i].line == "PI" || events[i].line == "PO";
            EXPECT_NEAR(g[i].second, events[i].time, pit ? 2.5 * 6.0 / 60 : 0.005) << "car " << car;
            ++compared;
        }
    }
    EXPECT_GT(compared, 80);

    // rOVUR: one "$L" per eRP record, each "$J" right after its car's crossing of SFT.
    int crossings = 0, passings = 0;
    for (size_t i = 1; i < rovurLines.size(); ++i) {
        const QByteArray& l = rovurLines[i];
        if (l.startsWith("$L,")) ++crossings;
        if (l.startsWith("$J,")) {
            ++passings;
            const QByteArray car = l.split(',')[1];
            ASSERT_TRUE(rovurLines[i - 1].startsWith("$L," + car + ",\"SFT\","));
        }
    }
    int erpCrossings = 0;
    for (auto& [car, g] : got) erpCrossings += static_cast<int>(g.size());
    EXPECT_EQ(crossings, erpCrossings);
    EXPECT_GT(passings, 5);
    w.close();
}

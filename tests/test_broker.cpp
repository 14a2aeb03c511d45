// The broker output against a real Mosquitto on loopback: the JSON documents, every line
// of a stand-in race on its topic in order, the retained state a late subscriber gets at
// once (as the next refresh has it), a broker stopped and started again mid-race, and a
// broker that accepts but never reads.
#include "broker/broker_output.h"
#include "broker/state_json.h"
#include "engine/engine.h"
#include "engine/feed_control.h"
#include "engine_helpers.h"
#include "feed_client.h"
#include "mosquitto_broker.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

using namespace pitwire;
using engine::Engine;
using engine::Feed;

namespace {
std::string preamble(model::ScoringModel& m) {
    std::lock_guard<std::mutex> g(m.lock);
    return m.session.preamble;
}

// A JSON field's raw value in a flat document ("12" for "number":"12", 3 for "car":3).
std::string field(const std::string& json, const std::string& key) {
    const size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return {};
    size_t b = at + key.size() + 3, e = b;
    if (json[b] == '"') {
        e = json.find('"', b + 1);
        return json.substr(b + 1, e - b - 1);
    }
    while (e < json.size() && json[e] != ',' && json[e] != '}') ++e;
    return json.substr(b, e - b);
}
} // namespace

TEST(BrokerJson, Documents) {
    model::TCarInfo c;
    c.CarNumber = "12";
    c.UserName = "Ann \"AL\" Lee";
    c.FirstName = "Ann";
    c.LastName = "Lee";
    c.TeamName = "Blue\\Team";
    c.ClassName = "GT3";
    c.ClassIDX = 1;
    c.Position = 3;
    c.Lap = 9;
    c.LapTime = 834560;
    c.FastLapTime = 0;
    c.TimeBehindLeader = 50000;
    c.numPits = 1;
    c.Status = "Running";
    c.LastLineID = 0;
    c.LastLineLabel = "SFT";
    c.ElapsedTimeAtLine = 832.5;
    model::TSessionInfo s;
    s.preamble = "R2.X";
    s.SessionTime = 83.25;
    s.TimeRemain = std::nan("");
    s.LapsRemain = 12;
    s.TimeOfDay = 50400;
    s.TrackStatus = "G";
    EXPECT_EQ(broker::crossingJson(5, c, s, 90.25),
              R"({"session":"R2.X","car":5,"number":"12","line":"SFT","lineIndex":0,"time":832.5,"lapTime":90.25,"pitRoad":false})");
    EXPECT_EQ(broker::competitorJson(5, c),
              R"({"car":5,"number":"12","name":"Ann \"AL\" Lee","first":"Ann","last":"Lee","team":"Blue\\Team","class":"GT3","classIndex":1})");
    EXPECT_EQ(broker::positionJson(5, c),
              R"({"car":5,"number":"12","position":3,"classPosition":0,"laps":9,"lastLap":83.456,"bestLap":null,"bestLapNumber":0,"gapToLeader":5,"lapsToLeader":0,"gapToNext":0,"lapsToNext":0,"pitStops":1,"status":"Running"})");
    EXPECT_EQ(broker::heartbeatJson(s),
              R"({"session":"R2.X","sessionTime":83.25,"timeRemaining":null,"lapsRemaining":12,"timeOfDay":50400,"trackStatus":"G"})");
    model::ScoringModel m;
    m.session = s;
    m.session.SessionNumber = 2;
    m.session.Name = "RACE";
    m.session.SessionType = "Race";
    m.session.TrackName = "Pitwire Raceway";
    m.session.TrackLength = 2.5;
    m.ClassList.resize(2);
    m.ClassList[1].ClassName = "GT3";
    EXPECT_EQ(broker::sessionJson(m),
              R"({"session":"R2.X","run":2,"name":"RACE","type":"Race","totalLaps":0,"track":{"name":"Pitwire Raceway","city":"","country":"","lengthMiles":2.5},"classes":[{"index":1,"name":"GT3"}]})");
    EXPECT_EQ(broker::jsonString("a\x01\tb"), "\"a\\u0001\\tb\"");
}

// Every line of a stand-in race on its topic in order; a late subscriber gets the retained
// state at once and it agrees with the next refresh; the broker stopped and started again
// mid-race: the timing goes on, the output reconnects and the state is there again.
TEST(Broker, ARaceFollowedFromTheBroker) {
    const std::string dir = test::freshDir("broker_race");
    test::MosquittoBroker mq(dir);
    ASSERT_TRUE(mq.start());
    const std::string block = test::uniqueBlockName("broker_race");
    test::SimProcess sim;
    ASSERT_TRUE(sim.start(block, {"--cars", "8", "--speed", "6", "--track-length", "0.5", "--seed", "9"}));
    engine::EngineOptions o = test::engineOptions(dir, block);
    o.autoStart = true;
    o.brokerAddress = "127.0.0.1:" + std::to_string(mq.port());
    model::ScoringModel model;
    Engine e(o, test::quietControls(), model);
    e.startLoop();
    test::Subscriber early(mq.port(), "pitwire/#");
    ASSERT_TRUE(test::waitUntil([&] { return early.subscribed(); }));
    e.call([&] { e.FormCreate(); });
    test::FeedClient erp(e.call([&] { return e.listener(Feed::Erp).port(); }));
    ASSERT_TRUE(test::waitUntil([&] { return erp.size() > 0; }));
    ASSERT_TRUE(test::waitUntil([&] { return e.brokerOutput().connected(); }));
    e.post([&] { e.FormActivate(); });
    ASSERT_TRUE(test::waitUntil([&] { return preamble(model) == "R2.X"; }, 10000));
    ASSERT_TRUE(test::waitUntil([&] { return erp.count("$L\xA6N\xA6") > 20; }, 20000));

    // A late subscriber: the whole picture at once, from the broker.
    test::Subscriber late(mq.port(), "pitwire/state/#");
    ASSERT_TRUE(test::waitUntil([&] { return late.got().size() >= 2 * 7 + 2; }));
    std::set<std::string> retainedNumbers;
    for (const auto& m : late.got()) {
        EXPECT_TRUE(m.retained) << m.topic;
        if (m.topic.rfind("pitwire/state/competitor/", 0) == 0) retainedNumbers.insert(field(m.payload, "number"));
    }
    EXPECT_EQ(late.on("pitwire/state/session").size(), 1u);
    EXPECT_EQ(field(late.on("pitwire/state/session").at(0), "session"), "R2.X");
    // ... as the next refresh has it.
    erp.clear();
    e.post([&] { e.sendRefresh(engine::Origin::User); });
    ASSERT_TRUE(test::waitUntil([&] { return e.call([&] { return !e.feedControl().refreshRunning(); }) && erp.count("$C\xA6U\xA6") > 0; }));
    std::set<std::string> refreshNumbers;
    for (const std::string& l : erp.lines())
        if (l.rfind("$E\xA6U\xA6", 0) == 0) {
            std::vector<std::string> f;
            for (size_t b = 0, e2; b != std::string::npos; b = e2 == std::string::npos ? e2 : e2 + 1) {
                e2 = l.find('\xA6', b);
                f.push_back(l.substr(b, e2 == std::string::npos ? std::string::npos : e2 - b));
            }
            refreshNumbers.insert(f.at(4)); // $E, U, index, preamble, number
        }
    EXPECT_EQ(retainedNumbers, refreshNumbers);
    EXPECT_EQ(retainedNumbers.size(), 7u);

    // The broker goes away mid-race: the timing goes on; back, the state is published again.
    mq.stop();
    const int crossings = erp.count("$L\xA6N\xA6");
    ASSERT_TRUE(test::waitUntil([&] { return erp.count("$L\xA6N\xA6") > crossings + 5; }, 20000));
    ASSERT_TRUE(test::waitUntil([&] { return !e.brokerOutput().connected(); }));
    ASSERT_TRUE(mq.start());
    ASSERT_TRUE(test::waitUntil([&] { return e.brokerOutput().connected(); }, 40000));
    test::Subscriber afterRestart(mq.port(), "pitwire/state/competitor/#");
    ASSERT_TRUE(test::waitUntil([&] { return afterRestart.got().size() >= 7; }));
    EXPECT_TRUE(test::debugContains(e, "Broker: connection to 127.0.0.1:" + std::to_string(mq.port()) + " lost"));

    e.call([&] { e.FormClose(); });
    e.stopLoop();
    sim.stop();
    // The early subscriber: the eRP lines one message a line, each car's crossings in order.
    const std::vector<std::string> published = early.on("pitwire/erp");
    ASSERT_GT(published.size(), 50u);
    EXPECT_EQ(published.front().rfind("$V\xA6N\xA6", 0) == 0 || published.front().rfind("$T\xA6U\xA6", 0) == 0 ||
                  published.front().rfind("$H\xA6U\xA6", 0) == 0,
              true)
        << published.front();
    size_t crossingsInOrder = 0;
    std::map<int, int> lastSeq;
    for (const std::string& p : published)
        if (p.rfind("$L\xA6N\xA6", 0) == 0) {
            const int key = std::stoi(p.substr(5), nullptr, 16);
            const int car = key / 1000, seq = key % 1000;
            EXPECT_GT(seq, lastSeq[car]) << p;
            lastSeq[car] = seq;
            ++crossingsInOrder;
        }
    EXPECT_GT(crossingsInOrder, 20u);
    EXPECT_FALSE(early.on("pitwire/rovur").empty());
    EXPECT_FALSE(early.on("pitwire/telemetry").empty());
    EXPECT_FALSE(early.on("pitwire/events/crossing").empty());
}

// Every line of the feed arrives on its topic, in order: nothing dropped or reordered on a
// broker that keeps up.
TEST(Broker, EveryLineOnItsTopicInOrder) {
    const std::string dir = test::freshDir("broker_order");
    test::MosquittoBroker mq(dir);
    ASSERT_TRUE(mq.start());
    test::Subscriber sub(mq.port(), "pw/#");
    ASSERT_TRUE(test::waitUntil([&] { return sub.subscribed(); }));
    broker::BrokerSettings s;
    s.enabled = true;
    s.host = "127.0.0.1";
    s.port = mq.port();
    s.topicPrefix = "pw";
    broker::BrokerOutput out(s, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return out.connected(); }));
    for (int i = 0; i < 5000; ++i) out.line(feeds::FeedId::Rovur, "$L,\"" + std::to_string(i) + "\"");
    ASSERT_TRUE(test::waitUntil([&] { return sub.on("pw/rovur").size() == 5000; }, 20000)) << sub.on("pw/rovur").size();
    const auto lines = sub.on("pw/rovur");
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(lines[static_cast<size_t>(i)], "$L,\"" + std::to_string(i) + "\"");
    EXPECT_EQ(out.stats().dropped, 0u);
}

// A broker that accepts the connection and never reads: the client library can hand it
// nothing, and the lines that wait are bounded (the oldest dropped, said once).
TEST(Broker, ABrokerThatNeverReadsKeepsMemoryBounded) {
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket peer(io);
    std::thread accepter([&] {
        asio::error_code ec;
        silent.accept(peer, ec);
    });
    broker::BrokerSettings s;
    s.enabled = true;
    s.host = "127.0.0.1";
    s.port = silent.local_endpoint().port();
    std::mutex m;
    std::vector<std::string> said;
    {
        broker::BrokerOutput out(s, [&](const std::string& l) {
            std::lock_guard<std::mutex> g(m);
            said.push_back(l);
        });
        const std::string payload(200, 'x');
        for (int i = 0; i < 100000; ++i) out.line(feeds::FeedId::Telemetry, payload);
        const broker::BrokerOutput::Stats st = out.stats();
        EXPECT_LE(st.queued, broker::BrokerOutput::kMaxQueuedLines);
        EXPECT_LE(st.queuedBytes, broker::BrokerOutput::kMaxQueuedBytes);
        EXPECT_GT(st.dropped, 0u);
        EXPECT_FALSE(out.connected());
        EXPECT_EQ(out.stateText(), "connecting");
    }
    accepter.join();
    std::lock_guard<std::mutex> g(m);
    int dropLines = 0;
    for (const auto& l : said) dropLines += l.find("does not keep up") != std::string::npos;
    EXPECT_EQ(dropLines, 1);
}

// A car that leaves the session has its retained state withdrawn; a new session or Reset
// Data withdraws all of it, so a subscriber arriving then finds none.
TEST(Broker, StateOfCarsThatLeaveIsWithdrawn) {
    const std::string dir = test::freshDir("broker_leave");
    test::MosquittoBroker mq(dir);
    ASSERT_TRUE(mq.start());
    broker::BrokerSettings s;
    s.enabled = true;
    s.host = "127.0.0.1";
    s.port = mq.port();
    broker::BrokerOutput out(s, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return out.connected(); }));
    model::TCarInfo car;
    car.CarNumber = "7";
    out.competitor(1, car);
    out.competitor(2, car);
    out.position(2, car);
    auto retainedCars = [&] {
        test::Subscriber sub(mq.port(), "pitwire/state/#");
        test::waitUntil([&] { return sub.subscribed(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::set<std::string> topics;
        for (const auto& m : sub.got())
            if (m.retained && !m.payload.empty()) topics.insert(m.topic);
        return topics;
    };
    // What a subscriber arriving now finds (the broker has it a moment after it is handed over).
    auto finds = [&](const std::set<std::string>& expected) {
        return test::waitUntil([&] { return retainedCars() == expected; }, 10000);
    };
    EXPECT_TRUE(finds({"pitwire/state/competitor/1", "pitwire/state/competitor/2", "pitwire/state/position/2"}));
    out.keepCars({1});
    EXPECT_TRUE(finds({"pitwire/state/competitor/1"}));
    out.clearState();
    EXPECT_TRUE(finds({}));
}

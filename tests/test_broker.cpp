// The broker output against a real Mosquitto on loopback: the JSON documents, every line
// of a stand-in race on its topic in order, the retained state a late subscriber gets at
// once (as the next refresh has it), a broker stopped and started again mid-race, and a
// broker that accepts but never reads.
#include "broker/broker_output.h"
#include "broker/state_json.h"
#include "console/console_server.h"
#include "console_client.h"
#include "engine/engine.h"
#include "engine/feed_control.h"
#include "engine_helpers.h"
#include "headless/command_line.h"
#include "feed_client.h"
#include "mosquitto_broker.h"
#include "race_truth.h"
#include "sim_process.h"

#include <gtest/gtest.h>

#include <clocale>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

using namespace pitwire;
using engine::Engine;
using engine::Feed;

namespace {
// The output switched on, towards a broker on a loopback port.
broker::BrokerSettings onLoopback(uint16_t port) {
    broker::BrokerSettings s;
    s.enabled = true;
    s.host = "127.0.0.1";
    s.port = port;
    return s;
}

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
              R"({"car":5,"number":"12","name":"Ann \"AL\" Lee","first":"Ann","last":"Lee","team":"Blue\\Team","class":"GT3","classIndex":1,"classColor":"","service":false})");
    const std::string position =
        R"({"car":5,"number":"12","position":3,"classPosition":2,"laps":9,"lastLap":83.456,"bestLap":null,"bestLapNumber":0,"gapToLeader":5,"lapsToLeader":0,"gapToNext":0,"lapsToNext":0,"pitStops":1,"status":"Running","grid":0,"livePosition":0})";
    EXPECT_EQ(broker::positionJson(5, c, 2), position);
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
    m.track.TimeLines.resize(2);
    m.track.TimeLines[0].name = "SFT";
    m.track.TimeLines[1].name = "T1";
    m.track.TimeLines[1].lapdistpct = 0.25;
    const std::string session =
        R"({"session":"R2.X","run":2,"name":"RACE","type":"Race","totalLaps":0,"track":{"name":"Pitwire Raceway","city":"","country":"","lengthMiles":2.5,"lines":[{"name":"SFT","fraction":0},{"name":"T1","fraction":0.25}]},"classes":[{"index":1,"name":"GT3"}]})";
    EXPECT_EQ(broker::sessionJson(m), session);
    EXPECT_EQ(broker::dump(broker::Json("a\x01\tb")), "\"a\\u0001\\tb\"");
    EXPECT_EQ(broker::dump(broker::Json("bad \xFF byte")), "\"bad \xEF\xBF\xBD byte\"");
    EXPECT_EQ(broker::dump(broker::jsonNumber(-0.00001)), "0");
    EXPECT_EQ(broker::dump(broker::jsonNumber(1.23456)), "1.2346");
    // An event of race control's log: a pit stop, its lane and stall times; a session's
    // own event has no car.
    racelog::RaceEvent e;
    e.id = 4;
    e.version = 9;
    e.kind = racelog::EventKind::PitStop;
    e.sessionNum = 2;
    e.time = 100.5;
    e.endTime = 130.25;
    e.car = 5;
    e.number = "42";
    e.driver = "Ann Lee";
    e.carClass = "GT3";
    e.lap = 7;
    e.lapPct = 0.9f;
    e.value = 29.75;
    e.total = 1;
    e.pitEntry = 100.5;
    e.stallIn = 110;
    e.pitExit = 130.25;
    EXPECT_EQ(broker::dump(broker::eventDoc(e)),
              R"({"id":4,"version":9,"kind":"pitStop","caption":"pit stop","session":2,"time":100.5,"end":130.25,"open":false,)"
              R"("car":5,"number":"42","driver":"Ann Lee","class":"GT3","lap":7,"lapPct":0.9,"value":29.75,"what":"","previous":"",)"
              R"("total":1,"pit":{"entry":100.5,"stallIn":110,"stallOut":null,"exit":130.25},"note":"","reviewed":false})");
    racelog::RaceEvent flag;
    flag.kind = racelog::EventKind::SessionFlag;
    flag.what = "caution";
    flag.open = false;
    const broker::Json f = broker::eventDoc(flag);
    EXPECT_TRUE(f["car"].is_null());
    EXPECT_FALSE(f.contains("number"));
    EXPECT_FALSE(f.contains("pit"));
    // The same documents under a comma-decimal locale: JSON has a full stop.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    ASSERT_TRUE(std::setlocale(LC_ALL, "de_DE.UTF-8")) << "the de_DE.UTF-8 locale is missing (scripts/setup.sh)";
    EXPECT_EQ(broker::positionJson(5, c, 2), position);
    EXPECT_EQ(broker::sessionJson(m), session);
    std::setlocale(LC_ALL, before.c_str());
}

// The [Broker] section as an operator may write it, and --broker on the command line.
TEST(BrokerSettings, SectionAndCommandLine) {
    const broker::BrokerSettings d = broker::readBrokerSettings(util::IniFile::fromText(""));
    EXPECT_FALSE(d.enabled);
    EXPECT_EQ(d.host, "localhost");
    EXPECT_EQ(d.port, 1883);
    EXPECT_EQ(d.topicPrefix, "pitwire");
    const broker::BrokerSettings s = broker::readBrokerSettings(util::IniFile::fromText(
        "[Broker]\r\nEnabled=1\r\nHost=mqtt.league.example\r\nPort=70000\r\nTopicPrefix=league/timing//\r\n"
        "User=timing\r\nPasswordFile=/etc/pitwire/broker.pw\r\nCAFile=ca.pem\r\n"));
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.host, "mqtt.league.example");
    EXPECT_EQ(s.port, 1883); // out of range: the default
    EXPECT_EQ(s.topicPrefix, "league/timing");
    EXPECT_EQ(s.user, "timing");
    EXPECT_EQ(s.passwordFile, "/etc/pitwire/broker.pw");
    EXPECT_EQ(s.caFile, "ca.pem");
    EXPECT_EQ(broker::readBrokerSettings(util::IniFile::fromText("[Broker]\r\nTopicPrefix=/\r\n")).topicPrefix, "pitwire");

    struct Address {
        const char* text;
        bool usable;
        const char* host;
        int port;
    } addresses[] = {{"localhost", true, "localhost", 1883},   {"10.0.0.5:1884", true, "10.0.0.5", 1884},
                     {"broker:65535", true, "broker", 65535},  {"broker:0", false, "", 0},
                     {"broker:65536", false, "", 0},           {"broker:", false, "", 0},
                     {":1883", false, "", 0},                  {"broker:18x3", false, "", 0},
                     {"::1", true, "::1", 1883},               {"[::1]:1884", true, "::1", 1884},
                     {"[::1]", true, "::1", 1883},             {"[::1", false, "", 0}};
    for (const Address& a : addresses) {
        broker::BrokerSettings b;
        EXPECT_EQ(broker::applyBrokerAddress(b, a.text), a.usable) << a.text;
        if (a.usable) {
            EXPECT_TRUE(b.enabled);
            EXPECT_EQ(b.host, a.host);
            EXPECT_EQ(b.port, a.port);
        }
        const headless::CommandLine c = headless::parseCommandLine({"--broker", a.text}, false);
        EXPECT_EQ(c.error.empty(), a.usable) << a.text << ": " << c.error;
    }
    EXPECT_EQ(headless::parseCommandLine({"--broker"}, false).error, "--broker needs a value");
}

namespace {
// An engine that follows the stand-in's block (its input started at activation) and
// publishes to the test's broker.
engine::EngineOptions followingTheBroker(const std::string& dir, const std::string& block,
                                         const test::MosquittoBroker& mq) {
    engine::EngineOptions o = test::engineOptions(dir, block);
    o.autoStart = true;
    o.brokerAddress = "127.0.0.1:" + std::to_string(mq.port());
    return o;
}
} // namespace

// Every line of a stand-in race on its topic in order; a late subscriber gets the retained
// state at once and it agrees with the next refresh; the broker stopped and started again
// mid-race: the timing goes on, the output reconnects and the state is there again.
TEST(Broker, ARaceFollowedFromTheBroker) {
    const std::string dir = test::freshDir("broker_race");
    test::MosquittoBroker mq(dir);
    ASSERT_TRUE(mq.start());
    const std::string block = test::uniqueBlockName("broker_race");
    test::SimProcess sim;
    ASSERT_TRUE(sim.start(block, {"--cars", "7", "--speed", "6", "--track-length", "0.5", "--seed", "9"}));
    Engine e(followingTheBroker(dir, block, mq), test::quietControls());
    model::ScoringModel& model = e.scoringModel();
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
    // The classification, with every car.
    ASSERT_TRUE(test::waitUntil([&] { return !late.on("pitwire/state/results").empty(); }));
    const nlohmann::json results = nlohmann::json::parse(late.on("pitwire/state/results").back());
    EXPECT_EQ(results["kind"], "race");
    EXPECT_EQ(results["rows"].size(), 7u);
    EXPECT_EQ(field(late.on("pitwire/state/session").at(0), "session"), "R2.X");
    // Each class's places count from 1 in the overall order (the session text's own count
    // from 0).
    {
        std::map<std::string, std::string> classOf;
        std::map<std::string, std::map<int, int>> places; // class -> position -> class position
        for (const auto& m : late.got())
            if (m.topic.rfind("pitwire/state/competitor/", 0) == 0)
                classOf[m.topic.substr(25)] = nlohmann::json::parse(m.payload)["class"];
        for (const auto& m : late.got())
            if (m.topic.rfind("pitwire/state/position/", 0) == 0) {
                const nlohmann::json p = nlohmann::json::parse(m.payload);
                if (p["position"].get<int>() > 0) places[classOf[m.topic.substr(23)]][p["position"]] = p["classPosition"];
            }
        ASSERT_FALSE(places.empty());
        for (const auto& [cls, byPosition] : places) {
            int expected = 1;
            for (const auto& [pos, classPos] : byPosition) EXPECT_EQ(classPos, expected++) << cls << " P" << pos;
        }
    }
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
    broker::BrokerSettings s = onLoopback(mq.port());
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
        boost::system::error_code ec;
        silent.accept(peer, ec);
    });
    broker::BrokerSettings s = onLoopback(silent.local_endpoint().port());
    s.answerSeconds = 1;
    std::mutex m;
    std::vector<std::string> said;
    auto count = [&](const std::string& what) {
        std::lock_guard<std::mutex> g(m);
        return std::count_if(said.begin(), said.end(), [&](const std::string& l) { return l.find(what) != std::string::npos; });
    };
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
        // Still connecting, unless the flood took longer than the second it waits for an
        // answer (as under ThreadSanitizer on two cores).
        const std::string now = out.stateText();
        EXPECT_TRUE(now == "connecting" || now == "no answer") << now;
        // It took the connection and never answered: said once, and shown.
        ASSERT_TRUE(test::waitUntil([&] { return count("no answer from 127.0.0.1:") > 0; }));
        EXPECT_EQ(out.stateText(), "no answer");
    }
    accepter.join();
    // Lines are dropped because the broker is not there, which is what is said.
    EXPECT_EQ(count("the oldest live lines are dropped"), 1);
    EXPECT_EQ(count("Broker: not connected to 127.0.0.1:"), 1);
    EXPECT_EQ(count("does not keep up"), 0);
    EXPECT_EQ(count("no answer from"), 1);
}

namespace {
// A browser's way in: MQTT 3.1.1 over a WebSocket (RFC 6455), just enough to subscribe and
// read what arrives, on a plain socket with a receive timeout.
class WebSocketSubscriber {
public:
    explicit WebSocketSubscriber(uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{0, 200000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~WebSocketSubscriber() { ::close(m_fd); }

    // The upgrade, CONNECT and SUBSCRIBE; true when the broker switched protocols.
    bool subscribe(const std::string& filter) {
        if (!m_connected) return false;
        const std::string upgrade = "GET /mqtt HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                    "Sec-WebSocket-Protocol: mqtt\r\n\r\n";
        ::send(m_fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
        std::string reply;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (reply.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
            char c;
            if (::recv(m_fd, &c, 1, 0) == 1) reply += c;
        }
        if (reply.rfind("HTTP/1.1 101", 0) != 0) return false;
        const std::string id = "ws-test";
        std::string connect = std::string("\x00\x04MQTT\x04\x02\x00\x3c", 10) + lengthPrefixed(id);
        sendFrame(packet('\x10', connect));
        sendFrame(packet('\x82', std::string("\x00\x01", 2) + lengthPrefixed(filter) + std::string(1, '\0')));
        return true;
    }

    // The PUBLISH messages that arrive within the time given: topic and payload.
    std::vector<std::pair<std::string, std::string>> read(std::chrono::milliseconds within) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < until) {
            char buf[4096];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n > 0) m_frames.append(buf, static_cast<size_t>(n));
            unframe();
        }
        std::vector<std::pair<std::string, std::string>> out;
        size_t at = 0;
        for (;;) {
            size_t len = 0, used = 0;
            if (!remainingLength(m_stream, at + 1, len, used) || m_stream.size() < at + 1 + used + len) break;
            const std::string body = m_stream.substr(at + 1 + used, len);
            if ((static_cast<unsigned char>(m_stream[at]) >> 4) == 3 && body.size() >= 2) {
                const size_t topicLen = static_cast<unsigned char>(body[0]) * 256u + static_cast<unsigned char>(body[1]);
                out.emplace_back(body.substr(2, topicLen), body.substr(2 + topicLen));
            }
            at += 1 + used + len;
        }
        return out;
    }

private:
    static std::string lengthPrefixed(const std::string& s) {
        return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xFF)} + s;
    }
    static std::string packet(char type, const std::string& body) {
        std::string p(1, type);
        size_t n = body.size();
        do {
            char b = static_cast<char>(n % 128);
            n /= 128;
            if (n) b = static_cast<char>(b | 0x80);
            p += b;
        } while (n);
        return p + body;
    }
    static bool remainingLength(const std::string& s, size_t at, size_t& len, size_t& used) {
        len = 0;
        for (used = 0; used < 4 && at + used < s.size(); ++used) {
            const auto b = static_cast<unsigned char>(s[at + used]);
            len |= static_cast<size_t>(b & 0x7F) << (7 * used);
            if (!(b & 0x80)) {
                ++used;
                return true;
            }
        }
        return false;
    }
    // A binary frame from the client: masked, as the protocol requires.
    void sendFrame(const std::string& payload) {
        std::string f = "\x82";
        f += static_cast<char>(0x80 | payload.size()); // these are all shorter than 126
        const char mask[4] = {0x12, 0x34, 0x56, 0x78};
        f.append(mask, 4);
        for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
        ::send(m_fd, f.data(), f.size(), MSG_NOSIGNAL);
    }
    // The broker's frames (unmasked) into one MQTT byte stream.
    void unframe() {
        for (;;) {
            if (m_frames.size() < 2) return;
            size_t len = static_cast<unsigned char>(m_frames[1]) & 0x7F, head = 2;
            if (len == 126) {
                if (m_frames.size() < 4) return;
                len = static_cast<unsigned char>(m_frames[2]) * 256u + static_cast<unsigned char>(m_frames[3]);
                head = 4;
            } else if (len == 127) {
                if (m_frames.size() < 10) return;
                len = 0;
                for (int i = 2; i < 10; ++i) len = len * 256 + static_cast<unsigned char>(m_frames[static_cast<size_t>(i)]);
                head = 10;
            }
            if (m_frames.size() < head + len) return;
            m_stream += m_frames.substr(head, len);
            m_frames.erase(0, head + len);
        }
    }

    int m_fd = -1;
    bool m_connected = false;
    std::string m_frames, m_stream;
};
} // namespace

// A dashboard in a browser subscribes over the broker's WebSockets listener and gets the
// retained state at once, then the live lines.
TEST(Broker, ABrowserFollowsOverWebSockets) {
    const std::string dir = test::freshDir("broker_ws");
    test::MosquittoBroker mq(dir);
    ASSERT_TRUE(mq.start());
    broker::BrokerSettings s = onLoopback(mq.port());
    broker::BrokerOutput out(s, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return out.connected(); }));
    model::ScoringModel m;
    m.session.preamble = "R1.A";
    m.session.TrackName = "Pitwire Raceway";
    out.session(m);
    test::Subscriber mqtt(mq.port(), "pitwire/state/session");
    ASSERT_TRUE(test::waitUntil([&] { return !mqtt.got().empty(); })); // the broker has it
    WebSocketSubscriber ws(mq.wsPort());
    ASSERT_TRUE(ws.subscribe("pitwire/#"));
    std::vector<std::pair<std::string, std::string>> got = ws.read(std::chrono::milliseconds(1000));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, "pitwire/state/session");
    EXPECT_EQ(got[0].second, broker::sessionJson(m));
    out.line(feeds::FeedId::Erp, "$H\xC2\xA6U\xC2\xA6R1.A"); // lines are UTF-8 inside, Windows-1252 on the wire
    ASSERT_TRUE(test::waitUntil([&] {
        got = ws.read(std::chrono::milliseconds(100));
        return got.size() >= 2;
    }));
    EXPECT_EQ(got[1].first, "pitwire/erp");
    EXPECT_EQ(got[1].second, "$H\xA6U\xA6R1.A");
}

// A broker that wants a login: the password comes from the file PasswordFile names; a
// wrong one is refused, said once, and the output keeps trying without touching anything.
TEST(Broker, LoginWithThePasswordFromItsFile) {
    const std::string dir = test::freshDir("broker_login");
    const std::string passwords = dir + "/passwords";
    ASSERT_EQ(std::system(("mosquitto_passwd -b -c " + passwords + " timing 's3cret pass' 2>/dev/null").c_str()), 0);
    test::MosquittoBroker mq(dir, "allow_anonymous false\npassword_file " + passwords + "\n");
    ASSERT_TRUE(mq.start());
    std::ofstream(dir + "/right.pw") << "s3cret pass\r\n";
    std::ofstream(dir + "/wrong.pw") << "guess\n";
    broker::BrokerSettings s = onLoopback(mq.port());
    s.user = "timing";
    s.passwordFile = dir + "/right.pw";
    {
        broker::BrokerOutput out(s, nullptr);
        EXPECT_TRUE(test::waitUntil([&] { return out.connected(); }));
    }
    std::mutex m;
    std::vector<std::string> said;
    s.passwordFile = dir + "/wrong.pw";
    // A broker that refuses has answered: its retries, which back off past the wait for an
    // answer, are never taken for silence.
    s.answerSeconds = 1;
    broker::BrokerOutput out(s, [&](const std::string& l) {
        std::lock_guard<std::mutex> g(m);
        said.push_back(l);
    });
    ASSERT_TRUE(test::waitUntil([&] { return out.stateText().rfind("refused", 0) == 0; }));
    // It tries again meanwhile, and is refused again.
    auto refusals = [&] {
        const std::string l = mq.log();
        size_t n = 0;
        for (size_t p = l.find("not authorised"); p != std::string::npos; p = l.find("not authorised", p + 1)) ++n;
        return n;
    };
    ASSERT_TRUE(test::waitUntil([&] { return refusals() >= 3; }, 20000)) << mq.log();
    EXPECT_FALSE(out.connected());
    {
        std::lock_guard<std::mutex> g(m);
        ASSERT_EQ(said.size(), 1u) << testing::PrintToString(said);
        EXPECT_NE(said[0].find("refused the connection"), std::string::npos) << said[0];
        EXPECT_EQ(said[0].find("guess"), std::string::npos);
        said.clear();
    }
    // A password file that is not there is named.
    s.passwordFile = dir + "/missing.pw";
    broker::BrokerOutput none(s, [&](const std::string& l) {
        std::lock_guard<std::mutex> g2(m);
        said.push_back(l);
    });
    std::lock_guard<std::mutex> g(m);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said[0], "Broker: cannot read the password file " + dir +
                           "/missing.pw (No such file or directory); logging in as timing without a password.");
}

// A car that leaves the session has its retained state withdrawn; a new session or Reset
// Data withdraws all of it, so a subscriber arriving then finds none.
TEST(Broker, StateOfCarsThatLeaveIsWithdrawn) {
    const std::string dir = test::freshDir("broker_leave");
    test::MosquittoBroker mq(dir);
    ASSERT_TRUE(mq.start());
    broker::BrokerSettings s = onLoopback(mq.port());
    broker::BrokerOutput out(s, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return out.connected(); }));
    model::TCarInfo car;
    car.CarNumber = "7";
    out.competitor(1, car);
    out.competitor(2, car);
    out.position(2, car, 1);
    // A retained marker of the test's own, outside the output's topics.
    test::Subscriber markerOwner(mq.port(), "unused/#");
    ASSERT_TRUE(test::waitUntil([&] { return markerOwner.subscribed(); }));
    ASSERT_TRUE(markerOwner.publishRetained("marker/end", "end"));
    auto retainedCars = [&] {
        test::Subscriber sub(mq.port(), "pitwire/state/#", "marker/end");
        test::waitUntil([&] { return sub.markerSeen(); }); // every retained message has come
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

// With the broker on and no TCP client on the telemetry feed, the live records are built
// for the broker all the same: every car's "$P" at the monitor's rate, not only at refreshes.
TEST(Broker, LiveTelemetryWithoutAFeedClient) {
    const std::string dir = test::freshDir("broker_telemetry");
    test::MosquittoBroker mq(dir);
    ASSERT_TRUE(mq.start());
    const std::string block = test::uniqueBlockName("broker_telemetry");
    test::SimProcess sim;
    ASSERT_TRUE(sim.start(block, {"--cars", "5", "--speed", "2", "--seed", "4"}));
    Engine e(followingTheBroker(dir, block, mq), test::quietControls());
    e.startLoop();
    test::Subscriber sub(mq.port(), "pitwire/telemetry");
    ASSERT_TRUE(test::waitUntil([&] { return sub.subscribed(); }));
    e.call([&] {
        e.FormCreate();
        e.FormActivate();
    });
    // A refresh gives each car one record; twenty each can only come from the monitor (the
    // five race cars and the pace car).
    std::map<std::string, int> perCar;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            perCar.clear();
            for (const auto& m : sub.got())
                if (m.payload.rfind("$P\xA6", 0) == 0) ++perCar[m.payload.substr(3, m.payload.find('\xA6', 3) - 3)];
            return perCar.size() >= 5 && std::all_of(perCar.begin(), perCar.end(), [](const auto& p) { return p.second >= 20; });
        },
        20000))
        << perCar.size() << " cars";
    EXPECT_EQ(e.call([&] { return e.listener(Feed::Telemetry).clientCount(); }), 0);
}

// Every car's place on the lap, retained on state/live for a map: every car of the session
// in each, at most four a second, and nothing more once no car moves (the simulator paused).
TEST(Broker, EveryCarsPlaceForAMapAtMostFourTimesASecond) {
    using nlohmann::json;
    const std::string dir = test::freshDir("broker_live");
    test::MosquittoBroker mq(dir);
    ASSERT_TRUE(mq.start());
    const std::string block = test::uniqueBlockName("broker_live");
    test::SimProcess sim;
    const double speed = 2;
    // The race, then the simulator paused: its clock stopped, no car moving, the block live.
    std::ofstream(dir + "/paused.txt") << "0 session race laps 30\n30 pause 60\n";
    ASSERT_TRUE(sim.start(block, {"--cars", "5", "--speed", "2", "--seed", "4", "--scenario", dir + "/paused.txt"}));
    Engine e(followingTheBroker(dir, block, mq), test::quietControls());
    e.startLoop();
    test::Subscriber sub(mq.port(), "pitwire/#");
    ASSERT_TRUE(test::waitUntil([&] { return sub.subscribed(); }));
    e.call([&] {
        e.FormCreate();
        e.FormActivate();
    });
    auto lives = [&] {
        std::vector<json> v;
        for (const auto& m : sub.got())
            if (m.topic == "pitwire/state/live") v.push_back(json::parse(m.payload));
        return v;
    };
    ASSERT_TRUE(test::waitUntil([&] { return lives().size() >= 8; }, 30000)) << lives().size();
    const std::vector<json> seen = lives();
    for (size_t i = 0; i < seen.size(); ++i) {
        const json& d = seen[i];
        ASSERT_EQ(d["cars"].size(), 6u) << d.dump(); // (the five and the pace car)
        int pace = 0;
        for (const json& c : d["cars"]) {
            EXPECT_GE(c[1].get<double>(), 0);
            EXPECT_LE(c[1].get<double>(), 1);
            EXPECT_TRUE(c[2].is_boolean());
            pace += c[3].get<bool>();
        }
        EXPECT_EQ(pace, 1) << d.dump();
    }
    // (over the run: a late turn of the timer may bring the next one nearer)
    const double span = seen.back()["sessionTime"].get<double>() - seen.front()["sessionTime"].get<double>();
    EXPECT_LE(static_cast<double>(seen.size() - 1), 4.4 * span / speed) << seen.size() << " in " << span << " s of the session";
    // Paused: no car moves, nothing more is published (the feed's heartbeats go on).
    ASSERT_TRUE(test::waitUntil([&] { const auto v = lives(); return v.back()["sessionTime"].get<double>() >= 30; }, 40000));
    const size_t atStop = lives().size();
    auto heartbeats = [&] {
        size_t n = 0;
        for (const auto& m : sub.got()) n += m.topic == "pitwire/erp" && m.payload.rfind("$H\xA6", 0) == 0 ? 1 : 0;
        return n;
    };
    const size_t beats = heartbeats();
    ASSERT_TRUE(test::waitUntil([&] { return heartbeats() >= beats + 2; }, 10000));
    EXPECT_LE(lives().size(), atStop + 1);
}

// Race control's log of the stand-in's incidents scenario, from the console's API and from
// the broker: every scripted event within a second of its true time, of its car, kind and
// lap; no event that did not happen; a pit stop for every pit entry; the log in its CSV file.
TEST(Broker, RaceControlsLogOfTheIncidentsScenario) {
    const std::string dir = test::freshDir("racelog_e2e");
    test::MosquittoBroker mq(dir);
    ASSERT_TRUE(mq.start());
    const std::string block = test::uniqueBlockName("racelog_e2e");
    const std::string truthPath = dir + "/truth.csv";
    test::SimProcess sim;
    ASSERT_TRUE(sim.start(block, {"--scenario", "incidents", "--cars", "20", "--speed", "8", "--track-length", "0.5",
                                  "--duration", "200", "--seed", "4", "--ground-truth", truthPath}));
    engine::ControlValues controls = test::quietControls();
    controls.text(engine::Text::ConsolePort) = "0";
    auto engine = std::make_unique<Engine>(followingTheBroker(dir, block, mq), controls);
    Engine& e = *engine;
    e.startLoop();
    test::Subscriber events(mq.port(), "pitwire/events/race");
    ASSERT_TRUE(test::waitUntil([&] { return events.subscribed(); }));
    e.call([&] { e.FormCreate(); });
    auto server = std::make_unique<console::ConsoleServer>(e, console::ConsoleOptions{});
    ASSERT_TRUE(test::waitUntil([&] { return server->port() != 0; }));
    ASSERT_TRUE(test::waitUntil([&] { return e.brokerOutput().connected(); }));
    e.post([&] { e.FormActivate(); });
    // A drive-through for car 10, which the scenario brings in for its driver change: served
    // at that stop.
    ASSERT_TRUE(test::waitUntil([&] { return e.results().rows.size() == 20; }, 30000));
    results::Penalty driveThrough;
    driveThrough.car = 10;
    driveThrough.kind = results::PenaltyKind::DriveThrough;
    std::string why;
    ASSERT_TRUE(e.givePenalty(driveThrough, why)) << why;
    ASSERT_TRUE(test::waitUntil([&] { return !sim.running() || sim.wait() >= 0; }, 120000));
    EXPECT_TRUE(e.penalties().at(0).served);
    // The input sees the block stand still and stops: what lasted has ended.
    const test::Reply reply = test::request(server->port(), "/api/events");
    ASSERT_EQ(reply.status, 200);
    const nlohmann::json log = nlohmann::json::parse(reply.body);
    ASSERT_TRUE(test::waitUntil([&] {
        std::set<uint64_t> ids;
        for (const auto& m : events.got()) ids.insert(nlohmann::json::parse(m.payload)["id"].get<uint64_t>());
        return ids.size() >= log["events"].size();
    }));
    server.reset();
    e.call([&] { e.FormClose(); });
    e.stopLoop();
    engine.reset(); // the CSV file written whole

    // Every event of the truth in the log and nothing else of those kinds; each kind twice; a
    // pit stop for each pit entry; nothing still lasting that ended in the race.
    const test::RaceTruthMatch match = test::matchRaceLog(log["events"], test::readGroundTruth(truthPath, true), 20);
    EXPECT_GE(match.wanted, 16u);
    for (const char* k : {"offTrack", "stopped", "slow", "tow", "driverChange", "incidents", "carFlag"})
        EXPECT_TRUE(match.kindsWanted.count(k)) << k << " is not in the scenario's truth";
    for (const std::string& m : match.missing) ADD_FAILURE() << m << " is not in the log";
    for (const std::string& u : match.unexpected) ADD_FAILURE() << "not in the truth: " << u;
    EXPECT_EQ(match.pitStops, match.pitEntries);
    for (const auto& ev : log["events"])
        if (ev["kind"] != "carFlag" && ev["kind"] != "pitStop") {
            EXPECT_FALSE(ev["open"].get<bool>()) << ev.dump();
        }
    std::vector<std::string> penaltyEvents;
    for (const auto& ev : log["events"])
        if (ev["kind"] == "penalty") penaltyEvents.push_back(ev["what"].get<std::string>() + " " + std::to_string(ev["car"].get<int>()));
    EXPECT_EQ(penaltyEvents, (std::vector<std::string>{"driveThrough 10", "driveThrough served 10"}));
    // The broker had each event in its last form.
    std::map<uint64_t, nlohmann::json> last;
    for (const auto& m : events.got()) {
        const nlohmann::json doc = nlohmann::json::parse(m.payload);
        last[doc["id"].get<uint64_t>()] = doc;
    }
    for (const auto& ev : log["events"]) EXPECT_EQ(last[ev["id"].get<uint64_t>()], ev);
    // The CSV file: its header, and each event (an id's last line is its last form).
    std::set<std::string> inFile;
    std::string header;
    for (const auto& f : std::filesystem::directory_iterator(dir + "/logfiles"))
        if (f.path().filename().string().rfind("RaceControl_", 0) == 0) {
            std::ifstream in(f.path());
            std::getline(in, header);
            for (std::string l; std::getline(in, l);) inFile.insert(l.substr(0, l.find(',')));
        }
    EXPECT_EQ(header.rfind("id,session,time,end,kind,", 0), 0u) << header;
    EXPECT_EQ(inFile.size(), log["events"].size());
}

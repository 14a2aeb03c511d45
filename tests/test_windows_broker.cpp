// The Windows bridge's broker output, under Wine, against a real Mosquitto on the Linux side
// of loopback: the retained state and the line topics of a stand-in race, a broker restart
// (the state published again), a wrong password (said once), and the same over TLS with a
// CA and server certificate made here with openssl.
#include "child_process.h"
#include "mosquitto_broker.h"
#include "sim_process.h"
#include "test_dirs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

using namespace pitwire;
namespace fs = std::filesystem;

namespace {

bool wine(test::ChildProcess& p, std::vector<std::string> args, const std::string& out) {
    args.insert(args.begin(), "wine");
    return p.start(std::move(args), out);
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// A folder with the two programs, the bridge's settings file with its [Broker] section.
struct WinRig {
    std::string dir, block;
    test::ChildProcess sim, bridge, second; // the stand-in, a bridge and another beside it
    explicit WinRig(const std::string& name) : dir(test::freshDir(name)), block(test::uniqueBlockName(name)) {
        fs::copy_file(PITWIRE_WIN_DIR "/pitwire-headless.exe", dir + "/pitwire-headless.exe");
        fs::copy_file(PITWIRE_WIN_DIR "/pitwire-sim.exe", dir + "/pitwire-sim.exe");
    }
    ~WinRig() {
        end(bridge);
        end(second);
        end(sim);
    }
    static void end(test::ChildProcess& p) {
        if (!p.running()) return;
        p.signal(SIGINT);
        p.wait();
    }
    bool startSim() {
        return wine(sim,
                    {dir + "/pitwire-sim.exe", "--quiet", "--block-name", block, "--cars", "6", "--speed", "6",
                     "--track-length", "0.5", "--seed", "11"},
                    dir + "/sim.txt");
    }
    // brokerLines: the [Broker] section's keys.
    bool startBridge(const std::string& name, const std::string& brokerLines) { return startBridge(bridge, name, brokerLines); }
    bool startBridge(test::ChildProcess& p, const std::string& name, const std::string& brokerLines) {
        std::ofstream(dir + "/" + name + ".ini") << "[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\nedtSeries=\r\n"
                                                 << "[Broker]\r\nEnabled=1\r\nHost=127.0.0.1\r\n" << brokerLines;
        return wine(p,
                    {dir + "/pitwire-headless.exe", "--console", "0", "--block-name", block, "--settings",
                     "Z:" + dir + "/" + name + ".ini"},
                    dir + "/" + name + ".txt");
    }
};

std::string winPath(const std::string& linuxPath) { return "Z:" + linuxPath; }

} // namespace

TEST(WindowsBroker, TheWindowsBridgePublishesToALinuxBroker) {
    WinRig rig("winbroker");
    const std::string passwords = rig.dir + "/passwords";
    ASSERT_EQ(std::system(("mosquitto_passwd -b -c " + passwords + " timing 'race control' 2>/dev/null").c_str()), 0);
    test::MosquittoBroker mq(rig.dir, "allow_anonymous true\npassword_file " + passwords + "\n");
    ASSERT_TRUE(mq.start());
    std::ofstream(rig.dir + "/right.pw") << "race control\r\n";
    std::ofstream(rig.dir + "/wrong.pw") << "guess\r\n";
    test::Subscriber early(mq.port(), "pitwire/#");
    ASSERT_TRUE(test::waitUntil([&] { return early.subscribed(); }));
    ASSERT_TRUE(rig.startSim());
    const std::string port = "Port=" + std::to_string(mq.port()) + "\r\n";
    ASSERT_TRUE(rig.startBridge("bridge", port + "User=timing\r\nPasswordFile=" + winPath(rig.dir + "/right.pw") + "\r\n"));
    // The first start of Wine in a fresh prefix takes a while.
    ASSERT_TRUE(test::waitUntil([&] { return rig.bridge.output().find("Broker: connected to 127.0.0.1:") != std::string::npos; },
                                120000))
        << rig.bridge.output();
    ASSERT_TRUE(test::waitUntil([&] { return early.on("pitwire/events/crossing").size() >= 20; }, 60000)) << rig.bridge.output();

    // A late subscriber: the whole field at once, from the broker's retained state.
    {
        test::Subscriber late(mq.port(), "pitwire/state/#");
        ASSERT_TRUE(test::waitUntil([&] {
            std::set<std::string> competitors, positions;
            for (const auto& m : late.got()) {
                if (m.topic.rfind("pitwire/state/competitor/", 0) == 0) competitors.insert(m.topic);
                if (m.topic.rfind("pitwire/state/position/", 0) == 0) positions.insert(m.topic);
            }
            return competitors.size() == 6 && positions.size() == 6 && !late.on("pitwire/state/session").empty() &&
                   !late.on("pitwire/state/heartbeat").empty();
        })) << late.got().size();
        for (const auto& m : late.got()) EXPECT_TRUE(m.retained) << m.topic;
        const nlohmann::json session = nlohmann::json::parse(late.on("pitwire/state/session").at(0));
        EXPECT_FALSE(session["track"].value("name", std::string()).empty()) << session.dump();
    }
    EXPECT_FALSE(early.on("pitwire/erp").empty());
    EXPECT_FALSE(early.on("pitwire/rovur").empty());
    EXPECT_FALSE(early.on("pitwire/telemetry").empty());
    // Each crossing's JSON names its car and line.
    const nlohmann::json crossing = nlohmann::json::parse(early.on("pitwire/events/crossing").back());
    EXPECT_TRUE(crossing.contains("car") && crossing.contains("line")) << crossing.dump();

    // A second bridge with a wrong password: refused, and it says so once while it retries.
    test::ChildProcess& refusedBridge = rig.second;
    ASSERT_TRUE(rig.startBridge(refusedBridge, "refused", port + "User=timing\r\nClientId=pitwire-refused\r\nTopicPrefix=other\r\nPasswordFile=" +
                                               winPath(rig.dir + "/wrong.pw") + "\r\n"));
    ASSERT_TRUE(test::waitUntil([&] { return occurrences(mq.log(), "not authorised") >= 3; }, 120000)) << mq.log();
    const std::string refusedSaid = refusedBridge.output();
    EXPECT_EQ(occurrences(refusedSaid, "refused the connection"), 1u) << refusedSaid;
    EXPECT_EQ(refusedSaid.find("guess"), std::string::npos);
    refusedBridge.signal(SIGINT);
    refusedBridge.wait();

    // The broker restarted mid-race: the bridge reconnects and publishes the state again.
    mq.stop();
    ASSERT_TRUE(test::waitUntil([&] { return rig.bridge.output().find(" lost (") != std::string::npos; }, 60000))
        << rig.bridge.output();
    ASSERT_TRUE(mq.start());
    test::Subscriber afterRestart(mq.port(), "pitwire/state/competitor/#");
    ASSERT_TRUE(test::waitUntil([&] { return afterRestart.got().size() >= 6; }, 60000)) << rig.bridge.output();
    EXPECT_EQ(occurrences(rig.bridge.output(), "Broker: connected to 127.0.0.1:"), 2u) << rig.bridge.output();
    rig.bridge.signal(SIGINT);
    EXPECT_EQ(rig.bridge.wait(), 0);
}

TEST(WindowsBroker, OverTlsCheckedAgainstTheLeaguesCa) {
    WinRig rig("winbroker_tls");
    // A CA, and a server certificate it signs for the loopback address.
    const std::string d = rig.dir;
    const std::string make =
        "cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=league-ca -keyout ca.key -out ca.pem"
        " && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key -out server.csr"
        " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out server.pem"
        // Mosquitto started as root reads its files as the user it drops to.
        " && chmod 644 server.key";
    ASSERT_EQ(std::system(("(" + make + ") >openssl.log 2>&1").c_str()), 0);
    test::MosquittoBroker mq(d, "allow_anonymous true\ncafile " + d + "/ca.pem\ncertfile " + d + "/server.pem\nkeyfile " + d +
                                    "/server.key\n");
    ASSERT_TRUE(mq.start());
    test::Subscriber sub(mq.port(), "pitwire/#", {}, d + "/ca.pem");
    ASSERT_TRUE(test::waitUntil([&] { return sub.subscribed(); }, 20000));
    ASSERT_TRUE(rig.startSim());
    ASSERT_TRUE(rig.startBridge("tls", "Port=" + std::to_string(mq.port()) + "\r\nCAFile=" + winPath(d + "/ca.pem") + "\r\n"));
    ASSERT_TRUE(test::waitUntil([&] { return rig.bridge.output().find("Broker: connected to 127.0.0.1:") != std::string::npos; },
                                120000))
        << rig.bridge.output() << mq.log();
    ASSERT_TRUE(test::waitUntil([&] { return sub.on("pitwire/events/crossing").size() >= 10; }, 60000));
    EXPECT_FALSE(sub.on("pitwire/state/session").empty());
    EXPECT_FALSE(sub.on("pitwire/erp").empty());
    rig.bridge.signal(SIGINT);
    EXPECT_EQ(rig.bridge.wait(), 0);

    // Checked against another CA, the broker is not trusted, and nothing is published.
    const std::string other = "cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other-ca"
                                           " -keyout other.key -out other.pem";
    ASSERT_EQ(std::system(("(" + other + ") >>openssl.log 2>&1").c_str()), 0);
    ASSERT_TRUE(rig.startBridge("untrusted", "Port=" + std::to_string(mq.port()) + "\r\nCAFile=" + winPath(d + "/other.pem") +
                                                 "\r\nTopicPrefix=untrusted\r\n"));
    // Refused by the bridge at the handshake: said once, with the reason, and tried again
    // (the library itself would give up for good).
    const std::string failed = "Broker: the TLS connection to 127.0.0.1:" + std::to_string(mq.port()) +
                               " failed (certificate verify failed); trying again every 30 s.";
    ASSERT_TRUE(test::waitUntil([&] { return occurrences(mq.log(), "unknown ca") >= 2; }, 120000))
        << rig.bridge.output() << mq.log();
    const std::string said = rig.bridge.output();
    EXPECT_EQ(occurrences(said, failed), 1u) << said;
    EXPECT_EQ(said.find("Broker: connected to"), std::string::npos) << said;
    EXPECT_EQ(said.find("no answer"), std::string::npos) << said;
    for (const auto& m : sub.got()) EXPECT_NE(m.topic.rfind("untrusted/", 0), 0u) << m.topic;
}

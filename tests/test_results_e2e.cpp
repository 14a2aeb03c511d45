// End to end, the results of the stand-in's weekend: each session's final classification
// against the truth (the order in which the cars took the flag, their laps) and the session
// text's own results, the files it leaves in results/ (parsed, in the same order, the page
// printed to PDF by Chromium and read back), the console's addresses for them, and a
// penalty given from a page after the race that moves a car in the classification and in
// the files. Then a penalty given during a race that a restart of the program keeps.
#include "broker/state_json.h"
#include "console/console_server.h"
#include "console_client.h"
#include "child_process.h"
#include "engine/engine.h"
#include "engine_helpers.h"
#include "sim_process.h"
#include "test_dirs.h"
#include "wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace pitwire;
using engine::Engine;
using nlohmann::json;

namespace {
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(l);
    }
    return out;
}

// A session of the truth: its kind, and each car's flag (laps, time) or last crossing.
struct TrueSession {
    std::string kind;
    std::map<int, std::pair<int, double>> finish, last; // car -> laps, session time
    std::map<int, int> crossings;                      // car -> start/finish crossings

    // The race's order: laps, then the time at the flag (or the last crossing).
    std::vector<int> raceOrder() const {
        std::vector<std::pair<int, std::pair<int, double>>> v;
        for (const auto& [car, l] : last) v.push_back({car, finish.count(car) ? finish.at(car) : l});
        std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
            return a.second.first != b.second.first ? a.second.first > b.second.first : a.second.second < b.second.second;
        });
        std::vector<int> order;
        for (const auto& p : v) order.push_back(p.first);
        return order;
    }
};

std::vector<TrueSession> trueSessions(const std::vector<test::TruthEvent>& truth, int cars) {
    std::vector<TrueSession> out;
    for (const test::TruthEvent& t : truth) {
        if (t.car < 0 && t.line.rfind("session=", 0) == 0) out.push_back({t.line.substr(t.line.find(' ') + 1), {}, {}, {}});
        if (out.empty() || t.car < 0 || t.car >= cars) continue;
        TrueSession& s = out.back();
        if (t.line == "finish") s.finish[t.car] = {t.lap, t.time};
        // A crossing of the line into a lap (the lap's number less one: the laps completed).
        if (t.line == "0" && !s.finish.count(t.car) && t.lap >= 2) {
            s.last[t.car] = {t.lap - 1, t.time};
            ++s.crossings[t.car];
        }
    }
    return out;
}

struct Console {
    std::unique_ptr<Engine> engine;
    std::unique_ptr<console::ConsoleServer> server;

    Console(const std::string& dir, const std::string& block) {
        engine::EngineOptions o = test::engineOptions(dir, block);
        o.autoStart = true;
        engine::ControlValues c = test::quietControls();
        c.text(engine::Text::ConsolePort) = "0";
        engine = std::make_unique<Engine>(o, c);
        engine->startLoop();
        engine->call([&] { engine->FormCreate(); });
        server = std::make_unique<console::ConsoleServer>(*engine, console::ConsoleOptions{});
        engine->post([&] { engine->FormActivate(); });
    }
    ~Console() {
        server.reset();
        engine->call([&] { engine->FormClose(); });
        engine->stopLoop();
    }
    uint16_t port() const { return server->port(); }
    bool said(const std::string& text) const {
        for (const std::string& l : engine->debugLines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    json get(const std::string& target) const {
        const test::Reply r = test::request(port(), target);
        EXPECT_EQ(r.status, 200) << target << ": " << r.body;
        return r.status == 200 ? json::parse(r.body) : json();
    }
};

std::vector<int> carsOf(const json& rows) {
    std::vector<int> v;
    for (const json& r : rows) v.push_back(r["car"].get<int>());
    return v;
}

// The time at the line is interpolated between samples 0.2 s of session time apart (the
// stand-in at 12 times); a test machine under load misses some of them.
constexpr double kAtTheLine = 0.25;

// A final classification against the truth: every car took the flag with the truth's laps; a
// race at the truth's times, in the truth's order but for cars over the line closer together
// than the time at the line can tell.
void expectTheTruth(const json& rows, const TrueSession& t) {
    for (const json& r : rows) {
        const int car = r["car"].get<int>();
        ASSERT_TRUE(t.finish.count(car)) << "car " << car << " took no flag in the truth";
        EXPECT_EQ(r["laps"].get<int>(), t.finish.at(car).first) << "car " << car;
        if (t.kind == "race") {
            EXPECT_NEAR(r["totalTime"].get<double>(), t.finish.at(car).second, kAtTheLine) << "car " << car;
        }
    }
    if (t.kind != "race") return;
    const std::vector<int> got = carsOf(rows), want = t.raceOrder();
    for (size_t k = 0; k + 1 < got.size(); ++k) {
        const auto ahead = std::find(want.begin(), want.end(), got[k]), behind = std::find(want.begin(), want.end(), got[k + 1]);
        if (ahead < behind) continue;
        EXPECT_LT(std::fabs(t.finish.at(got[k]).second - t.finish.at(got[k + 1]).second), 2 * kAtTheLine)
            << "car " << got[k] << " ahead of car " << got[k + 1];
    }
}
} // namespace

TEST(ResultsEndToEnd, TheWeekendsResultsAgainstTheTruthTheTextAndTheirFiles) {
    const std::string dir = test::freshDir("results_weekend_e2e");
    const std::string block = test::uniqueBlockName("results_weekend_e2e");
    const std::string truthPath = dir + "/truth.csv";
    constexpr int kCars = 12;
    test::SimProcess sim;
    ASSERT_TRUE(sim.start(block, {"--scenario", "weekend", "--cars", std::to_string(kCars), "--speed", "12", "--track-length",
                                  "0.5", "--seed", "3", "--duration", "300", "--ground-truth", truthPath}));
    Console c(dir, block);
    ASSERT_TRUE(test::waitUntil([&] { return c.port() != 0; }));
    ASSERT_TRUE(test::waitUntil([&] { return !sim.running() || sim.wait() >= 0; }, 120000));
    const std::vector<TrueSession> truth = trueSessions(test::readGroundTruth(truthPath, true), kCars);
    ASSERT_EQ(truth.size(), 3u);

    // Three final sessions; practice and qualifying in agreement with the session text's
    // results (the race's order rests on the times Pitwire interpolates at the line: see below).
    const json sessions = c.get("/api/results/sessions");
    ASSERT_EQ(sessions.size(), 3u) << sessions.dump();
    for (size_t i = 0; i < 2; ++i) {
        const json& s = sessions[i];
        const std::string name = "session " + std::to_string(s["number"].get<int>()) + " (" + s["type"].get<std::string>() + ")";
        EXPECT_TRUE(test::waitUntil([&] { return c.said("Results of " + name + " agree with the session text's"); }, 20000))
            << name;
    }
    const std::string resultsDir = dir + "/logfiles/results";
    for (size_t i = 0; i < 3; ++i) {
        const json& s = sessions[i];
        const int number = s["number"].get<int>();
        SCOPED_TRACE("session " + std::to_string(number));
        const json final = c.get("/api/results/" + std::to_string(number));
        ASSERT_TRUE(final["final"].get<bool>());
        const json& rows = final["rows"];
        ASSERT_EQ(rows.size(), static_cast<size_t>(kCars));
        const TrueSession& t = truth[i];
        EXPECT_EQ(final["kind"], t.kind == "race" ? "race" : t.kind == "qualify" ? "qualifying" : "practice");
        expectTheTruth(rows, t);
        // The files: the JSON the same document, the CSV and the page in the same order, a line
        // for every lap the truth has, race control's log with its header.
        const std::string base = std::to_string(s["id"].get<int>()) + "_" + std::to_string(number);
        EXPECT_EQ(carsOf(json::parse(readFile(resultsDir + "/results_" + base + ".json"))["rows"]), carsOf(rows));
        const std::vector<std::string> csv = lines(readFile(resultsDir + "/results_" + base + ".csv"));
        ASSERT_EQ(csv.size(), static_cast<size_t>(kCars) + 1);
        for (size_t k = 0; k < rows.size(); ++k)
            EXPECT_EQ(csv[k + 1].substr(0, csv[k + 1].find(',', csv[k + 1].find(',', csv[k + 1].find(',') + 1) + 1)),
                      std::to_string(k + 1) + "," + std::to_string(rows[k]["classPosition"].get<int>()) + "," +
                          std::to_string(rows[k]["car"].get<int>()));
        const std::vector<std::string> laps = lines(readFile(resultsDir + "/laps_" + base + ".csv"));
        size_t trueLaps = 0;
        for (const auto& [car, f] : t.finish) trueLaps += static_cast<size_t>(f.first);
        EXPECT_EQ(laps.size(), trueLaps + 1);
        const std::string log = readFile(resultsDir + "/racecontrol_" + base + ".csv");
        EXPECT_EQ(log.rfind("id,session,", 0), 0u);
        const test::Reply download = test::request(c.port(), s["files"]["csv"].get<std::string>());
        EXPECT_EQ(download.status, 200);
        EXPECT_EQ(download.header("Content-Disposition"), "attachment; filename=\"results_" + base + ".csv\"");
        EXPECT_EQ(lines(download.body), csv);
    }

    // The race's page, printed by Chromium: every car's driver and number on its pages.
    const int race = sessions[2]["number"].get<int>();
    const std::string base = std::to_string(sessions[2]["id"].get<int>()) + "_" + std::to_string(race);
    const std::string pdf = dir + "/race.pdf";
    {
        test::ChildProcess chromium({PITWIRE_CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-pdf-header-footer",
                                     "--user-data-dir=" + dir + "/chromium", "--print-to-pdf=" + pdf,
                                     "file://" + resultsDir + "/results_" + base + ".html"},
                                    dir + "/chromium.txt");
        ASSERT_EQ(chromium.wait(), 0) << readFile(dir + "/chromium.txt");
    }
    {
        test::ChildProcess text({"pdftotext", "-layout", pdf, dir + "/race.txt"});
        ASSERT_EQ(text.wait(), 0);
    }
    const std::string printed = readFile(dir + "/race.txt");
    EXPECT_NE(printed.find("Classification"), std::string::npos);
    EXPECT_NE(printed.find("Fastest laps"), std::string::npos);
    const json raceFinal = c.get("/api/results/" + std::to_string(race));
    for (const json& r : raceFinal["rows"]) {
        EXPECT_NE(printed.find(r["driver"].get<std::string>()), std::string::npos) << r["driver"];
    }

    // A time penalty from a page for the winner: within 200 ms it is last of the lead lap in
    // the classification, and the files follow.
    test::Page page(c.port());
    ASSERT_TRUE(page.open());
    ASSERT_TRUE(page.nextOf("snapshot"));
    const json before = c.get("/api/results/" + std::to_string(race))["rows"];
    const int winner = before[0]["car"].get<int>();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(page.send(json{{"type", "penalty"}, {"car", winner}, {"kind", "time"}, {"seconds", 60}, {"reason", "Jump start"},
                               {"steward", "R. Steward"}}));
    json after;
    ASSERT_TRUE(test::waitUntil([&] {
        after = c.get("/api/results/" + std::to_string(race))["rows"];
        return after[0]["car"].get<int>() != winner;
    }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(after[kCars - 1]["car"].get<int>(), winner);
    EXPECT_DOUBLE_EQ(after[kCars - 1]["penalties"]["seconds"].get<double>(), 60);
    EXPECT_TRUE(test::waitUntil([&] {
        return carsOf(json::parse(readFile(resultsDir + "/results_" + base + ".json"))["rows"]) == carsOf(after) &&
               readFile(resultsDir + "/results_" + base + ".html").find("Jump start") != std::string::npos;
    }));
}

// The stand-in's race: a caution, pit stops, lapped cars taking the flag a lap down.
TEST(ResultsEndToEnd, TheRacesResultsAgainstTheTruth) {
    const std::string dir = test::freshDir("results_race_e2e");
    const std::string block = test::uniqueBlockName("results_race_e2e");
    const std::string truthPath = dir + "/truth.csv";
    constexpr int kCars = 20;
    test::SimProcess sim;
    ASSERT_TRUE(sim.start(block, {"--cars", std::to_string(kCars), "--laps", "6", "--speed", "12", "--track-length", "0.5",
                                  "--seed", "8", "--duration", "160", "--ground-truth", truthPath}));
    Console c(dir, block);
    ASSERT_TRUE(test::waitUntil([&] { return c.port() != 0; }));
    ASSERT_TRUE(test::waitUntil([&] { return !sim.running() || sim.wait() >= 0; }, 120000));
    const std::vector<TrueSession> truth = trueSessions(test::readGroundTruth(truthPath, true), kCars);
    ASSERT_EQ(truth.size(), 1u);
    const json sessions = c.get("/api/results/sessions");
    ASSERT_EQ(sessions.size(), 1u);
    const json final = c.get("/api/results/" + std::to_string(sessions[0]["number"].get<int>()));
    ASSERT_EQ(final["rows"].size(), static_cast<size_t>(kCars));
    expectTheTruth(final["rows"], truth[0]);
    std::set<int> lapped;
    for (const json& r : final["rows"]) {
        if (r["gap"].is_object() && r["gap"].contains("laps")) lapped.insert(r["car"].get<int>());
        EXPECT_GE(r["pitStops"].get<int>(), 0);
    }
    EXPECT_FALSE(lapped.empty()) << "the scenario laps nobody: the case is not tested";
}

// A penalty given during a race is there again when the program starts again on the same
// session.
TEST(ResultsEndToEnd, APenaltySurvivesARestart) {
    const std::string dir = test::freshDir("results_restart_e2e");
    const std::string block = test::uniqueBlockName("results_restart_e2e");
    test::SimProcess sim;
    ASSERT_TRUE(sim.start(block, {"--cars", "6", "--speed", "4", "--track-length", "0.5", "--laps", "50", "--seed", "5"}));
    json given;
    {
        Console c(dir, block);
        ASSERT_TRUE(test::waitUntil([&] { return c.port() != 0; }));
        ASSERT_TRUE(test::waitUntil([&] { return c.engine->results().rows.size() == 6; }, 30000));
        test::Page page(c.port());
        ASSERT_TRUE(page.nextOf("snapshot"));
        ASSERT_TRUE(page.send(json{{"type", "penalty"}, {"car", 2}, {"kind", "positions"}, {"count", 3}, {"reason", "Contact"},
                                   {"steward", "R. Steward"}}));
        ASSERT_TRUE(test::waitUntil([&] { return c.get("/api/results")["penalties"].size() == 1; }));
        given = c.get("/api/results")["penalties"];
    }
    Console again(dir, block);
    ASSERT_TRUE(test::waitUntil([&] { return again.port() != 0; }));
    ASSERT_TRUE(test::waitUntil([&] { return again.engine->results().rows.size() == 6; }, 30000));
    const json doc = again.get("/api/results");
    EXPECT_EQ(doc["penalties"], given);
    for (const json& r : doc["rows"])
        if (r["car"] == 2) {
            EXPECT_EQ(r["penalties"]["positions"], 3);
        }
    sim.stop();
}

// Race control's log against the truth: pitwire-headless (the Linux program, and the Windows
// one under Wine) follows the stand-in's `incidents` scenario (a 20-car race in which every
// kind the log finds happens at least twice) and its log, read from the console's API at the
// end, is matched one to one with the stand-in's ground truth: each event of its car, kind
// and lap, within a second of its true time.
//
// Figures: precision (the log's events of those kinds that happened) and recall (the truth's
// events in the log), and a pit stop for every pit entry. Goals: 100 % and 100 %, and every
// pit stop. The cost of the detection on the sample step is bench_sample_step's
// (BM_SampleStep64RaceLog against BM_SampleStep64Long).
//
// The program exits 1 when a goal is not met (0 with --no-fail), 2 when it measured nothing.
//   bench_racelog [--linux-only | --windows-only] [--windows-dir DIR] [--no-fail]
#include "console_client.h"
#include "headless_run.h"
#include "race_truth.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <string>

using namespace pitwire;

namespace {
constexpr int kCars = 20;

struct Result {
    std::string why; // measured nothing: why
    test::RaceTruthMatch match;
};

Result runOnce(const bench::BridgePrograms& p) {
    Result r;
    bench::HeadlessRun run(std::string("bench_racelog_") + (p.wine ? "win" : "linux"), p);
    const std::filesystem::path truthPath = run.dir / "truth.csv";
    if (!(r.why = run.start("", true, kCars,
                            {"--scenario", "incidents", "--speed", "8", "--track-length", "0.5", "--duration", "200",
                             "--seed", "4", "--ground-truth", p.path(truthPath)}))
             .empty())
        return r;
    // The stand-in ends its race by itself and writes its truth.
    const int code = run.standIn.wait();
    if (code != 0) {
        r.why = "the stand-in ended with " + std::to_string(code) + ":\n" + run.standIn.output();
        return r;
    }
    const test::Reply reply = test::request(run.consolePort, "/api/events");
    const nlohmann::json log = nlohmann::json::parse(reply.body, nullptr, false);
    if (reply.status != 200 || !log.is_object() || !log.contains("events")) {
        r.why = "the console's /api/events answered " + std::to_string(reply.status);
        return r;
    }
    run.bridge.signal(SIGINT);
    run.bridge.wait();
    r.match = test::matchRaceLog(log["events"], test::readGroundTruth(truthPath.string(), true), kCars);
    if (r.match.wanted == 0) r.why = "the truth has no event of race control's";
    return r;
}
} // namespace

int main(int argc, char** argv) {
    bool fail = true;
    bench::ProgramChoice choice;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (choice.take(argc, argv, i))
            continue;
        else if (a == "--no-fail")
            fail = false;
        else {
            std::fprintf(stderr, "usage: bench_racelog %s [--no-fail]\n", bench::ProgramChoice::kUsage);
            return 2;
        }
    }
    const std::vector<bench::BridgePrograms> programs = choice.programs();
    bool met = true;
    for (const bench::BridgePrograms& p : programs) {
        const Result r = runOnce(p);
        if (!r.why.empty()) {
            std::fprintf(stderr, "bench_racelog: %s measured nothing: %s\n", p.name.c_str(), r.why.c_str());
            return 2;
        }
        const test::RaceTruthMatch& m = r.match;
        const bool ok = m.unexpected.empty() && m.found == m.wanted && m.pitStops == m.pitEntries;
        std::printf("%-18s incidents scenario: %zu events of the truth, %zu found; %zu logged of those kinds, %zu that did "
                    "not happen; precision %.1f %%, recall %.1f %% (goal 100 %% and 100 %%); pit stops %zu of %zu entries: %s\n",
                    p.name.c_str(), m.wanted, m.found, m.logged, m.unexpected.size(), 100 * m.precision(), 100 * m.recall(),
                    m.pitStops, m.pitEntries, ok ? "met" : "NOT met");
        for (const std::string& s : m.missing) std::printf("    missing: %s\n", s.c_str());
        for (const std::string& s : m.unexpected) std::printf("    did not happen: %s\n", s.c_str());
        met = met && ok;
    }
    std::printf("bench_racelog: %s\n", met ? "every goal met" : "a goal NOT met");
    return met || !fail ? 0 : 1;
}

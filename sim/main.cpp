// pitwire-sim: publishes a live telemetry block as the simulator does, for tests and demos.
#include "block_writer.h"
#include "ibt_writer.h"
#include "replay.h"
#include "scenario.h"
#include "world.h"
#include "sim_signals.h"

#include "util/platform.h"
#include "util/shutdown_signals.h"

#include "telemetry/block_layout.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <type_traits>

using namespace pitwire::sim;

namespace {
// Polled once a tick by the live loop here and by the loop in runReplay(), so a stop request takes
// effect between two ticks and never in the middle of one.
std::atomic<bool> g_stop{false};
// Set by the handler installed in main() and cleared by the live loop when it acts on it; several
// requests within one tick start one session.
std::atomic<bool> g_newSession{false};


// The text is kept by hand beside the option chain in main(): an option or a default changed there
// has to be changed here too.
void usage() {
    std::cout << "usage: pitwire-sim [options]\n"
                 "  --cars N            race cars (1..64, default 20); the pace car comes after them\n"
                 "  --scenario NAME|FILE  what happens and when: race (default), weekend, timed,\n"
                 "                      caution, chaos, incidents, endurance, or a file of timed events (see below)\n"
                 "  --speed X           simulated seconds per second (default 1)\n"
                 "  --seed N            random seed (default 1)\n"
                 "  --duration SECONDS  simulated seconds to run, then exit (default: until stopped)\n"
                 "  --track-length MILES  lap length (default 2.5)\n"
                 "  --laps N            race laps (default 30)\n"
                 "  --block-name NAME   shared-memory name (default IRSDKMemMapFileName)\n"
                 "  --snapshot FILE     write one static image of the block after --duration and exit\n"
                 "  --write-ibt FILE    write a disk telemetry file (.ibt) of car 0's first lap, with its\n"
                 "                      latitude and longitude, and exit (--ground-truth: the track's\n"
                 "                      curve as fraction,east,north)\n"
                 "  --ground-truth FILE write exact line crossings and the run's events as CSV at exit\n"
                 "  --tick-times FILE   write when each tick was published (raw monotonic clock, ns) as CSV at exit\n"
                 "  --timelines N       lap fractions k/N of the ground truth (default 6)\n"
              << "  --new-session-at S  start a new session after S simulated seconds" << kNewSessionSignalHelp << "\n"
                 "  --replay FILE       publish a recorded live-data log instead of a simulated race\n"
                 "  --session-info FILE session text for --replay (default: the recording's sessioninfo_N.txt)\n"
                 "  --no-signal         publish without the tick signal, as a simulator that gives none\n"
                 "  --quiet             no progress lines\n"
                 "\n"
                 "A scenario file has one event a line, \"SECONDS EVENT [ARGUMENTS]\", SECONDS being\n"
                 "simulated time since the start; \"#\" starts a comment. Events:\n"
                 "  session practice|qualify|race [laps N] [time SECONDS] [warmup SECONDS] [track MILES]\n"
                 "  flag green|yellow|caution|red|crossed|white|checkered | flag CAR black|meatball|dq|clear\n"
                 "  spin CAR | leave CAR | tow CAR | drop CAR   (each may add \"at FRACTION\")\n"
                 "  return CAR | pit CAR | join | swap CAR | incident CAR POINTS\n"
                 "  offtrack CAR [at FRACTION] [for SECONDS] | stop CAR [at FRACTION] for SECONDS | slow CAR for SECONDS\n"
                 "  pause SECONDS | rewind SECONDS | status-drop SECONDS | invalid SECONDS\n"
                 "The first session event starts the run. "
              << kMoreHelp << "\n";
}

// When each tick was published, on tickClockNanos()'s clock, with its session time.
struct TickTime {
    int32_t tick;
    double sessionTime;
    // Read after the sample is in the block and before the signal is raised, so a delay measured
    // from it includes the reader's wake-up.
    int64_t publishedNs;
};

// Runs once, after the live loop, on rows held in memory, so no file is written between ticks.
// False means the file could not be opened or a write had failed.
bool writeTickTimes(const std::string& path, const std::vector<TickTime>& ticks) {
    std::ofstream out(pitwire::util::pathFromUtf8(path), std::ios::trunc);
    if (!out) return false;
    out << "tick,session_time,published_ns\n";
    char buf[96];
    for (const TickTime& t : ticks) {
        // %lld needs a long long exactly, while int64_t is a plain long on some hosts, hence the
        // cast.
        std::snprintf(buf, sizeof buf, "%d,%.6f,%lld\n", t.tick, t.sessionTime, static_cast<long long>(t.publishedNs));
        out << buf;
    }
    return static_cast<bool>(out);
}

// Writes the line crossings the world has gathered over the whole run, in the order it holds them,
// so it is called once the last tick is done.
bool writeGroundTruth(const std::string& path, const World& world) {
    std::ofstream out(pitwire::util::pathFromUtf8(path), std::ios::trunc);
    if (!out) return false;
    out << "car_idx,lap,line,session_time\n";
    char buf[128];
    for (const GroundTruthEvent& e : world.groundTruth()) {
        std::snprintf(buf, sizeof buf, "%d,%d,%s,%.6f\n", e.carIdx, e.lap, e.line.c_str(), e.sessionTime);
        out << buf;
    }
    return static_cast<bool>(out);
}
} // namespace

int main(int argc, char** argv) {
    SimConfig cfg;
    std::string blockName = pitwire::telemetry::layout::kDefaultBlockName;
    std::string snapshot, ibtPath, truthPath, tickTimesPath, replayPath, sessionInfoPath, scenarioArg;
    // Tells a --cars 20 apart from the default 20: a built-in scenario may bring its own car count
    // only when the user gave none.
    bool carsGiven = false;
    bool quiet = false, withSignal = true;
    pitwire::util::printUtf8();
    // The loop below reads options from index 0, so this list has to come without the program's
    // name.
    const std::vector<std::string> args = pitwire::util::commandLineArguments(argc, argv);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the following argument as the value and moves i past it, so a value is never read
        // as an option, even one that starts with dashes. The reference a still names the option
        // afterwards, as it is bound to the element and not to i.
        auto next = [&]() -> std::string {
            if (i + 1 >= args.size()) {
                std::cerr << "pitwire-sim: " << a << " needs a value\n";
                std::exit(2);
            }
            return args[++i];
        };
        // A value that is no number is said, and the stand-in does not start.
        bool good = true;
        // Parses the next argument by the type of the field it fills and leaves the field alone on
        // failure. It only clears good; the check after the option chain reports it and exits.
        auto number = [&](auto& into) {
            const std::string text = next();
            using T = std::remove_reference_t<decltype(into)>;
            if constexpr (std::is_integral_v<T>) {
                T v{};
                const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
                // The whole text must be used: "20x" stops at the x, so end falls short and the
                // value is refused. A number too large for T comes back as an error in ec and does
                // not wrap.
                good = !text.empty() && ec == std::errc() && end == text.data() + text.size();
                if (good) into = v;
            } else {
                const auto v = parseNumber(text);
                good = v.has_value();
                if (good) into = static_cast<T>(*v);
            }
        };
        if (a == "--cars") {
            number(cfg.cars);
            carsGiven = true;
        }
        else if (a == "--speed") number(cfg.speed);
        else if (a == "--seed") number(cfg.seed);
        else if (a == "--duration") number(cfg.duration);
        else if (a == "--track-length") number(cfg.trackMiles);
        else if (a == "--laps") number(cfg.laps);
        else if (a == "--block-name") blockName = next();
        else if (a == "--snapshot") snapshot = next();
        else if (a == "--write-ibt") ibtPath = next();
        else if (a == "--ground-truth") truthPath = next();
        else if (a == "--tick-times") tickTimesPath = next();
        else if (a == "--timelines") number(cfg.timelines);
        else if (a == "--new-session-at") number(cfg.newSessionAt);
        else if (a == "--replay") replayPath = next();
        else if (a == "--session-info") sessionInfoPath = next();
        else if (a == "--scenario") scenarioArg = next();
        else if (a == "--quiet") quiet = true;
        else if (a == "--no-signal") withSignal = false;
        else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else {
            std::cerr << "pitwire-sim: unknown option " << a << "\n";
            usage();
            return 2;
        }
        if (!good) {
            std::cerr << "pitwire-sim: bad value for " << a << "\n";
            return 2;
        }
    }
    // Checked before the scenario is built, because a count given by the user is handed to
    // builtInScenario().
    if (cfg.cars < 1 || cfg.cars > kMaxCars) {
        std::cerr << "pitwire-sim: --cars must be 1 to 64 (the simulator's per-car arrays hold 64 cars; the pace "
                     "car comes after them), not "
                  << cfg.cars << "\n";
        return 2;
    }
    if (!scenarioArg.empty()) {
        // Seconds for a lap at 100 mph: 2.5 miles / 100 * 3600 = 90. A length of 0.05 miles or
        // less is reckoned as 2.5. This waits until all options are read, so --track-length may
        // come after --scenario.
        const double paceLap = (cfg.trackMiles > 0.05 ? cfg.trackMiles : 2.5) / 100.0 * 3600.0;
        // Built-in names are tried first, so they win over a file of the same name. A car count of
        // 0 says that the user gave none.
        if (auto built = builtInScenario(scenarioArg, paceLap, carsGiven ? cfg.cars : 0)) {
            cfg.scenario = *built;
            if (!carsGiven && built->cars > 0) cfg.cars = built->cars;
        } else {
            std::ifstream in(pitwire::util::pathFromUtf8(scenarioArg), std::ios::binary);
            if (!in) {
                std::cerr << "pitwire-sim: --scenario " << scenarioArg
                          << " is neither a built-in scenario (race, weekend, timed, caution, chaos, incidents, endurance) nor a readable "
                             "file\n";
                return 2;
            }
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::string error;
            auto parsed = parseScenario(text, scenarioArg, error);
            if (!parsed) {
                std::cerr << "pitwire-sim: " << error << "\n";
                return 2;
            }
            cfg.scenario = *parsed;
        }
    }
    // Written as !(speed > 0) so that NaN is refused too: it would pass both speed <= 0 and speed
    // > 1000. The replay divides by this value.
    if (!(cfg.speed > 0) || cfg.speed > 1000) {
        std::cerr << "pitwire-sim: --speed must be above 0 and at most 1000\n";
        return 2;
    }
    // Ctrl-C and the like end the run (the block is cleared and removed); SIGUSR1, where the
    // host has it, starts a new session.
    pitwire::util::ShutdownSignals stopSignals([](const std::string&) { g_stop = true; });
    installNewSessionSignal(g_newSession);
    watchStopRequest(blockName, g_stop);

    // A replay builds no World, so the race options (cars, seed, laps, scenario) have no effect on
    // it; only the speed is carried over from cfg.
    if (!replayPath.empty()) {
        ReplayOptions ro;
        ro.path = replayPath;
        ro.sessionInfoPath = sessionInfoPath;
        ro.blockName = blockName;
        ro.speed = cfg.speed;
        ro.quiet = quiet;
        ro.signal = withSignal;
        return runReplay(ro, g_stop);
    }

    try {
        World world(cfg);
        // Ends before any region or signal is created, so no shared block appears in this mode.
        // writeIbt() steps the world itself and needs it fresh.
        if (!ibtPath.empty()) {
            std::string failed = writeIbt(world, ibtPath);
            // Here the ground truth is the track's curve, not the line crossings of the other
            // modes, and it is written only if the .ibt file succeeded.
            if (failed.empty() && !truthPath.empty() && !writeTrackTruth(truthPath, cfg.trackMiles)) failed = "cannot write " + truthPath;
            if (!failed.empty()) std::cerr << "pitwire-sim: " << failed << "\n";
            return failed.empty() ? 0 : 1;
        }
        Catalogue cat;
        const BlockGeometry geo = layoutFor(cat);
        // Raised after each tick is written whole, as the simulator sets its data-valid event;
        // made before the block, so a reader that finds the block finds its signal too.
        const std::unique_ptr<TickSignal> ticked = snapshot.empty() && withSignal ? createTickSignal(blockName) : nullptr;
        // A snapshot gets a region without a name, so taking one leaves a live block of the same
        // name alone.
        std::unique_ptr<Region> region =
            snapshot.empty() ? createSharedRegion(blockName, geo.totalSize) : createMemoryRegion(geo.totalSize);
        BlockWriter writer(*region, geo);
        // The catalogue and the first session text go in before any sample and before the status
        // is set, so a reader that waits for the connected status finds both in place.
        writer.writeCatalogue(cat, 60);
        writer.setSessionInfo(world.sessionInfoText());
        // Goes with each setSessionInfo() of the world's text, here and at the two later places;
        // keep the pair together.
        world.textPublished();
        std::vector<uint8_t> sample(static_cast<size_t>(cat.bufferLength()));
        // The status last written to the block; publishTick() writes it again only when the
        // world's differs.
        bool shownConnected = false;
        std::vector<TickTime> tickTimes;
        // One tick, in an order readers depend on: step the world, fill the sample, publish it,
        // and only then raise the signal. Raised any earlier, the signal would wake a reader to
        // the previous sample.
        auto publishTick = [&] {
            world.step();
            world.fillSample(sample.data(), cat);
            writer.publish(sample.data(), world.tick());
            // Kept only on request, as the list grows by one entry a tick for as long as the run
            // lasts.
            if (!tickTimesPath.empty()) tickTimes.push_back({world.tick(), world.sessionTime(), tickClockNanos()});
            if (ticked) ticked->raise();
            for (const std::string& m : world.takeMessages()) std::cerr << "pitwire-sim: " << m << "\n";
            // The status follows the world (a scenario can drop it for a while).
            if (world.connected() != shownConnected) {
                // This comes after publish(), so when the status first turns to connected there is
                // already a sample to read.
                shownConnected = world.connected();
                writer.setConnected(shownConnected);
            }
        };
        // The results in the text are rewritten at most once per simulated second.
        double lastText = -1e9;

        if (!snapshot.empty()) {
            // At least one tick, so the image holds a sample even with the duration left at 0. A
            // duration of 10 with a dt of 0.25 gives 40 ticks, run without any sleeping.
            const int ticks = std::max(1, static_cast<int>(cfg.duration / world.dt()));
            for (int t = 0; t < ticks; ++t) publishTick();
            // The text from before the first tick knows nothing of the ticks just run, so it is
            // written again for the image.
            writer.setSessionInfo(world.sessionInfoText());
            world.textPublished();
            // Set whatever the world says, so the image reads as connected even if the scenario
            // has dropped the status at this moment.
            writer.setConnected(true);
            std::ofstream out(pitwire::util::pathFromUtf8(snapshot), std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(region->data()), static_cast<std::streamsize>(region->size()));
            if (!out) {
                std::cerr << "pitwire-sim: cannot write " << snapshot << "\n";
                return 1;
            }
            if (!truthPath.empty()) writeGroundTruth(truthPath, world);
            return 0;
        }

        if (!quiet)
            std::cout << "pitwire-sim: publishing block " << blockName << " (" << cfg.cars << " cars, speed "
                      << cfg.speed << ", seed " << cfg.seed << ")" << std::endl;
        using clock = std::chrono::steady_clock;
        // The time the next tick is due. Adding the period to it, rather than sleeping a fixed
        // time after each tick, keeps the work done in a tick from adding up to drift.
        auto next = clock::now();
        // One sixtieth of a second, to the microsecond. The loop's pace is the same at any
        // --speed; that setting reaches the run through the world's configuration.
        const auto period = std::chrono::microseconds(16667);
        bool pendingText = false;
        int lastSession = world.sessionNum();
        while (!g_stop) {
            publishTick();
            // exchange() reads and clears in one step, so a request that arrives at this moment is
            // either served now or kept for the next tick.
            if (g_newSession.exchange(false)) world.startNewSession();
            // Comparing numbers catches a session the scenario began as well as one begun by the
            // request above.
            if (world.sessionNum() != lastSession) {
                lastSession = world.sessionNum();
                // Lifts the once-a-second limit, so the new session's first change of results is
                // written at once.
                lastText = -1e9;
                if (!quiet) std::cout << "pitwire-sim: new session " << world.sessionUniqueId() << std::endl;
            }
            // The call stands on the left so that it is made every tick; with the operands
            // swapped, || would skip it while a text is pending. pendingText remembers a change
            // until the limit lets it out.
            pendingText = world.takeResultsChanged() || pendingText;
            // The second test is for session time that went back. With the last text at 300 s and
            // the clock now at 5 s, the difference is -295 and would hold the text back for about
            // five minutes.
            if (pendingText && (world.sessionTime() - lastText >= 1.0 || world.sessionTime() < lastText)) {
                writer.setSessionInfo(world.sessionInfoText());
                world.textPublished();
                lastText = world.sessionTime();
                pendingText = false;
            }
            // Counts ticks rather than session time, which can go back during a run. A duration of
            // 0 runs until stopped.
            if (cfg.duration > 0 && world.tick() * world.dt() >= cfg.duration) break;
            next += period;
            std::this_thread::sleep_until(next);
            // A smaller lag is made up by ticks without sleep, about three for 50 ms; past 200 ms
            // the schedule restarts from now instead of sending a long burst.
            if (clock::now() - next > std::chrono::milliseconds(200)) next = clock::now(); // fell far behind
        }
        // Readers see the status drop before the files are written and before the region is
        // destroyed on return.
        writer.setConnected(false);
        if (!truthPath.empty() && !writeGroundTruth(truthPath, world)) {
            std::cerr << "pitwire-sim: cannot write " << truthPath << "\n";
            return 1;
        }
        if (!tickTimesPath.empty() && !writeTickTimes(tickTimesPath, tickTimes)) {
            std::cerr << "pitwire-sim: cannot write " << tickTimesPath << "\n";
            return 1;
        }
        if (!quiet) std::cout << "pitwire-sim: stopped after " << world.tick() << " ticks" << std::endl;
        return 0;
    } catch (const std::exception& e) {
        // The try block's locals are already destroyed here, so the region and the signal have
        // been released before the message is printed.
        std::cerr << "pitwire-sim: " << e.what() << "\n";
        return 1;
    }
}

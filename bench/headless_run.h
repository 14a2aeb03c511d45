#pragma once
// pitwire-headless as its own process against a stand-in (64 cars unless told), for the
// benchmarks that measure the bridge as the host sees it: a folder, block name and settings
// file of the benchmark's own, the feeds on free ports, a status line a second and, when asked
// for, the console on a free port. The Linux programs, or the Windows ones under Wine
// (BridgePrograms). start() returns what went wrong, or an empty text once the bridge has
// attached and read the session's cars.
#include "bridge_status.h"
#include "process_use.h"
#include "wait.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace pitwire::bench {

// The programs a run starts: their command lines up to their own options.
struct BridgePrograms {
    std::string name; // "Linux", "Windows under Wine"
    std::vector<std::string> bridge, sim;
    std::string bridgeExe; // what the bridge's process is found by
    bool wine = false;

    static BridgePrograms linuxPrograms() {
        return {"Linux", {PITWIRE_HEADLESS_PATH}, {PITWIRE_SIM_PATH}, PITWIRE_HEADLESS_PATH, false};
    }
    static BridgePrograms windowsPrograms(const std::string& windowsDir) {
        return {"Windows under Wine", {"wine", windowsDir + "/pitwire-headless.exe"}, {"wine", windowsDir + "/pitwire-sim.exe"},
                "pitwire-headless.exe", true};
    }
    // A path as the programs name it (Wine sees the host's root as drive Z:).
    std::string path(const std::filesystem::path& p) const { return wine ? "Z:" + p.string() : p.string(); }
};

// "10,30,100" as numbers (a benchmark's list of sizes).
inline std::vector<int> numberList(const std::string& list) {
    std::vector<int> out;
    for (size_t at = 0; at < list.size();) {
        const size_t comma = list.find(',', at);
        out.push_back(std::stoi(list.substr(at, comma - at)));
        at = comma == std::string::npos ? list.size() : comma + 1;
    }
    return out;
}

// As many open files as the host allows: three connections a client, and the bridge's own.
inline void raiseOpenFileLimit() {
    rlimit nofile{};
    ::getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
}

// Which programs a whole-program benchmark runs: the Linux ones and the Windows ones under
// Wine (from the build's Windows folder, or --windows-dir), or one of them alone.
struct ProgramChoice {
    bool linuxRuns = true, windowsRuns = true;
#ifdef PITWIRE_WINDOWS_DIR
    std::string windowsDir = PITWIRE_WINDOWS_DIR;
#else
    std::string windowsDir;
#endif
    static constexpr const char* kUsage = "[--linux-only | --windows-only] [--windows-dir DIR]";

    // Takes argv[i] (and its value) when it is one of these options.
    bool take(int argc, char** argv, int& i) {
        const std::string a = argv[i];
        if (a == "--linux-only")
            windowsRuns = false;
        else if (a == "--windows-only")
            linuxRuns = false;
        else if (a == "--windows-dir" && i + 1 < argc)
            windowsDir = argv[++i];
        else
            return false;
        return true;
    }
    std::vector<BridgePrograms> programs() const {
        std::vector<BridgePrograms> p;
        if (linuxRuns) p.push_back(BridgePrograms::linuxPrograms());
        if (windowsRuns && !windowsDir.empty()) p.push_back(BridgePrograms::windowsPrograms(windowsDir));
        return p;
    }
};

struct HeadlessRun {
    BridgePrograms programs;
    std::filesystem::path dir;
    std::string block;
    ChildProcess standIn, bridge;
    uint16_t ports[3] = {}; // rOVUR, eRP, telemetry
    uint16_t consolePort = 0;
    std::vector<std::string> bridgeOptions; // more of the bridge's own

    // name: the benchmark's (folder and block).
    explicit HeadlessRun(const std::string& name, BridgePrograms p = BridgePrograms::linuxPrograms())
        : programs(std::move(p)),
          dir(std::filesystem::temp_directory_path() / ("pitwire_" + name + "_" + std::to_string(::getpid()))),
          block("pw_" + name + "_" + std::to_string(::getpid())) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    // The programs end as Ctrl-C ends them (their own destructors) after the folder goes.
    ~HeadlessRun() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // settings: lines after the section header, each ending in CR LF; simOptions: more of the
    // stand-in's; bridgePrefix: a command the bridge runs under (taskset, say).
    std::string start(const std::string& settings, bool console, int cars = 64, const std::vector<std::string>& simOptions = {},
                      const std::vector<std::string>& bridgePrefix = {}) {
        const std::filesystem::path ini = dir / "pitwire.ini";
        std::ofstream(ini) << "[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\n" << settings;
        std::vector<std::string> sim = programs.sim;
        sim.insert(sim.end(), {"--quiet", "--block-name", block, "--cars", std::to_string(cars), "--duration", "100000"});
        sim.insert(sim.end(), simOptions.begin(), simOptions.end());
        standIn.start(sim, (dir / "sim.txt").string());
        std::vector<std::string> args = bridgePrefix;
        args.insert(args.end(), programs.bridge.begin(), programs.bridge.end());
        args.insert(args.end(), {"--status-every", "1", "--block-name", block, "--settings", programs.path(ini), "--logs",
                                 programs.path(dir / "logfiles")});
        args.insert(args.end(), bridgeOptions.begin(), bridgeOptions.end());
        if (console) {
            args.push_back("--console");
            args.push_back("0");
        } else {
            args.push_back("--no-console");
        }
        bridge.start(args, (dir / "bridge.txt").string());
        const int guard = programs.wine ? 120000 : 30000;
        const char* names[] = {"rOVUR", "eRP", "Telemetry"};
        for (int f = 0; f < 3; ++f)
            if (!(ports[f] = test::waitForPort(bridge, names[f], guard)))
                return std::string("the bridge did not report its ") + names[f] + " port:\n" + bridge.output();
        if (console) {
            const std::regex url("Console: http://127\\.0\\.0\\.1:([0-9]+)/");
            std::smatch m;
            std::string out;
            test::waitUntil([&] { return std::regex_search(out = bridge.output(), m, url); }, guard);
            if (!std::regex_search(out, m, url)) return "the bridge did not say its console's address:\n" + out;
            consolePort = static_cast<uint16_t>(std::stoi(m[1]));
        }
        if (!bridge.waitForOutput("Attached to", guard)) return "the bridge did not attach to the stand-in's block:\n" + bridge.output();
        const std::string carsSeen = ", " + std::to_string(cars) + " cars";
        if (!test::waitUntil([&] { return bridge.output().find(carsSeen) != std::string::npos; }, guard))
            return "the bridge did not read the session's " + std::to_string(cars) + " cars:\n" + bridge.output();
        return {};
    }

    // The bridge's own process (under Wine, the program's, not the loader's).
    pid_t bridgeProcess() const { return programs.wine ? processWith(programs.bridgeExe, bridge.pid()) : bridge.pid(); }
};

} // namespace pitwire::bench

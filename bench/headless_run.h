#pragma once
// pitwire-headless as its own process against a 64-car stand-in, for the benchmarks that
// measure the bridge as the host sees it: a folder, block name and settings file of the
// benchmark's own, the feeds on free ports, a status line a second and, when asked for, the
// console on a free port. start() returns what went wrong, or an empty text once the bridge
// has attached and read the session's cars.
#include "bridge_status.h"
#include "process_use.h"
#include "wait.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace pitwire::bench {

struct HeadlessRun {
    std::filesystem::path dir;
    std::string block;
    ChildProcess standIn, bridge;
    uint16_t ports[3] = {}; // rOVUR, eRP, telemetry
    uint16_t consolePort = 0;

    // name: the benchmark's (folder and block); settings: lines after the section header,
    // each ending in CR LF.
    explicit HeadlessRun(const std::string& name)
        : dir(std::filesystem::temp_directory_path() / ("pitwire_" + name + "_" + std::to_string(::getpid()))),
          block("pw_" + name + "_" + std::to_string(::getpid())) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    // The programs end as Ctrl-C ends them (their own destructors) after the folder goes.
    ~HeadlessRun() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::string start(const std::string& settings, bool console, int cars = 64) {
        const std::string ini = (dir / "pitwire.ini").string();
        std::ofstream(ini) << "[frmiRacing]\r\nedtERP=0\r\nedteRMON=0\r\nedtTelemetry=0\r\n" << settings;
        standIn.start({PITWIRE_SIM_PATH, "--quiet", "--block-name", block, "--cars", std::to_string(cars), "--duration", "100000"},
                      (dir / "sim.txt").string());
        std::vector<std::string> args{PITWIRE_HEADLESS_PATH, "--status-every", "1", "--block-name", block, "--settings", ini,
                                      "--logs", (dir / "logfiles").string()};
        if (console) {
            args.push_back("--console");
            args.push_back("0");
        } else {
            args.push_back("--no-console");
        }
        bridge.start(args, (dir / "bridge.txt").string());
        const char* names[] = {"rOVUR", "eRP", "Telemetry"};
        for (int f = 0; f < 3; ++f)
            if (!(ports[f] = test::waitForPort(bridge, names[f]))) return std::string("the bridge did not report its ") + names[f] + " port";
        if (console) {
            const std::regex url("Console: http://127\\.0\\.0\\.1:([0-9]+)/");
            std::smatch m;
            std::string out;
            test::waitUntil([&] { return std::regex_search(out = bridge.output(), m, url); }, 30000);
            if (!std::regex_search(out, m, url)) return "the bridge did not say its console's address";
            consolePort = static_cast<uint16_t>(std::stoi(m[1]));
        }
        if (!bridge.waitForOutput("Attached to", 30000)) return "the bridge did not attach to the stand-in's block";
        const std::string carsSeen = ", " + std::to_string(cars) + " cars";
        if (!test::waitUntil([&] { return bridge.output().find(carsSeen) != std::string::npos; }, 30000))
            return "the bridge did not read the session's " + std::to_string(cars) + " cars";
        return {};
    }
};

} // namespace pitwire::bench

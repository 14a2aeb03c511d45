#pragma once
// The simulator stand-in as a child process, under a block name of the test's own, and
// its ground-truth file. One implementation per host: sim_process_posix.cpp,
// sim_process_win.cpp.
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace pitwire::test {

class ChildProcess;

// A block name no other test process uses.
std::string uniqueBlockName(const std::string& what);

// Whether a block lives on under its name while a reader holds it after its writer has
// gone (a Windows named mapping), rather than vanishing with the writer (POSIX).
bool blockOutlivesItsWriter();

class SimProcess {
public:
    SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;
    ~SimProcess();

    // Starts pitwire-sim with these options; with waitForBlock, returns once the block exists.
    bool start(const std::string& blockName, const std::vector<std::string>& options, bool waitForBlock = true);
    // Ends it like Ctrl-C (it clears its status and removes its block) and waits; returns
    // its exit code.
    int stop();
    // Ends it at once, as a crash does: its block stays behind with its status; waits.
    int kill();
    // Waits for it to end by itself; returns its exit code.
    int wait();
    bool running() const { return m_process != 0; }
    // SIGUSR1 where the host has it: a new session.
    void newSession() const;

private:
    std::unique_ptr<ChildProcess> m_child; // POSIX
    intptr_t m_process = 0; // pid or process handle; 0: none
    intptr_t m_thread = 0;
    unsigned long m_pid = 0;
    std::string m_block;
    int m_status = 0;
};

struct TruthEvent {
    int car = 0;
    int lap = 0;
    std::string line; // timeline index, "PI" or "PO"
    double time = 0;
};

// Whether a ground-truth row is a line crossing or a pit-road entry or exit (the rest are
// the run's events: flags, states, sessions, cars leaving, spinning, joining).
inline bool isCrossing(const TruthEvent& e) {
    return e.line == "PI" || e.line == "PO" ||
           (!e.line.empty() && e.line.find_first_not_of("0123456789") == std::string::npos);
}

// The crossings and pit-road events of a ground-truth file; with events, every row.
inline std::vector<TruthEvent> readGroundTruth(const std::string& path, bool events = false) {
    std::vector<TruthEvent> out;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        TruthEvent e;
        std::string f;
        std::getline(ss, f, ',');
        e.car = std::stoi(f);
        std::getline(ss, f, ',');
        e.lap = std::stoi(f);
        std::getline(ss, e.line, ',');
        std::getline(ss, f, ',');
        e.time = std::stod(f);
        if (events || isCrossing(e)) out.push_back(e);
    }
    return out;
}

} // namespace pitwire::test

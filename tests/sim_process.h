#pragma once
// The simulator stand-in as a child process, under a block name of the test's own, and
// its ground-truth file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pitwire::test {

// A block name no other test process uses.
inline std::string uniqueBlockName(const std::string& what) {
    return "pw_" + what + "_" + std::to_string(::getpid());
}

class SimProcess {
public:
    SimProcess() = default;
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;
    ~SimProcess() { stop(); }

    // Starts pitwire-sim with these options; with waitForBlock, returns once the block exists.
    bool start(const std::string& blockName, const std::vector<std::string>& options, bool waitForBlock = true) {
        m_block = blockName;
        std::vector<std::string> args{PITWIRE_SIM_PATH, "--quiet", "--block-name", blockName};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&m_pid, PITWIRE_SIM_PATH, nullptr, nullptr, argv.data(), environ) != 0) {
            m_pid = -1;
            return false;
        }
        if (!waitForBlock) return true;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < end) {
            int fd = ::shm_open(("/" + blockName).c_str(), O_RDONLY, 0);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Ends it like Ctrl-C (it clears its status and removes its block) and waits.
    int stop(int sig = SIGINT) {
        if (m_pid <= 0) return m_status;
        ::kill(m_pid, sig);
        return wait();
    }
    // Waits for it to end by itself; returns its exit code.
    int wait() {
        if (m_pid <= 0) return m_status;
        int st = 0;
        ::waitpid(m_pid, &st, 0);
        m_pid = -1;
        m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return m_status;
    }
    bool running() const { return m_pid > 0; }
    void signal(int sig) const {
        if (m_pid > 0) ::kill(m_pid, sig);
    }

private:
    pid_t m_pid = -1;
    int m_status = 0;
    std::string m_block;
};

struct TruthEvent {
    int car = 0;
    int lap = 0;
    std::string line; // timeline index, "PI" or "PO"
    double time = 0;
};

inline std::vector<TruthEvent> readGroundTruth(const std::string& path) {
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
        out.push_back(e);
    }
    return out;
}

} // namespace pitwire::test

#pragma once
// What the host says of a process's use: CPU seconds and resident memory (Linux /proc).
// The programs a benchmark runs are test::ChildProcess (tests/child_process.h).
#include "child_process.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>


namespace pitwire::bench {

using test::ChildProcess;

// The fields of /proc/PID/stat after the command name, from the state (field 3) on; none
// when the process is gone.
inline std::vector<std::string> statFields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string all((std::istreambuf_iterator<char>(in)), {});
    const size_t close = all.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(all.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
}

// The parent of a process; 0 when it is gone.
inline pid_t parentOf(pid_t pid) {
    const std::vector<std::string> f = statFields(pid);
    return f.size() > 1 ? static_cast<pid_t>(std::stol(f[1])) : 0; // field 4
}

// A figure of /proc/PID/status in bytes (VmRSS, VmHWM); 0 when it is gone.
inline long long statusBytes(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
    return 0;
}

// User and system CPU seconds a process has used so far.
inline double cpuSecondsOf(pid_t pid) {
    const std::vector<std::string> f = statFields(pid);
    if (f.size() <= 12) return 0;
    const double utime = std::stod(f[11]), stime = std::stod(f[12]); // fields 14 and 15
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds the threads a process has now have run, to the nanosecond (the scheduler's
// own accounting): finer than cpuSecondsOf for a process that uses little, as long as its
// threads live through the measurement.
inline double threadCpuSecondsOf(pid_t pid) {
    namespace fs = std::filesystem;
    double total = 0;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(t.path() / "schedstat");
        unsigned long long runNs = 0;
        if (in >> runNs) total += static_cast<double>(runNs) / 1e9;
    }
    return total;
}

// The pid of this run's process whose command line holds `text` (a Windows program under
// Wine runs as a process of its own name): the one started, once it has become the program,
// or one of its descendants; `spawned` itself when neither says so yet. Processes of other
// runs on the same machine (other test runs' Windows bridges) are never taken.
inline pid_t processWith(const std::string& text, pid_t spawned) {
    const auto commandLine = [](const std::filesystem::path& proc) {
        std::ifstream in(proc / "cmdline", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    const auto isProgram = [&](const std::filesystem::path& proc) {
        const std::string cmd = commandLine(proc);
        return cmd.find(text) != std::string::npos && cmd.find("wine ") != 0;
    };
    if (isProgram("/proc/" + std::to_string(spawned))) return spawned;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos || !isProgram(e.path())) continue;
        const auto pid = static_cast<pid_t>(std::stoi(name));
        for (pid_t p = parentOf(pid); p > 1; p = parentOf(p))
            if (p == spawned) return pid;
    }
    return spawned;
}

// Resident memory of a process in bytes.
inline long long residentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
    long long size = 0, resident = 0;
    in >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// Resident memory of this process in bytes.
inline long long residentBytes() {
    std::ifstream in("/proc/self/statm");
    long long total = 0, resident = 0;
    in >> total >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

} // namespace pitwire::bench

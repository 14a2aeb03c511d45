#pragma once
// Replay of a recorded live-data log: the header regions and sample buffers that the input
// thread wrote are published as a live block again, at the recorded pace or faster, with
// the session text from a file or from the session-information logs beside the recording.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace pitwire::sim {

struct ReplayOptions {
    std::string path;            // the LiveData_*.ircdump file
    std::string sessionInfoPath; // a session text; empty: the sessioninfo_N.txt logs beside the recording
    std::string blockName;
    double speed = 1.0;
    bool quiet = false;
    bool signal = true; // the tick signal, raised after each sample
};

// One recording cut into its parts.
struct Recording {
    std::vector<uint8_t> bytes;
    size_t headerRegion = 0;     // length of the first header region (block header and catalogue)
    int32_t bufLen = 0;
    int32_t tickRate = 60;
    std::vector<size_t> samples; // offsets of the sample buffers in bytes
    std::vector<int32_t> ticks;  // recorded SessionTick of each sample (0 when unknown)
    int reattaches = 0;          // header regions after the first
};

// Reads and splits a live-data log; throws std::runtime_error with a reason.
Recording loadRecording(const std::string& path);

int runReplay(const ReplayOptions& opt, std::atomic<bool>& stop);

} // namespace pitwire::sim

#pragma once
// The session times of the samples a live-data log holds, in the order it holds them: the
// samples the input read. A crossing is interpolated between the one that showed it and the
// one before, so a test can tell a crossing read across missed samples from one read a
// tick after the last.
#include "replay.h"
#include "telemetry/block_reader.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace pitwire::test {

// From the (last) "LiveData_" log in logsDir; empty when there is none.
inline std::vector<double> recordedSampleTimes(const std::string& logsDir) {
    std::string path;
    for (auto& e : std::filesystem::directory_iterator(logsDir))
        if (e.path().filename().string().rfind("LiveData_", 0) == 0) path = e.path().string();
    if (path.empty()) return {};
    const sim::Recording rec = sim::loadRecording(path);
    const telemetry::ByteView all{rec.bytes.data(), rec.bytes.size()};
    telemetry::BlockReader r;
    r.setView(all);
    if (!r.LoadVarHeaders()) return {};
    const int i = r.FindVar("SessionTime");
    if (i < 0) return {};
    std::vector<double> times;
    for (size_t at : rec.samples)
        times.push_back(telemetry::readAt<double>(all, at + static_cast<size_t>(r.varHeader[static_cast<size_t>(i)].offset)));
    return times;
}

// The same, in order of session time.
inline std::vector<double> sortedSampleTimes(const std::string& logsDir) {
    std::vector<double> t = recordedSampleTimes(logsDir);
    std::sort(t.begin(), t.end());
    return t;
}

} // namespace pitwire::test

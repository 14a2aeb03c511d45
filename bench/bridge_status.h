#pragma once
// What a running bridge's status lines say (one every 10 s on its output): how many there
// have been, the rate its input sampled at, the ticks it never read and its late wakes so far.
#include <optional>
#include <regex>
#include <string>

namespace pitwire::bench {

inline size_t statusLines(const std::string& output) {
    size_t n = 0;
    for (size_t at = output.find("Status: "); at != std::string::npos; at = output.find("Status: ", at + 1)) ++n;
    return n;
}

// The last status line's figure matched by the first group of re, if there is one.
inline std::optional<double> lastStatusFigure(const std::string& output, const std::regex& re) {
    std::optional<double> last;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), re); it != std::sregex_iterator(); ++it)
        last = std::stod((*it)[1]);
    return last;
}

inline std::optional<double> samplesPerSecond(const std::string& output) {
    static const std::regex re("input ([0-9.]+) samples/s");
    return lastStatusFigure(output, re);
}

inline std::optional<long long> wholeFigure(const std::string& output, const std::regex& re) {
    const auto v = lastStatusFigure(output, re);
    return v ? std::optional<long long>(static_cast<long long>(*v)) : std::nullopt;
}

// Ticks the input never read.
inline std::optional<long long> skippedTicks(const std::string& output) {
    static const std::regex re("ticks read, ([0-9]+) skipped");
    return wholeFigure(output, re);
}

inline std::optional<long long> lateWakes(const std::string& output) {
    static const std::regex re("skipped, ([0-9]+) late wakes\\.");
    return wholeFigure(output, re);
}

// Whether the input waits on the simulator's signal.
inline bool onSignal(const std::string& output) {
    const size_t last = output.rfind("Status: ");
    return last != std::string::npos && output.find("on the simulator's signal", last) != std::string::npos;
}

} // namespace pitwire::bench

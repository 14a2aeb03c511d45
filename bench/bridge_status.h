#pragma once
// What a running bridge's status lines say (one every 10 s on its output): how many there
// have been, the rate its input sampled at and the samples it missed so far.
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

inline std::optional<long long> missedSamples(const std::string& output) {
    static const std::regex re("samples/s, ([0-9]+) missed\\.");
    const auto v = lastStatusFigure(output, re);
    return v ? std::optional<long long>(static_cast<long long>(*v)) : std::nullopt;
}

} // namespace pitwire::bench

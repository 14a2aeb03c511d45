#pragma once
// Reading feed records in tests: fields split at a separator, prefixes, and the eRP line
// label as the stand-in's ground truth names the line.
#include <string>
#include <vector>

namespace pitwire::test {

inline std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        const size_t e = s.find(sep, pos);
        out.push_back(s.substr(pos, e == std::string::npos ? std::string::npos : e - pos));
        if (e == std::string::npos) return out;
        pos = e + 1;
    }
}

inline bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// "SFT"/"SFP" are line 0, "T2" .. "Tn" lines 1 .. n-1; pit-road entry and exit keep theirs.
inline std::string truthLine(const std::string& label) {
    if (label == "SFT" || label == "SFP") return "0";
    if (label == "PI" || label == "PO") return label;
    return std::to_string(std::stoi(label.substr(1)) - 1);
}

} // namespace pitwire::test

#pragma once
// The stand-in's variable catalogue: a realistic set of about 250 telemetry variables
// (session values, the player car's channels, per-corner chassis values and per-car
// arrays of 64 elements) with types, units and descriptions, laid out in one sample buffer.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pitwire::sim {

// Type codes as the simulator publishes them.
enum VarType : int32_t { kChar = 0, kBool = 1, kInt = 2, kBitField = 3, kFloat = 4, kDouble = 5 };

int varTypeWidth(int32_t type);

struct VarDef {
    std::string name;
    std::string desc;
    std::string unit;
    int32_t type = kFloat;
    int32_t count = 1;
    bool countAsTime = false;
    int32_t offset = 0; // inside the sample buffer
};

constexpr int kMaxCars = 64;

class Catalogue {
public:
    // disk: with the variables only the disk telemetry files have (Lat, Lon, Alt) at the end.
    explicit Catalogue(bool disk = false);
    const std::vector<VarDef>& vars() const { return m_vars; }
    int32_t bufferLength() const { return m_bufLen; }
    // Offset of element 0 of a variable; throws for an unknown name.
    int32_t offsetOf(const std::string& name) const;

private:
    void add(std::string_view name, std::string_view desc, std::string_view unit, int32_t type, int32_t count = 1,
             bool countAsTime = false);
    std::vector<VarDef> m_vars;
    std::unordered_map<std::string, size_t> m_index;
    int32_t m_bufLen = 0;
};

} // namespace pitwire::sim

#pragma once
// What the world's files share: the pace profile and the times of a spin and a tow, the
// session flags as the simulator sets them, and the small sums of motion. The stand-in's own.
#include "world.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace pitwire::sim::detail {

inline constexpr double kPi = 3.14159265358979323846;
// Pace profile over the lap: three slow corners. Speed is proportional to 1/(1 + a sin),
// so the time through a fraction f integrates to f + a (1 - cos(2 pi k f)) / (2 pi k).
inline constexpr double kProfileA = 0.25;
inline constexpr int kProfileK = 3;
inline constexpr double kGetInCarSeconds = 8;
// How quickly a car's speed follows its target: the time constant of the response.
inline constexpr double kResponseSeconds = 1.2;
// A spin: sliding backwards for 1.5 s, standing for 1 s.
inline constexpr double kSpinBackRate = -0.004;
inline constexpr double kSpinSlideSeconds = 1.5, kSpinStandSeconds = 1.0;
inline constexpr double kTowSeconds = 8;

// Session flags as the simulator sets them.
inline constexpr int kFlagCheckered = 0x0001, kFlagWhite = 0x0002, kFlagGreen = 0x0004, kFlagYellow = 0x0008,
              kFlagRed = 0x0010, kFlagCrossed = 0x0080, kFlagYellowWaving = 0x0100, kFlagOneLapToGreen = 0x0200,
              kFlagCaution = 0x4000, kFlagCautionWaving = 0x8000;
// A car's own flags (CarIdxSessionFlags).
inline constexpr int kFlagBlack = 0x010000, kFlagDisqualify = 0x020000, kFlagRepair = 0x100000;
inline constexpr int kStartHidden = 0x10000000, kStartReady = 0x20000000, kStartSet = 0x40000000;
inline constexpr int kStartGo = static_cast<int>(0x80000000u);

inline std::string hexFlags(int flags) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "flags=0x%x", static_cast<unsigned>(flags));
    return buf;
}

// The session a scenario's "session" event declares.
inline SimSession sessionFrom(const ScenarioEvent& e, int num, int defaultLaps) {
    SimSession s;
    s.num = num;
    s.kind = e.args.at(0);
    s.startsAt = e.at;
    for (size_t i = 1; i + 1 < e.args.size(); i += 2) {
        const double v = numberOf(e.args[i + 1]);
        if (e.args[i] == "laps") s.laps = static_cast<int>(v);
        else if (e.args[i] == "time") s.timeLimit = v;
        else if (e.args[i] == "warmup") s.warmup = v;
        else if (e.args[i] == "track") s.trackMiles = v;
    }
    if (s.kind == "race" && s.laps == 0 && s.timeLimit == 0) s.laps = defaultLaps;
    if (s.kind == "practice") {
        s.type = "Practice";
        s.name = "PRACTICE";
    } else if (s.kind == "qualify") {
        s.type = "Lone Qualify";
        s.name = "QUALIFY";
    } else {
        s.type = "Race";
        s.name = "RACE";
    }
    return s;
}

// Where a car moved at rate r0 at the start of a tick and r1 at its end (the speed changing
// linearly) has covered d lap fractions: the time into the tick, solving
// r0 t + (r1 - r0) t^2 / (2 dt) = d in the form that stays exact for r0 near 0.
inline double timeToCover(double d, double r0, double r1, double dt) {
    const double a = (r1 - r0) / (2 * dt);
    const double disc = r0 * r0 + 4 * a * d;
    const double den = r0 + std::sqrt(std::max(0.0, disc));
    if (!(den > 0)) return d / std::max(r0, 1e-12);
    return std::clamp(2 * d / den, 0.0, dt);
}

inline double profile(double frac) { return 1.0 + kProfileA * std::sin(2 * kPi * kProfileK * frac); }

// True when a lap fraction f (0 <= f < 1) lies in (x0, x1] of the cumulative progress.
inline bool passes(double x0, double x1, double f) {
    double m = std::floor(x0 - f) + 1; // first m with m + f > x0
    return m + f <= x1;
}
// The cumulative position of fraction f in (x0, x1] (call only when passes()).
inline double passPoint(double x0, double f) { return std::floor(x0 - f) + 1 + f; }

} // namespace pitwire::sim::detail

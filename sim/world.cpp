#include "world.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <limits>
#include <utility>

namespace pitwire::sim {

namespace {
constexpr double kPi = 3.14159265358979323846;
// Pace profile over the lap: three slow corners. Speed is proportional to 1/(1 + a sin),
// so the time through a fraction f integrates to f + a (1 - cos(2 pi k f)) / (2 pi k).
constexpr double kProfileA = 0.25;
constexpr int kProfileK = 3;
constexpr double kGetInCarSeconds = 8;
// How quickly a car's speed follows its target: the time constant of the response.
constexpr double kResponseSeconds = 1.2;
// A spin: sliding backwards for 1.5 s, standing for 1 s.
constexpr double kSpinBackRate = -0.004;
constexpr double kSpinSlideSeconds = 1.5, kSpinStandSeconds = 1.0;
constexpr double kTowSeconds = 8;

// Session flags as the simulator sets them.
constexpr int kFlagCheckered = 0x0001, kFlagWhite = 0x0002, kFlagGreen = 0x0004, kFlagYellow = 0x0008,
              kFlagRed = 0x0010, kFlagCrossed = 0x0080, kFlagYellowWaving = 0x0100, kFlagOneLapToGreen = 0x0200,
              kFlagCaution = 0x4000, kFlagCautionWaving = 0x8000;
constexpr int kStartHidden = 0x10000000, kStartReady = 0x20000000, kStartSet = 0x40000000;
constexpr int kStartGo = static_cast<int>(0x80000000u);

std::string hexFlags(int flags) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "flags=0x%x", static_cast<unsigned>(flags));
    return buf;
}

// The session a scenario's "session" event declares.
SimSession sessionFrom(const ScenarioEvent& e, int num, int defaultLaps) {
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
double timeToCover(double d, double r0, double r1, double dt) {
    const double a = (r1 - r0) / (2 * dt);
    const double disc = r0 * r0 + 4 * a * d;
    const double den = r0 + std::sqrt(std::max(0.0, disc));
    if (!(den > 0)) return d / std::max(r0, 1e-12);
    return std::clamp(2 * d / den, 0.0, dt);
}

double profile(double frac) { return 1.0 + kProfileA * std::sin(2 * kPi * kProfileK * frac); }

// True when a lap fraction f (0 <= f < 1) lies in (x0, x1] of the cumulative progress.
bool passes(double x0, double x1, double f) {
    double m = std::floor(x0 - f) + 1; // first m with m + f > x0
    return m + f <= x1;
}
// The cumulative position of fraction f in (x0, x1] (call only when passes()).
double passPoint(double x0, double f) { return std::floor(x0 - f) + 1 + f; }

const char* kFirst[] = {"Ann",  "José",   "Mika",   "Zoë",   "Jürgen", "Renée", "Tom",    "Lena",  "Raj",   "Chen",
                        "Olga", "Pedro",  "Sam",    "Ingrid", "Kofi",  "Aiko",  "Marco",  "Nina",  "Oscar", "Priya",
                        "Hugo", "Fatima", "Lars",   "Mei",   "Dario",  "Elena", "Femi",   "Greta", "Ivan",  "Jade",
                        "Kai",  "Luca"};
const char* kLast[] = {"Lee",    "García", "Virtanen", "Müller", "Dubois", "Smith",  "Novak",   "Patel",
                       "Wang",   "Ivanova", "Santos",  "Berg",   "Mensah", "Tanaka", "Rossi",   "Kowalski",
                       "Larsen", "O'Brien", "Nakamura", "Haddad", "Fischer", "Costa", "Jensen", "Moreau"};
const char* kTeams[] = {"Blue Team",        "\"Fast\" Racing",   "A/B Motorsport", "Speed (Pro) Crew",
                        "- Dash Racing",    ", Comma Crew",      "Who? Racing",    "Pipe|Line GP",
                        "Back\\slash Motors", "Star* Team",      "Colon: Works",   "<Angle> Autosport",
                        "Privateer",        "Équipe Rouge"};

struct ClassDef {
    const char* shortName;
    const char* screen;
    int id;
    double pace; // lap time factor
};
const ClassDef kClasses[] = {{"LMP2", "Dallara P217 (LMP2)", 2523, 0.93},
                             {"GT3", "Mercedes-AMG GT3 (2020)", 2708, 1.0},
                             {"GT4", "Porsche 718 Cayman GT4", 4088, 1.06}};
} // namespace

int SimCar::lap() const { return std::max(0, static_cast<int>(std::floor(lapHigh)) + 1); }
int SimCar::lapsCompleted() const { return std::max(0, static_cast<int>(std::floor(lapHigh))); }
double SimCar::fraction() const { return progress - std::floor(progress); }

World::World(const SimConfig& cfg) : m_cfg(cfg), m_rng(cfg.seed) {
    m_cfg.cars = std::clamp(m_cfg.cars, 1, kMaxCars);
    if (!(m_cfg.speed > 0)) m_cfg.speed = 1;
    if (!(m_cfg.trackMiles > 0.05)) m_cfg.trackMiles = 2.5;
    m_cfg.timelines = std::max(1, m_cfg.timelines);
    m_cfg.laps = std::max(2, m_cfg.laps);
    m_dt = m_cfg.speed / 60.0;
    // About 100 mph average.
    m_paceLap = m_cfg.trackMiles / 100.0 * 3600.0;
    m_uniqueId = static_cast<int>(100000 + m_rng() % 800000);
    setupField();

    // The weekend: the scenario's sessions, or a practice and a qualifying that ran before
    // (fixed results) and the race.
    for (const ScenarioEvent& e : m_cfg.scenario.events) {
        if (e.what == "session")
            m_sessions.push_back(sessionFrom(e, static_cast<int>(m_sessions.size()), m_cfg.laps));
        if (e.what == "flag") m_scenarioFlags = true;
    }
    if (m_sessions.empty()) {
        SimSession p, q, r;
        p.num = 0, p.kind = "practice", p.type = "Practice", p.name = "PRACTICE", p.timeLimit = 1800, p.live = false;
        q.num = 1, q.kind = "qualify", q.type = "Lone Qualify", q.name = "QUALIFY", q.timeLimit = 900, q.live = false;
        r.num = 2, r.kind = "race", r.type = "Race", r.name = "RACE", r.laps = m_cfg.laps;
        m_sessions = {p, q, r};
        m_sessionIndex = 2;
    }
    beginSession(m_sessionIndex);
}

SimCar World::makeCar(int idx) {
    std::uniform_real_distribution<double> u(0, 1);
    const size_t nf = std::size(kFirst), nl = std::size(kLast), nt = std::size(kTeams);
    SimCar c;
    c.idx = idx;
    std::string first = kFirst[m_rng() % nf];
    std::string last = kLast[m_rng() % nl];
    if (idx == 2) last = "Lee Smith"; // a three-word name
    c.userName = first + " " + last;
    c.abbrev = last.substr(0, 3) + ", " + first.substr(0, 1);
    c.initials = first.substr(0, 1) + last.substr(0, 1);
    c.teamName = kTeams[m_rng() % nt];
    const ClassDef& cl = kClasses[static_cast<size_t>(idx + 1) % std::size(kClasses)];
    c.classShort = cl.shortName;
    c.carScreenName = cl.screen;
    c.classId = cl.id;
    c.baseLap = m_paceLap * cl.pace * (0.98 + 0.04 * u(m_rng));
    c.qualTime = c.baseLap * (0.985 + 0.01 * u(m_rng));
    c.qualLap = 2 + static_cast<int>(m_rng() % 4);
    // About three cars in four make one stop, in the middle of the race.
    if (u(m_rng) < 0.75) {
        const int lo = std::max(1, m_cfg.laps / 3), hi = std::max(lo, (2 * m_cfg.laps) / 3);
        c.pitLap = lo + static_cast<int>(m_rng() % static_cast<uint64_t>(hi - lo + 1));
    }
    return c;
}

void World::setupField() {
    m_cars.clear();
    std::vector<int> numbers;
    for (int n = 1; n < 100; ++n) numbers.push_back(n);
    std::shuffle(numbers.begin(), numbers.end(), m_rng);
    for (int i = 0; i < m_cfg.cars; ++i) {
        SimCar c = makeCar(i);
        c.number = std::to_string(numbers[static_cast<size_t>(i) % numbers.size()]);
        m_cars.push_back(c);
    }
    // The pace car comes last, as in the simulator's texts; with a full field its index is
    // past the per-car arrays.
    SimCar pace;
    pace.idx = m_paceIdx = static_cast<int>(m_cars.size());
    pace.isPace = true;
    pace.number = "0";
    pace.userName = "Pace Car";
    pace.teamName = "Pace Car";
    pace.carScreenName = "safety pcporsche911cup";
    pace.classShort = "Safety Car";
    pace.classId = 11;
    pace.baseLap = m_paceLap * 1.2;
    m_cars.push_back(pace);
    // Qualifying order decides the grid.
    std::vector<int> order;
    for (const SimCar& c : m_cars)
        if (!c.isPace) order.push_back(c.idx);
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return m_cars[static_cast<size_t>(a)].qualTime < m_cars[static_cast<size_t>(b)].qualTime; });
    for (size_t p = 0; p < order.size(); ++p) m_cars[static_cast<size_t>(order[p])].qualPos = static_cast<int>(p) + 1;
}

void World::placeOnGrid() {
    for (SimCar& c : m_cars) {
        // Grid behind the line, two lengths of 0.4 % of a lap per slot; the pace car ahead.
        double frac = c.isPace ? 0.81 : 0.80 - 0.004 * (c.qualPos - 1);
        frac = std::max(frac, 0.55);
        c.progress = frac - 1.0;
        c.lapHigh = c.progress;
        c.rate = 0;
        c.onPitRoad = false;
        c.pit = SimCar::Pit::None;
        c.forcePit = false;
        c.inWorld = !c.left;
        c.returnAt = c.spinUntil = c.standUntil = -1;
        c.lastCross = 0;
        c.lastLapTime = c.bestLapTime = -1;
        c.bestLapNum = -1;
        c.lapsLed = 0;
        c.finished = false;
        c.lapFactor = 1;
        c.rpm = 900;
        c.gear = 0;
        c.steer = 0;
    }
    // Practice and qualifying start from the pit boxes: the cars are on pit road when the
    // session begins and leave one after another once it goes green.
    if (current().kind != "race") {
        double leave = m_time + kGetInCarSeconds + 1;
        std::vector<int> byGrid;
        for (const SimCar& c : m_cars)
            if (!c.isPace && !c.left) byGrid.push_back(c.idx);
        std::sort(byGrid.begin(), byGrid.end(), [&](int a, int b) {
            return m_cars[static_cast<size_t>(a)].qualPos < m_cars[static_cast<size_t>(b)].qualPos;
        });
        for (int idx : byGrid) {
            SimCar& c = m_cars[static_cast<size_t>(idx)];
            c.progress = c.lapHigh = kPitBox - 1.0;
            c.pit = SimCar::Pit::Stopped;
            c.stopUntil = leave;
            c.onPitRoad = true;
            leave += 1.5;
        }
        SimCar& pace = m_cars[static_cast<size_t>(m_paceIdx)];
        pace.progress = pace.lapHigh = kPitBox - 1.0;
        pace.pit = SimCar::Pit::Parked;
        pace.stopUntil = std::numeric_limits<double>::infinity();
        pace.onPitRoad = true;
    }
    m_state = 1; // get in car
    m_flags = 0;
    m_control = 0;
    m_stateSince = m_time;
    m_checkeredAt = m_greenAt = -1;
    m_lapsAtTimeUp = -1;
    m_cautionStart = m_cautionEnd = -1;
    const SimSession& s = current();
    m_cautionLap = !m_scenarioFlags && s.kind == "race" && s.laps >= 6 ? s.laps / 2 : -1;
}

void World::beginSession(size_t index) {
    m_sessionIndex = index;
    SimSession& s = m_sessions[index];
    m_sessionNum = s.num;
    // A qualifying run here sets the grid of what follows.
    if (s.kind == "race") {
        for (auto it = m_sessions.rbegin(); it != m_sessions.rend(); ++it) {
            if (it->num >= s.num || it->kind != "qualify" || !it->live || it->results.empty()) continue;
            int pos = 1;
            for (const SimSession::Row& r : it->results) {
                SimCar& c = m_cars[static_cast<size_t>(r.carIdx)];
                c.qualPos = pos++;
                c.qualTime = r.fastestTime;
                c.qualLap = r.fastestLap;
            }
            for (SimCar& c : m_cars) // cars without a time start behind
                if (!c.isPace && std::none_of(it->results.begin(), it->results.end(),
                                              [&](const SimSession::Row& r) { return r.carIdx == c.idx; }))
                    c.qualPos = pos++;
            break;
        }
    }
    if (s.trackMiles > 0.05 && s.trackMiles != m_cfg.trackMiles) {
        // Another track: the same field, its laps scaled to the new length.
        const double scale = s.trackMiles / m_cfg.trackMiles;
        m_cfg.trackMiles = s.trackMiles;
        m_paceLap *= scale;
        for (SimCar& c : m_cars) {
            c.baseLap *= scale;
            c.qualTime *= scale;
        }
        m_otherTrack = !m_otherTrack;
        event(-1, "track=" + std::to_string(s.trackMiles));
    }
    m_time = 0;
    placeOnGrid();
    m_resultsChanged = true;
    event(-1, "session=" + std::to_string(s.num) + " " + s.kind);
    event(-1, "state=1");
}

void World::endSession() {
    SimSession& s = m_sessions[m_sessionIndex];
    if (s.live) s.results = liveResults();
}

double World::targetRate(const SimCar& c) const {
    using P = SimCar::Pit;
    if (!c.inWorld || m_state == 1 || m_state == 2) return 0;
    if (c.pit == P::Stopped || c.pit == P::Parked) return 0;
    if (c.pit == P::ToBox || c.pit == P::ToExit) return 1.0 / (m_paceLap * 2.4);
    const double prof = profile(c.fraction());
    if (m_state == 3) return 1.0 / (m_paceLap * 1.7 * prof);
    if (c.finished || m_state == 6) return 1.0 / (c.baseLap * 2.0 * prof);
    if (m_control == kFlagRed) return 1.0 / (m_paceLap * 4.0 * prof);
    const bool caution = m_control == kFlagCaution || (m_cautionStart >= 0 && m_time < m_cautionEnd);
    if (caution) return 1.0 / (m_paceLap * 1.6 * prof);
    return 1.0 / (c.baseLap * c.lapFactor * prof);
}

double World::estTime(const SimCar& c) const {
    const double f = c.fraction();
    const double ref = c.isPace ? m_paceLap : c.baseLap;
    return ref * (f + kProfileA * (1 - std::cos(2 * kPi * kProfileK * f)) / (2 * kPi * kProfileK));
}

void World::recordLine(const SimCar& c, double x0, double x1, double t0, double r0, double r1) {
    if (!(x1 > x0)) return;
    const int n = m_cfg.timelines;
    // Events of this tick in the order the car meets them.
    struct Hit {
        double x;
        int k;
    };
    std::vector<Hit> hits;
    for (int k = 0; k < n; ++k) {
        const double f = static_cast<double>(k) / n;
        double pt = passPoint(x0, f);
        while (pt <= x1) {
            hits.push_back({pt, k});
            pt += 1.0;
        }
    }
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.x < b.x; });
    for (const Hit& h : hits) {
        GroundTruthEvent e;
        e.carIdx = c.idx;
        e.lap = static_cast<int>(std::floor(h.x + 1e-12)) + 1;
        e.line = std::to_string(h.k);
        e.sessionTime = t0 + timeToCover(h.x - x0, r0, r1, m_dt);
        m_truth.push_back(e);
    }
}

void World::putInPitBox(SimCar& c, double stopSeconds, bool entersPitRoad) {
    // The next pit box ahead: a car never goes back in laps.
    const double box = passPoint(c.progress, kPitBox);
    c.progress = box - 1.0 >= c.progress ? box - 1.0 : box;
    c.lapHigh = std::max(c.lapHigh, c.progress);
    c.inWorld = true;
    c.rate = 0;
    c.pit = SimCar::Pit::Stopped;
    c.stopUntil = m_time + stopSeconds;
    c.onPitRoad = true;
    // A car back in the world is on pit road now; one that first appears never entered it.
    if (entersPitRoad) m_truth.push_back({c.idx, c.lap(), "PI", m_time + m_dt});
}

void World::moveCar(SimCar& c) {
    using P = SimCar::Pit;
    const double t0 = m_time, t1 = m_time + m_dt;
    if (c.left) return;
    if (!c.inWorld) {
        if (c.returnAt >= 0 && m_run >= c.returnAt) {
            c.returnAt = -1;
            event(c.idx, "return");
            putInPitBox(c, 10, true);
        }
        return;
    }
    if (c.pit == P::Stopped && t1 >= c.stopUntil) c.pit = P::ToExit;
    const double x0 = c.progress;
    double r0 = c.rate, r1;
    if (m_run < c.spinUntil) {
        r0 = r1 = kSpinBackRate;
    } else if (m_run < c.standUntil) {
        r0 = r1 = 0;
    } else {
        double target = targetRate(c);
        if (target > 0) {
            std::normal_distribution<double> noise(0.0, 0.002);
            target *= 1.0 + noise(m_rng);
        }
        if (c.pit == P::Stopped || c.pit == P::Parked || target == 0) r0 = std::max(0.0, r0);
        r1 = r0 + (target - r0) * (1 - std::exp(-m_dt / kResponseSeconds));
        if (target == 0 && r1 < 1e-7) r1 = 0;
    }
    double x1 = x0 + m_dt * (r0 + r1) / 2;
    if (c.pit == P::ToBox && passes(x0, x1, kPitBox)) {
        // Stops at the box within this tick: the rest of the tick stands still.
        x1 = passPoint(x0, kPitBox);
        r1 = 0;
        c.pit = c.isPace ? P::Parked : P::Stopped;
        std::uniform_real_distribution<double> stop(8, 20);
        c.stopUntil = c.isPace ? std::numeric_limits<double>::infinity() : t1 + stop(m_rng);
        recordLine(c, x0, x1, t0, r0, r0); // (the lines before the box, at the speed it had)
    } else {
        recordLine(c, x0, x1, t0, r0, r1);
    }
    c.rate = r1;
    // Start/finish crossings into a lap not started before: laps, lap times, leader, finish.
    if (x1 > c.lapHigh && std::floor(x1) > std::floor(c.lapHigh)) {
        const double m = std::floor(c.lapHigh) + 1;
        const double tc = t0 + timeToCover(m - x0, r0, r1, m_dt);
        c.lapHigh = x1;
        if (c.lap() >= 1 && c.lastCross > 0) {
            c.lastLapTime = tc - c.lastCross;
            if (c.bestLapTime < 0 || c.lastLapTime < c.bestLapTime) {
                c.bestLapTime = c.lastLapTime;
                c.bestLapNum = static_cast<int>(m);
            }
        }
        c.lastCross = tc;
        c.crossedThisTick = true;
        std::uniform_real_distribution<double> u(0.996, 1.006);
        c.lapFactor = u(m_rng);
        if (!c.isPace) m_resultsChanged = true;
        if (m_state == 5 || m_state == 6) c.finished = true;
    }
    c.lapHigh = std::max(c.lapHigh, x1);
    c.progress = x1;
    if (!c.pendingWhat.empty() && passes(x0, x1, c.pendingAt)) {
        // At the end of this tick, just past the fraction.
        carAction(c, std::exchange(c.pendingWhat, std::string()), t1);
        if (!c.inWorld) return;
    }
    // Pit road.
    const bool raceStop = !c.isPace && c.pitLap > 0 && c.lap() >= c.pitLap && m_state == 4 &&
                          current().kind == "race";
    if (c.pit == P::None && passes(x0, x1, kPitEntry) &&
        ((c.isPace && m_state == 3) || raceStop || (c.forcePit && m_state >= 3))) {
        c.pit = P::ToBox;
        c.onPitRoad = true;
        c.forcePit = false;
        m_truth.push_back({c.idx, c.lap(), "PI", t1});
    } else if (c.pit == P::ToExit && passes(x0, x1, kPitExit)) {
        c.pit = P::None;
        c.onPitRoad = false;
        c.pitLap = -1;
        m_truth.push_back({c.idx, c.lap(), "PO", t1});
    }
    // Engine, gear and steering follow the speed along the lap.
    const double mph = r1 * m_cfg.trackMiles * 3600.0;
    if (r1 <= 0) {
        c.rpm = 900;
        c.gear = r1 < 0 ? -1 : 0;
    } else {
        c.gear = std::clamp(1 + static_cast<int>(mph / 32.0), 1, 6);
        const double inGear = std::fmod(mph, 32.0) / 32.0;
        c.rpm = static_cast<float>(4200 + 3600 * inGear);
        c.steer = static_cast<float>(0.35 * std::cos(2 * kPi * kProfileK * c.fraction()));
    }
}

std::vector<int> World::raceOrder() const {
    std::vector<int> order;
    for (const SimCar& c : m_cars)
        if (!c.isPace && !c.left && c.lastCross > 0) order.push_back(c.idx);
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        const SimCar &x = m_cars[static_cast<size_t>(a)], &y = m_cars[static_cast<size_t>(b)];
        if (x.lapsCompleted() != y.lapsCompleted()) return x.lapsCompleted() > y.lapsCompleted();
        if (x.lastCross != y.lastCross) return x.lastCross < y.lastCross;
        return a < b;
    });
    return order;
}

std::vector<SimSession::Row> World::liveResults() const {
    std::vector<SimSession::Row> rows;
    if (current().kind == "race") {
        for (int idx : raceOrder()) {
            const SimCar& c = m_cars[static_cast<size_t>(idx)];
            rows.push_back({idx, c.lapsCompleted(), std::max(c.bestLapNum, 0), c.lapsLed, c.lastCross, c.bestLapTime,
                            c.lastLapTime});
        }
        return rows;
    }
    std::vector<int> order;
    for (const SimCar& c : m_cars)
        if (!c.isPace && !c.left && c.bestLapTime > 0) order.push_back(c.idx);
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        const double x = m_cars[static_cast<size_t>(a)].bestLapTime, y = m_cars[static_cast<size_t>(b)].bestLapTime;
        return x != y ? x < y : a < b;
    });
    for (int idx : order) {
        const SimCar& c = m_cars[static_cast<size_t>(idx)];
        rows.push_back({idx, c.lapsCompleted(), c.bestLapNum, 0, c.bestLapTime, c.bestLapTime, c.lastLapTime});
    }
    return rows;
}

double World::timeRemaining() const {
    const SimSession& s = current();
    if (s.timeLimit <= 0) return 604800.0; // a session over laps has no time limit
    return std::max(0.0, s.timeLimit - m_time);
}

int World::state() const { return m_run < m_invalidUntil ? 0 : m_state; }

void World::setState(int state) {
    if (state == m_state) return;
    m_state = state;
    m_stateSince = m_time;
    event(-1, "state=" + std::to_string(state));
}

void World::updateState() {
    const std::vector<int> order = raceOrder();
    const SimCar* leader = order.empty() ? nullptr : &m_cars[static_cast<size_t>(order.front())];
    const SimSession& s = current();
    const bool race = s.kind == "race";
    int flags = m_flags;
    switch (m_state) {
    case 1:
        if (m_time - m_stateSince >= kGetInCarSeconds) {
            if (!race) {
                setState(4);
                flags = kFlagGreen;
            } else {
                setState(s.warmup > 0 ? 2 : 3);
                flags = m_state == 3 ? kFlagOneLapToGreen | kStartHidden : 0;
            }
        }
        break;
    case 2:
        if (m_time - m_stateSince >= s.warmup) {
            setState(3);
            flags = kFlagOneLapToGreen | kStartHidden;
        }
        break;
    case 3: {
        if (leader) {
            setState(4);
            m_greenAt = m_time;
            flags = kFlagGreen | kStartGo;
            break;
        }
        // The start lights as the field nears the line.
        double front = -1;
        for (const SimCar& c : m_cars)
            if (!c.isPace && !c.left) front = std::max(front, c.progress);
        flags = kFlagOneLapToGreen | (front > -0.01 ? kStartSet : front > -0.03 ? kStartReady : kStartHidden);
        break;
    }
    case 4: {
        const int done = leader ? leader->lapsCompleted() : 0;
        if (!race) {
            flags = kFlagGreen;
            if (s.timeLimit > 0 && m_time >= s.timeLimit) {
                setState(5);
                flags = kFlagCheckered;
                m_checkeredAt = m_time;
            }
            break;
        }
        if (m_cautionLap > 0 && m_cautionStart < 0 && done >= m_cautionLap) {
            m_cautionStart = m_time;
            m_cautionEnd = m_time + 0.7 * m_paceLap;
        }
        const bool caution = m_cautionStart >= 0 && m_time < m_cautionEnd;
        if (m_control != 0) {
            flags = m_control;
            if (m_control == kFlagCaution && m_time - m_controlSince < 5) flags |= kFlagCautionWaving;
            if (m_control == kFlagYellow) flags |= kFlagYellowWaving;
        } else if (caution) {
            flags = kFlagYellow | kFlagCaution | (m_time - m_cautionStart < 5 ? kFlagCautionWaving : 0);
        } else {
            flags = kFlagGreen | (m_greenAt >= 0 && m_time - m_greenAt < 3 ? kStartGo : 0);
        }
        // The end: after the laps, or on the leader's next lap once the time is up.
        bool last = false, over = false;
        if (s.laps > 0) {
            last = done == s.laps - 1;
            over = done >= s.laps;
        }
        if (s.timeLimit > 0 && m_time >= s.timeLimit) {
            if (m_lapsAtTimeUp < 0) m_lapsAtTimeUp = done;
            last = true;
            over = over || done > m_lapsAtTimeUp;
        }
        if (last && m_control == 0) flags |= kFlagWhite;
        if (over) {
            setState(5);
            flags = kFlagCheckered;
            m_checkeredAt = m_time;
            if (leader) const_cast<SimCar*>(leader)->finished = true;
        }
        break;
    }
    case 5: {
        bool all = true;
        for (const SimCar& c : m_cars)
            if (!c.isPace && !c.left && c.inWorld && !c.finished) all = false;
        if (all || m_time - m_checkeredAt > 1.5 * m_paceLap) setState(6);
        break;
    }
    default:
        break;
    }
    if (flags != m_flags) {
        m_flags = flags;
        event(-1, hexFlags(flags));
    }
}

void World::event(int carIdx, const std::string& what) {
    const int lap = carIdx >= 0 ? m_cars[static_cast<size_t>(carIdx)].lap() : 0;
    m_truth.push_back({carIdx, lap, what, m_time});
}

SimCar* World::carFor(const ScenarioEvent& e) {
    const int idx = static_cast<int>(numberOf(e.args.at(0)));
    if (idx < 0 || static_cast<size_t>(idx) >= m_cars.size() || m_cars[static_cast<size_t>(idx)].isPace ||
        m_cars[static_cast<size_t>(idx)].left) {
        char at[32];
        std::snprintf(at, sizeof at, "%.3f", e.at);
        m_messages.push_back(e.what + " at " + at + " s: there is no car " + e.args.at(0) + " to take it; skipped");
        return nullptr;
    }
    return &m_cars[static_cast<size_t>(idx)];
}

void World::carAction(SimCar& c, const std::string& what, double when) {
    if (what == "spin") {
        c.spinUntil = m_run + kSpinSlideSeconds;
        c.standUntil = c.spinUntil + kSpinStandSeconds;
        c.rate = 0;
    } else { // leave, tow, drop
        c.inWorld = false;
        c.onPitRoad = false;
        c.pit = SimCar::Pit::None;
        c.rate = 0;
        if (what == "tow") c.returnAt = m_run + kTowSeconds;
        if (what == "drop") {
            c.left = true;
            m_resultsChanged = true;
        }
    }
    m_truth.push_back({c.idx, c.lap(), what, when});
}

void World::apply(const ScenarioEvent& e) {
    if (e.what == "session") {
        // The first session starts the run, whatever time its event gives.
        if (m_sessionEvents++ == 0) return;
        endSession();
        if (m_sessionIndex + 1 < m_sessions.size()) {
            m_uniqueId += 1 + static_cast<int>(m_rng() % 1000);
            beginSession(m_sessionIndex + 1);
        }
    } else if (e.what == "flag") {
        static const std::pair<const char*, int> kControl[] = {
            {"green", 0},          {"yellow", kFlagYellow}, {"caution", kFlagCaution}, {"red", kFlagRed},
            {"crossed", kFlagCrossed}, {"white", kFlagWhite | kFlagGreen}, {"checkered", kFlagCheckered}};
        for (const auto& [name, value] : kControl)
            if (e.args.at(0) == name) m_control = value;
        m_controlSince = m_time;
        event(-1, "flag " + e.args.at(0));
        if (m_control == 0) m_greenAt = m_time; // a restart shows the go light again
    } else if (e.what == "spin" || e.what == "leave" || e.what == "tow" || e.what == "drop") {
        if (SimCar* c = carFor(e)) {
            // "at F": when the car next passes lap fraction F.
            if (e.args.size() == 3) {
                c->pendingWhat = e.what;
                c->pendingAt = numberOf(e.args[2]);
            } else {
                carAction(*c, e.what, m_time);
            }
        }
    } else if (e.what == "return") {
        if (SimCar* c = carFor(e)) {
            if (c->inWorld) return;
            c->returnAt = -1;
            event(c->idx, "return");
            putInPitBox(*c, 10, true);
        }
    } else if (e.what == "pit") {
        if (SimCar* c = carFor(e)) c->forcePit = true;
    } else if (e.what == "join") {
        if (m_cars.size() >= static_cast<size_t>(kMaxCars)) {
            char at[32];
            std::snprintf(at, sizeof at, "%.3f", e.at);
            m_messages.push_back(std::string("join at ") + at + " s: no free car index below 64; skipped");
            return;
        }
        SimCar c = makeCar(static_cast<int>(m_cars.size()));
        c.number = std::to_string(100 + c.idx);
        // Odd session text: the driver who joins has a carriage return in the name and a tab
        // in the team, which the feeds must send as spaces.
        c.userName.replace(c.userName.find(' '), 1, "\r");
        c.teamName += "\tRacing";
        c.qualPos = static_cast<int>(m_cars.size());
        c.progress = c.lapHigh = kPitBox - 1.0;
        c.pitLap = -1;
        m_cars.push_back(c);
        event(c.idx, "join");
        putInPitBox(m_cars.back(), 5, false);
        m_resultsChanged = true;
    } else if (e.what == "pause") {
        m_pauseUntil = m_run + numberOf(e.args.at(0));
        event(-1, "pause");
    } else if (e.what == "rewind") {
        // The clock jumps back; nothing moves in that step (a replay jumping back moves the
        // cars with it, so no car drives anywhere in it).
        m_time = std::max(0.0, m_time - numberOf(e.args.at(0)));
        m_rewound = true;
        event(-1, "rewind");
    } else if (e.what == "status-drop") {
        m_statusDropUntil = m_run + numberOf(e.args.at(0));
        event(-1, "status=0");
    } else if (e.what == "invalid") {
        m_invalidUntil = m_run + numberOf(e.args.at(0));
        event(-1, "state=0");
    }
}

void World::runEvents() {
    const auto& ev = m_cfg.scenario.events;
    while (m_nextEvent < ev.size() && ev[m_nextEvent].at <= m_run + 1e-9) apply(ev[m_nextEvent++]);
}

void World::step() {
    const bool wasConnected = connected(), wasInvalid = m_run < m_invalidUntil;
    runEvents();
    const bool paused = m_run < m_pauseUntil || std::exchange(m_rewound, false);
    if (!paused) {
        for (SimCar& c : m_cars) {
            c.crossedThisTick = false;
            moveCar(c);
        }
        m_time += m_dt;
    }
    m_run += m_dt;
    ++m_tick;
    if (!wasConnected && connected()) event(-1, "status=1");
    if (wasInvalid && m_run >= m_invalidUntil) event(-1, "state=" + std::to_string(m_state));
    if (paused) return;
    // A lap led goes to the car that completes it in the lead.
    const std::vector<int> order = raceOrder();
    if (!order.empty() && m_state == 4) {
        SimCar& lead = m_cars[static_cast<size_t>(order.front())];
        if (lead.crossedThisTick && lead.lapsCompleted() >= 1) ++lead.lapsLed;
    }
    updateState();
    if (m_cfg.newSessionAt >= 0 && m_time >= m_cfg.newSessionAt && m_sessionNum == 2 && m_sessions.size() == 3 &&
        !m_sessions[0].live)
        startNewSession();
}

bool World::takeResultsChanged() {
    bool r = m_resultsChanged;
    m_resultsChanged = false;
    return r;
}

std::vector<std::string> World::takeMessages() { return std::exchange(m_messages, {}); }

void World::startNewSession() {
    endSession();
    // A heat after the race, in the same weekend text; a new session identifier.
    SimSession h;
    h.num = static_cast<int>(m_sessions.size());
    h.kind = "race";
    h.type = "Heat Race";
    h.name = "HEAT " + std::to_string(h.num - 2);
    h.laps = m_cfg.laps;
    h.startsAt = m_run;
    m_sessions.push_back(h);
    m_uniqueId += 1 + static_cast<int>(m_rng() % 1000);
    beginSession(m_sessions.size() - 1);
}

} // namespace pitwire::sim

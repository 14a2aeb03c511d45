#include "world.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace pitwire::sim {

namespace {
constexpr double kPi = 3.14159265358979323846;
// Pace profile over the lap: three slow corners. Speed is proportional to 1/(1 + a sin),
// so the time through a fraction f integrates to f + a (1 - cos(2 pi k f)) / (2 pi k).
constexpr double kProfileA = 0.25;
constexpr int kProfileK = 3;
constexpr double kGetInCarSeconds = 8;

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

int SimCar::lap() const { return std::max(0, static_cast<int>(std::floor(progress)) + 1); }
int SimCar::lapsCompleted() const { return std::max(0, static_cast<int>(std::floor(progress))); }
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
    placeOnGrid();
}

void World::setupField() {
    std::uniform_real_distribution<double> u(0, 1);
    m_cars.clear();
    SimCar pace;
    pace.idx = 0;
    pace.isPace = true;
    pace.number = "0";
    pace.userName = "Pace Car";
    pace.teamName = "Pace Car";
    pace.carScreenName = "safety pcporsche911cup";
    pace.classShort = "Safety Car";
    pace.classId = 11;
    pace.baseLap = m_paceLap * 1.2;
    m_cars.push_back(pace);

    std::vector<int> numbers;
    for (int n = 1; n < 100; ++n) numbers.push_back(n);
    std::shuffle(numbers.begin(), numbers.end(), m_rng);
    const size_t nf = std::size(kFirst), nl = std::size(kLast), nt = std::size(kTeams);
    for (int i = 1; i < m_cfg.cars; ++i) {
        SimCar c;
        c.idx = i;
        c.number = std::to_string(numbers[static_cast<size_t>(i - 1) % numbers.size()]);
        std::string first = kFirst[m_rng() % nf];
        std::string last = kLast[m_rng() % nl];
        if (i == 3) last = "Lee Smith"; // a three-word name
        c.userName = first + " " + last;
        c.abbrev = last.substr(0, 3) + ", " + first.substr(0, 1);
        c.initials = first.substr(0, 1) + last.substr(0, 1);
        c.teamName = kTeams[m_rng() % nt];
        const ClassDef& cl = kClasses[static_cast<size_t>(i) % std::size(kClasses)];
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
        m_cars.push_back(c);
    }
    // Qualifying order decides the grid.
    std::vector<int> order;
    for (size_t i = 1; i < m_cars.size(); ++i) order.push_back(static_cast<int>(i));
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return m_cars[static_cast<size_t>(a)].qualTime < m_cars[static_cast<size_t>(b)].qualTime; });
    for (size_t p = 0; p < order.size(); ++p) m_cars[static_cast<size_t>(order[p])].qualPos = static_cast<int>(p) + 1;
    if (m_cfg.laps >= 6) m_cautionLap = m_cfg.laps / 2;
}

void World::placeOnGrid() {
    for (SimCar& c : m_cars) {
        // Grid behind the line, two lengths of 0.4 % of a lap per slot; the pace car ahead.
        double frac = c.isPace ? 0.81 : 0.80 - 0.004 * (c.qualPos - 1);
        frac = std::max(frac, 0.55);
        c.progress = frac - 1.0;
        c.onPitRoad = false;
        c.pit = SimCar::Pit::None;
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
    m_state = 1; // get in car
    m_flags = 0;
    m_stateSince = m_time;
    m_checkeredAt = -1;
    m_cautionStart = m_cautionEnd = -1;
}

double World::fractionRate(const SimCar& c) const {
    using P = SimCar::Pit;
    if (m_state == 1) return 0;
    if (c.pit == P::Stopped || c.pit == P::Parked) return 0;
    if (c.pit == P::ToBox || c.pit == P::ToExit) return 1.0 / (m_paceLap * 2.4);
    const double prof = profile(c.fraction());
    if (m_state == 3) return 1.0 / (m_paceLap * 1.7 * prof);
    const bool caution = m_cautionStart >= 0 && m_time < m_cautionEnd;
    if (c.finished || m_state == 6) return 1.0 / (c.baseLap * 2.0 * prof);
    if (caution) return 1.0 / (m_paceLap * 1.6 * prof);
    return 1.0 / (c.baseLap * c.lapFactor * prof);
}

double World::estTime(const SimCar& c) const {
    const double f = c.fraction();
    const double ref = c.isPace ? m_paceLap : c.baseLap;
    return ref * (f + kProfileA * (1 - std::cos(2 * kPi * kProfileK * f)) / (2 * kPi * kProfileK));
}

void World::recordLine(const SimCar& c, double x0, double x1, double t0) {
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
        e.sessionTime = t0 + m_dt * (h.x - x0) / (x1 - x0);
        m_truth.push_back(e);
    }
}

void World::moveCar(SimCar& c) {
    using P = SimCar::Pit;
    const double t0 = m_time, t1 = m_time + m_dt;
    if (c.pit == P::Stopped && t1 >= c.stopUntil) c.pit = P::ToExit;
    double rate = fractionRate(c);
    const double x0 = c.progress;
    if (rate > 0) {
        std::normal_distribution<double> noise(0.0, 0.002);
        rate *= 1.0 + noise(m_rng);
    }
    double x1 = x0 + rate * m_dt;
    if (c.pit == P::ToBox && passes(x0, x1, kPitBox)) {
        x1 = passPoint(x0, kPitBox);
        c.pit = c.isPace ? P::Parked : P::Stopped;
        std::uniform_real_distribution<double> stop(8, 20);
        c.stopUntil = c.isPace ? std::numeric_limits<double>::infinity() : t1 + stop(m_rng);
    }
    recordLine(c, x0, x1, t0);
    // Start/finish crossings: laps, lap times, leader, finish.
    if (std::floor(x1) > std::floor(x0)) {
        const double m = std::floor(x0) + 1;
        const double tc = t0 + m_dt * (m - x0) / (x1 - x0);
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
    c.progress = x1;
    // Pit road.
    if (c.pit == P::None && passes(x0, x1, kPitEntry) &&
        ((c.isPace && m_state == 3) || (!c.isPace && c.pitLap > 0 && c.lap() >= c.pitLap && m_state == 4))) {
        c.pit = P::ToBox;
        c.onPitRoad = true;
        m_truth.push_back({c.idx, c.lap(), "PI", t1});
    } else if (c.pit == P::ToExit && passes(x0, x1, kPitExit)) {
        c.pit = P::None;
        c.onPitRoad = false;
        c.pitLap = -1;
        m_truth.push_back({c.idx, c.lap(), "PO", t1});
    }
    // Engine, gear and steering follow the speed along the lap.
    const double mph = rate * m_cfg.trackMiles * 3600.0;
    if (rate <= 0) {
        c.rpm = 900;
        c.gear = 0;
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
        if (!c.isPace && c.lastCross > 0) order.push_back(c.idx);
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        const SimCar &x = m_cars[static_cast<size_t>(a)], &y = m_cars[static_cast<size_t>(b)];
        if (x.lapsCompleted() != y.lapsCompleted()) return x.lapsCompleted() > y.lapsCompleted();
        if (x.lastCross != y.lastCross) return x.lastCross < y.lastCross;
        return a < b;
    });
    return order;
}

void World::updateState() {
    const std::vector<int> order = raceOrder();
    const SimCar* leader = order.empty() ? nullptr : &m_cars[static_cast<size_t>(order.front())];
    switch (m_state) {
    case 1:
        if (m_time - m_stateSince >= kGetInCarSeconds) {
            m_state = 3;
            m_stateSince = m_time;
            m_flags = 0x0200; // one lap to green
        }
        break;
    case 3:
        if (leader) {
            m_state = 4;
            m_stateSince = m_time;
        }
        break;
    case 4: {
        const int done = leader ? leader->lapsCompleted() : 0;
        if (m_cautionLap > 0 && m_cautionStart < 0 && done >= m_cautionLap) {
            m_cautionStart = m_time;
            m_cautionEnd = m_time + 0.7 * m_paceLap;
        }
        const bool caution = m_cautionStart >= 0 && m_time < m_cautionEnd;
        if (caution)
            m_flags = 0x0008 | 0x4000 | (m_time - m_cautionStart < 5 ? 0x8000 : 0);
        else
            m_flags = 0x0004;
        if (done == m_cfg.laps - 1) m_flags |= 0x0002;
        if (done >= m_cfg.laps) {
            m_state = 5;
            m_flags = 0x0001;
            m_checkeredAt = m_time;
            m_stateSince = m_time;
            if (leader) const_cast<SimCar*>(leader)->finished = true;
        }
        break;
    }
    case 5: {
        bool all = true;
        for (const SimCar& c : m_cars)
            if (!c.isPace && !c.finished) all = false;
        if (all || m_time - m_checkeredAt > 1.5 * m_paceLap) {
            m_state = 6;
            m_stateSince = m_time;
        }
        break;
    }
    default:
        break;
    }
}

void World::step() {
    for (SimCar& c : m_cars) {
        c.crossedThisTick = false;
        moveCar(c);
    }
    m_time += m_dt;
    ++m_tick;
    // A lap led goes to the car that completes it in the lead.
    const std::vector<int> order = raceOrder();
    if (!order.empty() && m_state == 4) {
        SimCar& lead = m_cars[static_cast<size_t>(order.front())];
        if (lead.crossedThisTick && lead.lapsCompleted() >= 1) ++lead.lapsLed;
    }
    updateState();
    if (m_cfg.newSessionAt >= 0 && m_time >= m_cfg.newSessionAt && m_sessionNum == 2) startNewSession();
}

bool World::takeResultsChanged() {
    bool r = m_resultsChanged;
    m_resultsChanged = false;
    return r;
}

void World::startNewSession() {
    ++m_sessionNum;
    m_uniqueId += 1 + static_cast<int>(m_rng() % 1000);
    m_time = 0;
    placeOnGrid();
    m_resultsChanged = true;
}

} // namespace pitwire::sim

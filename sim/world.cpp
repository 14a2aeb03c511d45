// The stand-in's world: its field of cars, their places on the grid and in the race, and
// its step; the cars' motion, the sessions' states and the scenario's events are
// world_motion.cpp's, world_session.cpp's and world_events.cpp's.
#include "world.h"
#include "world_detail.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <limits>
#include <utility>

namespace pitwire::sim {

using namespace detail;

namespace {
// Initials and short names are cut from these by bytes, not letters: three bytes of "Müller" give
// a whole "Mü" in UTF-8. A new first name must begin with an ASCII letter, and no accented letter
// in a new last name may straddle the third byte.
const char* kFirst[] = {"Ann",  "José",   "Mika",   "Zoë",   "Jürgen", "Renée", "Tom",    "Lena",  "Raj",   "Chen",
                        "Olga", "Pedro",  "Sam",    "Ingrid", "Kofi",  "Aiko",  "Marco",  "Nina",  "Oscar", "Priya",
                        "Hugo", "Fatima", "Lars",   "Mei",   "Dario",  "Elena", "Femi",   "Greta", "Ivan",  "Jade",
                        "Kai",  "Luca"};
const char* kLast[] = {"Lee",    "García", "Virtanen", "Müller", "Dubois", "Smith",  "Novak",   "Patel",
                       "Wang",   "Ivanova", "Santos",  "Berg",   "Mensah", "Tanaka", "Rossi",   "Kowalski",
                       "Larsen", "O'Brien", "Nakamura", "Haddad", "Fischer", "Costa", "Jensen", "Moreau"};
// Quotes, slashes, a leading dash or comma, a colon and a pipe are special in YAML or in file
// names, so whatever writes or reads these names has to quote or escape them.
const char* kTeams[] = {"Blue Team",        "\"Fast\" Racing",   "A/B Motorsport", "Speed (Pro) Crew",
                        "- Dash Racing",    ", Comma Crew",      "Who? Racing",    "Pipe|Line GP",
                        "Back\\slash Motors", "Star* Team",      "Colon: Works",   "<Angle> Autosport",
                        "Privateer",        "Équipe Rouge"};

struct ClassDef {
    const char* shortName;
    const char* screen;
    int id;
    double pace;         // lap time factor
    const char* colour;  // as the text writes it
};
// The factor multiplies the lap time, so smaller is faster: on a 90 s reference lap 0.93 gives
// 83.7 s and 1.06 gives 95.4 s.
const ClassDef kClasses[] = {{"LMP2", "Dallara P217 (LMP2)", 2523, 0.93, "0x3b8bff"},
                             {"GT3", "Mercedes-AMG GT3 (2020)", 2708, 1.0, "0xff5888"},
                             {"GT4", "Porsche 718 Cayman GT4", 4088, 1.06, "0xffda59"}};
} // namespace

// Counts from the furthest point reached, so sliding back over the line takes no lap away. On the
// grid at -0.2 this is 0, after the first crossing 1, and at 2.4 it is 3 with 2 completed.
int SimCar::lap() const { return std::max(0, static_cast<int>(std::floor(lapHigh)) + 1); }
int SimCar::lapsCompleted() const { return std::max(0, static_cast<int>(std::floor(lapHigh))); }
// Subtracting the floor keeps negative progress in range: -0.2 on the grid becomes 0.8, not -0.2.
double SimCar::fraction() const { return progress - std::floor(progress); }

// The copied settings are brought into range before anything is derived from them. The order of
// the random draws matters too: the identifier comes first, then the field, so an extra draw in
// between changes every car for a given seed.
World::World(const SimConfig& cfg) : m_cfg(cfg), m_rng(cfg.seed) {
    m_cfg.cars = std::clamp(m_cfg.cars, 1, kMaxCars);
    // Written as a negated comparison so that NaN is replaced as well as zero and negative values.
    if (!(m_cfg.speed > 0)) m_cfg.speed = 1;
    if (!(m_cfg.trackMiles > 0.05)) m_cfg.trackMiles = 2.5;
    m_cfg.timelines = std::max(1, m_cfg.timelines);
    m_cfg.laps = std::max(2, m_cfg.laps);
    // The tick count per wall-clock second stays the same and each tick covers more time: speed 2
    // makes a tick 1/30 of a simulated second.
    m_dt = m_cfg.speed / 60.0;
    // About 100 mph average.
    m_paceLap = m_cfg.trackMiles / 100.0 * 3600.0;
    m_uniqueId = static_cast<int>(100000 + m_rng() % 800000);
    setupField();

    // The weekend: the scenario's sessions, or a practice and a qualifying that ran before
    // (fixed results) and the race.
    for (const ScenarioEvent& e : m_cfg.scenario.events) {
        // The session's number is its place in the list, counted from 0 in the order of the
        // events.
        if (e.what == "session")
            m_sessions.push_back(sessionFrom(e, static_cast<int>(m_sessions.size()), m_cfg.laps));
        if (e.what == "flag") m_scenarioFlags = true;
    }
    // One session event in the scenario is enough to replace this whole default weekend. Otherwise
    // the run starts at index 2, the race, and the two sessions before it are marked as not run
    // here.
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

void World::swapDriver(SimCar& c, double when) {
    c.swapPending = false;
    // The first driver's names are saved before the index moves on, because the fields are
    // overwritten below and cannot be worked out again: they came from random draws.
    if (c.driver == 0) c.firstDriver = {c.userName, c.abbrev, c.initials};
    ++c.driver;
    // A team of its own size takes turns: car i has 2 + i % (n - 1) drivers.
    const int team = m_cfg.scenario.teamDrivers;
    // With teamDrivers 4, car 5 has 2 + 5 % 3 = 4 drivers, so the index runs 0, 1, 2, 3 and back
    // to 0. Below 2 nothing wraps, and the test also keeps the divisor from being zero.
    if (team >= 2) c.driver %= 2 + c.idx % (team - 1);
    if (c.driver == 0) {
        c.userName = c.firstDriver[0];
        c.abbrev = c.firstDriver[1];
        c.initials = c.firstDriver[2];
    } else {
        // A name of its own for each of the team's drivers, the same under every seed.
        const size_t nf = std::size(kFirst), nl = std::size(kLast);
        // Uses no random draw, so a swap does not disturb the rest of the run. Car 3's driver 1
        // gets first name 34 % 32 = 2 and last name 26 % 24 = 2, "Mika Virtanen". The steps 13 and
        // 11 share no factor with the list sizes 32 and 24, so successive drivers get different
        // names.
        const std::string first = kFirst[(static_cast<size_t>(c.idx) * 7 + static_cast<size_t>(c.driver) * 13) % nf];
        const std::string last = kLast[(static_cast<size_t>(c.idx) * 5 + static_cast<size_t>(c.driver) * 11) % nl];
        c.userName = first + " " + last;
        c.abbrev = last.substr(0, 3) + ", " + first.substr(0, 1);
        c.initials = first.substr(0, 1) + last.substr(0, 1);
    }
    // Only the driver's own count starts again; the car's total carries on across drivers.
    c.driverIncidents = 0;
    m_resultsChanged = true;
    (void)when;
    // The time is left at 0 here and filled in by textPublished().
    m_textTruth.push_back({c.idx, c.lap(), "swap", 0});
}

SimCar World::makeCar(int idx) {
    std::uniform_real_distribution<double> u(0, 1);
    const size_t nf = std::size(kFirst), nl = std::size(kLast), nt = std::size(kTeams);
    SimCar c;
    c.idx = idx;
    std::string first = kFirst[m_rng() % nf];
    std::string last = kLast[m_rng() % nl];
    // Replaced after the draw, not instead of it, so the sequence of random numbers for later cars
    // is unaffected.
    if (idx == 2) last = "Lee Smith"; // a three-word name
    c.userName = first + " " + last;
    c.abbrev = last.substr(0, 3) + ", " + first.substr(0, 1);
    c.initials = first.substr(0, 1) + last.substr(0, 1);
    c.teamName = kTeams[m_rng() % nt];
    // Classes go round by index, without a draw: car 0 is GT3, car 1 GT4, car 2 LMP2, then again.
    const ClassDef& cl = kClasses[static_cast<size_t>(idx + 1) % std::size(kClasses)];
    c.classShort = cl.shortName;
    c.carScreenName = cl.screen;
    c.classColour = cl.colour;
    c.classId = cl.id;
    // Up to 2 % either side of the class pace; the qualifying lap is then 0.5 to 1.5 % quicker
    // than that. For a GT3 on a 90 s reference, the base lap lies between 88.2 and 91.8 s.
    c.baseLap = m_paceLap * cl.pace * (0.98 + 0.04 * u(m_rng));
    c.qualTime = c.baseLap * (0.985 + 0.01 * u(m_rng));
    c.qualLap = 2 + static_cast<int>(m_rng() % 4);
    // About three cars in four make one stop, in the middle of the race.
    if (u(m_rng) < 0.75) {
        // A 30-lap race gives laps 10 to 20. At the minimum of 2 laps both bounds become 1, so the
        // modulus below stays at least 1.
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
    // The index is taken before the car is appended, so it equals the position in m_cars. Code
    // throughout looks cars up as m_cars[idx], so the vector must not be reordered or have cars
    // erased.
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
    // The spreads within a class are narrower than the gaps between classes, so the grid comes out
    // grouped: the slowest LMP2 qualifies at about 0.944 of the reference lap, the fastest GT3 at
    // about 0.965.
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return m_cars[static_cast<size_t>(a)].qualTime < m_cars[static_cast<size_t>(b)].qualTime; });
    for (size_t p = 0; p < order.size(); ++p) m_cars[static_cast<size_t>(order[p])].qualPos = static_cast<int>(p) + 1;
}

void World::placeOnGrid() {
    for (SimCar& c : m_cars) {
        // Grid behind the line, two lengths of 0.4 % of a lap per slot; the pace car ahead.
        double frac = c.isPace ? 0.81 : 0.80 - 0.004 * (c.qualPos - 1);
        // Slot 63 still gets 0.552; slot 64 would get 0.548 and is held at 0.55.
        frac = std::max(frac, 0.55);
        // One lap is taken off so that the first crossing of the line falls at progress 0: pole
        // starts at -0.2.
        c.progress = frac - 1.0;
        c.lapHigh = c.progress;
        c.rate = 0;
        c.onPitRoad = false;
        c.pit = SimCar::Pit::None;
        c.forcePit = false;
        c.inWorld = !c.left;
        c.returnAt = c.spinUntil = c.standUntil = -1;
        // Zero keeps the car out of raceOrder() until a crossing time is set.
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
        // Cars are released in qualifying order, 1.5 s apart, so in a field of 20 the last leaves
        // 28.5 s after the first.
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
        // An infinite stop time never comes due, so the pace car has no release time in these
        // sessions.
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
    // A 30-lap race gets its caution on lap 15. Races under 6 laps, timed races without a lap
    // count, and scenarios with flag events of their own get none.
    m_cautionLap = !m_scenarioFlags && s.kind == "race" && s.laps >= 6 ? s.laps / 2 : -1;
}

std::vector<int> World::raceOrder() const {
    std::vector<int> order;
    for (const SimCar& c : m_cars)
        if (!c.isPace && !c.left && c.lastCross > 0) order.push_back(c.idx);
    // More laps first, then the earlier crossing, so a pass on the track counts only once the cars
    // reach the line. The index settles exact ties, which keeps the order the same from run to
    // run.
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        const SimCar &x = m_cars[static_cast<size_t>(a)], &y = m_cars[static_cast<size_t>(b)];
        if (x.resultLaps() != y.resultLaps()) return x.resultLaps() > y.resultLaps();
        if (x.resultCross() != y.resultCross()) return x.resultCross() < y.resultCross();
        return a < b;
    });
    return order;
}

std::vector<SimSession::Row> World::liveResults() const {
    std::vector<SimSession::Row> rows;
    if (current().kind == "race") {
        for (int idx : raceOrder()) {
            const SimCar& c = m_cars[static_cast<size_t>(idx)];
            // The row's time is the session time of the last counted crossing in a race, but the
            // best lap time in the other sessions below. A missing best lap number, -1, is written
            // as 0.
            rows.push_back({idx, c.resultLaps(), std::max(c.bestLapNum, 0), c.lapsLed, c.resultCross(), c.bestLapTime,
                            c.lastLapTime});
        }
        return rows;
    }
    std::vector<int> order;
    // Cars without a timed lap are left out, so their -1 cannot sort to the front.
    for (const SimCar& c : m_cars)
        if (!c.isPace && !c.left && c.bestLapTime > 0) order.push_back(c.idx);
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        const double x = m_cars[static_cast<size_t>(a)].bestLapTime, y = m_cars[static_cast<size_t>(b)].bestLapTime;
        return x != y ? x < y : a < b;
    });
    for (int idx : order) {
        const SimCar& c = m_cars[static_cast<size_t>(idx)];
        rows.push_back({idx, c.resultLaps(), c.bestLapNum, 0, c.bestLapTime, c.bestLapTime, c.lastLapTime});
    }
    return rows;
}

void World::step() {
    // Both are read before the events run and the clock advances, so the end of a status drop or
    // invalid spell shows up below as a change within this step.
    const bool wasConnected = connected(), wasInvalid = m_run < m_invalidUntil;
    runEvents();
    // During a pause the exchange is not evaluated, so a pending rewind mark survives until the
    // pause is over and then holds the cars for one more step.
    const bool paused = m_run < m_pauseUntil || std::exchange(m_rewound, false);
    if (!paused) {
        for (SimCar& c : m_cars) {
            c.crossedThisTick = false;
            moveCar(c);
        }
        m_time += m_dt;
    }
    // Runs on while paused, since the pause's own end is measured on this clock.
    m_run += m_dt;
    ++m_tick;
    if (!wasConnected && connected()) event(-1, "status=1");
    if (wasInvalid && m_run >= m_invalidUntil) event(-1, "state=" + std::to_string(m_state));
    if (paused) return;
    // A lap led goes to the car that completes it in the lead.
    const std::vector<int> order = raceOrder();
    if (!order.empty() && m_state == 4) {
        SimCar& lead = m_cars[static_cast<size_t>(order.front())];
        // The crossing that starts lap 1 completes no lap, so it earns no lap led.
        if (lead.crossedThisTick && lead.lapsCompleted() >= 1) ++lead.lapsLed;
    }
    updateState();
    // Applies to the default weekend alone. The heat makes the list four sessions long, so this
    // cannot fire again.
    if (m_cfg.newSessionAt >= 0 && m_time >= m_cfg.newSessionAt && m_sessionNum == 2 && m_sessions.size() == 3 &&
        !m_sessions[0].live)
        startNewSession();
}

void World::textPublished() {
    for (GroundTruthEvent& e : m_textTruth) {
        e.sessionTime = m_time;
        m_truth.push_back(std::move(e));
    }
    m_textTruth.clear();
}

bool World::takeResultsChanged() {
    bool r = m_resultsChanged;
    m_resultsChanged = false;
    return r;
}

std::vector<std::string> World::takeMessages() { return std::exchange(m_messages, {}); }

void World::startNewSession() {
    // The old session is closed while it is still the current one, before the list grows;
    // push_back may move the sessions, so no reference from current() may be held across it.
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
    // The step is 1 to 1000, never 0, so the identifier is sure to differ from the one before.
    m_uniqueId += 1 + static_cast<int>(m_rng() % 1000);
    beginSession(m_sessions.size() - 1);
}

} // namespace pitwire::sim
